#include "media/capture/screen_grabber.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "media/capture/click_highlight.h"
#include "media/capture/rgb_to_yuv.h"
#include "media/capture/same_pixels.h"

#include <unistd.h>

namespace pm::capture_detail {

ScreenGrabber::ScreenGrabber(SegmentList& segments, CaptureReports& reports, const std::atomic<int>& fps,
                             const std::atomic<bool>& running, InputWatch& clicks)
    : segments_(segments), reports_(reports), fps_(fps), running_(running), clicks_(clicks) {}

ScreenGrabber::~ScreenGrabber() {
    join();
    device_.reset();
}

void ScreenGrabber::configure(const ScreenInputSettings& settings, const x11displays::Geometry& rect) {
    std::lock_guard lock(configMutex_);
    screen_ = settings;
    rect_ = rect;
    configured_ = true;
}

bool ScreenGrabber::isConfigured() const {
    std::lock_guard lock(configMutex_);
    return configured_;
}

x11displays::Geometry ScreenGrabber::rect() const {
    std::lock_guard lock(configMutex_);
    return rect_;
}

bool ScreenGrabber::canCapture(std::uint32_t displayId) const {
    return x11displays::outputGeometry(displayId).has_value();
}

bool ScreenGrabber::addScreen(const ScreenInputSettings& s) {
    auto g = x11displays::outputGeometry(s.displayId);
    if (!g) return false;
    x11displays::Geometry r = *g;
    if (!s.cropRect.isZero()) {
        int x = std::clamp(static_cast<int>(s.cropRect.x), 0, g->width);
        int y = std::clamp(static_cast<int>(s.cropRect.y), 0, g->height);
        int w = std::clamp(static_cast<int>(s.cropRect.width), 0, g->width - x);
        int h = std::clamp(static_cast<int>(s.cropRect.height), 0, g->height - y);
        if (w < 16 || h < 16) return false;
        r = {g->x + x, g->y + y, w, h};
    }
    r.width &= ~1;
    r.height &= ~1;
    configure(s, r);
    return true;
}

std::string ScreenGrabber::describe() const {
    const auto r = rect();
    return fmt::format("x11grab {}x{}+{},{}", r.width, r.height, r.x, r.y);
}

void ScreenGrabber::open() {
    device_ = openDevice(fps_.load());
    ok_ = device_ != nullptr;
    lastFrameUs_ = 0;  // flowing from the first picture on
}

void ScreenGrabber::start(BoundedQueue<RawFrame>& out, int outputWidth, int outputHeight) {
    out_ = &out;
    outputWidth_ = outputWidth;
    outputHeight_ = outputHeight;
    startClickHighlights();
    warmUp();
    thread_ = std::thread([this] { run(); });
}

namespace {

// Touches every page of [data, data + size): the first access to a page costs
// a fault (10-20 us each on a virtual machine here: 30-50 ms for one 1080p
// grab), taken now rather than at a recording's first pictures. (Asking the
// kernel to map the pages in at once does not spare a virtual machine's own
// first-access cost.)
void touchPages(std::uint8_t* data, std::size_t size, bool forWriting) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    volatile std::uint8_t sink = 0;
    for (std::size_t i = 0; i < size; i += page) {
        if (forWriting) {
            data[i] = 0;
        } else {
            sink = sink + data[i];
        }
    }
}

}  // namespace

// A recording's first pictures would land in memory nothing touched yet: the
// screen's shared buffers, which the X server fills for the first time, and
// the pool of converted pictures. On a loaded machine faulting them in cost
// 60-130 ms a picture, so a file's first pictures came 100-250 ms apart.
// Grabbing a few pictures here and touching the pages of both pools, before
// the grab thread and so before any recording's first slot, leaves them warm
// (the caller's thread, after open).
void ScreenGrabber::warmUp() {
    if (!device_) return;
    // The grab thread holds two screen buffers at once (the last picture
    // converted and a new one) and, with the encoder keeping up, four
    // converted pictures (one being converted, one queued, the last one
    // and the encoder's last one).
    constexpr int kScreenBuffers = 2, kPictures = 4;
    PacketPtr grabs[kScreenBuffers];
    for (auto& g : grabs) {
        g = makePacket();
        if (!g || av_read_frame(device_.get(), g.get()) < 0) return;
        touchPages(g->data, static_cast<std::size_t>(g->size), false);
    }
    // What the server drew meanwhile: the first grab is converted whole.
    takeScreenChanges();
    const AVCodecParameters* par = device_->streams[0]->codecpar;
    const auto halving = halvingOf(static_cast<AVPixelFormat>(par->format), par->width, par->height);
    if (!halving) return;
    FramePtr pictures[kPictures];
    for (auto& picture : pictures) {
        picture = pictures_.get(par->width >> *halving, par->height >> *halving);
        if (!picture || !picture->buf[0]) return;
        touchPages(picture->buf[0]->data, picture->buf[0]->size, true);
    }
}

