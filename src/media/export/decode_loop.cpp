// The export's decoding loop (see decode_loop.h). Runs on the caller's thread.
#include "media/export/decode_loop.h"

namespace pm::media_export {
using namespace ff;

// Alternates reading one packet with draining every frame the decoder has ready. A cancel ends the
// loop with an empty result that is not failed, so the caller tells cancelling from success by the
// flag.
DecodeResult decodeStream(AVFormatContext* in, int stream, AVCodecContext* dec, DamagedFrames damaged,
                          const FrameHandler& onFrame, const std::atomic<bool>& cancel) {
    const bool skipDamaged = damaged == DamagedFrames::skip;
    PacketPtr pkt = makePacket();
    FramePtr frame = makeFrame();
    bool eof = false, done = false;
    while (!done && !cancel.load()) {
        if (!eof) {
            int ret = av_read_frame(in, pkt.get());
            if (ret == AVERROR_EOF) {
                eof = true;
                // The null packet puts the decoder into draining; its frames still come out below
                // until receive reports EOF.
                avcodec_send_packet(dec, nullptr);
            } else if (ret < 0) {
                return DecodeResult{DecodeResult::read, ret};
            } else {
                if (pkt->stream_index == stream) {
                    ret = avcodec_send_packet(dec, pkt.get());
                    // In skip mode any send error is ignored and the packet dropped; in fail mode
                    // invalid data is let through as well.
                    if (!skipDamaged && ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_INVALIDDATA) {
                        av_packet_unref(pkt.get());
                        return DecodeResult{DecodeResult::decode, ret};
                    }
                }
                // Packets of other streams are released undecoded so the packet can be reused.
                av_packet_unref(pkt.get());
            }
        }
        for (;;) {
            int ret = avcodec_receive_frame(dec, frame.get());
            if (ret == AVERROR(EAGAIN)) break;
            if (ret == AVERROR_EOF) {
                done = true;
                break;
            }
            if (ret < 0) {
                if (skipDamaged) break;  // the frame is left out; the caller fills its stretch
                return DecodeResult{DecodeResult::decode, ret};
            }
            ret = onFrame(frame.get());
            // The frame is released after the handler returns, so a handler that keeps the picture
            // must take its own reference.
            av_frame_unref(frame.get());
            if (ret < 0) return DecodeResult{DecodeResult::handler, ret};
            // Stopping here skips the decoder's flush; frames still inside it are never handed
            // over.
            if (ret > 0) {
                done = true;
                break;
            }
        }
    }
    return {};
}

// Sets err on every return: 0 or above with a decoder, negative with null.
CodecPtr openDecoder(const AVStream* st, int threads, int* err) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) {
        *err = AVERROR_DECODER_NOT_FOUND;
        return nullptr;
    }
    CodecPtr dec(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(dec.get(), st->codecpar);
    // Lets the decoder interpret packet timestamps in the stream's time base.
    dec->pkt_timebase = st->time_base;
    if (threads >= 0) {
        // A count of 0 lets the library choose; both frame and slice threading are allowed.
        dec->thread_count = threads;
        dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    *err = avcodec_open2(dec.get(), codec, nullptr);
    if (*err < 0) return nullptr;
    return dec;
}

}  // namespace pm::media_export
