// A part's sound for a re-encode (see part_audio.h). Runs on the audio thread.
#include "media/export/part_audio.h"

extern "C" {
#include <libswresample/swresample.h>
}

#include <algorithm>

#include "media/export/decode_loop.h"

namespace pm::media_export {
using namespace ff;

int assemblePartAudio(const Part& part, std::int64_t need, AudioAssembler& out, const AudioAssembler::Sink& sink,
                      const std::atomic<bool>& cancel) {
    // Without audio the whole part is silence, `need` samples of it.
    if (!part.hasAudio) return out.pushSilence(need, sink);
    int err = 0;
    InputPtr in = openInput(part.file, &err);
    if (!in) return err;
    const int a = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (a < 0) return out.pushSilence(need, sink);
    // Other streams are discarded, so the demuxer hands over only this one's packets.
    for (unsigned i = 0; i < in->nb_streams; ++i)
        in->streams[i]->discard = static_cast<int>(i) == a ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    AVStream* st = in->streams[a];
    int ret = 0;
    CodecPtr dec = openDecoder(st, -1, &ret);
    if (!dec) return ret;
    const double S = part.start.seconds();
    // Lands 0.1 s before the start, at or before a frame that covers it; the samples before the
    // start are then cut off by `skip` below.
    av_seek_frame(in.get(), a, secondsToTb(std::max(0.0, S - 0.1), st->time_base), AVSEEK_FLAG_BACKWARD);

    const int sr = out.sampleRate();
    SwrContext* swr = nullptr;
    AVChannelLayout outLayout;
    av_channel_layout_copy(&outLayout, &out.encoder()->ch_layout);
    // Converts to the encoder's channel layout, planar float and the assembler's rate, whatever
    // the decoder gives.
    ret = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_FLTP, sr, &dec->ch_layout, dec->sample_fmt,
                              dec->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&outLayout);
    if (ret < 0 || swr_init(swr) < 0) {
        swr_free(&swr);
        return ret < 0 ? ret : AVERROR(EINVAL);
    }
    std::int64_t emitted = 0;
    auto handleFrame = [&](AVFrame* f) -> int {
        const std::int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
        if (ts == AV_NOPTS_VALUE) return 0;
        const double t0 = ts * av_q2d(st->time_base);
        // Room beyond what the resampler expects to return for this frame.
        const int maxOut = swr_get_out_samples(swr, f->nb_samples) + 32;
        uint8_t** buf = nullptr;
        int r = av_samples_alloc_array_and_samples(&buf, nullptr, out.encoder()->ch_layout.nb_channels, maxOut,
                                                   AV_SAMPLE_FMT_FLTP, 0);
        if (r < 0) return r;
        int n = swr_convert(swr, buf, maxOut, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
        if (n < 0) {
            av_freep(&buf[0]);
            av_freep(&buf);
            return n;
        }
        // The frame's place in output samples from the part's start: with S = 10.0, a frame at
        // 10.5 s and sr = 48000 it is 24000; if 20000 have gone out, 4000 samples of silence fill
        // the gap, never more than `need` allows.
        std::int64_t frameStart = std::llround((t0 - S) * sr);
        if (frameStart > emitted) {
            const std::int64_t gap = std::min(frameStart - emitted, need - emitted);
            r = out.pushSilence(gap, sink);
            emitted += gap;
        }
        int skip = 0;
        // A frame that starts before what has gone out loses its first samples: at frameStart =
        // -960 with none out yet, 960 are skipped.
        if (frameStart < emitted) skip = static_cast<int>(std::min<std::int64_t>(emitted - frameStart, n));
        // At most what `need` still lacks; 0 or less when the whole frame was skipped, and then
        // nothing is pushed.
        int take = static_cast<int>(std::min<std::int64_t>(n - skip, need - emitted));
        if (r >= 0 && take > 0) {
            uint8_t* planes[AV_NUM_DATA_POINTERS] = {nullptr};
            for (int c = 0; c < out.encoder()->ch_layout.nb_channels && c < AV_NUM_DATA_POINTERS; ++c)
                planes[c] = buf[c] + static_cast<std::ptrdiff_t>(skip) * static_cast<std::ptrdiff_t>(sizeof(float));
            r = out.push(planes, take, sink);
            emitted += take;
        }
        av_freep(&buf[0]);
        av_freep(&buf);
        if (r < 0) return r;
        // 1 once `need` samples have gone out, 0 to go on.
        return emitted >= need ? 1 : 0;
    };
    // Nothing has gone out yet, so decoding is left out only when `need` is 0 or less.
    if (emitted < need) {
        // A damaged frame is left out: its stretch is filled with silence.
        const DecodeResult d = decodeStream(in.get(), a, dec.get(), DamagedFrames::skip, handleFrame, cancel);
        if (d.failed()) {
            swr_free(&swr);
            return d.error;
        }
    }
    swr_free(&swr);
    // Whatever the decoded frames did not cover at the end is silence, so the assembler gets
    // `need` samples in all.
    if (emitted < need) return out.pushSilence(need - emitted, sink);
    return 0;
}

}  // namespace pm::media_export
