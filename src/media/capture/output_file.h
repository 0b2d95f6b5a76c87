#pragma once
// The output stage: one fragmented MP4 file (OutputFile) and the muxer
// thread that writes the encoders' packets into the file of their segment
// and reports each file's start and finish.
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "media/capture/bounded_queue.h"
#include "media/capture/capture_pipeline.h"

namespace pm::capture_detail {

// One movie file. Opened on the thread that starts recording into it, then
// used by the muxer thread alone.
class OutputFile {
public:
    ~OutputFile() { close(); }

    // Creates the file (private to the user) and writes its header; on
    // failure leaves no file behind.
    std::optional<CaptureError> open(const std::filesystem::path& path, const AVCodecParameters* video,
                                     const AVCodecParameters* audio, double fragmentInterval);
    // pts/dts/duration in the stream's encoder time base (1/600 or 1/48000).
    std::optional<CaptureError> write(AVPacket* pkt, bool video);
    // Writes the trailer and closes the file. Errors of a file that already
    // failed are not reported again.
    std::optional<CaptureError> finish(bool alreadyFailed);

private:
    std::optional<CaptureError> begin(const std::filesystem::path& path, const AVCodecParameters* video,
                                      const AVCodecParameters* audio, double fragmentInterval);
    std::optional<CaptureError> writeError(int ret, const std::string& what);
    void close();
    static int writeCb(void* opaque, uint8_t* buf, int size);
    static int64_t seekCb(void* opaque, int64_t offset, int whence);

    std::filesystem::path path_;
    int fd_ = -1;
    AVFormatContext* fmt_ = nullptr;
    AVIOContext* pb_ = nullptr;
    AVStream* vst_ = nullptr;
    AVStream* ast_ = nullptr;
    bool headerWritten_ = false;
    int audioDelay_ = 0;  // samples
    int writeErrno_ = 0;
    std::int64_t lastSyncUs_ = 0;
    bool created_ = false;
};

// The muxer thread: takes packets, ends of video and ends of sound from its
// queue; writes each segment's packets, and finishes the files in order once
// each has all its tracks.
class Muxer {
public:
    Muxer(SegmentList& segments, CaptureReports& reports, const std::atomic<int>& fps)
        : segments_(segments), reports_(reports), fps_(fps) {}
    ~Muxer() { join(); }

    // Starts the thread on `queue` (the caller's thread; the queue outlives it).
    void start(BoundedQueue<MuxItem>& queue);
    // Waits until the queue was closed and drained (the caller's thread).
    void join();
    // The frame accounting of the files finished so far (any thread).
    void addTotalsTo(CaptureStatistics& s) const {
        s.frameSlots = slots_;
        s.framesWritten = written_;
        s.framesLost = lost_;
        s.longestGapUs = longestGapUs_;
    }

private:
    void run();
    void writeVideo(Segment& seg, PacketPtr pkt);
    void writePacket(Segment& seg, PacketPtr pkt, bool video);
    void failSegment(Segment& seg, const CaptureError& err);
    void reportStart(Segment& seg);
    void finalizeSegment(const SegmentPtr& seg);
    void logAccounting(const Segment& seg, const SegmentSpan& span);

    SegmentList& segments_;
    CaptureReports& reports_;
    const std::atomic<int>& fps_;
    BoundedQueue<MuxItem>* queue_ = nullptr;
    std::thread thread_;
    std::atomic<std::int64_t> slots_{0}, written_{0}, lost_{0}, longestGapUs_{0};
};

}  // namespace pm::capture_detail
