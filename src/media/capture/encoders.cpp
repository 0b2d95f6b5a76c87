#include "media/capture/encoders.h"
// GCC 12 warns falsely about std::variant holding a unique_ptr member.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <set>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "media/capture/rgb_to_yuv.h"
#include "platform/ffmpeg_compat.h"
#include "platform/processors.h"

namespace pm::capture_detail {

CodecPtr openVideoEncoder(const MovieOutputSettings& out, int fps, std::string* error) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec) {
        *error = "no H.264 encoder";
        return nullptr;
    }
    CodecPtr ctx(avcodec_alloc_context3(codec));
    ctx->width = out.width;
    ctx->height = out.height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, kTimescale};
    ctx->framerate = AVRational{std::max(fps, 1), 1};
    ctx->max_b_frames = 0;  // decode order = display order: files split cleanly at a keyframe
    // Keyframes are forced every few seconds of each file and at each file start.
    ctx->gop_size = 600;
    // A few slice threads keep up at 1080p30; more only cost memory, and
    // more than the processors this process may use only wait for each other.
    ctx->thread_count = std::clamp(usableProcessors(), 1, 4);
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx->color_range = AVCOL_RANGE_MPEG;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "preset", out.x264Preset.c_str(), 0);
    av_dict_set(&opts, "forced-idr", "1", 0);
    // A constant quantizer, not a constant rate factor: the rate factor has
    // x264 estimate every picture's cost on a half-size copy first (a quarter
    // of its time at 1080p with this preset). At 17 every picture is at
    // least as good (PSNR and SSIM) as the rate factor 23 gave, on a still
    // page of text (which that rate factor refined over seconds) and on a
    // screen that changes every frame; the text page takes fewer bytes, the
    // moving screen about a quarter more.
    av_dict_set(&opts, "qp", "17", 0);
    // Each picture comes out as soon as it is encoded (slice threads, no
    // lookahead): an unchanged screen sends a picture a second, and frame
    // threads would hold several of them back for seconds.
    av_dict_set(&opts, "x264-params", "sliced-threads=1:sync-lookahead=0:rc-lookahead=0", 0);
    int ret = avcodec_open2(ctx.get(), codec, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        *error = "cannot open the H.264 encoder: " + avErr(ret);
        return nullptr;
    }
    return ctx;
}

CodecPtr openAudioEncoder(std::string* error) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) {
        *error = "no AAC encoder";
        return nullptr;
    }
    CodecPtr ctx(avcodec_alloc_context3(codec));
    ctx->sample_rate = kSampleRate;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, kChannels);
    ctx->bit_rate = 128000;
    ctx->time_base = AVRational{1, kSampleRate};
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    // The fast coder costs a fraction of the default two-loop search, which
    // matters beside a screen recorded at 10 frames a second.
    av_dict_set(&opts, "aac_coder", "fast", 0);
    int ret = avcodec_open2(ctx.get(), codec, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        *error = "cannot open the AAC encoder: " + avErr(ret);
        return nullptr;
    }
    return ctx;
}

// --- VideoEncoder ---

bool VideoEncoder::open(const MovieOutputSettings& out) {
    output_ = out;
    std::string err;
    encoder_ = openVideoEncoder(output_, fps_.load(), &err);
    if (!encoder_) {
        reports_.runtimeError(CaptureError{"com.pelmarot.capture", capture_codes::kUnknown, err});
        return false;
    }
    return true;
}

ParamsPtr VideoEncoder::parameters() const {
    ParamsPtr p(avcodec_parameters_alloc());
    avcodec_parameters_from_context(p.get(), encoder_.get());
    return p;
}

void VideoEncoder::start(BoundedQueue<RawFrame>& in, BoundedQueue<MuxItem>& out) {
    in_ = &in;
    out_ = &out;
    thread_ = std::thread([this] { run(); });
}

void VideoEncoder::join() {
    if (thread_.joinable()) thread_.join();
    encoder_.reset();
}

