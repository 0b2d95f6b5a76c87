// The X11 grabber's pictures count as flowing from the first one on, not from
// the screen's opening: an X server held by another client (a grab of the
// whole server) gives none, and the grabber does not flow until it lets go.
// On a private X server, so that holding it stalls no other test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

extern "C" {
#include <libavdevice/avdevice.h>
}

#include <X11/Xlib.h>

#include "media/capture/output_file.h"
#include "media/capture/screen_grabber.h"
#include "platform/input_watch.h"
#include "platform/x11/private_x_server.h"
#include "platform/x11/x11_displays.h"

namespace pm::test {
namespace {

using namespace std::chrono_literals;
using capture_detail::BoundedQueue;
using capture_detail::RawFrame;

TEST(ScreenGrabberHeld, PicturesFlowFromTheFirstOneOn) {
    PrivateXServer server;
    ASSERT_TRUE(server.start("640x480x24")) << "Xvfb could not be started";
    ScopedDisplay display(server.name());
    avdevice_register_all();
    Display* holder = XOpenDisplay(server.name().c_str());
    ASSERT_NE(holder, nullptr);
    const auto g = x11displays::outputGeometry(x11displays::primaryOutputId()).value();

    capture_detail::SegmentList segments;
    capture_detail::CaptureReports reports;
    const std::atomic<int> fps{30};
    std::atomic<bool> running{true};
    NoInputWatch noClicks;  // no click rings are asked for
    BoundedQueue<RawFrame> queue(4);
    capture_detail::ScreenGrabber grabber(segments, reports, fps, running, noClicks);
    ScreenInputSettings screen;
    screen.displayId = x11displays::primaryOutputId();
    screen.framesPerSecond = 30;
    screen.showCursor = false;
    ASSERT_TRUE(grabber.addScreen(screen));
    grabber.open();
    ASSERT_TRUE(grabber.isOk());
    EXPECT_FALSE(capture_detail::picturesFlowing(grabber)) << "flowing with the screen open but no picture yet";

    // The server held: the grabs wait (the warm-up's first, on the starting
    // thread).
    XGrabServer(holder);
    XSync(holder, False);
    std::thread starter([&] { grabber.start(queue, g.width, g.height); });
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(capture_detail::picturesFlowing(grabber)) << "flowing before the first picture";

    XUngrabServer(holder);
    XSync(holder, False);
    bool flowing = false;
    for (int i = 0; i < 100 && !flowing; ++i) {
        std::this_thread::sleep_for(100ms);
        flowing = capture_detail::picturesFlowing(grabber);
    }
    EXPECT_TRUE(flowing) << "no picture once the server let go";
    starter.join();
    running = false;
    grabber.join();
    XCloseDisplay(holder);
}

}  // namespace
}  // namespace pm::test
