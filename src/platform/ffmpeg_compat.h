#pragma once
// AVFrame fields that newer FFmpeg releases replaced and then removed: the
// code reads and writes them through these, so it builds against the FFmpeg
// of Debian 12 (5.1) and of later releases alike.
extern "C" {
#include <libavutil/frame.h>
#include <libavutil/version.h>
}

#include <cstdint>

namespace pm::ffmpeg {

// The frame's duration in its stream's time base (0 when unknown).
inline std::int64_t frameDuration(const AVFrame* frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    return frame->duration;
#else
    return frame->pkt_duration;
#endif
}

// Marks a picture handed to an encoder as a key picture, or not.
inline void setKeyFrame(AVFrame* frame, bool key) {
#ifdef AV_FRAME_FLAG_KEY
    if (key)
        frame->flags |= AV_FRAME_FLAG_KEY;
    else
        frame->flags &= ~AV_FRAME_FLAG_KEY;
#else
    frame->key_frame = key ? 1 : 0;
#endif
}

// Whether a picture, as a decoder gave it, is a key picture.
inline bool isKeyFrame(const AVFrame* frame) {
#ifdef AV_FRAME_FLAG_KEY
    return (frame->flags & AV_FRAME_FLAG_KEY) != 0;
#else
    return frame->key_frame != 0;
#endif
}

}  // namespace pm::ffmpeg