// One run of the encoder's thread: the scaler that letterboxes the grabbed
// pictures, the file and slot of each picture inside the encoder, and what
// was encoded last.
class VideoEncoder::Pass {
public:
    explicit Pass(VideoEncoder& encoder);
    void run();

private:
    // The file and slot of a picture inside the encoder.
    struct Routing {
        int segment;
        std::int64_t filePts;
    };
    void receive();
    void flush();
    // Converts (and letterboxes) a picture as grabbed into the encoder's frame.
    bool convertInto(RawFrame& f, AVFrame* target);
    // A new scaler for the size and format of `f`, and black borders.
    void prepareScaler(const RawFrame& f, AVFrame* target);
    // Nothing records the picture at `t`: finish what the encoder holds, and
    // tell the muxer the ended segments have all their video.
    void noteUnrecorded(const std::vector<SegmentSpan>& spans, const RawFrame& f);
    void take(RawFrame& f);
    // Whether the picture repeats the one encoded last (and is counted so).
    bool leftOutUnchanged(const RawFrame& f, const VideoTimeline::Placement& placed);
    void encode(RawFrame& f, const VideoTimeline::Placement& placed);

    VideoEncoder& e_;
    SwsContext* sws_ = nullptr;
    int swsW_ = 0, swsH_ = 0;
    AVPixelFormat swsFmt_ = AV_PIX_FMT_NONE;
    FramePtr frame_;
    const int outW_, outH_;
    int dstX_ = 0, dstY_ = 0, dstW_, dstH_;
    // By the encoder's timestamp.
    std::map<std::int64_t, Routing> inflight_;
    VideoTimeline timeline_;
    int lastPacketSeg_ = 0;       // segment of the last packet routed
    bool encoderBusy_ = false;    // pictures sent since the last flush
    bool reopenEncoder_ = false;  // flushed: the next picture encoded opens a new one
    PacketPtr previousRaw_;       // the last picture encoded, as grabbed
    FramePtr previousYuv_;        // or as the grabber converted it
};

void VideoEncoder::run() { Pass(*this).run(); }

VideoEncoder::Pass::Pass(VideoEncoder& encoder)
    : e_(encoder),
      frame_(av_frame_alloc()),
      outW_(encoder.output_.width),
      outH_(encoder.output_.height),
      dstW_(outW_),
      dstH_(outH_) {
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = outW_;
    frame_->height = outH_;
    av_frame_get_buffer(frame_.get(), 0);
}

void VideoEncoder::Pass::receive() {
    for (;;) {
        auto pkt = makePacket();
        int ret = avcodec_receive_packet(e_.encoder_.get(), pkt.get());
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
        if (ret < 0) {
            e_.reports_.runtimeError(errorFromAv(ret, "H.264 encoding failed"));
            break;
        }
        auto it = inflight_.find(pkt->pts);
        if (it == inflight_.end()) continue;
        Routing r = it->second;
        inflight_.erase(inflight_.begin(), std::next(it));
        if (r.segment > lastPacketSeg_) {
            e_.out_->push(VideoDone{r.segment - 1});
            lastPacketSeg_ = r.segment;
        }
        pkt->pts = pkt->dts = r.filePts;
        e_.out_->push(MuxPacket{r.segment, true, std::move(pkt)});
    }
}

void VideoEncoder::Pass::flush() {
    if (!encoderBusy_) return;
    avcodec_send_frame(e_.encoder_.get(), nullptr);
    receive();
    e_.out_->push(VideoDone{timeline_.currentSegment()});
    lastPacketSeg_ = std::max(lastPacketSeg_, timeline_.currentSegment());
    // A drained encoder takes no more pictures: a fresh one is opened
    // when the next file's first picture needs it, not now (the last
    // flush of a session, or a pause between recordings, would open
    // one for nothing, its threads and memory with it).
    e_.encoder_.reset();
    reopenEncoder_ = true;
    encoderBusy_ = false;
    inflight_.clear();
}

void VideoEncoder::Pass::prepareScaler(const RawFrame& f, AVFrame* target) {
    sws_freeContext(sws_);
    const double scale = std::min(static_cast<double>(outW_) / f.width, static_cast<double>(outH_) / f.height);
    dstW_ = std::min(outW_, static_cast<int>(std::lround(f.width * scale)) & ~1);
    dstH_ = std::min(outH_, static_cast<int>(std::lround(f.height * scale)) & ~1);
    dstX_ = ((outW_ - dstW_) / 2) & ~1;
    dstY_ = ((outH_ - dstH_) / 2) & ~1;
    sws_ = sws_getContext(f.width, f.height, f.format, dstW_, dstH_, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                          nullptr);
    swsW_ = f.width;
    swsH_ = f.height;
    swsFmt_ = f.format;
    av_frame_make_writable(target);
    // Black borders (limited range).
    for (std::ptrdiff_t y = 0; y < outH_; ++y) std::memset(target->data[0] + y * target->linesize[0], 16, outW_);
    for (std::ptrdiff_t y = 0; y < outH_ / 2; ++y) {
        std::memset(target->data[1] + y * target->linesize[1], 128, outW_ / 2);
        std::memset(target->data[2] + y * target->linesize[2], 128, outW_ / 2);
    }
}

