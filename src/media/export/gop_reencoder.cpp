// Re-encoding a group of pictures at a cut point (see gop_reencoder.h). Runs
// on a job thread of the stream copy (decoding) and one thread of the job's
// own (encoding).
#include "media/export/gop_reencoder.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "media/export/picture_pages.h"
#include "media/export/x264_encoder.h"
#include "media/h264_util.h"

namespace pm::media_export {
using namespace ff;

namespace {

// The quantizer the key picture of a cut point is encoded at, at most: the
// recording's pictures after it decode from it, so its difference from the
// picture it replaces stays in them until the next key picture. A recording
// at the recorder's quality has its key pictures near 20; 6 steps finer
// halves the quantizer's step.
constexpr int kKeyQpMax = 14;

// A decoder of the recording's pictures, by slices on several threads (slice
// threads hold no more pictures than one thread does; frame threads would),
// its pictures from `pages` (which must outlive it).
CodecPtr openSliceDecoder(const AVCodecParameters* par, AVRational srcTb, int threads, PicturePages& pages, int* err) {
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    CodecPtr dec(codec ? avcodec_alloc_context3(codec) : nullptr);
    *err = dec ? avcodec_parameters_to_context(dec.get(), par) : AVERROR_DECODER_NOT_FOUND;
    if (*err < 0) return nullptr;
    dec->pkt_timebase = srcTb;
    dec->thread_count = threads;
    dec->thread_type = FF_THREAD_SLICE;
    pages.serve(dec.get());
    *err = avcodec_open2(dec.get(), codec, nullptr);
    return *err < 0 ? nullptr : std::move(dec);
}

// A packet holding `bytes` (none when out of memory).
PacketPtr packetOf(const h264::Bytes& bytes) {
    PacketPtr o = makePacket();
    if (av_new_packet(o.get(), static_cast<int>(bytes.size())) < 0) return nullptr;
    std::memcpy(o->data, bytes.data(), bytes.size());
    return o;
}

std::int64_t frameTime(const AVFrame* f) {
    return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
}

// A decoded picture on its way to the encoder, with its place on the output.
struct Picture {
    FramePtr frame;
    SelectedFrame at{};
};

// The hand-over from the decoding thread to the encoding one. Each picture
// on its way holds a decoded picture of the decoder's (3 MB at 1080p): the
// decoder decodes the next picture only once the encoder has taken the one
// before, so that one is encoded while the next decodes, and no more.
class Handover {
public:
    // Decoding thread: waits until the encoder has taken what was handed
    // over; false when the encoder stopped (failed).
    bool waitTaken() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return q_.empty() || stopped_; });
        return !stopped_;
    }
    // Decoding thread: false when the encoder stopped (failed).
    bool put(Picture p) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return q_.empty() || stopped_; });
        if (stopped_) return false;
        q_.push_back(std::move(p));
        cv_.notify_all();
        return true;
    }
    // Decoding thread: no more pictures.
    void close() {
        std::lock_guard lock(m_);
        closed_ = true;
        cv_.notify_all();
    }
    // Encoding thread: the next picture, or none when closed and empty.
    bool take(Picture& p) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !q_.empty() || closed_; });
        if (q_.empty()) return false;
        p = std::move(q_.front());
        q_.pop_front();
        cv_.notify_all();
        return true;
    }
    // Encoding thread: takes no more pictures.
    void stop() {
        std::lock_guard lock(m_);
        stopped_ = true;
        q_.clear();
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Picture> q_;
    bool closed_ = false, stopped_ = false;
};

}  // namespace

std::string keyPictureParams() { return ":qpmax=" + std::to_string(kKeyQpMax); }

bool keyPictureAlone(const h264::ParameterSets& sets) {
    if (sets.sps.size() != 1 || sets.pps.size() != 1) return false;
    auto refs = h264::spsReferencing(sets.sps[0]);
    return refs && refs->pocType == 2 && refs->maxRefFrames == 1 && refs->frameMbsOnly;
}

