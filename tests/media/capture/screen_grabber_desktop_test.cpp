// The X11 grab thread before a stalled encoder: a screen that changes fills
// the picture queue up to its room, and the pictures beyond it are refused and
// counted as dropped (a repeat of a refused picture too), so a stall holds a
// bounded number of converted pictures however long it lasts.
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

// What the grabber queued before an encoder that takes nothing, while a
// window is repainted in a new colour every `pause`.
struct Stalled {
    std::size_t queued = 0;
    std::size_t ownPictures = 0;  // pictures of their own among them (the memory they hold)
    std::int64_t grabbed = 0, dropped = 0;
};

Stalled grabBeforeAStalledEncoder(std::size_t room, std::chrono::milliseconds pause) {
    Display* dpy = XOpenDisplay(nullptr);
    EXPECT_NE(dpy, nullptr);
    if (!dpy) return {};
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
    BoundedQueue<RawFrame> queue(room);
    Stalled out;
    {
        capture_detail::ScreenGrabber grabber(segments, reports, fps, running, noClicks);
        ScreenInputSettings screen;
        screen.displayId = x11displays::primaryOutputId();
        screen.framesPerSecond = 30;
        screen.showCursor = false;
        screen.cropRect = {0, 0, kWidth, kHeight};
        EXPECT_TRUE(grabber.addScreen(screen));
        grabber.open();
        EXPECT_TRUE(grabber.isOk());
        std::atomic<bool> painting{true};
        std::thread painter([&] {
            GC gc = XCreateGC(dpy, win, 0, nullptr);
            for (unsigned long colour = 1; painting; colour = colour * 1103515245u + 12345u) {
                XSetForeground(dpy, gc, colour & 0xFFFFFF);
                XFillRectangle(dpy, win, gc, 0, 0, kWidth, kHeight);
                XFlush(dpy);
                std::this_thread::sleep_for(pause);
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
        out.grabbed = grabber.framesGrabbed();
        out.dropped = grabber.framesDropped();
    }
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);

    std::set<const std::uint8_t*> ownPictures;
    while (auto f = queue.pop()) {
        ++out.queued;
        EXPECT_TRUE(f->yuv);
        if (f->yuv) ownPictures.insert(f->yuv->data[0]);
    }
    out.ownPictures = ownPictures.size();
    return out;
}

TEST(ScreenGrabberDesktop, AChangingScreenTakesNoMoreThanTheQueuesRoomWhileTheEncoderStalls) {
    avdevice_register_all();
    constexpr std::size_t kRoom = 4;
    // A screen that differs at every grab, and one that changes every few
    // grabs: there a grab repeats the picture before it, often one the full
    // queue refused, which must then take the room as a changed one would.
    for (const auto pause : {3ms, 100ms}) {
        SCOPED_TRACE(testing::Message() << "repainted every " << pause.count() << " ms");
        const Stalled s = grabBeforeAStalledEncoder(kRoom, pause);
        ASSERT_GT(s.grabbed, static_cast<std::int64_t>(kRoom) + 8);
        EXPECT_GT(s.dropped, 0) << "the changed pictures beyond the queue's room are refused";
        EXPECT_LE(s.ownPictures, kRoom) << s.queued << " pictures queued";
    }
}

}  // namespace
}  // namespace pm::test
