// Re-encoding a group of pictures at a cut point (see gop_reencoder.h). Runs
// on a job thread of the stream copy.
#include "platform/media/export/gop_reencoder.h"

#include <cstring>

#include "platform/media/export/x264_encoder.h"
#include "platform/media/h264_util.h"

namespace pm::media_export {
using namespace ff;

GopJobResult GopReencoder::encode(const std::vector<PacketPtr>& packets, const AVCodecParameters* par,
                                  AVRational srcTb, const std::map<std::int64_t, SelectedFrame>& sel) const {
    GopJobResult r;
    const AVRational encTb = settings_.timeBase;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    CodecPtr dec(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(dec.get(), par);
    dec->pkt_timebase = srcTb;
    // The pictures wait for this job at the start of the output: each is
    // decoded and encoded by slices on several threads (slice threads hold
    // no more pictures than one thread does; frame threads would).
    dec->thread_count = settings_.threads;
    dec->thread_type = FF_THREAD_SLICE;
    if ((r.error = avcodec_open2(dec.get(), codec, nullptr)) < 0) return r;
    CodecPtr enc = openX264(shapeOf(par, encTb, frameRate_), "", settings_.params, -1, settings_.threads, &r.error);
    if (!enc) return r;
    std::map<std::int64_t, std::int64_t> durations;  // encoder pts → output duration
    auto receive = [&]() -> int {
        PacketPtr pkt = makePacket();
        for (;;) {
            int ret = avcodec_receive_packet(enc.get(), pkt.get());
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
            if (ret < 0) return ret;
            PacketPtr out = makePacket();
            h264::Bytes b = h264::annexBToLengthPrefixed(pkt->data, pkt->size, lengthSize_);
            if (av_new_packet(out.get(), static_cast<int>(b.size())) < 0) return AVERROR(ENOMEM);
            std::memcpy(out->data, b.data(), b.size());
            out->flags = pkt->flags;
            out->pts = av_rescale_q(pkt->pts, encTb, outTb_);
            out->dts = av_rescale_q(pkt->dts, encTb, outTb_);
            auto d = durations.find(pkt->pts);
            out->duration = d != durations.end() ? d->second : 0;
            r.packets.push_back(std::move(out));
            av_packet_unref(pkt.get());
        }
    };
    FramePtr frame = makeFrame();
    size_t encoded = 0;
    auto drain = [&]() -> int {
        for (;;) {
            int ret = avcodec_receive_frame(dec.get(), frame.get());
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
            if (ret < 0) return ret;
            const std::int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
            auto it = sel.find(ts);
            if (it != sel.end()) {
                ++encoded;
                const std::int64_t encPts = av_rescale_q(it->second.outPts, outTb_, encTb);
                durations[encPts] = it->second.duration;
                frame->pts = encPts;
                frame->pict_type = AV_PICTURE_TYPE_NONE;
                ret = avcodec_send_frame(enc.get(), frame.get());
                if (ret < 0) return ret;
                ret = receive();
                if (ret < 0) return ret;
            }
            av_frame_unref(frame.get());
        }
    };
    for (const auto& p : packets) {
        if (encoded == sel.size()) break;  // the pictures after the cut are not needed
        int ret = avcodec_send_packet(dec.get(), p.get());
        if (ret < 0 && ret != AVERROR(EAGAIN)) {
            r.error = ret;
            return r;
        }
        if ((r.error = drain()) < 0) return r;
    }
    if (encoded < sel.size()) {
        avcodec_send_packet(dec.get(), nullptr);
        if ((r.error = drain()) < 0) return r;
    }
    avcodec_send_frame(enc.get(), nullptr);
    if ((r.error = receive()) < 0) return r;
    r.error = 0;
    return r;
}

}  // namespace pm::media_export
