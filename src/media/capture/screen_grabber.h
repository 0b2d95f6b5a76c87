#pragma once
// The screen input stage on X11: the screen through libavdevice's x11grab, on
// a grab thread of its own that stamps each picture, draws the click rings
// and the pointer into it, converts it to the encoder's YUV where it is the
// output's size or twice it (halved on the way) and hands it to the encoder's
// bounded queue (a full queue drops the picture, counted).
//
// An unchanged screen is found before any conversion: where the X server
// reports what is drawn (DAMAGE), only the areas drawn on since the grab
// before are compared, and the pointer (which the server keeps apart
// from the screen's pixels) is drawn here and compared by its picture and
// place; elsewhere every grab is compared whole, with x11grab's pointer.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "media/capture/bounded_queue.h"
#include "media/capture/capture_pipeline.h"
#include "media/capture/same_pixels.h"
#include "media/capture/screen_overlay.h"
#include "media/capture/screen_source.h"
#include "media/capture/yuv_picture_pool.h"
#include "platform/input_watch.h"
#include "platform/x11/screen_changes.h"
#include "platform/x11/x11_displays.h"

namespace pm::capture_detail {

class ScreenGrabber final : public CountingScreenSource {
public:
    // The click rings come from the presses `clicks` sees.
    ScreenGrabber(SegmentList& segments, CaptureReports& reports, const std::atomic<int>& fps,
                  const std::atomic<bool>& running, InputWatch& clicks);
    ~ScreenGrabber() override;

    // The XRandR output (and the part of it) to grab.
    bool canCapture(std::uint32_t displayId) const override;
    bool addScreen(const ScreenInputSettings& settings) override;
    // The screen area and its options (any thread; locks).
    void configure(const ScreenInputSettings& settings, const x11displays::Geometry& rect);
    bool isConfigured() const override;
    x11displays::Geometry rect() const;
    std::string describe() const override;

    // Opens the device (the caller's thread, before start).
    void open() override;
    // Grabs and converts a few pictures that go nowhere (so the buffers the
    // first recorded pictures use are warm), then starts watching clicks and
    // the grab thread, which runs while `running` holds and closes `out`
    // when it ends; pictures of the output's size (or of twice it) go out
    // converted (the caller's thread).
    void start(BoundedQueue<RawFrame>& out, int outputWidth, int outputHeight) override;
    // Waits for the grab thread, then stops watching clicks (the caller's
    // thread, after `running` went false).
    void join() override;

private:
    InputPtr openDevice(int fps);
    void run();
    void startClickHighlights();
    void highlightClicks(RawFrame& f);
    bool convert(RawFrame& f);
    void warmUp();
    bool showsPointer() const;
    bool takeScreenChanges();
    void drawPointerInto(std::uint8_t* bgr0, int stride, int width, int height);
    void drawPointerOver(const std::uint8_t* grab, int stride, int halving, AVFrame& yuv);
    std::optional<int> halvingOf(AVPixelFormat format, int width, int height) const;

    SegmentList& segments_;
    CaptureReports& reports_;
    const std::atomic<int>& fps_;
    const std::atomic<bool>& running_;
    InputWatch& clicks_;

    mutable std::mutex configMutex_;
    ScreenInputSettings screen_;
    x11displays::Geometry rect_;
    bool configured_ = false;

    // The grab thread's (the caller's before start and after join).
    InputPtr device_;
    int deviceFps_ = 0;
    BoundedQueue<RawFrame>* out_ = nullptr;
    int outputWidth_ = 0, outputHeight_ = 0;
    YuvPicturePool pictures_;
    x11displays::Geometry deviceRect_;
    // The last picture converted, as grabbed and as converted: a grab with
    // the same pixels goes out as that picture, unconverted. The grab holds
    // neither the pointer nor rings where they are drawn here.
    PacketPtr lastGrab_;
    FramePtr lastPicture_;
    bool lastPictureQueued_ = false;  // the queue took it (a repeat of it then holds no memory of its own)
    bool lastHadRings_ = false;
    // What the X server reports drawn (null: not known here); the device
    // draws the pointer itself only where it is null.
    std::unique_ptr<x11::ScreenChanges> screenChanges_;
    bool deviceDrawsPointer_ = false;
    bool drawnAreasTrusted_ = true;
    int unchangedSinceCheck_ = 0, checkedRows_ = 0;
    // The parts that may differ from the last converted grab, the areas
    // reported after the newest grab, and the pointer then and in the last
    // converted grab.
    DrawnRows drawnRows_;
    std::vector<x11::ScreenArea> areas_;
    x11::PointerPicture pointer_, lastPointer_;
    OverlayImage pointerImage_;
    std::vector<std::uint8_t> pointerPatch_;
    std::thread thread_;
};

}  // namespace pm::capture_detail
