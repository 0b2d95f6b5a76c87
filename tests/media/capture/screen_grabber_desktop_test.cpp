// The X11 grab thread before a stalled encoder: a screen that changes at every
// grab fills the picture queue up to its room, and the pictures beyond it are
// refused and counted as dropped, so a stall holds a bounded number of
// converted pictures however long it lasts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

extern "C" {
#include <libavdevice/avdevice.h>
}

#include <X11/Xlib.h>

#include "media/capture/output_file.h"
#include "media/capture/screen_grabber.h"
#include "platform/input_watch.h"
#include "platform/x11/x11_displays.h"

namespace pm::test {
namespace {

using namespace std::chrono_literals;
using capture_detail::BoundedQueue;
using capture_detail::RawFrame;

TEST(ScreenGrabberDesktop, AChangingScreenTakesNoMoreThanTheQueuesRoomWhileTheEncoderStalls) {
    avdevice_register_all();
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    const auto g = x11displays::outputGeometry(x11displays::primaryOutputId()).value();
    const int scr = DefaultScreen(dpy);
    constexpr int kWidth = 320, kHeight = 240;
    Window win = XCreateSimpleWindow(dpy, RootWindow(dpy, scr), g.x, g.y, kWidth, kHeight, 0, 0, 0);
    XSetWindowAttributes attrs;
    attrs.override_redirect = True;
    XChangeWindowAttributes(dpy, win, CWOverrideRedirect, &attrs);
    XMapRaised(dpy, win);
    XSync(dpy, False);
    capture_detail::SegmentList segments;
    capture_detail::CaptureReports reports;
    const std::atomic<int> fps{30};
    std::atomic<bool> running{true};
    NoInputWatch noClicks;  // no click rings are asked for
    constexpr std::size_t kRoom = 4;
    BoundedQueue<RawFrame> queue(kRoom);
    {
        capture_detail::ScreenGrabber grabber(segments, reports, fps, running, noClicks);
        ScreenInputSettings screen;
        screen.displayId = x11displays::primaryOutputId();
        screen.framesPerSecond = 30;
        screen.showCursor = false;
        screen.cropRect = {0, 0, kWidth, kHeight};
        ASSERT_TRUE(grabber.addScreen(screen));
        grabber.open();
        ASSERT_TRUE(grabber.isOk());
        // Repainted in a new colour every few milliseconds: every grab differs.
        std::atomic<bool> painting{true};
        std::thread painter([&] {
            GC gc = XCreateGC(dpy, win, 0, nullptr);
            for (unsigned long colour = 1; painting; colour = colour * 1103515245u + 12345u) {
                XSetForeground(dpy, gc, colour & 0xFFFFFF);
                XFillRectangle(dpy, win, gc, 0, 0, kWidth, kHeight);
                XFlush(dpy);
                std::this_thread::sleep_for(3ms);
            }
            XFreeGC(dpy, gc);
        });
        segments.begin(std::make_shared<capture_detail::Segment>());
        // Nothing takes the pictures: an encoder that stalls.
        grabber.start(queue, kWidth, kHeight);
        std::this_thread::sleep_for(1500ms);
        running = false;
        grabber.join();
        painting = false;
        painter.join();
        ASSERT_GT(grabber.framesGrabbed(), static_cast<std::int64_t>(kRoom) + 8);
        EXPECT_GT(grabber.framesDropped(), 0) << "the changed pictures beyond the queue's room are refused";
    }
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);

    std::set<const std::uint8_t*> ownPictures;
    std::size_t queued = 0;
    while (auto f = queue.pop()) {
        ++queued;
        ASSERT_TRUE(f->yuv);
        ownPictures.insert(f->yuv->data[0]);
    }
    EXPECT_LE(ownPictures.size(), kRoom) << queued << " pictures queued";
}

}  // namespace
}  // namespace pm::test