void ScreenGrabber::join() {
    if (thread_.joinable()) thread_.join();
    stopClickHighlights();
    device_.reset();
    lastGrab_.reset();
    lastPicture_.reset();
    screenChanges_.reset();
    ok_ = false;
}

// --- Click highlights ---

void ScreenGrabber::startClickHighlights() {
    bool wanted;
    {
        std::lock_guard lock(configMutex_);
        wanted = screen_.highlightClicks;
    }
    if (!wanted || clickMonitor_) return;
    if (!watchClickHighlights(clicks_))
        spdlog::warn("[Recorder] Clicks cannot be watched on this display; they are not highlighted");
}

// Draws the rings of recent clicks into a grabbed picture (grab thread).
void ScreenGrabber::highlightClicks(RawFrame& f) {
    const auto highlights = clickHighlights_;
    if (!highlights || f.format != AV_PIX_FMT_BGR0 || !highlights->anyVisibleAt(f.t)) return;
    if (av_packet_make_writable(f.pkt.get()) < 0) return;
    const int stride = f.pkt->size / std::max(1, f.height);
    if (stride < f.width * 4) return;
    highlights->drawInto(f.pkt->data, stride, f.width, f.height, deviceRect_.x, deviceRect_.y, f.t);
}

// --- What changed ---
//
// Asks what was drawn since the last asking, and where the pointer is (right
// after each grab; false when it is not known).
bool ScreenGrabber::takeScreenChanges() {
    areas_.clear();
    if (!screenChanges_) return false;
    const bool pointer = !deviceDrawsPointer_ && showsPointer();
    if (!pointer) pointer_ = {};
    if (screenChanges_->take(areas_, pointer ? &pointer_ : nullptr)) {
        drawnRows_.add(areas_);
        return true;
    }
    // The connection broke: every grab is compared whole from now on, with
    // the pointer drawn by the device.
    spdlog::warn("[Recorder] The X server no longer says what changed on the screen; comparing whole pictures");
    screenChanges_.reset();
    reopen_ = true;
    return false;
}

bool ScreenGrabber::showsPointer() const {
    std::lock_guard lock(configMutex_);
    return screen_.showCursor;
}

// Draws the pointer (as asked after this grab) into a picture of 32-bit
// pixels of the device's area.
void ScreenGrabber::drawPointerInto(std::uint8_t* bgr0, int stride, int width, int height) {
    if (pointer_.width <= 0 || pointer_.height <= 0) return;
    pointerImage_.x = pointer_.x - deviceRect_.x;
    pointerImage_.y = pointer_.y - deviceRect_.y;
    pointerImage_.width = pointer_.width;
    pointerImage_.height = pointer_.height;
    pointerImage_.pixels = pointer_.pixels;
    layOverlay(pointerImage_, bgr0, stride, width, height, false);
}