KeyEncoder openKeyEncoder(const SpliceSettings& s, AVRational frameRate, const h264::ParameterSets& sets) {
    KeyEncoder k;
    EncoderShape shape = s.shape;
    shape.timeBase = s.timeBase;
    shape.frameRate = frameRate;
    // One picture: one thread, without the slice threads' buffers, where
    // that gives the recording's headers; else the threads the search found.
    // Only where the finer quantizer leaves the headers as they were.
    const std::string params = s.params + keyPictureParams();
    for (const int threads : {1, s.threads}) {
        int err = 0;
        k.enc = openX264(shape, s.preset, params, -1, threads, &err);
        if (!k.enc) {
            k.error = err < 0 ? err : AVERROR_INVALIDDATA;
            return k;
        }
        auto encSets = h264::parameterSets(k.enc->extradata, k.enc->extradata_size);
        if (encSets && *encSets == sets) return k;
        k.enc.reset();
        if (threads == s.threads) break;
    }
    return k;
}

std::optional<GopJobResult> GopReencoder::keyAndCopies(const std::vector<PacketPtr>& packets,
                                                       const AVCodecParameters* par, AVRational srcTb,
                                                       const std::map<std::int64_t, SelectedFrame>& sel) const {
    auto sets = h264::parameterSets(par->extradata, par->extradata_size);
    if (!sets || !keyPictureAlone(*sets)) return std::nullopt;
    auto refs = h264::spsReferencing(sets->sps[0]);
    if (!refs) return std::nullopt;
    // The pictures shown: a run in decoding order, from a picture after the
    // group's first one, each shown when decoded.
    size_t first = 0;
    while (first < packets.size() && !sel.count(packets[first]->pts)) ++first;
    if (first == 0 || first + sel.size() > packets.size()) return std::nullopt;
    for (size_t k = 0; k < packets.size(); ++k) {
        const AVPacket& p = *packets[k];
        if (p.dts != AV_NOPTS_VALUE && p.dts != p.pts) return std::nullopt;
        if (k > 0 && p.pts <= packets[k - 1]->pts) return std::nullopt;
        if (k >= first && k < first + sel.size() && !sel.count(p.pts)) return std::nullopt;
    }
    // The pictures after the first one shown, renumbered from the key
    // picture (0) on; each must be the reference picture after the one
    // before it.
    const std::uint32_t maxFrameNum = 1u << refs->log2MaxFrameNum;
    std::uint32_t cutNum = 0;
    if (!h264::withFrameNum(packets[first]->data, packets[first]->size, lengthSize_, refs->log2MaxFrameNum, 0, &cutNum))
        return std::nullopt;
    GopJobResult r;
    std::vector<PacketPtr> copies;
    for (size_t k = first + 1; k < first + sel.size(); ++k) {
        const AVPacket& p = *packets[k];
        const auto n = static_cast<std::uint32_t>((k - first) % maxFrameNum);
        std::uint32_t was = 0;
        auto bytes = h264::withFrameNum(p.data, p.size, lengthSize_, refs->log2MaxFrameNum, n, &was);
        if (!bytes || was != (cutNum + (k - first)) % maxFrameNum) return std::nullopt;
        PacketPtr o = packetOf(*bytes);
        if (!o) return std::nullopt;
        const SelectedFrame& f = sel.at(p.pts);
        o->pts = o->dts = f.outPts;
        o->duration = f.duration;
        copies.push_back(std::move(o));
    }

    // The key picture: decoded first, and the decoder closed before the
    // encoder takes it, so that the two never hold pictures at once (the
    // encoder is opened meanwhile, beside the decode, by the search). The
    // job runs beside the copy, which does not wait for it and keeps a
    // processor busy meanwhile: the decoder's slice threads take the others
    // (on two processors one thread, which decodes the pictures before the
    // cut about a tenth sooner than two that wait for each other and for
    // the copy).
    int ret = 0;
    auto pages = std::make_unique<PicturePages>();
    CodecPtr dec = openSliceDecoder(par, srcTb, std::max(1, decodeThreads_ - 1), *pages, &ret);
    FramePtr picture;
    FramePtr frame = makeFrame();
    auto drain = [&]() -> int {
        for (;;) {
            int e = avcodec_receive_frame(dec.get(), frame.get());
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return 0;
            if (e < 0) return e;
            if (frameTime(frame.get()) == packets[first]->pts) {
                picture = makeFrame();
                av_frame_move_ref(picture.get(), frame.get());
            }
            av_frame_unref(frame.get());
        }
    };
    for (size_t k = 0; ret >= 0 && k <= first && !picture; ++k) {
        ret = avcodec_send_packet(dec.get(), packets[k].get());
        if (ret >= 0 || ret == AVERROR(EAGAIN)) ret = drain();
    }
    if (ret >= 0 && !picture) {
        avcodec_send_packet(dec.get(), nullptr);
        ret = drain();
    }
    dec.reset();
    frame.reset();
    pages.reset();  // its pictures but the one kept are unmapped
    // What the decoder held goes back to the system before the encoder
    // encodes (the allocator would keep it for this thread).
    malloc_trim(0);
    const SpliceSearch& search = settings_.get();
    if (search.outcome.kind != Outcome::ok) {
        r.unsupported =
            search.outcome.reason.empty() ? "no encoder settings for the cut points" : search.outcome.reason;
        return r;
    }
    if (ret < 0 || !picture) {
        r.error = ret < 0 ? ret : AVERROR_INVALIDDATA;
        return r;
    }
    // The recording's pictures after the key picture need the recording's
    // own headers.
    if (search.settings.ownHeaders) return std::nullopt;
    // The encoder the search opened ahead (beside the decode), else one of
    // the job's own.
    CodecPtr enc;
    if (search.spare) {
        std::lock_guard lock(search.spare->m);
        enc = std::move(search.spare->enc);
    }
    if (!enc) {
        KeyEncoder k = openKeyEncoder(search.settings, frameRate_, *sets);
        if (k.error < 0) {
            r.error = k.error;
            return r;
        }
        if (!k.enc) return std::nullopt;
        enc = std::move(k.enc);
    }
    const SelectedFrame& at = sel.at(packets[first]->pts);
    picture->pts = 0;
    picture->pict_type = AV_PICTURE_TYPE_NONE;
    ret = avcodec_send_frame(enc.get(), picture.get());
    picture.reset();
    if (ret >= 0) ret = avcodec_send_frame(enc.get(), nullptr);
    PacketPtr pkt = makePacket();
    std::vector<PacketPtr> out;
    while (ret >= 0) {
        int e = avcodec_receive_packet(enc.get(), pkt.get());
        if (e == AVERROR_EOF) break;
        if (e < 0) {
            ret = e;
            break;
        }
        PacketPtr o = packetOf(h264::annexBToLengthPrefixed(pkt->data, pkt->size, lengthSize_));
        if (!o) {
            ret = AVERROR(ENOMEM);
            break;
        }
        o->flags = pkt->flags;
        o->pts = o->dts = at.outPts;
        o->duration = at.duration;
        out.push_back(std::move(o));
        av_packet_unref(pkt.get());
    }
    if (ret < 0) {
        r.error = ret;
        return r;
    }
    if (out.size() != 1 || !(out[0]->flags & AV_PKT_FLAG_KEY)) return std::nullopt;
    for (auto& c : copies) out.push_back(std::move(c));
    r.packets = std::move(out);
    r.pictures = sel.size();
    return r;
}

