// A click during a recording leaves its ring in the recorded pictures, at the
// place of the click: a white window is recorded, the pointer clicks on it
// (xdotool, as a user's click reaches the X server) and the decoded frames are
// read at the ring.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <X11/Xlib.h>

#include "media/capture/capture_session.h"
#include "media/capture/click_highlight.h"
#include "media/capture/recorded_session.h"
#include "platform/x11/x11_displays.h"
#include "support/test_util.h"

namespace pm::test {
namespace {

using namespace std::chrono_literals;

struct Yuv {
    int y = -1, u = -1, v = -1;
};

// The colour (limited-range BT.601) at (x, y) of every decoded picture.
std::vector<Yuv> samplesAt(const std::filesystem::path& file, int x, int y) {
    std::vector<Yuv> out;
    forEachPicture(file, [&](const AVFrame& frame, double) {
        if (frame.format == AV_PIX_FMT_YUV420P && x < frame.width && y < frame.height)
            out.push_back({frame.data[0][y * frame.linesize[0] + x], frame.data[1][(y / 2) * frame.linesize[1] + x / 2],
                           frame.data[2][(y / 2) * frame.linesize[2] + x / 2]});
    });
    return out;
}

Yuv toYuv(int r, int g, int b) {
    return {int(std::lround(16 + 0.257 * r + 0.504 * g + 0.098 * b)),
            int(std::lround(128 - 0.148 * r - 0.291 * g + 0.439 * b)),
            int(std::lround(128 + 0.439 * r - 0.368 * g - 0.071 * b))};
}

bool near(const Yuv& a, const Yuv& b, int tolerance) {
    return std::abs(a.y - b.y) <= tolerance && std::abs(a.u - b.u) <= tolerance && std::abs(a.v - b.v) <= tolerance;
}

TEST(ClickHighlightDesktop, AClickLeavesItsRingInTheRecordingAtTheClickPoint) {
    ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is needed";
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    const auto g = x11displays::outputGeometry(x11displays::primaryOutputId()).value();
    // A white window under the click, so the ring shows on a known colour.
    const int scr = DefaultScreen(dpy);
    Window win =
        XCreateSimpleWindow(dpy, RootWindow(dpy, scr), g.x + 200, g.y + 200, 400, 300, 0, 0, WhitePixel(dpy, scr));
    XSetWindowAttributes attrs;
    attrs.override_redirect = True;
    XChangeWindowAttributes(dpy, win, CWOverrideRedirect, &attrs);
    XMapRaised(dpy, win);
    XSync(dpy, False);
    std::this_thread::sleep_for(300ms);

    const auto dir = makeTempDir("clicks");
    auto session = ffmpegCaptureSessions().makeSession();
    ScreenInputSettings screen;
    screen.displayId = x11displays::primaryOutputId();
    screen.framesPerSecond = 15;
    screen.showCursor = false;  // the pointer would cover part of the ring
    screen.highlightClicks = true;
    ASSERT_TRUE(session->addScreenInput(screen));
    ASSERT_TRUE(session->addMovieFileOutput(MovieOutputSettings{}));
    session->startRunning();
    ASSERT_FALSE(session->startRecording(dir / "a.mp4").has_value());
    std::this_thread::sleep_for(600ms);
    const int clickX = 400, clickY = 350;  // inside the white window
    const std::string click =
        "xdotool mousemove " + std::to_string(g.x + clickX) + " " + std::to_string(g.y + clickY) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    std::this_thread::sleep_for(1500ms);
    session->stopRunning();
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);

    // The output picture is the screen's size, so screen and picture pixels match.
    capture_detail::ClickHighlightStyle style;
    const auto ring = samplesAt(dir / "a.mp4", clickX + style.outerRadius - 3, clickY);
    const auto farAway = samplesAt(dir / "a.mp4", clickX + 120, clickY);
    ASSERT_GE(ring.size(), 3u);
    const Yuv white = toYuv(255, 255, 255), colour = toYuv(style.red, style.green, style.blue);
    // Before the click: the white window.
    EXPECT_TRUE(near(ring.front(), white, 8)) << ring.front().y << "," << ring.front().u << "," << ring.front().v;
    int ringed = 0;
    for (const auto& s : ring) ringed += near(s, colour, 20);
    EXPECT_GE(ringed, 1) << "no picture shows the ring's colour at the click";
    // The ring fades: the last picture, a second after the click, is white again.
    EXPECT_TRUE(near(ring.back(), white, 8)) << ring.back().y << "," << ring.back().u << "," << ring.back().v;
    // Away from the click nothing changed.
    for (const auto& s : farAway) EXPECT_TRUE(near(s, white, 8));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pm::test
