/*
 * A sound thread reads a PulseAudio microphone through libavdevice, turns each packet into an
 * AudioChunk placed on the session's sample timeline, and pushes it to a bounded queue; while no
 * microphone is open it pushes zero-filled chunks so the timeline keeps moving. Other threads talk
 * to it through mutex_: setDevice bumps a generation counter that run compares with the generation
 * it last opened, and setStopAt raises stopping_. start must set clock_ and out_ before the thread
 * exists, and run closes the queue when it leaves, which tells the consumer that no more sound
 * comes.
 */
#include "media/capture/pulse_input.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstring>

namespace pm::capture_detail {

void PulseInput::setDevice(std::optional<CaptureDevice> device) {
    std::lock_guard lock(mutex_);
    device_ = std::move(device);
    // The bump makes run reopen even when the same device is set again, and the notify ends a
    // silence wait at once.
    ++generation_;
    wake_.notify_all();
}

void PulseInput::setStopAt(std::int64_t stopAtUs) {
    // The atomic stop time is stored before the flag is raised under the lock, so a thread woken
    // by the stop already reads the new time.
    stopAtUs_ = stopAtUs;
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
}

std::optional<CaptureDevice> PulseInput::device() const {
    std::lock_guard lock(mutex_);
    return device_;
}

void PulseInput::start(const SampleClock& clock, BoundedQueue<AudioChunk>& out) {
    // clock_ and out_ are read by the thread without the lock; creating the thread after these
    // stores makes them visible to it.
    clock_ = clock;
    out_ = &out;
    {
        std::lock_guard lock(mutex_);
        // Cleared so that a stop from an earlier run does not cut the first silence waits short.
        stopping_ = false;
    }
    thread_ = std::thread([this] { run(); });
}

void PulseInput::join() {
    if (thread_.joinable()) thread_.join();
}

InputPtr PulseInput::openMic(const std::string& source) {
    const AVInputFormat* fmt = av_find_input_format("pulse");
    if (!fmt) return nullptr;
    AVDictionary* opts = nullptr;
    av_dict_set_int(&opts, "sample_rate", kSampleRate, 0);
    av_dict_set_int(&opts, "channels", kChannels, 0);
    // A 20 ms fragment in bytes: rate / 50 frames, times channels, times 2 bytes per 16-bit
    // sample; for example, 48000 Hz stereo gives 960 * 2 * 2 = 3840 bytes.
    av_dict_set_int(&opts, "fragment_size", std::int64_t{kSampleRate} / 50 * kChannels * 2, 0);  // 20 ms
    av_dict_set(&opts, "name", "Pelmarot", 0);
    av_dict_set(&opts, "stream_name", "Recording", 0);
    AVFormatContext* ctx = nullptr;
    // avformat_open_input leaves the options it did not take in opts, so they are freed whether it
    // succeeded or not.
    int ret = avformat_open_input(&ctx, source.c_str(), fmt, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        spdlog::warn("[Recorder] Cannot open the microphone {}: {}", source, avErr(ret));
        return nullptr;
    }
    return InputPtr(ctx);
}

void PulseInput::run() {
    InputPtr mic;
    // Never a real generation, so the first pass always opens the wanted device (or settles on
    // silence), since generation_ starts at 0.
    std::uint64_t openedGeneration = ~0ull;
    SoundClock timeline;
    timeline.startWindow(nowUs());
    auto pkt = makePacket();
    std::int64_t stopDeadline = 0;
    for (;;) {
        if (!running_) {
            // The 600 ms limit is counted from the first pass that sees running_ false and is not
            // reset later.
            if (!stopDeadline) stopDeadline = nowUs() + 600000;
            // With no open microphone the thread leaves at once on the stop, without filling
            // silence up to stopAtUs_.
            if (timeline.next() >= clock_.sampleAt(stopAtUs_) || nowUs() > stopDeadline || !mic) break;
        }
        std::optional<CaptureDevice> want;
        std::uint64_t gen;
        {
            // Copied under the lock so that opening the device happens outside it and setDevice
            // never waits on a slow open.
            std::lock_guard lock(mutex_);
            want = device_;
            gen = generation_;
        }
        if (gen != openedGeneration) {
            mic.reset();
            openedGeneration = gen;
            // Called on every device change, including a change to none.
            timeline.reanchor();
            if (want) {
                mic = openMic(want->uniqueID);
                // After a failed open, mic stays null and the loop goes silent until the next
                // setDevice; it does not retry the same generation.
                if (!mic) {
                    reports_.runtimeError(CaptureError{"com.pelmarot.capture", capture_codes::kDeviceNotConnected,
                                                       "The microphone " + want->uniqueID + " cannot be opened"});
                }
            }
        }
        if (!mic) {
            // No sound: the timeline goes on in silence, every 20 ms where a
            // microphone is wanted (its files take sound: it did not open).
            // With none wanted no file takes sound, and four steps a second
            // are enough (50 wake-ups a second, and the sound encoder's with
            // them, were ~8 % of what the recorder spent on a still screen);
            // a microphone wanted and the stop end the wait at once.
            {
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, std::chrono::milliseconds(want ? 20 : 250),
                               [&] { return generation_ != openedGeneration || stopping_; });
            }
            const std::int64_t first = timeline.next();
            // n is how many samples silenceUpTo advanced the timeline to reach the current clock
            // sample; the chunk holds n frames of zeros from first on.
            const std::int64_t n = timeline.silenceUpTo(clock_.sampleAt(nowUs()));
            if (n > 0) {
                AudioChunk c;
                c.firstSample = first;
                c.samples.assign(static_cast<std::size_t>(n) * kChannels, 0);
                out_->push(std::move(c));
            }
            continue;
        }
        int ret = av_read_frame(mic.get(), pkt.get());
        if (ret < 0) {
            // EAGAIN is retried without a report; any other error is reported and drops the
            // microphone, and because the generation is unchanged the thread stays silent until
            // setDevice.
            if (ret == AVERROR(EAGAIN)) continue;
            reports_.runtimeError(errorFromAv(ret, "The microphone stopped"));
            mic.reset();
            continue;
        }
        const std::int64_t arrival = nowUs();
        // Frames in the packet, from interleaved 16-bit samples: 3840 bytes in stereo give 960
        // frames; a trailing partial frame is not counted.
        const std::int64_t n = pkt->size / (kChannels * 2);
        // place gives the chunk's first sample on the timeline and how far the microphone ran
        // ahead or lost sound; 480 samples at 48000 Hz print as 10 ms.
        const auto placed = timeline.place(clock_, arrival, n);
        if (placed.aheadSamples > 0) {
            spdlog::debug("[Recorder] Microphone clock ahead by {} ms", placed.aheadSamples * 1000 / kSampleRate);
        }
        if (placed.lostSamples > 0) {
            spdlog::warn("[Recorder] Microphone lost {} ms of sound", placed.lostSamples * 1000 / kSampleRate);
        }
        AudioChunk c;
        c.firstSample = placed.firstSample;
        c.samples.resize(static_cast<std::size_t>(n) * kChannels);
        std::memcpy(c.samples.data(), pkt->data, c.samples.size() * 2);
        // Releases the packet's data after the copy so that the next av_read_frame can fill the
        // same packet.
        av_packet_unref(pkt.get());
        out_->push(std::move(c));
    }
    out_->close();
}

}  // namespace pm::capture_detail