GopJobResult GopReencoder::encode(const std::vector<PacketPtr>& packets, const AVCodecParameters* par, AVRational srcTb,
                                  const std::map<std::int64_t, SelectedFrame>& sel) const {
    if (auto fast = keyAndCopies(packets, par, srcTb, sel)) return std::move(*fast);
    GopJobResult r;

    // The encoding thread: waits for the settings, opens the encoder, then
    // encodes the pictures handed over, in order. Its packets and error are
    // read after it has been joined.
    Handover handover;
    int encodeError = 0;
    std::string unsupported;
    std::vector<PacketPtr> out;
    std::thread encoding([&] {
        const SpliceSearch& search = settings_.get();
        if (search.outcome.kind != Outcome::ok) {
            unsupported =
                search.outcome.reason.empty() ? "no encoder settings for the cut points" : search.outcome.reason;
            handover.stop();
            return;
        }
        const SpliceSettings& s = search.settings;
        const AVRational encTb = s.timeBase;
        EncoderShape shape = s.shape;
        shape.timeBase = encTb;
        shape.frameRate = frameRate_;
        CodecPtr enc = openX264(shape, s.preset, s.params, -1, s.threads, &encodeError);
        if (!enc) {
            handover.stop();
            return;
        }
        std::map<std::int64_t, std::int64_t> durations;  // encoder pts → output duration
        PacketPtr pkt = makePacket();
        auto receive = [&]() -> int {
            for (;;) {
                int ret = avcodec_receive_packet(enc.get(), pkt.get());
                if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
                if (ret < 0) return ret;
                PacketPtr o = packetOf(h264::annexBToLengthPrefixed(pkt->data, pkt->size, lengthSize_));
                if (!o) return AVERROR(ENOMEM);
                o->flags = pkt->flags;
                o->pts = av_rescale_q(pkt->pts, encTb, outTb_);
                o->dts = av_rescale_q(pkt->dts, encTb, outTb_);
                auto d = durations.find(pkt->pts);
                o->duration = d != durations.end() ? d->second : 0;
                out.push_back(std::move(o));
                av_packet_unref(pkt.get());
            }
        };
        Picture p;
        while (handover.take(p)) {
            const std::int64_t encPts = av_rescale_q(p.at.outPts, outTb_, encTb);
            durations[encPts] = p.at.duration;
            p.frame->pts = encPts;
            p.frame->pict_type = AV_PICTURE_TYPE_NONE;
            int ret = avcodec_send_frame(enc.get(), p.frame.get());
            p.frame.reset();  // the encoder keeps its own copy
            if (ret >= 0) ret = receive();
            if (ret < 0) {
                encodeError = ret;
                handover.stop();
                return;
            }
        }
        avcodec_send_frame(enc.get(), nullptr);
        if (int ret = receive(); ret < 0) encodeError = ret;
    });
    auto finish = [&](int decodeError) {
        handover.close();
        encoding.join();
        r.error = decodeError < 0 ? decodeError : encodeError;
        r.unsupported = std::move(unsupported);
        if (r.error >= 0 && r.unsupported.empty()) r.packets = std::move(out);
        return std::move(r);
    };

    int opened = 0;
    PicturePages pages;
    CodecPtr dec = openSliceDecoder(par, srcTb, decodeThreads_, pages, &opened);
    if (!dec) return finish(opened);
    FramePtr frame = makeFrame();
    size_t handed = 0;
    bool stopped = false;
    auto drain = [&]() -> int {
        for (;;) {
            int ret = avcodec_receive_frame(dec.get(), frame.get());
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
            if (ret < 0) return ret;
            auto it = sel.find(frameTime(frame.get()));
            if (it != sel.end() && !stopped) {
                ++handed;
                Picture p{makeFrame(), it->second};
                av_frame_move_ref(p.frame.get(), frame.get());
                if (!handover.put(std::move(p))) stopped = true;
            }
            av_frame_unref(frame.get());
        }
    };
    for (const auto& p : packets) {
        if (handed == sel.size() || stopped) break;  // the pictures after the cut are not needed
        if (handed > 0 && !handover.waitTaken()) break;
        int ret = avcodec_send_packet(dec.get(), p.get());
        if (ret < 0 && ret != AVERROR(EAGAIN)) return finish(ret);
        if (int e = drain(); e < 0) return finish(e);
    }
    if (handed < sel.size() && !stopped) {
        avcodec_send_packet(dec.get(), nullptr);
        if (int e = drain(); e < 0) return finish(e);
    }
    r.pictures = handed;
    return finish(0);
}

}  // namespace pm::media_export
