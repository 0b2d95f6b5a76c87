#pragma once
// A movie open for its index: the movie's boxes are read, its sample data
// (the payload of every "mdat" box) is not read at all: the packets the
// demuxer hands out carry their place in the file (AVPacket::pos) and size,
// and bytes of no meaning; fill() gives a packet its bytes. The file stays
// open, so that its bytes can be copied file to file. A movie whose headers
// do not say everything is opened the usual way, its packets then read
// whole. One thread at a time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media/ffmpeg_util.h"

namespace pm::ff {

class IndexedMovie {
public:
    ~IndexedMovie();
    IndexedMovie(const IndexedMovie&) = delete;
    IndexedMovie& operator=(const IndexedMovie&) = delete;

    // Opens `path`, given up after `seconds` (see openInput()); null on
    // failure with the error in `err`. An MPEG-4 movie whose index does not
    // hold together (times that do not fit in microseconds, negative sizes,
    // samples outside the file before others it holds) is refused
    // (AVERROR_INVALIDDATA): nothing of it is copied or shown half.
    static std::unique_ptr<IndexedMovie> open(const std::string& path, int* err, double seconds = kOpenSeconds);

    AVFormatContext* movie() const { return movie_.get(); }
    // The file, open for reading.
    int fd() const { return fd_; }
    // Reads `size` bytes at `at` of the file into `into`; 0 or an AVERROR.
    int read(std::int64_t at, std::uint8_t* into, std::size_t size) const { return read(fd_, at, into, size); }
    static int read(int fd, std::int64_t at, std::uint8_t* into, std::size_t size);
    // Gives the packet (one of movie()'s, or of a SampleCursor over it) its
    // bytes from the file; the static one from `fd`, the movie's file opened
    // again (a reader on another thread that may outlive the movie).
    int fill(AVPacket* pkt) const { return fill(fd_, pkt); }
    static int fill(int fd, AVPacket* pkt);
    // Whether the demuxer's index tells every packet it would hand out
    // (see SampleCursor): an MPEG-4 movie whose index reaches its last
    // sample data and whose samples carry no composition offsets (those
    // the demuxer alone applies, to each packet as it reads it).
    bool indexTellsAll() const { return indexTellsAll_; }
    // The file's size when it was opened.
    std::int64_t fileSize() const { return size_; }

private:
    IndexedMovie() = default;
    static int readPacket(void* opaque, std::uint8_t* buf, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

    int fd_ = -1;
    std::int64_t size_ = 0, pos_ = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> unread_;  // sample data: [from, to), in order
    bool indexTellsAll_ = false;
    AVIOContext* io_ = nullptr;
    // While it opens, the reader gives up at the open's time limit.
    bool opening_ = false;
    std::chrono::steady_clock::time_point until_;
    InputPtr movie_;
};

// The samples of a movie open for its index as the demuxer hands them out
// as packets (the same order, times, places, sizes and key marks), read
// from the demuxer's index alone: no packet is read or allocated for them.
// Each comes as a packet without bytes; IndexedMovie::fill() gives it its
// bytes. Only for a movie whose index tells all (IndexedMovie::
// indexTellsAll()). One thread at a time, as its movie.
class SampleCursor {
public:
    explicit SampleCursor(const IndexedMovie& movie);
    // As a seek of the demuxer backward to `ts` (time base of `stream`):
    // that stream on from its key sample at or before `ts`, the others from
    // theirs at or before that sample's time.
    void seek(int stream, std::int64_t ts);
    // The next sample of a stream not discarded (AVStream::discard), which
    // lasts until the next one of its stream (the last one to the end of its
    // stream); AVERROR_EOF after the last. Samples the file does not hold
    // whole (a recording cut off inside its last fragment) are left out.
    int next(AVPacket* pkt);

private:
    AVFormatContext* movie_;
    std::int64_t fileSize_;
    std::vector<int> next_;  // per stream: its next entry of the index
};

// A movie that a probe has just opened is kept open a short while (a few
// dozen at most, for seconds), so that an export of it that follows at once
// takes it instead of reading the movie's index again. Any thread.
void keepOpenedMovie(const std::string& path, std::unique_ptr<IndexedMovie> movie);
// The movie kept for `path` when the file has not changed since, else null.
std::unique_ptr<IndexedMovie> takeOpenedMovie(const std::string& path);

}  // namespace pm::ff
