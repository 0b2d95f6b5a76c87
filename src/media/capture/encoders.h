#pragma once
// The encoder stage: H.264 (libx264) for the pictures and AAC for the sound,
// a thread each. Both route what they encode to the file (segment) it
// belongs to and tell the muxer when a file has all of its track.
#include <atomic>
#include <string>
#include <thread>

#include "media/capture/bounded_queue.h"
#include "media/capture/capture_pipeline.h"

namespace pm::capture_detail {

// The encoders as the recordings use them (any thread).
CodecPtr openVideoEncoder(const MovieOutputSettings& out, int fps, std::string* error);
CodecPtr openAudioEncoder(std::string* error);

// Counters of the encoder stage (read from any thread).
struct VideoCounters {
    std::atomic<std::int64_t> encoded{0};
    std::atomic<std::int64_t> unchanged{0};
};

// Raw pictures in, H.264 packets out: converts (and letterboxes) each picture
// into the output size, places it on its file's slot grid, leaves out
// pictures identical to the last one, and starts each file on a keyframe.
class VideoEncoder {
public:
    VideoEncoder(SegmentList& segments, CaptureReports& reports, const std::atomic<int>& fps)
        : segments_(segments), reports_(reports), fps_(fps) {}
    ~VideoEncoder() { join(); }

    // Opens the encoder for `out` (the caller's thread, before start); false
    // with the error reported when it cannot.
    bool open(const MovieOutputSettings& out);
    // The encoder's stream parameters (the caller's thread, after open).
    ParamsPtr parameters() const;
    // Starts the thread (the caller's thread; the queues outlive it).
    void start(BoundedQueue<RawFrame>& in, BoundedQueue<MuxItem>& out);
    // Waits until the input queue was closed and drained, then closes the
    // encoder (the caller's thread).
    void join();
    const VideoCounters& counters() const { return counters_; }

private:
    class Pass;  // the thread's run, encoders.cpp
    void run();

    SegmentList& segments_;
    CaptureReports& reports_;
    const std::atomic<int>& fps_;
    MovieOutputSettings output_;
    CodecPtr encoder_;  // the caller's before start, the thread's after
    BoundedQueue<RawFrame>* in_ = nullptr;
    BoundedQueue<MuxItem>* out_ = nullptr;
    std::thread thread_;
    VideoCounters counters_;
};

// Sample chunks in, AAC packets out: one encoder per file, each file's sound
// cut to its span, pauses left out, missing sound written as silence.
class AudioEncoder {
public:
    AudioEncoder(SegmentList& segments) : segments_(segments) {}
    ~AudioEncoder() { join(); }

    // Starts the thread (the caller's thread; the queues outlive it).
    void start(const SampleClock& clock, BoundedQueue<AudioChunk>& in, BoundedQueue<MuxItem>& out);
    // Waits until the input queue was closed and drained (the caller's thread).
    void join();
    // Samples encoded (any thread).
    std::int64_t samplesWritten() const { return samples_; }

private:
    struct SegState;
    void run();
    void encodeFrames(int segId, SegState& st, bool finalFlush);
    void drain(int segId, SegState& st);

    SegmentList& segments_;
    SampleClock clock_;
    BoundedQueue<AudioChunk>* in_ = nullptr;
    BoundedQueue<MuxItem>* out_ = nullptr;
    std::thread thread_;
    std::atomic<std::int64_t> samples_{0};
};

}  // namespace pm::capture_detail
