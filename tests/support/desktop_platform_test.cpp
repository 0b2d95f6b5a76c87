#include <gtest/gtest.h>

#include <string>

#include "platform/desktop_shell.h"
#include "platform/window_system.h"
#include "support/desktop_platform.h"

namespace pm {
namespace {

TEST(DesktopPlatformTest, TheWindowSystemFollowsTheQtPlatformOfOurWindows) {
    struct Case {
        std::string qtPlatform;
        DesktopPlatformKind kind;
    };
    const Case cases[] = {
        {"xcb", DesktopPlatformKind::X11},  // X11, and XWayland on a Wayland session
        {"wayland", DesktopPlatformKind::Wayland}, {"wayland-egl", DesktopPlatformKind::Wayland},
        {"offscreen", DesktopPlatformKind::None},  {"minimal", DesktopPlatformKind::None},
        {"", DesktopPlatformKind::None},
    };
    for (const auto& c : cases) EXPECT_EQ(desktopPlatformFor(c.qtPlatform), c.kind) << c.qtPlatform;
}

// Without a GUI (this program's QCoreApplication) nothing is available, and
// what is asked answers "none" or false rather than failing.
TEST(DesktopPlatformTest, WithoutWindowsTheNullWindowSystemIsChosen) {
    const DesktopPlatform chosen = chooseDesktopPlatform();
    EXPECT_EQ(chosen.kind, DesktopPlatformKind::None);
    ASSERT_NE(chosen.windows, nullptr);
    ASSERT_NE(chosen.shell, nullptr);
    WindowSystem& windows = *chosen.windows;
    EXPECT_EQ(windows.name(), "none");
    EXPECT_FALSE(windows.compositing());
    EXPECT_TRUE(windows.grabScreen(QRect(0, 0, 10, 10)).isNull());
    EXPECT_EQ(windows.makePointerWindow(QRect(0, 0, 10, 10), {}), nullptr);
    EXPECT_EQ(windows.watchDesktopSwitches([] {}), nullptr);
    EXPECT_EQ(windows.grabKey(kKeysymEscape, [] {}), nullptr);
    // No browser, file manager or notification is started from a program
    // without a desktop.
    EXPECT_FALSE(chosen.shell->openURL("https://127.0.0.1/"));
    EXPECT_FALSE(chosen.shell->postNotification("title", "message"));
}

}  // namespace
}  // namespace pm
