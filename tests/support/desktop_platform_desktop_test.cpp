#include <gtest/gtest.h>

#include <QGuiApplication>

#include "platform/desktop_shell.h"
#include "platform/window_system.h"
#include "support/desktop_platform.h"
#include "uikit/test_window_stack.h"

namespace pm {
namespace {

// The test desktop is an X server: the test main chose its window system, as
// the program does at start-up, and it reads the screen.
TEST(DesktopPlatformDesktop, OnTheTestDesktopTheX11WindowSystemIsChosen) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    EXPECT_EQ(test::windowSystem().name(), "X11");
    const DesktopPlatform chosen = chooseDesktopPlatform();
    EXPECT_EQ(chosen.kind, DesktopPlatformKind::X11);
    EXPECT_EQ(chosen.windows->name(), "X11");
    const QImage corner = chosen.windows->grabScreen(QRect(0, 0, 16, 8));
    EXPECT_EQ(corner.size(), QSize(16, 8));
    EXPECT_TRUE(chosen.windows->watchesOtherApplications());
    EXPECT_NE(dynamic_cast<FreedesktopShell*>(chosen.shell.get()), nullptr);
}

}  // namespace
}  // namespace pm
