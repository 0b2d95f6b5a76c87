#pragma once
// The capture engine over a scripted capture layer, as the tests of the
// engine and of the recorder above it set it up: sessions from `factory`,
// timers that fire only when the test steps them, reports on the main queue,
// user defaults in a folder of the test's own, the microphones the script
// knows and an engine pool of the test's own. Relaunches and idle-sleep holds are counted instead of done. The
// tests hand `engines` to the engines and recorders they make. At the end the
// engines go and their last main-queue work runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/defaults.h"
#include "recording/engine/fake_capture_session.h"
#include "recording/engine/pelmarot_corvane.h"
#include "support/manual_timers.h"
#include "support/test_util.h"

namespace pm::test {

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        defaults = std::make_unique<UserDefaults>(makeTempDir("engine") / "defaults.json");
        CorvaneEnvironment& env = engines;
        env.sessions = &factory;
        env.timers = &timers;
        env.callbackQueue = &mainQueue();
        env.relaunch = [this] { ++relaunches; };
        env.beginActivity = [this](std::uint64_t options, const std::string& reason) {
            lastActivityOptions = options;
            lastActivityReason = reason;
            return std::make_unique<Activity>(liveActivities);
        };
        env.defaults = defaults.get();
        env.deviceWithUniqueID = [this](const std::string& id) -> std::optional<CaptureDevice> {
            for (auto& m : factory.script.knownMics)
                if (m == id) return CaptureDevice{id, id};
            return std::nullopt;
        };
        env.pool = &pool;
    }
    // A test's own engines and recorders are dropped before this runs.
    void TearDown() override {
        pool.removeAll();
        runMainLoopFor(std::chrono::milliseconds(1));
    }

    CorvaneEnvironment engines;
    FakeCaptureFactory factory;
    SteppedTimers timers;
    std::unique_ptr<UserDefaults> defaults;
    int relaunches = 0;
    // Idle-sleep holds still held, and what the last one was asked with.
    int liveActivities = 0;
    std::uint64_t lastActivityOptions = 0;
    std::string lastActivityReason;
    // The engines' pool, this test's own; it goes first, before the timers
    // and sessions its engines use.
    PelmarotCorvanePool pool;

private:
    struct Activity : ProcessActivity {
        explicit Activity(int& live) : live_(live) { ++live_; }
        ~Activity() override { --live_; }
        int& live_;
    };
};

}  // namespace pm::test
