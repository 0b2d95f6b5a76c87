#include <gtest/gtest.h>

#include <QGuiApplication>

#include "platform/desktop_shell.h"
#include "platform/window_system.h"
#include "support/desktop_platform.h"

namespace pm {
namespace {

// The test desktop is an X server: the test main chose its window system, as
// the program does at start-up, and it reads the screen.
TEST(DesktopPlatformDesktop, OnTheTestDesktopTheX11WindowSystemIsChosen) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    EXPECT_EQ(windowSystem().name(), "X11");
    EXPECT_EQ(chooseDesktopPlatform(), DesktopPlatformKind::X11);
    const QImage corner = windowSystem().grabScreen(QRect(0, 0, 16, 8));
    EXPECT_EQ(corner.size(), QSize(16, 8));
    EXPECT_TRUE(windowSystem().watchesOtherApplications());
    EXPECT_NE(dynamic_cast<FreedesktopShell*>(&desktopShell()), nullptr);
}

}  // namespace
}  // namespace pm
