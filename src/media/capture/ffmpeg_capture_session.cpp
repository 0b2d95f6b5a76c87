// The Linux capture session: the X11 screen through libavdevice's x11grab, a
// PulseAudio source through its pulse input, H.264 (libx264) and AAC into
// fragmented MP4 files.
//
// The session only wires its stages (see capture_pipeline.h), each with the
// thread it owns, joined by bounded queues:
//   ScreenGrabber -> raw pictures  -> VideoEncoder -> packets -> Muxer -> the files
//   PulseInput    -> sample chunks -> AudioEncoder -> packets -> Muxer
// The files being recorded (segments) are in one SegmentList; where pictures
// and samples land in them is the arithmetic of segment_timeline.h. A file
// switch ends the old segment and begins the new one at the same instant, the
// new one on a fresh keyframe; missing sound is written as silence.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

extern "C" {
#include <libavdevice/avdevice.h>
}

#include "media/capture/bounded_queue.h"
#include "media/capture/capture_pipeline.h"
#include "media/capture/capture_session.h"
#include "media/capture/encoders.h"
#include "media/capture/output_file.h"
#include "media/capture/portal_grabber.h"
#include "media/capture/pulse_input.h"
#include "media/capture/screen_grabber.h"
#include "media/capture/screen_overlay.h"
#include "platform/display_session.h"
#include "platform/x11/x11_displays.h"

namespace pm {

namespace {

using namespace capture_detail;
namespace fs = std::filesystem;

constexpr std::size_t kRawVideoCapacity = 8;
constexpr std::size_t kRawAudioCapacity = 256;
constexpr std::size_t kMuxCapacity = 512;

// The session once the desktop portal answered: a recording resumed at
// start may come before the answer (the recorder's thread waits for it).
DisplaySession knownSession() { return awaitDisplaySession(std::chrono::milliseconds(kPortalProbeTimeoutMs + 2000)); }

// Under Wayland without a usable portal the only X server in reach is
// XWayland, whose grab is black: no screen can be captured there.
bool screenReachable() { return knownSession().capture != CaptureMethod::None; }

std::unique_ptr<ScreenSource> makeScreenSource(SegmentList& segments, CaptureReports& reports,
                                               const std::atomic<int>& fps, const std::atomic<bool>& running,
                                               const CaptureServices& services) {
    if (knownSession().capture == CaptureMethod::Portal)
        return std::make_unique<PortalGrabber>(segments, reports, fps, running, *services.overlay, *services.clicks);
    return std::make_unique<ScreenGrabber>(segments, reports, fps, running, *services.clicks);
}

void registerDevices() {
    static std::once_flag once;
    // The allocator's set-up for the large blocks of capture is the
    // program's, at its start (tuneAllocatorForMedia): mallopt is not safe
    // here, beside the threads that allocate.
    std::call_once(once, [] { avdevice_register_all(); });
}

// Configuration calls come from the client's thread (any, one at a time);
// the stages' threads run between startRunning and stopRunning.
class FfmpegCaptureSession final : public CaptureSession {
public:
    explicit FfmpegCaptureSession(CaptureServices services) : services_(std::move(services)) { registerDevices(); }
    ~FfmpegCaptureSession() override { stopRunning(); }

    bool canCaptureDisplay(std::uint32_t displayId) const override {
        return screenReachable() && grabber_->canCapture(displayId);
    }

    bool addScreenInput(const ScreenInputSettings& s) override {
        if (!screenReachable()) {
            spdlog::warn("[Recorder] {}", knownSession().captureProblem);
            return false;
        }
        if (!grabber_->addScreen(s)) return false;
        fps_ = std::max(1, s.framesPerSecond);
        return true;
    }
    bool hasScreenInput() const override { return grabber_->isConfigured(); }
    void setFramesPerSecond(int fps) override { fps_ = std::max(1, fps); }
    int framesPerSecond() const override { return fps_; }

    bool addMicInput(const CaptureDevice& device) override {
        if (device.uniqueID.empty() || !audioDeviceWithUniqueID(device.uniqueID)) return false;
        mic_.setDevice(device);
        return true;
    }
    void removeMicInput() override { mic_.setDevice(std::nullopt); }
    std::optional<CaptureDevice> micDevice() const override { return mic_.device(); }

    bool addMovieFileOutput(const MovieOutputSettings& settings) override {
        std::lock_guard lock(configMutex_);
        output_ = settings;
        hasOutput_ = true;
        return true;
    }
    void setOutputCallbacks(CaptureOutputCallbacks callbacks) override { reports_.setCallbacks(std::move(callbacks)); }

    bool hasVideoConnection() const override {
        const bool screen = grabber_->isConfigured();
        std::lock_guard lock(configMutex_);
        return screen && hasOutput_ && (!running_ || (grabber_->isOk() && videoParams_));
    }
    bool isVideoConnectionActive() const override { return running_ && picturesFlowing(*grabber_); }
    std::string videoConnectionDescription() const override {
        const std::string source = grabber_->describe();
        std::lock_guard lock(configMutex_);
        return fmt::format("<CaptureConnection: {} @{} fps -> H.264 {}x{}, {}>", source, fps_.load(), output_.width,
                           output_.height, running_ ? "running" : "stopped");
    }
    void resetVideoConnection() override { grabber_->requestReopen(); }

