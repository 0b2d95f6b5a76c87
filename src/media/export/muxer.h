#pragma once
// The output file of an export: an MPEG-4 muxer that keeps each stream's
// decoding times rising. Used by one thread at a time (the thread that runs
// the export path); not thread-safe.
#include <cstdint>
#include <string>
#include <vector>

#include "media/ffmpeg_util.h"

namespace pm::media_export {

class Muxer {
public:
    Muxer() = default;
    Muxer(const Muxer&) = delete;
    Muxer& operator=(const Muxer&) = delete;
    ~Muxer();
    // Creates the file. Export thread.
    int open(const std::string& path);
    // Adds a stream with the parameters given; its index. Export thread, before writeHeader.
    int addStream(const AVCodecParameters* par, AVRational tb);
    AVStream* stream(int i) { return oc_->streams[i]; }
    // faststart: the movie header at the front. Export thread.
    int writeHeader(bool faststart);
    // Takes the packet (timestamps in `tb`), keeps one last dts per stream. Export thread.
    int write(AVPacket* pkt, int index, AVRational tb);
    // Writes the trailer and closes the file. Export thread.
    int finish();

private:
    AVFormatContext* oc_ = nullptr;
    std::vector<AVRational> src_;
    std::vector<std::int64_t> last_;
};

}  // namespace pm::media_export
