#pragma once
// Builds an AAC track: decoded samples and silence go into a queue, full
// frames come out of the encoder to a sink. Owned and used by one thread (the
// audio thread of a re-encode, or the stream copy's thread for its silent
// frames); not thread-safe.
extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
}

#include <cstdint>
#include <functional>

#include "media/ffmpeg_util.h"

namespace pm::media_export {

class AudioAssembler {
public:
    using Sink = std::function<int(AVPacket*)>;
    AudioAssembler() = default;
    AudioAssembler(const AudioAssembler&) = delete;
    AudioAssembler& operator=(const AudioAssembler&) = delete;
    ~AudioAssembler();
    // Opens the encoder (planar float in). Owner thread.
    int open(int sampleRate, const AVChannelLayout& layout, int bitRate);
    AVCodecContext* encoder() { return enc_.get(); }
    int sampleRate() const { return enc_->sample_rate; }
    // Appends `n` samples of silence. Owner thread.
    int pushSilence(std::int64_t n, const Sink& sink);
    // Appends `n` samples (planes in the encoder's layout). Owner thread.
    int push(uint8_t** data, int n, const Sink& sink);
    // Encodes what is queued and flushes the encoder. Owner thread.
    int finish(const Sink& sink);

private:
    int drain(bool all, const Sink& sink);
    int receive(const Sink& sink);
    ff::CodecPtr enc_;
    AVAudioFifo* fifo_ = nullptr;
    std::int64_t pts_ = 0;
};

}  // namespace pm::media_export