    void startRunning() override {
        std::lock_guard lock(runMutex_);
        if (running_) return;
        MovieOutputSettings output;
        {
            std::lock_guard c(configMutex_);
            if (!grabber_->isConfigured() || !hasOutput_) return;
            output = output_;
        }
        const SampleClock clock{nowUs()};
        if (!videoEncoder_.open(output)) return;
        std::string err;
        auto audioTemplate = openAudioEncoder(&err);
        {
            std::lock_guard c(configMutex_);
            videoParams_ = videoEncoder_.parameters();
            if (audioTemplate) {
                audioParams_.reset(avcodec_parameters_alloc());
                avcodec_parameters_from_context(audioParams_.get(), audioTemplate.get());
            } else {
                spdlog::warn("[Recorder] {}", err);
            }
        }
        grabber_->open();
        rawVideo_ = std::make_unique<BoundedQueue<RawFrame>>(kRawVideoCapacity);
        rawAudio_ = std::make_unique<BoundedQueue<AudioChunk>>(kRawAudioCapacity);
        mux_ = std::make_unique<BoundedQueue<MuxItem>>(kMuxCapacity);
        running_ = true;
        grabber_->start(*rawVideo_, output.width, output.height);
        mic_.start(clock, *rawAudio_);
        videoEncoder_.start(*rawVideo_, *mux_);
        audioEncoder_.start(clock, *rawAudio_, *mux_);
        muxer_.start(*mux_);
        started_ = true;
    }

    // Not under runMutex_, which the start holds while the desktop asks.
    void cancelStart() override { grabber_->cancelOpen(); }

    void stopRunning() override {
        std::lock_guard lock(runMutex_);
        if (!running_ && !started_) return;
        stopRecording();
        mic_.setStopAt(segments_.lastEnd());
        running_ = false;
        grabber_->join();
        mic_.join();
        videoEncoder_.join();
        audioEncoder_.join();
        if (mux_) mux_->close();
        muxer_.join();
        started_ = false;
        segments_.setRecording(false);
    }
    bool isRunning() const override { return running_; }
    std::optional<CaptureError> screenRefusal() const override { return grabber_->openFailure(); }

    std::optional<CaptureError> startRecording(const fs::path& file) override {
        if (!running_ || !hasVideoConnection()) {
            return CaptureError{"com.pelmarot.capture", capture_codes::kNoDataCaptured,
                                "No active and enabled video connection"};
        }
        auto seg = std::make_shared<Segment>();
        seg->path = file;
        seg->hasAudio = micDevice().has_value();
        seg->file = std::make_unique<OutputFile>();
        {
            std::lock_guard c(configMutex_);
            if (seg->hasAudio && !audioParams_) seg->hasAudio = false;
            if (auto err = seg->file->open(file, videoParams_.get(), seg->hasAudio ? audioParams_.get() : nullptr,
                                           output_.fragmentInterval)) {
                return err;
            }
        }
        segments_.begin(seg);
        return std::nullopt;
    }

    void stopRecording() override { segments_.endAll(); }

    void pauseRecording() override {
        if (auto path = segments_.pause()) {
            auto cb = reports_.callbacks();
            if (cb.didPauseRecording) cb.didPauseRecording(*path);
        }
    }
    void resumeRecording() override {
        if (auto path = segments_.resume()) {
            auto cb = reports_.callbacks();
            if (cb.didResumeRecording) cb.didResumeRecording(*path);
        }
    }
    bool isRecording() const override { return segments_.isRecording(); }
    std::optional<double> fileStartTime(const fs::path& file) const override { return reports_.fileStartTime(file); }
    bool isRecordingPaused() const override { return segments_.isPaused(); }

    CaptureStatistics statistics() const override {
        CaptureStatistics s;
        s.framesGrabbed = grabber_->framesGrabbed();
        s.framesDropped = grabber_->framesDropped();
        s.framesEncoded = videoEncoder_.counters().encoded;
        s.framesUnchanged = videoEncoder_.counters().unchanged;
        s.audioSamplesWritten = audioEncoder_.samplesWritten();
        muxer_.addTotalsTo(s);
        return s;
    }

private:
    // What the desktop gives the screen grabber (before it, which refers to them).
    const CaptureServices services_;

    // Configuration.
    mutable std::mutex configMutex_;
    MovieOutputSettings output_;
    bool hasOutput_ = false;
    ParamsPtr videoParams_;
    ParamsPtr audioParams_;
    std::atomic<int> fps_{30};

    // Running.
    std::mutex runMutex_;
    std::atomic<bool> running_{false};
    bool started_ = false;  // the stages' threads exist (runMutex_)
    SegmentList segments_;
    CaptureReports reports_;
    std::unique_ptr<BoundedQueue<RawFrame>> rawVideo_;
    std::unique_ptr<BoundedQueue<AudioChunk>> rawAudio_;
    std::unique_ptr<BoundedQueue<MuxItem>> mux_;
    // The stages, in the order they stop.
    // The X server's screen, or on Wayland the ScreenCast portal's stream.
    std::unique_ptr<ScreenSource> grabber_ = makeScreenSource(segments_, reports_, fps_, running_, services_);
    PulseInput mic_{reports_, running_};
    VideoEncoder videoEncoder_{segments_, reports_, fps_};
    AudioEncoder audioEncoder_{segments_};
    Muxer muxer_{segments_, reports_, fps_};
};

class FfmpegSessionFactory final : public CaptureSessionFactory {
public:
    explicit FfmpegSessionFactory(CaptureServices services) : services_(std::move(services)) {}
    std::unique_ptr<CaptureSession> makeSession() override { return std::make_unique<FfmpegCaptureSession>(services_); }

private:
    const CaptureServices services_;
};

}  // namespace

std::unique_ptr<CaptureSessionFactory> makeFfmpegCaptureSessions(CaptureServices services) {
    if (!services.overlay)
        throw std::invalid_argument(
            "The capture sessions were made without a screen overlay (CaptureServices::overlay)");
    if (!services.clicks)
        throw std::invalid_argument("The capture sessions were made without an input watch (CaptureServices::clicks)");
    return std::make_unique<FfmpegSessionFactory>(std::move(services));
}

}  // namespace pm
