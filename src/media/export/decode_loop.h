#pragma once
// The one decoding loop of the export: reads one stream of an opened movie,
// hands its packets to a decoder and each decoded frame to a handler, until
// the handler has had enough, the movie ends or the export is cancelled.
// Runs on the calling thread (the re-encode's picture thread or its audio
// thread); each call uses its own movie and decoder.
#include <atomic>
#include <functional>

#include "media/ffmpeg_util.h"

namespace pm::media_export {

struct DecodeResult {
    enum Stage { none, read, decode, handler } stage = none;  // where it failed
    int error = 0;                                            // negative when it failed
    bool failed() const { return error < 0; }
};

// What a frame the decoder cannot make does: end the loop with the error, or
// leave the frame out and go on (a damaged stretch of sound becomes silence).
enum class DamagedFrames { fail, skip };

// The handler returns a negative error, 0 to go on, or 1 when it has had enough.
using FrameHandler = std::function<int(AVFrame*)>;

// Decodes `stream` of `in` from where it stands. Any thread; not thread-safe
// on the same movie or decoder.
DecodeResult decodeStream(AVFormatContext* in, int stream, AVCodecContext* dec, DamagedFrames damaged,
                          const FrameHandler& onFrame, const std::atomic<bool>& cancel);

// A decoder for the stream; `threads` < 0 keeps the library's threading.
// Null with the error in `err`. Any thread.
ff::CodecPtr openDecoder(const AVStream* st, int threads, int* err);

}  // namespace pm::media_export
