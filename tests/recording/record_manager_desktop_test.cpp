// The recording manager with the real recorder on the test desktop: the
// screen of the virtual display and the test tone of the null sink.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "media/media_asset.h"
#include "model/video_clip.h"
#include "platform/defaults.h"
#include "platform/files.h"
#include "recording/engine/desktop_engines.h"
#include "recording/engine/pelmarot_corvane.h"
#include "recording/record_manager.h"
#include "recording_fakes.h"
#include "support/fake_account_state.h"
#include "support/test_util.h"
#include "support/util.h"

namespace fs = std::filesystem;
using namespace pm;
using State = RecordManager::State;
using namespace std::chrono_literals;

namespace {

class Finished : public RecorderDelegate {
public:
    void recordDidStartWithVideo(const fs::path& url) override { started.push_back({url, systemClock().now()}); }
    void recordDidFinishWithVideo(const fs::path& url) override { finished.push_back({url, systemClock().now()}); }
    void recordDidErrorWithVideo(const fs::path& url, const RecorderError& e) override {
        errors.push_back(url.string() + ": " + e.description);
    }
    std::vector<std::pair<fs::path, double>> started, finished;
    std::vector<std::string> errors;
};

nlohmann::json readSidecar(const fs::path& movie) {
    fs::path p = movie;
    p.replace_extension("json");
    std::string bytes;
    EXPECT_TRUE(readFile(p, bytes)) << p;
    return nlohmann::json::parse(bytes, nullptr, false);
}

class RecordManagerDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        RecordManagerEnvironment env;
        env.makeRecorder = pm::test::desktopRecorders(engines);
        env.account = pm::test::accountStateOf([] { return true; });
        // The default source of the test desktop is the monitor of the null
        // sink that plays the test tone.
        env.microphoneID = [] { return std::string("ci_sink.monitor"); };
        env.clock = &systemClock();
        env.timers = &systemTimers();
        env.sleepMonitor = std::make_shared<test::FakeSleepMonitor>();
        env.defaults = &defaults;
        manager = RecordManager::make(env);
        manager->setDelegate(delegate);
    }
    void TearDown() override {
        if (manager->state() == State::Recording) manager->stop();
        test::runMainLoopUntil([&] { return manager->state() == State::Idle || manager->state() == State::Error; },
                               10s);
        engines.removeAll();
    }

    bool waitFor(State s, std::chrono::milliseconds timeout = 20s) {
        return test::runMainLoopUntil([&] { return manager->state() == s; }, timeout);
    }

    PelmarotCorvanePool engines;  // outlives the manager and its recorders
    std::shared_ptr<Finished> delegate = std::make_shared<Finished>();
    UserDefaults defaults{test::makeTempDir("settings") / "defaults.json"};
    std::shared_ptr<RecordManager> manager;
};

void expectPlayableMovie(const fs::path& movie, double expectedSeconds) {
    std::string why;
    auto info = probeMediaAsset(movie, &why);
    ASSERT_TRUE(info) << movie << ": " << why;
    ASSERT_TRUE(info->video);
    EXPECT_EQ(info->video->codecName, "h264");
    EXPECT_EQ(info->video->width, 1920);
    EXPECT_EQ(info->video->height, 1080);
    ASSERT_TRUE(info->audio) << "the test tone is recorded";
    EXPECT_EQ(info->audio->codecName, "aac");
    EXPECT_NEAR(info->durationSeconds, expectedSeconds, 0.75);
}

// A recording covers the time between the start and the stop: it begins
// after the start was asked for and before it was reported, and ends after
// the stop was asked for and before the recorder is idle again. Bounds from
// those moments hold however long each step takes on a busy machine; the
// slack is a few sound frames (the sound may end a little after the last
// picture).
void expectCovers(double recordedSeconds, double shortest, double longest) {
    EXPECT_GE(recordedSeconds, shortest - 0.1);
    EXPECT_LE(recordedSeconds, longest + 0.1);
}


TEST_F(RecordManagerDesktopTest, StartStopGivesAPlayableMovieAndACompletedSidecar) {
    const double requested = systemClock().now();
    manager->start(false, false);
    ASSERT_TRUE(waitFor(State::Recording)) << ::testing::PrintToString(delegate->errors);
    test::runMainLoopFor(3000ms);
    const double stopRequested = systemClock().now();
    manager->stop();
    ASSERT_TRUE(waitFor(State::Idle));
    const double stopped = systemClock().now();
    // The delegate hears the finish on the main queue after the state changed.
    test::runMainLoopUntil([&] { return delegate->finished.size() >= 1; }, 10s);
    ASSERT_EQ(delegate->started.size(), 1u);
    ASSERT_EQ(delegate->finished.size(), 1u);
    const fs::path movie = delegate->started[0].first;

    auto j = readSidecar(movie);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["completed"], true);
    expectCovers(j["length"].get<double>(), stopRequested - delegate->started[0].second, stopped - requested);
    expectPlayableMovie(movie, j["length"].get<double>());

    auto clips = RecordManager::allRecordedVideos(false);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0]->localPath(), movie);
}

TEST_F(RecordManagerDesktopTest, RestartWhileRecordingSplitsWithoutAGap) {
    const double requested = systemClock().now();
    manager->start(false, false);
    ASSERT_TRUE(waitFor(State::Recording)) << ::testing::PrintToString(delegate->errors);
    test::runMainLoopFor(2000ms);
    manager->restart(false);
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return delegate->started.size() == 2 && manager->state() == State::Recording; }, 20s));
    test::runMainLoopFor(2000ms);
    const double stopRequested = systemClock().now();
    manager->stop();
    ASSERT_TRUE(waitFor(State::Idle));
    const double stopped = systemClock().now();
    // The switched-away file may finish after the stopped one.
    test::runMainLoopUntil([&] { return delegate->finished.size() >= 2; }, 10s);
    ASSERT_EQ(delegate->finished.size(), 2u) << ::testing::PrintToString(delegate->errors);

    const fs::path first = delegate->started[0].first;
    const fs::path second = delegate->started[1].first;
    ASSERT_NE(first, second);
    const double a = readSidecar(first)["length"].get<double>();
    const double b = readSidecar(second)["length"].get<double>();
    EXPECT_EQ(readSidecar(first)["completed"], true);
    EXPECT_EQ(readSidecar(second)["completed"], true);
    EXPECT_GT(a, 1.0);
    EXPECT_GT(b, 1.0);
    // No time is lost or doubled at the switch: the two parts together
    // cover the time from the start to the stop.
    expectCovers(a + b, stopRequested - delegate->started[0].second, stopped - requested);
    expectPlayableMovie(first, a);
    expectPlayableMovie(second, b);
}

}  // namespace