bool VideoEncoder::Pass::convertInto(RawFrame& f, AVFrame* target) {
    if (!sws_ || swsW_ != f.width || swsH_ != f.height || swsFmt_ != f.format) prepareScaler(f, target);
    if (!sws_) return false;
    if (av_frame_make_writable(target) < 0) return false;
    uint8_t* src[4];
    int srcStride[4];
    av_image_fill_arrays(src, srcStride, f.pkt->data, f.format, f.width, f.height, 1);
    const std::ptrdiff_t row = dstY_, chromaRow = dstY_ / 2;
    uint8_t* dst[4] = {target->data[0] + row * target->linesize[0] + dstX_,
                       target->data[1] + chromaRow * target->linesize[1] + dstX_ / 2,
                       target->data[2] + chromaRow * target->linesize[2] + dstX_ / 2, nullptr};
    if (f.format == AV_PIX_FMT_BGR0 && f.width == dstW_ && f.height == dstH_) {
        // The usual case (a 1080p screen): our own converter.
        bgr0ToI420(src[0], srcStride[0], f.width, f.height, dst[0], target->linesize[0], dst[1], target->linesize[1],
                   dst[2], target->linesize[2]);
    } else {
        sws_scale(sws_, src, srcStride, 0, f.height, dst, target->linesize);
    }
    return true;
}

void VideoEncoder::Pass::noteUnrecorded(const std::vector<SegmentSpan>& spans, const RawFrame& f) {
    flush();
    const int endedUpTo = lastSegmentEndedBy(spans, f.t, f.fps);
    if (endedUpTo > lastPacketSeg_ || endedUpTo > timeline_.currentSegment()) {
        e_.out_->push(VideoDone{endedUpTo});
        lastPacketSeg_ = std::max(lastPacketSeg_, endedUpTo);
        timeline_.noteEnded(endedUpTo);
    }
}

void VideoEncoder::Pass::run() {
    while (auto item = e_.in_->pop()) take(*item);
    flush();
    e_.out_->push(VideoDone{INT_MAX});
    sws_freeContext(sws_);
}

void VideoEncoder::Pass::take(RawFrame& f) {
    const auto spans = e_.segments_.spans();
    const SegmentSpan* span = segmentForPicture(spans, f.t, f.fps);
    if (!span) return noteUnrecorded(spans, f);
    std::optional<SegmentSpan> dated;
    if (!span->pictured) {
        // The file's first picture: the file begins with it if it came late.
        dated = e_.segments_.dateFromFirstPicture(span->id, f.t);
        if (dated) span = &*dated;
    }
    const auto placed = timeline_.place(*span, f.t, f.fps);
    if (!placed) return;  // paused, or a moment that already has its picture
    if (!e_.encoder_ && reopenEncoder_) {
        reopenEncoder_ = false;
        std::string err;
        e_.encoder_ = openVideoEncoder(e_.output_, e_.fps_.load(), &err);
        if (!e_.encoder_) e_.reports_.runtimeError(CaptureError{"com.pelmarot.capture", capture_codes::kUnknown, err});
    }
    if (!e_.encoder_) return;
    if (leftOutUnchanged(f, *placed)) return;
    encode(f, *placed);
}

bool VideoEncoder::Pass::leftOutUnchanged(const RawFrame& f, const VideoTimeline::Placement& placed) {
    // An unchanged screen is not encoded again (the previous picture
    // lasts longer), except twice a second so fragments keep coming. The
    // grabber hands an unchanged screen on as the very picture it
    // converted before; a picture of its own memory is a changed screen
    // (or one whose change the encoder never got: that one is encoded).
    const bool unchanged = f.yuv ? previousYuv_ && previousYuv_->data[0] == f.yuv->data[0]
                                 : previousRaw_ && previousRaw_->size == f.pkt->size &&
                                       std::memcmp(previousRaw_->data, f.pkt->data, f.pkt->size) == 0;
    if (!timeline_.mayLeaveOut(placed) || !unchanged) return false;
    if (!timeline_.leaveOut(placed)) return true;  // its slot counted already
    ++e_.counters_.unchanged;
    if (auto seg = e_.segments_.byId(placed.segment)) {
        ++seg->framesUnchanged;
        seg->accounting.seen(placed.fileUs);
    }
    return true;
}

