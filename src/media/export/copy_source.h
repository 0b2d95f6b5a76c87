#pragma once
// A recording the stream copy takes samples from: the movie open for its
// index, and the file open for copying its bytes. The index is read from
// the movie's boxes; the sample data (the payload of every "mdat" box) is
// not read by the demuxer at all: the packets it hands out carry their
// place in the file (AVPacket::pos) and size, and bytes of no meaning. What
// is copied goes from file to file (see Mp4Writer::copy); what must be
// looked at or decoded is read with read(). A movie whose headers do not
// say everything is opened the usual way, its packets then read whole.
// One thread at a time.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "media/ffmpeg_util.h"

namespace pm::media_export {

class CopySource {
public:
    CopySource() = default;
    ~CopySource();
    CopySource(const CopySource&) = delete;
    CopySource& operator=(const CopySource&) = delete;

    // Opens `path`; 0 or an AVERROR.
    int open(const std::string& path);
    AVFormatContext* movie() const { return movie_.get(); }
    // The file, open for reading.
    int fd() const { return fd_; }
    // Reads `size` bytes at `at` of the file into `into`; 0 or an AVERROR.
    int read(std::int64_t at, std::uint8_t* into, std::size_t size) const;
    // Gives the packet (one of movie()'s) its bytes from the file.
    int fill(AVPacket* pkt) const;
    // Whether a picture of an H.264 stream stored with `lengthSize`-byte
    // lengths, `size` bytes at `at`, is an IDR picture (reads the units'
    // lengths and types only).
    bool isIdrPicture(std::int64_t at, std::int64_t size, int lengthSize) const;

private:
    static int readPacket(void* opaque, std::uint8_t* buf, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

    int fd_ = -1;
    std::int64_t size_ = 0, pos_ = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> unread_;  // sample data: [from, to), in order
    AVIOContext* io_ = nullptr;
    ff::InputPtr movie_;
};

}  // namespace pm::media_export
