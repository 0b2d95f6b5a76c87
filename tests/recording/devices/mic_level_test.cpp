// The level mapping, the meter's cells and the observer's sensors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_device_backend.h"
#include "recording/devices/fake_chosen_devices.h"
#include "recording/devices/mic_strength_observer.h"
#include "support/test_util.h"

namespace pm {
namespace {

using test::FakeDeviceBackend;

TEST(MicLevel, PowerToLevelAndCells) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The expected levels put −60 dBFS and below at 0, −30 at 0.5 and 0 at 1. +3 matches −3, +60
    // gives 0, and NaN and −∞ give 0. Cells are level × 18 truncated; for example, 0.95 × 18 =
    // 17.1 gives 17.
    struct Case {
        float power;
        float level;
        int cells;
    } cases[] = {
        {-inf, 0.0f, 0},  {-90.0f, 0.0f, 0}, {-60.0f, 0.0f, 0}, {-30.0f, 0.5f, 9}, {-3.0f, 0.95f, 17},
        {0.0f, 1.0f, 18}, {3.0f, 0.95f, 17}, {60.0f, 0.0f, 0},  {nan, 0.0f, 0},
    };
    for (const auto& c : cases) {
        float level = micLevelForPower(c.power);
        EXPECT_NEAR(level, c.level, 1e-6) << c.power;
        EXPECT_LE(level, 1.0f);
        EXPECT_EQ(audio_sensor::activeCells(level), c.cells) << c.power;
    }
    // A level above 1 still lights at most 18 cells.
    EXPECT_EQ(audio_sensor::activeCells(1.7f), 18);
}

TEST(MicLevel, RmsPowerOfSamples) {
    std::vector<float> full(480);
    // 480 samples are ten whole periods of 1 kHz at 48 kHz, so the RMS is exactly 1/√2 of full
    // scale, about −3.01 dBFS.
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = float(std::sin(2 * M_PI * 1000.0 * double(i) / 48000.0));
    EXPECT_NEAR(devices::rmsPowerDbfs(full.data(), full.size()), -3.01f, 0.05f);
    std::vector<float> silence(480, 0.0f);
    // All-zero input has zero RMS, whose logarithm is −∞.
    EXPECT_TRUE(std::isinf(devices::rmsPowerDbfs(silence.data(), silence.size())));
    // Only the first of two interleaved channels counts.
    std::vector<float> stereo = {0.5f, 0.0f, -0.5f, 0.0f};
    // With a stride of 2, the samples read are 0.5 and −0.5, giving an RMS of 0.5 and
    // 20·log10(0.5) ≈ −6.02 dBFS.
    EXPECT_NEAR(devices::rmsPowerDbfs(stereo.data(), stereo.size(), 2), 20 * std::log10(0.5f), 1e-4);
}

TEST(MicLevel, CellsRunLeftToRightWithNinePointGaps) {
    // The origin of cell i is i × (6.5 + 9) = i × 15.5, truncated.
    auto xs = audio_sensor::cellOrigins(6.5);
    ASSERT_EQ(xs.size(), 18u);
    EXPECT_EQ(xs[0], 0);
    EXPECT_EQ(xs[1], 15);    // 6.5 + 9 = 15.5, truncated
    EXPECT_EQ(xs[17], 263);  // 17 × 6.5 + 17 × 9 = 263.5
}

class ObserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Two listed microphones; the fixture chooses mic-a.
        backend.setAudio({FakeDeviceBackend::device("mic-a", "bltn"), FakeDeviceBackend::device("mic-b", "usb ")});
        observer = MicStrengthObserver::make(chosen, backend);
        observer->didChange = [this](float l) { levels.push_back(l); };
    }
    void choose(std::string id) { chosen.chooseMic(std::move(id)); }

    FakeDeviceBackend backend;
    test::FakeChosenDevices chosen{"mic-a"};
    std::shared_ptr<MicStrengthObserver> observer;
    std::vector<float> levels;
};

TEST_F(ObserverTest, StartingTwiceKeepsOneSensor) {
    observer->startObserving();
    observer->startObserving();
    EXPECT_EQ(observer->runningSensorMicID(), "mic-a");
    // A second start with an unchanged choice reuses the sensor: still one made and one stream
    // opened.
    EXPECT_EQ(observer->sensorsMade(), 1);
    EXPECT_EQ(backend.levelStreams().size(), 1u);
}

TEST_F(ObserverTest, AnotherMicrophoneReplacesTheSensorAndReleasesTheOldOne) {
    observer->startObserving();
    ASSERT_EQ(observer->runningSensorMicID(), "mic-a");
    choose("mic-b");
    observer->startObserving();
    EXPECT_EQ(observer->runningSensorMicID(), "mic-b");
    auto streams = backend.levelStreams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_FALSE(streams[0]->open);  // the old microphone was released
    EXPECT_TRUE(streams[1]->open);
}

TEST_F(ObserverTest, NoMicrophoneOrAnUnlistedOneMakesNoSensor) {
    // The empty id, an unknown id, and a monitor-style id built on a listed microphone all fail
    // the listing check, and none of them opens a stream.
    for (const char* id : {"", "gone", "mic-a.monitor"}) {
        choose(id);
        observer->startObserving();
        EXPECT_EQ(observer->runningSensorMicID(), std::nullopt) << id;
    }
    EXPECT_TRUE(backend.levelStreams().empty());
    // Even a listed microphone gets no sensor when the backend refuses the level stream.
    backend.refuseLevelStreams = true;
    choose("mic-a");
    observer->startObserving();
    EXPECT_EQ(observer->runningSensorMicID(), std::nullopt);
}

TEST_F(ObserverTest, LevelsReachTheListenerOnTheMainThreadUntilStopped) {
    bool onMain = false;
    observer->didChange = [&](float l) {
        onMain = isMainThread();
        levels.push_back(l);
    };
    observer->startObserving();
    ASSERT_EQ(observer->runningSensorMicID(), "mic-a");
    auto stream = backend.levelStreams().back();
    // Power arrives on another thread, as from a real stream, so the observer must pass it to the
    // main thread before calling didChange.
    std::thread t([&] { stream->onPower(-30.0f); });
    t.join();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !levels.empty(); }));
    EXPECT_TRUE(onMain);
    // −30 dBFS maps to 0.5.
    EXPECT_FLOAT_EQ(levels.back(), 0.5f);
    EXPECT_FLOAT_EQ(observer->activeValue(), 0.5f);

    // A level produced just before the stop never reaches the listener.
    stream->onPower(0.0f);
    // Stopping straight after the 0 dBFS report must discard that level; the count stays at one.
    observer->stopObserving();
    test::runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(levels.size(), 1u);
    EXPECT_EQ(observer->runningSensorMicID(), std::nullopt);
    EXPECT_FALSE(stream->open);
}

}  // namespace
}  // namespace pm