void VideoEncoder::Pass::encode(RawFrame& f, const VideoTimeline::Placement& placed) {
    const std::int64_t encoderPts = timeline_.commit(placed);

    AVFrame* picture = frame_.get();
    if (f.yuv) {
        // Converted by the grabber.
        picture = f.yuv.get();
        previousRaw_.reset();
        previousYuv_ = std::move(f.yuv);
    } else if (!convertInto(f, frame_.get())) {
        return;
    } else {
        previousYuv_.reset();
        previousRaw_ = std::move(f.pkt);
    }
    picture->pts = encoderPts;
    picture->pict_type = placed.keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    ffmpeg::setKeyFrame(picture, placed.keyframe);
    inflight_[encoderPts] = Routing{placed.segment, placed.pts};
    int ret = avcodec_send_frame(e_.encoder_.get(), picture);
    if (ret < 0) {
        e_.reports_.runtimeError(errorFromAv(ret, "H.264 encoding failed"));
        return;
    }
    encoderBusy_ = true;
    ++e_.counters_.encoded;
    if (auto seg = e_.segments_.byId(placed.segment)) {
        ++seg->framesEncoded;
        seg->accounting.seen(placed.fileUs);
    }
    receive();
}

// --- AudioEncoder ---

struct AudioEncoder::SegState {
    CodecPtr enc;
    AVAudioFifo* fifo = nullptr;
    std::int64_t nextFileSample = 0;
    std::int64_t pts = 0;
    ~SegState() {
        if (fifo) av_audio_fifo_free(fifo);
    }
    void write(const float* const* planes, int n) {
        av_audio_fifo_write(fifo, reinterpret_cast<void**>(const_cast<float**>(planes)), n);
    }
    void padSilence(std::int64_t n) {
        std::vector<float> zeros(4096, 0.0f);
        const float* planes[kChannels];
        for (int c = 0; c < kChannels; ++c) planes[c] = zeros.data();
        while (n > 0) {
            const int k = static_cast<int>(std::min<std::int64_t>(n, 4096));
            write(planes, k);
            n -= k;
            nextFileSample += k;
        }
    }
};

void AudioEncoder::start(const SampleClock& clock, BoundedQueue<AudioChunk>& in, BoundedQueue<MuxItem>& out) {
    clock_ = clock;
    in_ = &in;
    out_ = &out;
    thread_ = std::thread([this] { run(); });
}

void AudioEncoder::join() {
    if (thread_.joinable()) thread_.join();
}

void AudioEncoder::encodeFrames(int segId, SegState& st, bool finalFlush) {
    FramePtr fr(av_frame_alloc());
    while (av_audio_fifo_size(st.fifo) >= kAacFrame || (finalFlush && av_audio_fifo_size(st.fifo) > 0)) {
        const int n = std::min(kAacFrame, av_audio_fifo_size(st.fifo));
        av_frame_unref(fr.get());
        fr->nb_samples = n;
        fr->format = AV_SAMPLE_FMT_FLTP;
        fr->sample_rate = kSampleRate;
        av_channel_layout_default(&fr->ch_layout, kChannels);
        av_frame_get_buffer(fr.get(), 0);
        av_audio_fifo_read(st.fifo, reinterpret_cast<void**>(fr->data), n);
        fr->pts = st.pts;
        st.pts += n;
        samples_ += n;
        if (avcodec_send_frame(st.enc.get(), fr.get()) < 0) continue;
        drain(segId, st);
    }
    if (finalFlush) {
        avcodec_send_frame(st.enc.get(), nullptr);
        drain(segId, st);
    }
}

void AudioEncoder::drain(int segId, SegState& st) {
    for (;;) {
        auto pkt = makePacket();
        int ret = avcodec_receive_packet(st.enc.get(), pkt.get());
        if (ret < 0) break;
        out_->push(MuxPacket{segId, false, std::move(pkt)});
    }
}

