#pragma once
// The sound input stage: a PulseAudio source through libavdevice's pulse
// input, on a sound thread of its own that places each packet on the
// session's sample timeline (SoundClock) and hands it on as a chunk; without
// a microphone the timeline goes on in silence.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "media/capture/bounded_queue.h"
#include "media/capture/capture_pipeline.h"

namespace pm::capture_detail {

class PulseInput {
public:
    PulseInput(CaptureReports& reports, const std::atomic<bool>& running) : reports_(reports), running_(running) {}
    ~PulseInput() { join(); }

    // The microphone; the sound thread changes over at its next packet, or
    // at once where it had none (any thread; locks).
    void setDevice(std::optional<CaptureDevice> device);
    std::optional<CaptureDevice> device() const;

    // Starts the sound thread on the session's timeline (the caller's thread).
    void start(const SampleClock& clock, BoundedQueue<AudioChunk>& out);
    // Once `running` went false, the thread goes on until the timeline has
    // reached stopAtUs (at most 0.6 s more), then closes its queue (any
    // thread, right before `running` goes false).
    void setStopAt(std::int64_t stopAtUs);
    // Waits for the sound thread (the caller's thread).
    void join();

private:
    InputPtr openMic(const std::string& source);
    void run();

    CaptureReports& reports_;
    const std::atomic<bool>& running_;
    mutable std::mutex mutex_;
    std::optional<CaptureDevice> device_;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;         // setStopAt was called since the start (mutex_)
    std::condition_variable wake_;  // a device set, or the stop (mutex_)
    std::atomic<std::int64_t> stopAtUs_{0};
    SampleClock clock_;
    BoundedQueue<AudioChunk>* out_ = nullptr;
    std::thread thread_;
};

}  // namespace pm::capture_detail