// Lays the pointer over a converted picture: the grab's pixels under it (in
// whole blocks of the pixels that make one 2x2 block of the picture) with the
// pointer drawn in, converted (and halved, where the grab is) over the same
// place; the grab itself is left as it is.
void ScreenGrabber::drawPointerOver(const std::uint8_t* grab, int stride, int halving, AVFrame& yuv) {
    if (pointer_.width <= 0 || pointer_.height <= 0) return;
    const int block = 2 << halving;
    const int width = yuv.width << halving, height = yuv.height << halving;
    const int left = pointer_.x - deviceRect_.x, top = pointer_.y - deviceRect_.y;
    const int x0 = std::max(0, left) / block * block, y0 = std::max(0, top) / block * block;
    const int x1 = std::min(width, (left + pointer_.width + block - 1) / block * block);
    const int y1 = std::min(height, (top + pointer_.height + block - 1) / block * block);
    if (x1 <= x0 || y1 <= y0) return;
    const int w = x1 - x0, h = y1 - y0, patchStride = w * 4;
    pointerPatch_.resize(static_cast<std::size_t>(patchStride) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) {
        std::memcpy(pointerPatch_.data() + static_cast<std::size_t>(y) * patchStride,
                    grab + static_cast<std::size_t>(y0 + y) * stride + static_cast<std::size_t>(x0) * 4,
                    static_cast<std::size_t>(patchStride));
    }
    pointerImage_.x = left - x0;
    pointerImage_.y = top - y0;
    pointerImage_.width = pointer_.width;
    pointerImage_.height = pointer_.height;
    pointerImage_.pixels = pointer_.pixels;
    layOverlay(pointerImage_, pointerPatch_.data(), patchStride, w, h, false);
    const auto plane = [&](int i, int x, int y) {
        return yuv.data[i] + static_cast<std::ptrdiff_t>(y) * yuv.linesize[i] + x;
    };
    const int px = x0 >> halving, py = y0 >> halving;
    (halving ? bgr0HalfToI420 : bgr0ToI420)(pointerPatch_.data(), patchStride, w, h, plane(0, px, py), yuv.linesize[0],
                                            plane(1, px / 2, py / 2), yuv.linesize[1], plane(2, px / 2, py / 2),
                                            yuv.linesize[2]);
}

// How a grab becomes a picture of the output's size here: as it is (0) or
// halved in each direction (1: a screen twice the output's size, say 4K
// recorded at 1080p, halved on the way, which costs a fraction of the
// encoder's scaling); none where the encoder scales it.
std::optional<int> ScreenGrabber::halvingOf(AVPixelFormat format, int width, int height) const {
    if (format != AV_PIX_FMT_BGR0) return std::nullopt;
    if (width == outputWidth_ && height == outputHeight_) return 0;
    if (width == 2 * outputWidth_ && height == 2 * outputHeight_ && width % 4 == 0 && height % 4 == 0) return 1;
    return std::nullopt;
}