void AudioEncoder::run() {
    std::map<int, std::unique_ptr<SegState>> states;
    std::set<int> done;
    std::vector<float> planeBuf[kChannels];

    auto stateFor = [&](int segId) -> SegState* {
        auto& st = states[segId];
        if (!st) {
            st = std::make_unique<SegState>();
            std::string err;
            st->enc = openAudioEncoder(&err);
            st->fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, kChannels, kSampleRate);
        }
        return st->enc ? st.get() : nullptr;
    };
    auto finalize = [&](const SegmentSpan& seg, std::int64_t endSample) {
        if (done.count(seg.id)) return;
        if (SegState* st = stateFor(seg.id)) {
            const std::int64_t length = audioLengthAt(seg, clock_, endSample);
            if (length > st->nextFileSample) st->padSilence(length - st->nextFileSample);
            encodeFrames(seg.id, *st, true);
        }
        states.erase(seg.id);
        done.insert(seg.id);
        out_->push(AudioDone{seg.id});
    };

    // One chunk into one file: the part of it the file's span takes.
    auto feed = [&](const SegmentSpan& seg, const AudioChunk& c) {
        const std::int64_t n = static_cast<std::int64_t>(c.samples.size()) / kChannels;
        const std::int64_t g0 = c.firstSample, g1 = c.firstSample + n;
        SegState* st = nullptr;
        const auto known = states.find(seg.id);
        const std::int64_t next = known != states.end() && known->second ? known->second->nextFileSample : 0;
        const AudioChunkPlan plan = planAudioChunk(seg, clock_, g0, g1, next);
        if (plan.touches && (st = stateFor(seg.id))) {
            if (plan.silence > 0) st->padSilence(plan.silence);
            if (plan.count > 0) {
                const float* planes[kChannels];
                for (int ch = 0; ch < kChannels; ++ch) {
                    planeBuf[ch].resize(static_cast<std::size_t>(plan.count));
                    for (std::int64_t i = 0; i < plan.count; ++i)
                        planeBuf[ch][static_cast<std::size_t>(i)] =
                            c.samples[static_cast<std::size_t>((plan.offset + i) * kChannels + ch)] / 32768.0f;
                    planes[ch] = planeBuf[ch].data();
                }
                st->write(planes, static_cast<int>(plan.count));
                st->nextFileSample += plan.count;
            }
            encodeFrames(seg.id, *st, false);
        }
        if (plan.endsFile) finalize(seg, plan.endSample);
    };
    // A file whose first picture has not come does not know where it begins
    // (a late picture begins it): the chunks wait, a minute at most, and go
    // in once it knows.
    std::deque<AudioChunk> held;
    std::int64_t heldSamples = 0;
    std::set<int> fed;  // the files that have had the held chunks
    auto feedFrom = [&](const SegmentSpan& seg, const AudioChunk* c) {
        if (fed.insert(seg.id).second)
            for (const auto& h : held)
                if (!done.count(seg.id)) feed(seg, h);
        if (c && !done.count(seg.id)) feed(seg, *c);
    };

    std::int64_t lastSample = 0;
    while (auto item = in_->pop()) {
        AudioChunk& c = *item;
        const std::int64_t n = static_cast<std::int64_t>(c.samples.size()) / kChannels;
        lastSample = std::max(lastSample, c.firstSample + n);
        bool waiting = false;
        for (const auto& seg : segments_.spans()) {
            if (done.count(seg.id)) continue;
            if (!seg.hasAudio) {
                done.insert(seg.id);
                continue;
            }
            if (!seg.pictured && seg.isOpen()) {
                waiting = true;
                continue;
            }
            feedFrom(seg, &c);
        }
        if (!waiting) {
            held.clear();
            heldSamples = 0;
            continue;
        }
        heldSamples += n;
        held.push_back(std::move(c));
        while (heldSamples > std::int64_t{kSampleRate} * 60 && held.size() > 1) {
            heldSamples -= static_cast<std::int64_t>(held.front().samples.size()) / kChannels;
            held.pop_front();
        }
    }
    // The end: every segment still open gets silence up to its end.
    for (const auto& seg : segments_.spans()) {
        if (done.count(seg.id)) continue;
        if (!seg.hasAudio) {
            done.insert(seg.id);
            continue;
        }
        feedFrom(seg, nullptr);
        finalize(seg, seg.isOpen() ? lastSample : clock_.sampleAt(seg.endUs));
    }
}

}  // namespace pm::capture_detail
