#include "media/capture/portal_grabber.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "media/capture/click_highlight.h"
#include "media/capture/rgb_to_yuv.h"
#include "media/capture/screen_overlay.h"
#include "platform/display_session.h"

namespace pm::capture_detail {

namespace {
// How long the desktop's chooser may wait for the user.
constexpr int kChooserTimeoutMs = 120000;
// A cancel sooner than this after Start comes before any dialog could have
// been seen and answered: the desktop's, for certain. A later one may be
// either the user's or the desktop's.
constexpr double kUnseenDialogSeconds = 0.5;
}  // namespace

PortalGrabber::PortalGrabber(SegmentList& segments, CaptureReports& reports, const std::atomic<int>& fps,
                             const std::atomic<bool>& running, ScreenOverlay& overlay, InputWatch& clicks)
    : segments_(segments), reports_(reports), fps_(fps), running_(running), overlay_(overlay), clicks_(clicks) {}

PortalGrabber::~PortalGrabber() { join(); }

bool PortalGrabber::canCapture(std::uint32_t) const { return true; }

bool PortalGrabber::addScreen(const ScreenInputSettings& settings) {
    if (!settings.cropRect.isZero() && (settings.cropRect.width < 16 || settings.cropRect.height < 16)) return false;
    std::lock_guard lock(configMutex_);
    screen_ = settings;
    configured_ = true;
    return true;
}

bool PortalGrabber::isConfigured() const {
    std::lock_guard lock(configMutex_);
    return configured_;
}

std::string PortalGrabber::describe() const {
    std::lock_guard lock(configMutex_);
    return fmt::format("screencast portal {}x{}", streamWidth_, streamHeight_);
}

bool PortalGrabber::openStream() {
    bool cursor;
    {
        std::lock_guard lock(configMutex_);
        cursor = screen_.showCursor;
        openFailure_.reset();
    }
    PortalFailure failure;
    std::string error;
    auto info = portal_.start(cursor, kChooserTimeoutMs, &failure);
    if (info && stream_.open(info->pipeWireFd, info->node, &error)) {
        ok_ = true;
        {
            std::lock_guard lock(configMutex_);
            // Clicks are seen in the desktop's coordinates: the shared
            // monitor's place says which fall on it, and where. A portal that
            // does not say it shares the desktop's first monitor.
            sharedPlace_ = info->position.value_or(std::make_pair(0, 0));
            sharedWidth_ = info->width;
            sharedHeight_ = info->height;
        }
        setScreenShareProblem({});
        // Active from the stream's first picture on, not from its opening: a
        // portal may send none until the screen changes.
        lastFrameUs_ = 0;
        return true;
    }
    if (!info) error = failure.text;
    portal_.close();
    ok_ = false;
    if (failure.stopped) {
        // The program's own stop ended the start: no word for it.
        spdlog::info("[Recorder] The screen sharing was not started: the recording was stopped first");
        setScreenShareProblem({});
        std::lock_guard lock(configMutex_);
        openFailure_ = CaptureError{"com.pelmarot.capture", capture_codes::kScreenShareCancelled,
                                    "The recording was stopped before the screen was shared."};
        return false;
    }
    // The user's No, or the portal's failure: asking again would only bring
    // the same answer (or the same dialog), so the answer is kept for the
    // session's client instead of a rebuild.
    CaptureError refusal{
        "com.pelmarot.capture",
        failure.cancelled ? capture_codes::kScreenShareCancelled : capture_codes::kScreenShareFailed,
        failure.cancelled ? "The screen sharing was cancelled." : "The screen cannot be shared: " + error + "."};
    if (failure.cancelled && failure.startAnsweredAfter >= 0 && failure.startAnsweredAfter < kUnseenDialogSeconds) {
        // Faster than anyone could read a dialog and cancel it: the desktop
        // closed the sharing itself (a portal without its dialogs does). Not
        // the user's answer, so the popover says it under the record button.
        spdlog::warn("[Recorder] The desktop closed the screen sharing without asking ({:.2f} s after Start)",
                     failure.startAnsweredAfter);
        setScreenShareProblem("The desktop closed screen sharing without asking.");
    } else if (failure.cancelled) {
        // The user's Cancel in the desktop's dialog, or the desktop's own
        // (a busy desktop's, or one whose dialog never showed, may take
        // seconds): nothing here tells the two apart, so the word says what
        // happened and what Record does next, and blames no one.
        spdlog::info("[Recorder] The screen sharing was cancelled ({:.2f} s after Start)", failure.startAnsweredAfter);
        setScreenShareProblem("Screen sharing was cancelled \u2014 Record asks again.");
    } else {
        spdlog::warn("[Recorder] The screen cannot be shared: {}", error);
        setScreenShareProblem("The last recording did not start: " + error + ".");
    }
    std::lock_guard lock(configMutex_);
    openFailure_ = std::move(refusal);
    return false;
}

std::optional<CaptureError> PortalGrabber::openFailure() const {
    std::lock_guard lock(configMutex_);
    return openFailure_;
}

bool PortalGrabber::shareEnded() {
    const bool closed = portal_.closedByDesktop();
    const std::int64_t pausedSince = stream_.pausedSinceUs();
    const std::int64_t nowUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const bool pausedForGood = pausedSince > 0 && nowUs - pausedSince > kPausedLimitUs;
    if (stream_.isAlive() && !closed && !pausedForGood) return false;
    if (ok_.exchange(false)) {
        endedByDesktop_ = closed || pausedForGood;
        const std::string why = closed          ? "The desktop stopped sharing the screen."
                                : pausedForGood ? "The desktop paused the screen sharing and did not resume it."
                                                : "The screen sharing's stream ended.";
        spdlog::warn("[Recorder] {} No picture stands for the screen from now on", why);
        reports_.runtimeError(CaptureError{"com.pelmarot.capture", capture_codes::kScreenShareEnded, why});
    }
    return true;
}

void PortalGrabber::closeStream() {
    stream_.close();
    portal_.close();
    ok_ = false;
    lastWhole_.reset();
}

void PortalGrabber::open() {
    if (openStream()) startClickHighlights();
}

void PortalGrabber::cancelOpen() { portal_.cancel(); }

void PortalGrabber::startClickHighlights() {
    bool wanted;
    {
        std::lock_guard lock(configMutex_);
        wanted = screen_.highlightClicks;
    }
    if (!wanted || clickMonitor_) return;
    if (!watchClickHighlights(clicks_)) {
        spdlog::info("[Recorder] Clicks are not highlighted: the desktop's clicks cannot be watched");
        return;
    }
    spdlog::info("[Recorder] Clicks on XWayland windows are highlighted; a Wayland program's are not seen");
}

void PortalGrabber::start(BoundedQueue<RawFrame>& out, int outputWidth, int outputHeight) {
    out_ = &out;
    outputWidth_ = outputWidth;
    outputHeight_ = outputHeight;
    thread_ = std::thread([this] { run(); });
}

void PortalGrabber::join() {
    if (thread_.joinable()) thread_.join();
    stopClickHighlights();
    closeStream();
}

ClickArea PortalGrabber::sharedArea(const LatestPicture& pic) const {
    std::lock_guard lock(configMutex_);
    return {sharedPlace_.first, sharedPlace_.second, sharedWidth_ > 0 ? sharedWidth_ : pic.width,
            sharedHeight_ > 0 ? sharedHeight_ : pic.height};
}

RawFrame PortalGrabber::cut(const LatestPicture& pic, std::int64_t t, int fps) const {
    CaptureRect crop;
    {
        std::lock_guard lock(configMutex_);
        crop = screen_.cropRect;
    }
    int x = 0, y = 0, w = pic.width, h = pic.height;
    if (!crop.isZero()) {
        x = std::clamp(static_cast<int>(crop.x), 0, pic.width);
        y = std::clamp(static_cast<int>(crop.y), 0, pic.height);
        w = std::clamp(static_cast<int>(crop.width), 0, pic.width - x);
        h = std::clamp(static_cast<int>(crop.height), 0, pic.height - y);
    }
    w &= ~1;
    h &= ~1;
    RawFrame f;
    f.t = t;
    f.fps = fps;
    if (w < 2 || h < 2) return f;
    f.pkt = makePacket();
    if (av_new_packet(f.pkt.get(), w * h * 4) < 0) {
        f.pkt.reset();
        return f;
    }
    const std::size_t row = static_cast<std::size_t>(w) * 4, srcRow = static_cast<std::size_t>(pic.width) * 4;
    for (int r = 0; r < h; ++r)
        std::memcpy(f.pkt->data + row * r, pic.pixels.data() + srcRow * (y + r) + static_cast<std::size_t>(x) * 4, row);
    f.width = w;
    f.height = h;
    f.format = pic.format;
    return f;
}

RawFrame PortalGrabber::whole(const LatestPicture& pic, std::int64_t t, int fps) {
    RawFrame f;
    f.t = t;
    f.fps = fps;
    {
        std::lock_guard lock(configMutex_);
        if (!screen_.cropRect.isZero()) return f;
    }
    if (pic.format != AV_PIX_FMT_BGR0) return f;
    // A screen of the output's size, or of twice it (4K recorded at 1080p),
    // halved on the way.
    const bool same = pic.width == outputWidth_ && pic.height == outputHeight_;
    const bool twice =
        pic.width == 2 * outputWidth_ && pic.height == 2 * outputHeight_ && pic.width % 4 == 0 && pic.height % 4 == 0;
    if (!same && !twice) return f;
    FramePtr yuv = pictures_.get(outputWidth_, outputHeight_);
    if (!yuv) return f;
    (twice ? bgr0HalfToI420 : bgr0ToI420)(pic.pixels.data(), pic.width * 4, pic.width, pic.height, yuv->data[0],
                                          yuv->linesize[0], yuv->data[1], yuv->linesize[1], yuv->data[2],
                                          yuv->linesize[2]);
    f.yuv = std::move(yuv);
    f.width = pic.width;
    f.height = pic.height;
    f.format = AV_PIX_FMT_BGR0;
    return f;
}

void PortalGrabber::run() {
    using Clock = std::chrono::steady_clock;
    ScreenOverlay& overlay = overlay_;
    overlay.beginCapture();
    LatestPicture pic;
    // The picture with the program's drawings laid in: the stream's own
    // stays clean for the next slot, whose drawings may differ.
    LatestPicture drawn;
    auto next = Clock::now();
    while (running_) {
        const int fps = std::max(1, fps_.load());
        const auto slot = std::chrono::microseconds(1000000 / fps);
        next += slot;
        const auto now = Clock::now();
        if (next + slot < now) next = now;  // fell behind (a stall): take up the rate from here
        std::this_thread::sleep_until(next);
        if (!running_) break;
        // While the stream stands paused the file stands still: a stream
        // that never resumes ends the file where it paused.
        if (const std::int64_t pausedSince = stream_.pausedSinceUs(); pausedSince > 0)
            segments_.holdFrom(pausedSince);
        else
            segments_.releaseHold();
        // Not while the stream stands paused: it resumes, or the share ends.
        if (!endedByDesktop_ && stream_.pausedSinceUs() == 0 && reopen_.exchange(false)) {
            closeStream();
            if (!openStream()) {
                // Asked again while recording (the connection went inactive):
                // the answer ends the share.
                if (auto failure = openFailure()) reports_.runtimeError(*failure);
            }
            pic = LatestPicture{};  // the new stream's first picture is awaited
            lastWhole_.reset();
        }
        // A stream that ended or stands paused sends nothing: its last
        // picture would stand for a screen no one shows any more.
        if (!ok_ || shareEnded() || stream_.pausedSinceUs() > 0) continue;
        if (stream_.takeNewer(pic)) {
            std::lock_guard lock(configMutex_);
            if (pic.width != streamWidth_ || pic.height != streamHeight_) overlay.setPictureSize(pic.width, pic.height);
            streamWidth_ = pic.width;
            streamHeight_ = pic.height;
        }
        if (pic.pixels.empty()) continue;  // no picture yet
        if (overlay.pictureWanted()) {
            auto copy = std::make_shared<ScreenPicture>();
            copy->width = pic.width;
            copy->height = pic.height;
            copy->rgb0 = pic.format == AV_PIX_FMT_RGB0;
            copy->pixels = pic.pixels;
            overlay.offerPicture(std::move(copy));
        }
        const std::int64_t t = nowUs();
        lastFrameUs_ = t;
        ++grabbed_;
        if (!segments_.mayWant(t)) continue;  // nothing records this picture
        const LatestPicture* taken = &pic;
        const auto drawings = overlay.current();
        const auto clicks = clickHighlights_;
        const ClickArea shown = sharedArea(pic);
        const bool ringShown = clicks && pic.format == AV_PIX_FMT_BGR0 && clicks->anyVisibleIn(shown, t);
        if (drawings || ringShown) {
            drawn.pixels.assign(pic.pixels.begin(), pic.pixels.end());
            drawn.width = pic.width;
            drawn.height = pic.height;
            drawn.format = pic.format;
            if (drawings)
                layOverlay(*drawings, drawn.pixels.data(), pic.width * 4, pic.width, pic.height,
                           pic.format == AV_PIX_FMT_RGB0);
            if (ringShown) clicks->drawInArea(drawn.pixels.data(), pic.width * 4, pic.width, pic.height, shown, t);
            taken = &drawn;
        }
        RawFrame f;
        if (taken == &pic && lastWhole_ && lastWholeSequence_ == pic.sequence) {
            // The screen as the slot before: that very picture again.
            f.t = t;
            f.fps = fps;
            f.yuv.reset(av_frame_clone(lastWhole_.get()));
            f.width = pic.width;
            f.height = pic.height;
            f.format = pic.format;
        }
        if (!f.yuv) {
            f = whole(*taken, t, fps);
            lastWhole_.reset(f.yuv && taken == &pic ? av_frame_clone(f.yuv.get()) : nullptr);
            lastWholeSequence_ = pic.sequence;
        }
        if (!f.yuv) {
            f = cut(*taken, t, fps);
            if (!f.pkt) continue;
            convertForEncoder(f, outputWidth_, outputHeight_, pictures_);
        }
        deliverPicture(std::move(f), segments_, *out_, dropped_);
    }
    overlay.endCapture();
    out_->close();
}

}  // namespace pm::capture_detail