// Converts a picture of the output's size (or of twice its size, halved) to
// the encoder's YUV and lets go of the screen's pixels (grab thread). A grab
// that shows the same pixels as the last one converted is not converted
// again: it goes out as that picture (the same memory, which is how the
// encoder knows it as unchanged), and the answer is true. Asks the server
// what changed first, whatever the picture.
bool ScreenGrabber::convert(RawFrame& f) {
    const bool changesKnown = takeScreenChanges();
    const bool drawsPointer = !deviceDrawsPointer_ && changesKnown;
    const auto highlights = clickHighlights_;
    const bool rings = highlights && highlights->anyVisibleAt(f.t);
    const int stride = f.width * 4;
    const auto halving = halvingOf(f.format, f.width, f.height);
    if (!halving || f.pkt->size < stride * f.height) {
        // Scaled by the encoder: everything drawn into the grab itself.
        highlightClicks(f);
        if (drawsPointer && f.format == AV_PIX_FMT_BGR0 && f.pkt->size >= stride * f.height &&
            av_packet_make_writable(f.pkt.get()) >= 0) {
            drawPointerInto(f.pkt->data, stride, f.width, f.height);
        }
        return false;
    }
    const int pictureWidth = f.width >> *halving, pictureHeight = f.height >> *halving;
    bool same = lastGrab_ && lastPicture_ && lastPicture_->width == pictureWidth &&
                lastPicture_->height == pictureHeight && lastGrab_->size >= stride * f.height && !rings &&
                !lastHadRings_ && (!drawsPointer || pointer_ == lastPointer_);
    const bool byDrawnAreas = changesKnown && drawnAreasTrusted_ && drawnRows_.height() == f.height;
    if (same && byDrawnAreas) {
        same = drawnRows_.sameIn(lastGrab_->data, f.pkt->data, stride);
        // Once a second a quarter of the rows behind it (every fourth row,
        // the next quarter each time): a server that draws without saying so
        // (some drivers' direct rendering) is found within seconds, and
        // every grab is compared whole from then on.
        if (same && ++unchangedSinceCheck_ >= std::max(1, deviceFps_)) {
            unchangedSinceCheck_ = 0;
            constexpr int kRowStep = 4;
            const int first = checkedRows_++ % kRowStep;
            const std::ptrdiff_t skip = static_cast<std::ptrdiff_t>(first) * stride;
            if (!sameBgr0Pixels(lastGrab_->data + skip, stride * kRowStep, f.pkt->data + skip, stride * kRowStep,
                                f.width, (f.height - first + kRowStep - 1) / kRowStep)) {
                drawnAreasTrusted_ = false;
                same = false;
                spdlog::warn(
                    "[Recorder] The X server left a change of the screen unreported; comparing whole "
                    "pictures");
            }
        }
    } else if (same) {
        same = sameBgr0Pixels(lastGrab_->data, stride, f.pkt->data, stride, f.width, f.height);
    }
    if (same) {
        if (FramePtr clone{av_frame_clone(lastPicture_.get())}) {
            f.yuv = std::move(clone);
            f.pkt.reset();
            // It showed the converted pixels everywhere: the next grab is
            // compared from the areas reported after it on.
            if (byDrawnAreas) drawnRows_.restartWith(areas_);
            return true;
        }
    }
    FramePtr yuv = pictures_.get(pictureWidth, pictureHeight);
    if (!yuv) return false;
    if (rings) highlightClicks(f);
    (*halving ? bgr0HalfToI420 : bgr0ToI420)(f.pkt->data, stride, f.width, f.height, yuv->data[0], yuv->linesize[0],
                                             yuv->data[1], yuv->linesize[1], yuv->data[2], yuv->linesize[2]);
    if (drawsPointer) drawPointerOver(f.pkt->data, stride, *halving, *yuv);
    lastPicture_.reset(av_frame_clone(yuv.get()));
    lastGrab_ = std::move(f.pkt);
    if (!lastPicture_) lastGrab_.reset();
    lastHadRings_ = rings;
    std::swap(lastPointer_, pointer_);
    drawnRows_.restartWith(areas_);
    f.yuv = std::move(yuv);
    return false;
}

// --- The device ---

InputPtr ScreenGrabber::openDevice(int fps) {
    x11displays::Geometry r;
    bool cursor;
    {
        std::lock_guard lock(configMutex_);
        r = rect_;
        cursor = screen_.showCursor;
    }
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return nullptr;
    const AVInputFormat* fmt = av_find_input_format("x11grab");
    if (!fmt) return nullptr;
    // A new device may grab another area: its first grab is converted, and
    // the areas drawn on are counted from it.
    lastGrab_.reset();
    lastPicture_.reset();
    lastPictureQueued_ = false;
    deviceRect_ = r;
    drawnRows_.reset(r.x, r.y, r.width, r.height);
    if (!screenChanges_) {
        screenChanges_ = x11::ScreenChanges::start(display);
        if (!screenChanges_)
            spdlog::info("[Recorder] The X server does not say what changes; comparing whole pictures");
    }
    deviceDrawsPointer_ = cursor && !screenChanges_;
    std::string url = fmt::format("{}+{},{}", display, r.x, r.y);
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "video_size", fmt::format("{}x{}", r.width, r.height).c_str(), 0);
    av_dict_set(&opts, "framerate", std::to_string(fps).c_str(), 0);
    av_dict_set(&opts, "draw_mouse", deviceDrawsPointer_ ? "1" : "0", 0);
    AVFormatContext* ctx = nullptr;
    int ret = avformat_open_input(&ctx, url.c_str(), fmt, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        spdlog::warn("[Recorder] Cannot open the screen {}: {}", url, avErr(ret));
        return nullptr;
    }
    // No avformat_find_stream_info: the device fills codecpar itself and
    // probing would queue frames with stale timestamps.
    deviceFps_ = fps;
    return InputPtr(ctx);
}

