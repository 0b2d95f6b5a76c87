#pragma once
// Small RAII holders and helpers around the FFmpeg libraries (internal to the
// media adapter).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <memory>
#include <string>

namespace pm::ff {

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;

inline FramePtr makeFrame() { return FramePtr(av_frame_alloc()); }

// A copy of a stream's codec parameters (null when out of memory), kept
// after its movie is closed.
std::shared_ptr<const AVCodecParameters> copyParameters(const AVCodecParameters* par);
inline PacketPtr makePacket() { return PacketPtr(av_packet_alloc()); }

std::string errorText(int averror);

// Opens a movie for reading; null on failure with the error in `err`.
InputPtr openInput(const std::string& path, int* err);

// A movie that a probe has just opened is kept open a short while (a few at
// most, for seconds), so that an export of it that follows at once takes it
// instead of reading the movie's index again (the recorder's fragmented
// movies are indexed by reading every fragment's header). Any thread.
void keepOpenedInput(const std::string& path, InputPtr in);
// The movie kept for `path` when the file has not changed since, else null.
InputPtr takeOpenedInput(const std::string& path);

}  // namespace pm::ff
