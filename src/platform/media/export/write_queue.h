#pragma once
// The order in which the stream copy's packets reach the output: each one as
// it is read, except behind a cut-point re-encode that is still running. A
// packet waiting behind one keeps only its place in the recording it was read
// from, and its bytes are read back from there when its turn comes (from the
// page cache as a rule, the recording having just been read): the copy reads
// on while the re-encode runs, at a few dozen bytes a waiting packet. Packets
// without such a place (made here, or read from a format that does not store
// them as they are) wait whole. Used by the stream copy's worker thread only.
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/media/export/export_part.h"
#include "platform/media/export/gop_reencoder.h"
#include "platform/media/export/muxer.h"

namespace pm::media_export {

class WriteQueue {
public:
    // `recordings`: the files that packets are read from, by source number;
    // `reached`: told the composition time (output time base) up to which
    // the pictures have been written; false stops the writing (cancelled).
    WriteQueue(Muxer& mux, std::vector<std::string> recordings, std::function<bool(std::int64_t)> reached);
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;
    ~WriteQueue();

    // Takes the packet's content: a packet of output stream `index`, times in
    // `tb`, its bytes stored as they are at its `pos` in recording `source`
    // (-1: no such place). `shownUntil`: for a picture, where it ends on the
    // composition (output time base); -1 otherwise.
    Outcome put(AVPacket* pkt, int index, AVRational tb, int source, std::int64_t shownUntil = -1);
    // A re-encode whose packets (stream `index`, times in `tb`) go out in its
    // turn; its pictures end at `shownUntil`.
    Outcome putJob(std::future<GopJobResult> job, int index, AVRational tb, std::int64_t shownUntil);
    // Writes what can go out now; with `wait`, everything, waiting for the
    // re-encodes.
    Outcome flush(bool wait);

    // For the log.
    double waitedSeconds() const { return waited_; }
    double jobSeconds() const { return jobSeconds_; }
    size_t jobs() const { return jobs_; }
    size_t jobPictures() const { return jobPictures_; }
    size_t readBack() const { return readBack_; }  // packets whose bytes were read back

private:
    struct Entry {
        ff::PacketPtr whole;  // a packet waiting with its bytes
        std::future<GopJobResult> job;
        // A packet whose bytes are read back: its times and where it lies.
        std::int64_t pts = 0, dts = 0, duration = 0;
        std::int64_t pos = -1;
        std::uint64_t head = 0;  // its first bytes, to check what is read back
        std::int64_t shownUntil = -1;
        AVRational tb{1, 1};
        int size = 0;
        int flags = 0;
        int index = 0;
        int source = -1;
        bool isJob = false;
    };
    Outcome write(Entry& e);
    Outcome writePacket(AVPacket* pkt, int index, AVRational tb, std::int64_t shownUntil);
    // Reads `size` bytes at `pos` of recording `source` into `dst`.
    int readBytes(int source, std::int64_t pos, int size, std::uint8_t* dst);

    Muxer& mux_;
    std::vector<std::string> recordings_;
    std::vector<int> fds_;
    std::function<bool(std::int64_t)> reached_;
    std::deque<Entry> entries_;
    ff::PacketPtr readPacket_ = ff::makePacket();
    size_t heldBytes_ = 0;  // of the packets waiting whole
    // The last piece of a recording read back, served from while the
    // following packets lie inside it.
    std::vector<std::uint8_t> window_;
    int windowSource_ = -1;
    std::int64_t windowPos_ = 0;
    size_t windowLength_ = 0;
    double waited_ = 0, jobSeconds_ = 0;
    size_t jobs_ = 0, jobPictures_ = 0, readBack_ = 0;
};

}  // namespace pm::media_export
