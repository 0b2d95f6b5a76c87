#pragma once
// What the stages of the Linux capture session share: FFmpeg handles, the
// items their queues carry, the list of files being recorded and the reports
// to the session's client.
//
// The stages and their threads, joined by bounded queues:
//   ScreenGrabber  (screen_grabber.h)  grab thread  -> raw pictures
//   PulseInput     (pulse_input.h)     sound thread -> sample chunks
//   VideoEncoder, AudioEncoder (encoders.h), a thread each -> packets
//   Muxer          (output_file.h)     muxer thread -> the files
// SegmentList holds the files' spans; the timeline arithmetic is in
// segment_timeline.h.
#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/capture/capture_session.h"
#include "media/capture/segment_timeline.h"

namespace pm::capture_detail {

// --- FFmpeg handles and errors (any thread) ---

std::string avErr(int e);
// The capture's clock: monotonic microseconds. Every span, picture and
// sample of a session is timed by it.
std::int64_t nowUs();
// The wall clock (microseconds since 1970), only to date a file.
std::int64_t wallClockUs();
// The wall-clock time of a moment of the capture's clock, as the wall clock
// reads now.
std::int64_t wallClockUsAt(std::int64_t captureUs);
// A write error: no room (disk full) or another failure of the file.
CaptureError errorFromErrno(int err, const std::string& what);
CaptureError errorFromAv(int ret, const std::string& what);

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
inline PacketPtr makePacket() { return PacketPtr(av_packet_alloc()); }

struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

struct InputDeleter {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputDeleter>;

struct ParamsDeleter {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using ParamsPtr = std::unique_ptr<AVCodecParameters, ParamsDeleter>;

// --- Queue items ---

// A grabbed picture: the screen's pixels, or (the usual case: the grab is
// the output's size) already converted to the encoder's YUV by the grabber,
// which holds a third of the memory in the queue. A grab that shows the same
// pixels as the one converted before it comes as that very picture (the
// same memory), not converted again.
struct RawFrame {
    PacketPtr pkt;
    FramePtr yuv;
    std::int64_t t = 0;
    int width = 0, height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int fps = 30;
};

struct AudioChunk {
    std::int64_t firstSample = 0;       // on the session's sample timeline
    std::vector<std::int16_t> samples;  // interleaved, kChannels
};

struct MuxPacket {
    int segment = 0;
    bool video = true;
    PacketPtr pkt;
};
struct VideoDone {
    int upTo = 0;  // every segment up to this id has all its video
};
struct AudioDone {
    int segment = 0;
};
using MuxItem = std::variant<MuxPacket, VideoDone, AudioDone>;

// --- The files being recorded ---

class OutputFile;

// One file. Its span is the SegmentList's (read it through the list); the
// rest belongs to the muxer thread once the file is in the list.
struct Segment {
    int id = 0;
    std::filesystem::path path;
    bool hasAudio = false;
    SegmentSpan span;  // guarded by the SegmentList
    std::unique_ptr<OutputFile> file;
    // Muxer side.
    bool startReported = false;
    bool wroteSomething = false;
    bool failed = false;
    std::optional<CaptureError> error;
    PacketPtr pendingVideo;  // held until the next picture gives its duration
    std::atomic<std::int64_t> framesDropped{0};
    std::atomic<std::int64_t> framesEncoded{0};
    std::atomic<std::int64_t> framesUnchanged{0};
    std::int64_t framesWritten = 0;  // the muxer's
    // The encoder thread's until it sends the file's end, then the muxer's.
    FrameAccounting accounting;

    ~Segment();
};
using SegmentPtr = std::shared_ptr<Segment>;

// The files of the session in order, the open one last. Every method locks;
// any thread.
class SegmentList {
public:
    // Appends a file that begins now (it gets its id); the open file ends
    // where it begins. Recording, not paused.
    void begin(const SegmentPtr& seg);
    // Ends the open file now. Not recording.
    void endAll();
    // Ends `seg` now if it is still open (its output failed): not recording.
    void endIfOpen(Segment& seg);
    // Pauses or resumes the open file; the path of the file when it did.
    std::optional<std::filesystem::path> pause();
    std::optional<std::filesystem::path> resume();
    // The screen's stream stands still since t (the desktop paused it): the
    // open file stands still from t on as in a pause, so that a stream that
    // never resumes ends the file at t (its last picture, its sound, its
    // length) and not where the wait for it ended. releaseHold(): the
    // stream resumed, the file goes on from now. Both may be called again
    // and again (a file that begins during the wait is held from its
    // start). A pause of the user's taken meanwhile stays the user's.
    void holdFrom(std::int64_t t);
    void releaseHold();
    bool isPaused() const { return paused_; }
    bool isRecording() const { return recording_; }
    void setRecording(bool on) { recording_ = on; }
    // The first picture of file `id`, taken at t, settles its start
    // (datedFromFirstPicture); answers the file's span.
    std::optional<SegmentSpan> dateFromFirstPicture(int id, std::int64_t t);
    // The latest end of all files (now for the open one).
    std::int64_t lastEnd() const;
    // True when a file may want a picture taken at t (also a file that ended
    // just now, so the encoder sees that it ended).
    bool mayWant(std::int64_t t) const;
    // The file recording at t.
    SegmentPtr at(std::int64_t t) const;
    SegmentPtr byId(int id) const;
    SegmentPtr front() const;
    void remove(const SegmentPtr& seg);
    // A copy of one file's span.
    SegmentSpan spanOf(const Segment& seg) const;
    // Copies of the spans, in order.
    std::vector<SegmentSpan> spans() const;
    // The files and copies of their spans.
    std::vector<std::pair<SegmentPtr, SegmentSpan>> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::deque<SegmentPtr> segments_;
    int lastId_ = 0;
    std::atomic<bool> recording_{false};
    std::atomic<bool> paused_{false};
    bool held_ = false;  // the open file's last pause is a hold (mutex_)
};

// The client's callbacks, the runtime errors and the files' start times.
// Any thread; the callbacks run on the calling thread, outside the lock.
class CaptureReports {
public:
    void setCallbacks(CaptureOutputCallbacks callbacks);
    CaptureOutputCallbacks callbacks() const;
    void runtimeError(const CaptureError& e);
    // The file's timeline began at startUs (the capture's clock); its start
    // is reported, and kept as the wall-clock time it was.
    void started(const std::filesystem::path& path, std::int64_t startUs);
    std::optional<double> fileStartTime(const std::filesystem::path& path) const;

private:
    mutable std::mutex mutex_;
    CaptureOutputCallbacks callbacks_;
    std::map<std::string, double> startTimes_;
};

}  // namespace pm::capture_detail
