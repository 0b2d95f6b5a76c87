#pragma once
// The screen input stage on Wayland: the monitor the desktop portal shares
// (portal_screencast.h), read from PipeWire (pipewire_stream.h). PipeWire
// sends a picture when the screen changes; the grab thread takes the newest
// one at every frame slot of the asked rate, as x11grab does, so an unchanged
// screen reaches the encoder as unchanged pictures and the files keep the
// same frame slots as on X11. A picture that did not change since the slot
// before goes on as that very picture (the encoder leaves it out as
// unchanged). Once the desktop ends the share (closes the portal's session,
// or pauses its stream for good) no picture stands for the screen any more,
// and the session's client hears of it.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "media/capture/pipewire_stream.h"
#include "media/capture/portal_screencast.h"
#include "media/capture/screen_source.h"
#include "platform/input_watch.h"

namespace pm {
class ScreenOverlay;
}

namespace pm::capture_detail {

struct ClickArea;

class PortalGrabber final : public CountingScreenSource {
public:
    // The program's drawings are laid in from `overlay`; the click rings
    // come from the presses `clicks` sees.
    PortalGrabber(SegmentList& segments, CaptureReports& reports, const std::atomic<int>& fps,
                  const std::atomic<bool>& running, ScreenOverlay& overlay, InputWatch& clicks);
    ~PortalGrabber() override;

    // The portal chooses the monitor (or the user does, in its chooser):
    // any display id is taken; a crop is a rectangle of the shared monitor.
    bool canCapture(std::uint32_t displayId) const override;
    bool addScreen(const ScreenInputSettings& settings) override;
    bool isConfigured() const override;
    std::string describe() const override;

    // Asks the portal for the screen (the chooser may show) and connects to
    // its stream.
    void open() override;
    // Ends an open that waits for the desktop (its dialog closes); no open
    // after it asks again. Any thread.
    void cancelOpen() override;
    void start(BoundedQueue<RawFrame>& out, int outputWidth, int outputHeight) override;
    void join() override;

    std::optional<CaptureError> openFailure() const override;

    // How long the stream may stand paused before the share counts as ended.
    static constexpr std::int64_t kPausedLimitUs = 3000000;

private:
    bool openStream();
    // Whether the share ended, told once to the session's client (the grab thread).
    bool shareEnded();
    void closeStream();
    void run();
    // The configured part of `pic` as a picture stamped `t` (empty rectangle:
    // all of it).
    RawFrame cut(const LatestPicture& pic, std::int64_t t, int fps) const;
    // The usual case, a whole monitor of the output's size (or of twice it,
    // halved): converted straight to the encoder's YUV (no yuv when it is
    // not that case).
    RawFrame whole(const LatestPicture& pic, std::int64_t t, int fps);

    // Clicks drawn into the pictures: only those the desktop's input watch
    // sees, on XWayland the ones on its X windows (ours among them); a
    // Wayland program's clicks reach no one else.
    void startClickHighlights();
    // The part of the desktop the shared monitor shows, in the clicks'
    // coordinates (its size: the picture's, where the portal did not say).
    ClickArea sharedArea(const LatestPicture& pic) const;

    SegmentList& segments_;
    CaptureReports& reports_;
    const std::atomic<int>& fps_;
    const std::atomic<bool>& running_;
    ScreenOverlay& overlay_;
    InputWatch& clicks_;

    mutable std::mutex configMutex_;
    ScreenInputSettings screen_;
    bool configured_ = false;
    int streamWidth_ = 0, streamHeight_ = 0;  // the last picture's (configMutex_)
    // The shared monitor's place and size on the desktop, as the portal
    // answered (configMutex_; 0: not said).
    std::pair<int, int> sharedPlace_{0, 0};
    int sharedWidth_ = 0, sharedHeight_ = 0;

    // The caller's before start and after join, the grab thread's between.
    PortalScreenCast portal_;
    PipeWireStream stream_;
    BoundedQueue<RawFrame>* out_ = nullptr;
    int outputWidth_ = 0, outputHeight_ = 0;
    YuvPicturePool pictures_;
    std::thread thread_;

    // Why the last opening got no screen (configMutex_).
    std::optional<CaptureError> openFailure_;
    // The desktop ended the share: no reopening asks it again (grab thread).
    bool endedByDesktop_ = false;
    // The last picture handed on whole, and the stream picture it was made of.
    FramePtr lastWhole_;
    std::int64_t lastWholeSequence_ = -1;
};

}  // namespace pm::capture_detail
