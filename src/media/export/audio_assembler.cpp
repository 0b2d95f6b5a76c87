// The AAC track builder (see audio_assembler.h). Runs on its owner's thread.
#include "media/export/audio_assembler.h"

#include <algorithm>

namespace pm::media_export {
using namespace ff;

// The time base is 1/sampleRate, so a pts counts samples. The global-header flag makes the encoder
// put its configuration in extradata for the MP4 header rather than in each packet. A failure
// after the context is allocated leaves enc_ set and fifo_ null.
int AudioAssembler::open(int sampleRate, const AVChannelLayout& layout, int bitRate) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return AVERROR_ENCODER_NOT_FOUND;
    enc_.reset(avcodec_alloc_context3(codec));
    enc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc_->sample_rate = sampleRate;
    av_channel_layout_copy(&enc_->ch_layout, &layout);
    enc_->bit_rate = bitRate;
    enc_->time_base = AVRational{1, sampleRate};
    enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int ret = avcodec_open2(enc_.get(), codec, nullptr);
    if (ret < 0) return ret;
    // The FIFO holds planar float in the layout's channel count; 4096 samples is only its first
    // capacity, since av_audio_fifo_write grows it as needed.
    fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, layout.nb_channels, 4096);
    return fifo_ ? 0 : AVERROR(ENOMEM);
}

AudioAssembler::~AudioAssembler() {
    if (fifo_) av_audio_fifo_free(fifo_);
}

int AudioAssembler::pushSilence(std::int64_t n, const Sink& sink) {
    while (n > 0) {
        // Silence goes in pieces of at most 4096 samples: n = 10000 gives 4096, 4096 and 1808,
        // each through push so it shares the pts count with real samples.
        const int chunk = static_cast<int>(std::min<std::int64_t>(n, 4096));
        FramePtr f = makeFrame();
        f->format = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_copy(&f->ch_layout, &enc_->ch_layout);
        f->nb_samples = chunk;
        f->sample_rate = enc_->sample_rate;
        int ret = av_frame_get_buffer(f.get(), 0);
        if (ret < 0) return ret;
        av_samples_set_silence(f->extended_data, 0, chunk, f->ch_layout.nb_channels, AV_SAMPLE_FMT_FLTP);
        ret = push(f->extended_data, chunk, sink);
        if (ret < 0) return ret;
        n -= chunk;
    }
    return 0;
}

int AudioAssembler::push(uint8_t** data, int n, const Sink& sink) {
    if (n <= 0) return 0;
    // A short write means the FIFO could not grow.
    if (av_audio_fifo_write(fifo_, reinterpret_cast<void**>(data), n) < n) return AVERROR(ENOMEM);
    // Only whole encoder frames leave here; the rest waits for the next push or for finish.
    return drain(false, sink);
}

int AudioAssembler::finish(const Sink& sink) {
    // drain(true) sends the last short frame; the null frame then puts the encoder in flush mode,
    // and receive collects packets until AVERROR_EOF.
    int ret = drain(true, sink);
    if (ret < 0) return ret;
    ret = avcodec_send_frame(enc_.get(), nullptr);
    if (ret < 0) return ret;
    return receive(sink);
}

int AudioAssembler::drain(bool all, const Sink& sink) {
    // With fs = 1024 and 2500 samples queued, two frames of 1024 go out and 452 stay; with `all` a
    // third frame of 452 follows.
    const int fs = enc_->frame_size > 0 ? enc_->frame_size : 1024;
    while (av_audio_fifo_size(fifo_) >= fs || (all && av_audio_fifo_size(fifo_) > 0)) {
        const int n = std::min(fs, av_audio_fifo_size(fifo_));
        FramePtr f = makeFrame();
        f->format = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_copy(&f->ch_layout, &enc_->ch_layout);
        f->nb_samples = n;
        f->sample_rate = enc_->sample_rate;
        int ret = av_frame_get_buffer(f.get(), 0);
        if (ret < 0) return ret;
        av_audio_fifo_read(fifo_, reinterpret_cast<void**>(f->extended_data), n);
        // Each frame starts where the last ended, since pts_ advances by its sample count.
        f->pts = pts_;
        pts_ += n;
        ret = avcodec_send_frame(enc_.get(), f.get());
        if (ret < 0) return ret;
        // Packets are taken after every send, so the encoder does not refuse input with EAGAIN.
        ret = receive(sink);
        if (ret < 0) return ret;
    }
    return 0;
}

int AudioAssembler::receive(const Sink& sink) {
    PacketPtr pkt = makePacket();
    for (;;) {
        int ret = avcodec_receive_packet(enc_.get(), pkt.get());
        // EAGAIN (needs more input) and EOF (flushed) both end the loop without an error.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
        if (ret < 0) return ret;
        ret = sink(pkt.get());
        // The one packet is reused, so the sink must take its own reference to anything it keeps.
        av_packet_unref(pkt.get());
        if (ret < 0) return ret;
    }
}

}  // namespace pm::media_export
