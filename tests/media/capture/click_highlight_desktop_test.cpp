// A click during a recording leaves its ring in the recorded pictures, at the
// place of the click, as the input watch the session was handed saw it: a
// white window is recorded, the pointer clicks on it (xdotool, as a user's
// click reaches the X server) and the decoded frames are read at the ring.
// The watch is the window system's: the X server's on X11; one that sees
// nothing (Wayland's) leaves the X server's clicks out; a stand-in that
// reports a press of its own gets its ring where it said.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <X11/Xlib.h>

#include "media/capture/capture_session.h"
#include "media/capture/click_highlight.h"
#include "media/capture/recorded_session.h"
#include "media/capture/screen_overlay.h"
#include "platform/input_watch.h"
#include "platform/x11/x11_displays.h"
#include "platform/x11/x11_input_watch.h"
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

// A watch that reports one press of its own, where it is told, once it is
// asked to watch (the X server's presses never reach it); it counts the
// watches asked of it.
class StandInWatch final : public InputWatch {
public:
    StandInWatch(int x, int y) : x_(x), y_(y) {}

    std::unique_ptr<Watching> watchButtonPresses(std::function<void(const PointerPress&)> onPress) override {
        ++watches;
        return std::make_unique<Pressing>(std::move(onPress), PointerPress{x_, y_});
    }

    std::atomic<int> watches{0};

private:
    // Presses once, a while after the recording started.
    class Pressing final : public Watching {
    public:
        Pressing(std::function<void(const PointerPress&)> onPress, PointerPress press)
            : thread_([onPress = std::move(onPress), press] {
                  std::this_thread::sleep_for(600ms);
                  onPress(press);
              }) {}
        ~Pressing() override { thread_.join(); }

    private:
        std::thread thread_;
    };
    const int x_, y_;
};

enum class Watch { XServer, Blind, StandIn };

struct ClickCase {
    const char* name;
    Watch watch;
    bool ringShown;
};

void PrintTo(const ClickCase& c, std::ostream* os) { *os << c.name; }

class ClickHighlightDesktop : public ::testing::TestWithParam<ClickCase> {};

// The session is handed the watch of the case; the X server gets a real click
// at (400, 350) of the output, the stand-in reports one there itself.
TEST_P(ClickHighlightDesktop, TheRingIsWhereTheHandedWatchSawAPress) {
    const ClickCase& c = GetParam();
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

    const int clickX = 400, clickY = 350;  // inside the white window
    std::shared_ptr<StandInWatch> standIn;
    std::shared_ptr<InputWatch> watch;
    switch (c.watch) {
        case Watch::XServer: watch = x11::makeInputWatch({}); break;
        case Watch::Blind: watch = std::make_shared<NoInputWatch>(); break;
        case Watch::StandIn: watch = standIn = std::make_shared<StandInWatch>(g.x + clickX, g.y + clickY); break;
    }
    const auto sessions = makeFfmpegCaptureSessions({std::make_shared<ScreenOverlay>(), watch});

    const auto dir = makeTempDir("clicks");
    auto session = sessions->makeSession();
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
    if (c.watch != Watch::StandIn) {
        const std::string click =
            "xdotool mousemove " + std::to_string(g.x + clickX) + " " + std::to_string(g.y + clickY) + " click 1";
        ASSERT_EQ(std::system(click.c_str()), 0);
    }
    std::this_thread::sleep_for(1500ms);
    session->stopRunning();
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
    if (standIn) {
        EXPECT_EQ(standIn->watches.load(), 1) << "the session did not watch through the watch it was handed";
    }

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
    if (c.ringShown) {
        EXPECT_GE(ringed, 1) << "no picture shows the ring's colour at the click";
    } else {
        EXPECT_EQ(ringed, 0) << ringed << " pictures show a ring for a click the handed watch did not see";
        for (const auto& s : ring) EXPECT_TRUE(near(s, white, 8)) << s.y << "," << s.u << "," << s.v;
    }
    // The ring fades: the last picture, a second after the click, is white again.
    EXPECT_TRUE(near(ring.back(), white, 8)) << ring.back().y << "," << ring.back().u << "," << ring.back().v;
    // Away from the click nothing changed.
    for (const auto& s : farAway) EXPECT_TRUE(near(s, white, 8));
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Watches, ClickHighlightDesktop,
                         ::testing::Values(ClickCase{"TheXServers", Watch::XServer, true},
                                           ClickCase{"OneThatSeesNothing", Watch::Blind, false},
                                           ClickCase{"AStandIn", Watch::StandIn, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pm::test
