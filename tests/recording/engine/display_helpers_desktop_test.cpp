// The main display on the test desktop: the output that shows the X screen,
// the same on every call, and recordings of it have the screen's size.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "platform/x11/x11_displays.h"
#include "recording/engine/display.h"

namespace pm::test {
namespace {

TEST(DisplayHelpersDesktop, TheMainDisplayIsThePrimaryOutputShowingTheWholeScreen) {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    const int screenWidth = DisplayWidth(dpy, DefaultScreen(dpy)),
              screenHeight = DisplayHeight(dpy, DefaultScreen(dpy));
    XCloseDisplay(dpy);

    const std::uint32_t id = mainDisplayID();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(id, x11displays::primaryOutputId());
    const auto g = x11displays::outputGeometry(id);
    ASSERT_TRUE(g);
    // The test desktop has one output, which shows the whole screen.
    EXPECT_EQ(g->x, 0);
    EXPECT_EQ(g->y, 0);
    EXPECT_EQ(g->width, screenWidth);
    EXPECT_EQ(g->height, screenHeight);
    // An id that is no output has neither geometry nor name.
    EXPECT_FALSE(x11displays::outputGeometry(id + 100000));
    EXPECT_EQ(displayName(id + 100000), "Unknown screen");
}

}  // namespace
}  // namespace pm::test
