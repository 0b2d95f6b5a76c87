// Re-encoding a group of pictures at a cut point (see gop_reencoder.h). Runs
// on a job thread of the stream copy (decoding) and one thread of the job's
// own (encoding).
#include "platform/media/export/gop_reencoder.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/media/export/x264_encoder.h"
#include "platform/media/h264_util.h"

namespace pm::media_export {
using namespace ff;

namespace {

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

GopJobResult GopReencoder::encode(const std::vector<PacketPtr>& packets, const AVCodecParameters* par,
                                  AVRational srcTb, const std::map<std::int64_t, SelectedFrame>& sel) const {
    GopJobResult r;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    CodecPtr dec(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(dec.get(), par);
    dec->pkt_timebase = srcTb;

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
        CodecPtr enc = openX264(shapeOf(par, encTb, frameRate_), "", s.params, -1, s.threads, &encodeError);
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
                PacketPtr o = makePacket();
                h264::Bytes b = h264::annexBToLengthPrefixed(pkt->data, pkt->size, lengthSize_);
                if (av_new_packet(o.get(), static_cast<int>(b.size())) < 0) return AVERROR(ENOMEM);
                std::memcpy(o->data, b.data(), b.size());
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

    // The pictures wait for this job at the start of the output: each is
    // decoded by slices on several threads (slice threads hold no more
    // pictures than one thread does; frame threads would).
    dec->thread_count = decodeThreads_;
    dec->thread_type = FF_THREAD_SLICE;
    if (int ret = avcodec_open2(dec.get(), codec, nullptr); ret < 0) return finish(ret);
    FramePtr frame = makeFrame();
    size_t handed = 0;
    bool stopped = false;
    auto drain = [&]() -> int {
        for (;;) {
            int ret = avcodec_receive_frame(dec.get(), frame.get());
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
            if (ret < 0) return ret;
            const std::int64_t ts =
                frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
            auto it = sel.find(ts);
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
