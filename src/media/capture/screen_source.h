#pragma once
// Where the session's pictures come from: the X server's screen
// (ScreenGrabber, x11grab) or, on Wayland, the ScreenCast portal's PipeWire
// stream (PortalGrabber). Either runs a grab thread of its own that stamps
// one picture per frame slot of the asked rate and hands it to the encoder's
// bounded queue, so both fill the same files the same way.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "media/capture/bounded_queue.h"
#include "media/capture/capture_pipeline.h"
#include "media/capture/yuv_picture_pool.h"
#include "platform/input_watch.h"

namespace pm::capture_detail {

class ClickHighlights;

class ScreenSource {
public:
    virtual ~ScreenSource() = default;

    // Configuration (the client's thread, before open).
    virtual bool canCapture(std::uint32_t displayId) const = 0;
    virtual bool addScreen(const ScreenInputSettings& settings) = 0;
    virtual bool isConfigured() const = 0;
    // "x11grab 1920x1080+0,0", for the connection's description.
    virtual std::string describe() const = 0;

    // Opens the source (the caller's thread, before start).
    virtual void open() = 0;
    // Ends an open() that waits for the desktop (the portal's dialog),
    // without waiting for it: that open and any later one get no screen.
    // Any thread; a source that never waits has nothing to end.
    virtual void cancelOpen() {}
    // Starts the grab thread, which runs while the session's `running` flag
    // holds and closes `out` when it ends; pictures of the output's size go
    // out converted.
    virtual void start(BoundedQueue<RawFrame>& out, int outputWidth, int outputHeight) = 0;
    // Waits for the grab thread (after `running` went false).
    virtual void join() = 0;

    // Any thread.
    virtual bool isOk() const = 0;
    // Why the last open() got no screen, when asking again would not change
    // the answer (CaptureSession::screenRefusal); none otherwise.
    virtual std::optional<CaptureError> openFailure() const { return std::nullopt; }
    virtual std::int64_t lastFrameUs() const = 0;
    virtual void requestReopen() = 0;
    virtual std::int64_t framesGrabbed() const = 0;
    virtual std::int64_t framesDropped() const = 0;
};

// The health both grabbers report, read from any thread: whether the source
// is open, when its last picture came, the pictures grabbed and those a full
// queue dropped; and the flag that asks the grab thread to reopen it. The
// grabber's threads write them. And the click rings both draw into their
// pictures.
class CountingScreenSource : public ScreenSource {
public:
    bool isOk() const override { return ok_; }
    std::int64_t lastFrameUs() const override { return lastFrameUs_; }
    void requestReopen() override { reopen_ = true; }
    std::int64_t framesGrabbed() const override { return grabbed_; }
    std::int64_t framesDropped() const override { return dropped_; }

protected:
    // Starts recording the presses `clicks` sees into clickHighlights_, unless
    // it does already; false (and no rings) when they cannot be watched. The
    // caller's thread, before start.
    bool watchClickHighlights(InputWatch& clicks);
    // No press is recorded after this; the rings go (the caller's thread,
    // after join).
    void stopClickHighlights();

    std::shared_ptr<ClickHighlights> clickHighlights_;
    std::unique_ptr<InputWatch::Watching> clickMonitor_;
    std::atomic<bool> ok_{false};
    std::atomic<bool> reopen_{false};
    std::atomic<std::int64_t> lastFrameUs_{0};
    std::atomic<std::int64_t> grabbed_{0}, dropped_{0};
};

// Whether the source's pictures flow: it is open and its last picture came
// within two seconds. An opened source that has given no picture yet (a
// portal that waits for a change, a blocked X server) does not count.
inline bool picturesFlowing(const ScreenSource& source) {
    const std::int64_t last = source.lastFrameUs();
    return source.isOk() && last > 0 && nowUs() - last < 2000000;
}

// Converts a picture of the output's size from BGR0 to the encoder's YUV
// (taken from `pool`) and lets go of the screen's pixels; other pictures are
// left for the encoder to scale.
void convertForEncoder(RawFrame& f, int outputWidth, int outputHeight, YuvPicturePool& pool);

// Hands a stamped picture (one a file may want: SegmentList::mayWant) to the
// encoder; a full queue drops it, counted in `dropped` and in its file's count.
void deliverPicture(RawFrame&& f, SegmentList& segments, BoundedQueue<RawFrame>& out,
                    std::atomic<std::int64_t>& dropped);

}  // namespace pm::capture_detail