void ScreenGrabber::run() {
    auto pkt = makePacket();
    bool reportedFailure = false;
    while (running_) {
        if (!device_ || deviceFps_ != fps_.load() || reopen_.exchange(false)) {
            device_.reset();
            device_ = openDevice(fps_.load());
            ok_ = device_ != nullptr;
            if (!device_) {
                if (!reportedFailure) {
                    reportedFailure = true;
                    reports_.runtimeError(CaptureError{"com.pelmarot.capture", capture_codes::kDeviceNotConnected,
                                                       "The screen cannot be captured"});
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
        }
        int ret = av_read_frame(device_.get(), pkt.get());
        if (ret < 0) {
            if (ret == AVERROR(EAGAIN)) continue;
            device_.reset();
            ok_ = false;
            if (!reportedFailure) {
                reportedFailure = true;
                reports_.runtimeError(errorFromAv(ret, "The screen grab failed"));
            }
            continue;
        }
        reportedFailure = false;
        // The device stamps the picture with the wall clock; the session
        // times it by the monotonic one.
        const std::int64_t now = nowUs();
        const std::int64_t t = pkt->pts != AV_NOPTS_VALUE ? monotonicPictureTime(pkt->pts, wallClockUs(), now) : now;
        lastFrameUs_ = now;
        ++grabbed_;
        AVCodecParameters* par = device_->streams[0]->codecpar;
        RawFrame f;
        f.t = t;
        f.width = par->width;
        f.height = par->height;
        f.format = static_cast<AVPixelFormat>(par->format);
        f.fps = deviceFps_;
        f.pkt = makePacket();
        av_packet_move_ref(f.pkt.get(), pkt.get());
        if (!segments_.mayWant(t)) {
            continue;  // nothing records this picture; keep the encoder idle
        }
        // An unchanged screen (the picture converted before, again) holds
        // no memory of its own: it waits behind a busy encoder (a keyframe
        // of a detailed screen on a loaded machine) beyond the queue's room,
        // for up to two seconds of pictures, so that the encoder still
        // accounts for its slot and a change after it finds room. A changed
        // one takes the queue's room (a picture of its own), and so does a
        // repeat of a picture the full queue refused: the queue would
        // otherwise hold that picture beyond its room.
        const bool repeat = convert(f);
        const bool converted = !repeat && f.yuv;
        const bool light = repeat && lastPictureQueued_;
        const std::size_t maxRepeats = out_->capacity() + static_cast<std::size_t>(2 * std::max(1, deviceFps_));
        const bool queued = light ? out_->tryPushLight(std::move(f), maxRepeats) : out_->tryPush(std::move(f));
        if (repeat || converted) lastPictureQueued_ = queued || light;
        if (!queued) {
            ++dropped_;
            if (auto seg = segments_.at(t)) {
                if (seg->framesDropped++ % 30 == 0) {
                    spdlog::warn("[Recorder] Encoder behind: dropped a frame of {}", seg->path.filename().string());
                }
            }
        }
    }
    device_.reset();
    out_->close();
}

void convertForEncoder(RawFrame& f, int outputWidth, int outputHeight, YuvPicturePool& pool) {
    if (f.format != AV_PIX_FMT_BGR0 || f.width != outputWidth || f.height != outputHeight || !f.pkt) return;
    FramePtr yuv = pool.get(f.width, f.height);
    if (!yuv) return;
    bgr0ToI420(f.pkt->data, f.width * 4, f.width, f.height, yuv->data[0], yuv->linesize[0], yuv->data[1],
               yuv->linesize[1], yuv->data[2], yuv->linesize[2]);
    f.yuv = std::move(yuv);
    f.pkt.reset();
}

void deliverPicture(RawFrame&& f, SegmentList& segments, BoundedQueue<RawFrame>& out,
                    std::atomic<std::int64_t>& dropped) {
    const std::int64_t t = f.t;
    if (out.tryPush(std::move(f))) return;
    ++dropped;
    if (auto seg = segments.at(t)) {
        if (seg->framesDropped++ % 30 == 0) {
            spdlog::warn("[Recorder] Encoder behind: dropped a frame of {}", seg->path.filename().string());
        }
    }
}

}  // namespace pm::capture_detail
