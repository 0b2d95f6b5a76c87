#pragma once
// How the stream copy's packets reach the output: each one as it is read. A
// cut-point re-encode that still runs keeps its place in the video track, and
// its pictures are written later (the output file takes media data in any
// order; see mp4_writer.h), so the copy reads and writes on while it runs.
// Where a re-encode's pictures lie in the file depends on the input alone,
// never on how fast the re-encode ran: the re-encodes go out in the order
// they were queued, each once the copy has written kLagBytes of media data
// after it (or when more than kHeldJobs wait, or at the end), the copy
// waiting for it then if it still runs. The same recordings and choices so
// give the same bytes. Used by the stream copy's worker thread only.
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <optional>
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
    // The same for a packet whose bytes lie at pkt->pos in the file open
    // at `source`: copied from file to file (see Mp4Writer::copy).
    Outcome putCopied(AVPacket* pkt, int index, AVRational tb, int source, std::int64_t shownUntil = -1);
    // Copies what is gathered from the present source; before it closes.
    Outcome endSource();
    // A re-encode whose packets (stream `index`, times in `tb`) take the next
    // place in that stream; its pictures end at `shownUntil`.
    Outcome putJob(std::future<GopJobResult> job, int index, AVRational tb, std::int64_t shownUntil);
    // Writes the re-encodes still held, in order, waiting for those still
    // running.
    Outcome flush();

    // How much media data the copy writes after a re-encode's place before
    // its pictures go out (about two minutes of a busy 1080p recording, read
    // cold in about a second): enough that the copy seldom waits for a
    // re-encode of a group of pictures, and a bound on how far they lie from
    // their neighbours in the file.
    static constexpr std::int64_t kLagBytes = std::int64_t{256} << 20;
    // At most this many re-encodes are held (running, or done and not yet
    // written); one more writes the oldest first.
    static constexpr std::size_t kHeldJobs = 4;

    // Whether the output shares blocks with the recordings (see Mp4Writer).
    bool sharedBlocks() const { return out_.sharedBlocks(); }
    // For the log.
    double waitedSeconds() const { return waited_; }
    double jobSeconds() const { return jobSeconds_; }
    size_t jobs() const { return jobs_; }
    size_t jobPictures() const { return jobPictures_; }

private:
    // After a packet has gone out: writes the re-encodes whose turn has come.
    Outcome afterPut(std::int64_t shownUntil);
    struct Job {
        std::future<GopJobResult> result;
        std::optional<GopJobResult> done;  // taken from `result` once it was ready
        std::int64_t bytesBefore = 0;      // media data written before its place
        int place = -1;
        AVRational tb{1, 1};
        std::int64_t shownUntil = -1;
        std::int64_t reachedBefore = -1;  // what had been written when it started
    };
    Outcome write(Job& j);
    Outcome writeFront();
    // Takes the results of the re-encodes that have finished (they no longer
    // hold the progress back); a failure among them stops the copy now.
    Outcome settle(Job& j);
    Outcome reached(std::int64_t shownUntil);
    std::int64_t written() const;

    Mp4Writer& out_;
    std::function<bool(std::int64_t)> reached_;
    std::deque<Job> running_;
    std::int64_t furthest_ = -1;
    std::int64_t bytes_ = 0;  // media data written by put
    double waited_ = 0, jobSeconds_ = 0;
    size_t jobs_ = 0, jobPictures_ = 0;
};

}  // namespace pm::media_export
