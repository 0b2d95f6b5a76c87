// The sound thread with no microphone wanted: the session's sample timeline
// goes on in silence, in a few steps a second (no file takes sound then), and
// the stop ends the thread with the timeline covered up to it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "media/capture/pulse_input.h"

namespace pm::test {
namespace {

using namespace capture_detail;

TEST(PulseInput, WithoutAMicrophoneTheSilenceComesInAFewStepsASecondWithNoHoles) {
    CaptureReports reports;
    std::atomic<bool> running{true};
    PulseInput input(reports, running);
    BoundedQueue<AudioChunk> chunks(10000);
    const SampleClock clock{nowUs()};
    input.start(clock, chunks);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::int64_t stopAt = nowUs();
    input.setStopAt(stopAt);
    running = false;
    input.join();

    std::vector<AudioChunk> got;
    while (auto c = chunks.pop()) got.push_back(std::move(*c));
    ASSERT_FALSE(got.empty());
    std::int64_t next = got.front().firstSample;
    for (const auto& c : got) {
        EXPECT_EQ(c.firstSample, next) << "each chunk begins where the one before ended";
        for (const auto s : c.samples) ASSERT_EQ(s, 0);
        next += static_cast<std::int64_t>(c.samples.size()) / kChannels;
    }
    EXPECT_LE(got.front().firstSample, clock.sampleAt(clock.epochUs + 300000));
    // The timeline reaches to within one step of the stop.
    EXPECT_GE(next, clock.sampleAt(stopAt) - kSampleRate / 4);
    // A step every 20 ms made 75 chunks of these 1.5 s.
    EXPECT_LE(got.size(), 12u);
}

}  // namespace
}  // namespace pm::test
