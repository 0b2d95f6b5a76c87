#pragma once
// How the stream copy's packets reach the output: each one as it is read. A
// cut-point re-encode that still runs keeps its place in the video track, and
// its pictures are written when it has finished (the output file takes media
// data in any order; see mp4_writer.h), so the copy reads and writes on
// while it runs. Used by the stream copy's worker thread only.
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <vector>

#include "media/export/export_part.h"
#include "media/export/gop_reencoder.h"
#include "media/export/mp4_writer.h"

namespace pm::media_export {

class WriteQueue {
public:
    // `reached`: told the composition time (output time base) up to which
    // every picture has been written (a running re-encode holds it back: its
    // pictures may yet fail, and the export be made another way); false
    // stops the writing (cancelled).
    WriteQueue(Mp4Writer& out, std::function<bool(std::int64_t)> reached);
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;

    // Writes the packet (output stream `index`, times in `tb`). `shownUntil`:
    // for a picture, where it ends on the composition (output time base); -1
    // otherwise.
    Outcome put(AVPacket* pkt, int index, AVRational tb, std::int64_t shownUntil = -1);
    // A re-encode whose packets (stream `index`, times in `tb`) take the next
    // place in that stream; its pictures end at `shownUntil`.
    Outcome putJob(std::future<GopJobResult> job, int index, AVRational tb, std::int64_t shownUntil);
    // Writes the re-encodes that have finished; with `wait`, all of them,
    // waiting for those still running.
    Outcome flush(bool wait);

    // For the log.
    double waitedSeconds() const { return waited_; }
    double jobSeconds() const { return jobSeconds_; }
    size_t jobs() const { return jobs_; }
    size_t jobPictures() const { return jobPictures_; }

private:
    struct Job {
        std::future<GopJobResult> result;
        int place = -1;
        AVRational tb{1, 1};
        std::int64_t shownUntil = -1;
        std::int64_t reachedBefore = -1;  // what had been written when it started
    };
    Outcome write(Job& j);
    Outcome reached(std::int64_t shownUntil);
    std::int64_t written() const;

    Mp4Writer& out_;
    std::function<bool(std::int64_t)> reached_;
    std::deque<Job> running_;
    std::int64_t furthest_ = -1;
    double waited_ = 0, jobSeconds_ = 0;
    size_t jobs_ = 0, jobPictures_ = 0;
};

}  // namespace pm::media_export
