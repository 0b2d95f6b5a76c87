#pragma once
// Small RAII holders and helpers around the FFmpeg libraries (internal to the
// media adapter).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <cstddef>
#include <cstdint>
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

// How long opening a movie may take (its header read and, where the header
// leaves something out, its first packets probed) before it is given up.
inline constexpr double kOpenSeconds = 10;
// How much of a movie probing reads at most: bytes, and microseconds of its
// streams.
inline constexpr std::int64_t kProbeBytes = std::int64_t{4} << 20;
inline constexpr std::int64_t kProbeMicroseconds = 3'000'000;
// The most streams a movie may have (the recorder writes two).
inline constexpr int kMaxStreams = 16;
// The largest single block the FFmpeg libraries may allocate in this process
// (the first open sets it): an 8K picture of four bytes a pixel fits, the
// index of hundreds of millions of samples a damaged header claims does not.
inline constexpr std::size_t kMaxAllocationBytes = std::size_t{256} << 20;

// Sets kMaxAllocationBytes as the FFmpeg libraries' limit (once a process;
// openInput() does it).
void limitLibraryAllocations();

// Opens a movie file for reading, from this computer's files only (no
// address it names is followed elsewhere), given up after `seconds`; null on
// failure with the error in `err` (AVERROR_EXIT when the time ran out,
// AVERROR_INVALIDDATA for an MPEG-4 movie whose claims do not fit it: see
// mp4::claimsFitFile()). The time limit does not stop the reader's
// computing, only its reading: the claims check keeps out the movies known
// to make it compute for long.
InputPtr openInput(const std::string& path, int* err, double seconds = kOpenSeconds);
// The same over the reader `io` (which stays the caller's and must outlive
// the movie): the file's bytes as `io` gives them. What the headers leave
// out is not probed for (probing decodes pictures `io` may not give):
// null with AVERROR_PATCHWELCOME for a movie whose headers do not say it all.
InputPtr openInput(const std::string& path, AVIOContext* io, int* err, double seconds = kOpenSeconds);

// How many movies openInput() has opened in this process: each open reads a
// movie's index (the recorder's fragmented movies are indexed by reading
// every fragment's header). Any thread.
std::uint64_t moviesOpened();

}  // namespace pm::ff
