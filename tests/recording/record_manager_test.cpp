#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "model/video_clip.h"
#include "platform/defaults.h"
#include "platform/files.h"
#include "recording/record_manager.h"
#include "recording_fakes.h"
#include "support/fake_account_state.h"
#include "support/log.h"
#include "support/preference_keys.h"
#include "support/test_util.h"
#include "support/util.h"

namespace fs = std::filesystem;
using namespace pm;
using State = RecordManager::State;
using namespace std::chrono_literals;

namespace {

class RecordingDelegate : public RecorderDelegate {
public:
    void recordDidStartWithVideo(const fs::path& url) override { add("start " + url.filename().string()); }
    void recordWillStart() override { add("willStart"); }
    void recordDidStopWithVideo(const fs::path& url, std::int64_t type) override {
        add("stop " + url.filename().string() + " " + std::to_string(type));
    }
    void recordDidFinishWithVideo(const fs::path& url) override { add("finish " + url.filename().string()); }
    void recordDidErrorWithVideo(const fs::path& url, const RecorderError& e) override {
        add("error " + url.filename().string() + " " + std::to_string(e.code));
    }
    std::vector<std::string> events;

private:
    void add(std::string s) {
        EXPECT_TRUE(isMainThread());
        events.push_back(std::move(s));
    }
};

nlohmann::json readSidecar(const fs::path& movie) {
    fs::path p = movie;
    p.replace_extension("json");
    std::string bytes;
    if (!readFile(p, bytes)) return nullptr;
    return nlohmann::json::parse(bytes, nullptr, false);
}

class RecordManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code ec;
        fs::remove_all(Util::dataDirectory(), ec);
        initLogging();
        log = std::make_shared<test::LogLines>();
        attachLogSink(log);
        analytics = std::make_shared<test::FakeAnalytics>();
        setAnalyticsClient(analytics);
        manager = makeManager();
    }
    void TearDown() override {
        settle();
        detachAllLogSinks();
        setAnalyticsClient(nullptr);
    }

    std::shared_ptr<RecordManager> makeManager() { return makeManager(defaults); }
    std::shared_ptr<RecordManager> makeManager(UserDefaults& settings) {
        RecordManagerEnvironment env;
        env.defaults = &settings;
        env.clock = &clock;
        env.timers = &timers;
        env.makeRecorder = [this] { return recorder; };
        env.account = pm::test::accountStateOf([this] { return signedIn.load(); });
        env.microphoneID = [] { return std::string("mic-1"); };
        env.localizedString = [](const std::string& k) { return "L:" + k; };
        env.sleepMonitor = sleep;
        env.startingTimeout = 20;
        auto m = RecordManager::make(env);
        m->setDelegate(delegate);
        return m;
    }

    // Lets the queue and the main queue run until both are quiet.
    void settle() {
        for (int i = 0; i < 8; ++i) {
            manager->queue().sync([] {});
            QCoreApplication::sendPostedEvents(nullptr, 0);
            QCoreApplication::processEvents();
        }
    }

    fs::path startAndReportStarted() {
        manager->start(false, false);
        settle();
        const auto url = recorder->started().back();
        manager->recordDidStartWithVideo(url);
        settle();
        return url;
    }

    std::vector<std::string> stateLines() {
        std::vector<std::string> out;
        for (const auto& l : log->lines())
            if (l.find("state change") != std::string::npos) out.push_back(l);
        return out;
    }

    // The manager's own settings, in a file of this test.
    UserDefaults defaults{test::makeTempDir("settings") / "defaults.json"};
    test::FakeClock clock;
    test::FakeTimers timers{clock};
    std::shared_ptr<test::FakeRecorder> recorder = std::make_shared<test::FakeRecorder>();
    std::shared_ptr<test::FakeSleepMonitor> sleep = std::make_shared<test::FakeSleepMonitor>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<test::LogLines> log;
    std::shared_ptr<test::FakeAnalytics> analytics;
    std::atomic<bool> signedIn{true};
    std::shared_ptr<RecordManager> manager;
};

// The manager records through the recorder the program makes for it, and
// keeps time with the clock and timers it is handed: one made without any of
// its roles stops the start, naming it, instead of reaching for the system's.
TEST(RecordManagerDeathTest, MadeWithoutItsRolesStopsTheStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::FakeClock clock;
    test::FakeTimers timers{clock};
    UserDefaults defaults(test::makeTempDir("settings") / "defaults.json");
    RecordManagerEnvironment whole;
    whole.defaults = &defaults;
    whole.makeRecorder = [] { return std::shared_ptr<RecorderProtocol>(); };
    whole.clock = &clock;
    whole.timers = &timers;
    whole.sleepMonitor = std::make_shared<test::FakeSleepMonitor>();
    const struct {
        const char* what;
        std::function<void(RecordManagerEnvironment&)> drop;
        const char* says;
    } cases[] = {
        {"recorder", [](auto& e) { e.makeRecorder = nullptr; },
         "recording manager was made without a way to make its recorder"},
        {"settings", [](auto& e) { e.defaults = nullptr; }, "recording manager was made without the settings"},
        {"clock", [](auto& e) { e.clock = nullptr; }, "recording manager was made without its clock"},
        {"timers", [](auto& e) { e.timers = nullptr; }, "recording manager was made without its timers"},
        {"sleep monitor", [](auto& e) { e.sleepMonitor = nullptr; },
         "recording manager was made without its sleep monitor"},
    };
    for (const auto& c : cases) {
        auto env = whole;
        c.drop(env);
        EXPECT_DEATH(RecordManager::make(env), c.says) << c.what;
    }
}

TEST(RecordingFileName, FormatAndFilters) {
    std::tm t{};
    t.tm_year = 120;
    t.tm_mon = 8;
    t.tm_mday = 15;
    t.tm_hour = 14;
    t.tm_min = 3;
    t.tm_sec = 22;
    EXPECT_EQ(recordingFileName(t), "pelmarot-screenrecord-2020-0915-14.03.22.mp4");

    auto a = VideoClip::make(1, recordingsFolderPath() / "a.mp4", ScreenRecordingType::screen, 100);
    a->setLength(50);  // ends at 150
    auto b = VideoClip::make(2, recordingsFolderPath() / "b.mp4", ScreenRecordingType::screen, 200);
    EXPECT_EQ(filterRecordedVideos({a, b}, 120, RecordedVideosFilterType::endtime).size(), 2u);
    EXPECT_EQ(filterRecordedVideos({a, b}, 120, RecordedVideosFilterType::startTime).size(), 1u);
}

TEST_F(RecordManagerTest, StartRecordStopWritesSidecarsAndReportsInOrder) {
    EXPECT_EQ(manager->state(), State::Idle);
    manager->start(false, false);
    settle();
    EXPECT_EQ(manager->state(), State::Starting);
    EXPECT_TRUE(sleep->holdsSleepDelay());
    ASSERT_EQ(recorder->started().size(), 1u);
    const auto url = recorder->started()[0];
    EXPECT_EQ(url.parent_path(), Util::dataDirectory());
    EXPECT_EQ(url.filename().string().rfind("pelmarot-screenrecord-2020-09", 0), 0u) << url;
    EXPECT_EQ(manager->recordStartDate(), clock.now());
    auto clip = manager->currentRecordVideo();
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->id(), 1);
    EXPECT_EQ(clip->localPath(), url);
    EXPECT_TRUE(manager->canTerminate()) << "Starting does not hold up quitting";
    // Signed in with both settings absent: the camera and the microphone.
    EXPECT_EQ(recorder->quality(), RecordQuality::high);
    EXPECT_EQ(recorder->micID(), "mic-1");
    EXPECT_EQ(clip->type(), ScreenRecordingType::screenAndCamera);

    clock.set(clock.now() + 1.5);
    manager->recordDidStartWithVideo(url);
    settle();
    EXPECT_EQ(manager->state(), State::Recording);
    EXPECT_FALSE(manager->canTerminate());
    EXPECT_EQ(manager->terminateMessage(), "L:RecordInProgressMessageOnQuit");
    auto j = readSidecar(url);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["completed"], false);
    EXPECT_EQ(j["start_time"], clock.now());
    EXPECT_EQ(j["id"], 1);
    EXPECT_EQ(j["type"], 1);
    EXPECT_EQ(Util::integer(defaults, RecordManager::kIndexKey, 0), 1);

    manager->stop();
    settle();
    EXPECT_EQ(manager->state(), State::Stopping);
    EXPECT_EQ(recorder->stops(), 1);
    manager->recordDidFinishWithVideo(url);
    settle();
    EXPECT_EQ(manager->state(), State::Idle);
    EXPECT_FALSE(sleep->holdsSleepDelay());
    j = readSidecar(url);
    EXPECT_EQ(j["completed"], true);
    EXPECT_EQ(j["relative_path"], "Pelmarot/data/" + url.filename().string());

    const auto name = url.filename().string();
    EXPECT_EQ(delegate->events,
              (std::vector<std::string>{"willStart", "start " + name, "finish " + name, "stop " + name + " 0"}));
    std::vector<std::string> names;
    for (const auto& e : analytics->events()) names.push_back(e.first);
    EXPECT_EQ(names, (std::vector<std::string>{"StartRecord", "StopRecord"}));
    EXPECT_EQ(std::get<bool>(analytics->events()[0].second.at("MicOn")), true);
    EXPECT_TRUE(log->hasLine("debug [Recorder] stop recorder"));
    EXPECT_TRUE(log->hasLine("info [Recorder] recorder " + name + " is stopped."));
    EXPECT_EQ(stateLines(), (std::vector<std::string>{"trace [Recorder] state change Starting -> Recording",
                                                      "trace [Recorder] state change Recording -> Stopping",
                                                      "trace [Recorder] state change Stopping -> Idle"}));
    // The listing sees the finished clip once its movie exists.
    std::ofstream(url) << "movie";
    auto clips = RecordManager::allRecordedVideos(false);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0]->id(), 1);
}

TEST_F(RecordManagerTest, CommandsRefusedIgnoredOrDeferredByState) {
    // Stop while Idle: ignored.
    manager->stop();
    settle();
    EXPECT_TRUE(log->hasLine("info [Recorder] Recorder is Idle. Ignore the stop"));

    // Start and restart while Starting: refused.
    manager->start(false, false);
    settle();
    manager->start(false, false);
    manager->restart(false);
    settle();
    EXPECT_EQ(log->countLines("warning [Recorder] Active recording in progress"), 2u);
    EXPECT_EQ(recorder->started().size(), 1u);
    const auto url = recorder->started()[0];
    manager->recordDidStartWithVideo(url);
    settle();

    // Start while Recording: refused, but the requested start time moves.
    clock.set(clock.now() + 30);
    manager->start(false, false);
    settle();
    EXPECT_EQ(log->countLines("warning [Recorder] Active recording in progress"), 3u);
    EXPECT_EQ(manager->recordStartDate(), clock.now());
    EXPECT_EQ(manager->state(), State::Recording);

    // While Stopping: a start, then a restart; the last one asked for runs once.
    manager->stop();
    manager->start(false, false);
    manager->restart(false);
    settle();
    EXPECT_TRUE(log->hasLine("info [Recorder] Recording is stopping. Defer the start."));
    EXPECT_TRUE(log->hasLine("info [Recorder] Recorder is stopping. Defer the start."));
    EXPECT_EQ(recorder->started().size(), 1u);
    clock.set(clock.now() + 5);
    manager->recordDidFinishWithVideo(url);
    settle();
    EXPECT_EQ(recorder->started().size(), 2u);
    EXPECT_EQ(log->countLines("info [Recorder] Restart"), 3u) << "the deferred command was the restart";
    EXPECT_EQ(manager->state(), State::Starting);
    EXPECT_EQ(delegate->events.back(), "willStart");
    EXPECT_NE(std::find(delegate->events.begin(), delegate->events.end(), "stop " + url.filename().string() + " 0"),
              delegate->events.end())
        << ::testing::PrintToString(delegate->events);
}

TEST_F(RecordManagerTest, RestartWhileRecordingSwitchesFileWithoutStop) {
    const auto first = startAndReportStarted();
    manager->restart(false);
    settle();
    ASSERT_EQ(recorder->started().size(), 2u);
    const auto second = recorder->started()[1];
    EXPECT_NE(first, second) << "a second start within the same second must not reuse the name";
    EXPECT_EQ(recorder->stops(), 0);
    EXPECT_EQ(manager->state(), State::Starting);
    // The switch may report the new start before the old finish.
    manager->recordDidStartWithVideo(second);
    manager->recordDidFinishWithVideo(first);
    settle();
    EXPECT_EQ(manager->state(), State::Recording);
    EXPECT_EQ(readSidecar(first)["completed"], true);
    EXPECT_EQ(readSidecar(second)["completed"], false);
    EXPECT_EQ(readSidecar(second)["id"], 2);
    const auto& ev = delegate->events;
    EXPECT_NE(std::find(ev.begin(), ev.end(), "finish " + first.filename().string()), ev.end());
    for (const auto& e : ev) EXPECT_NE(e.rfind("stop ", 0), 0u) << e;
}

TEST_F(RecordManagerTest, SameSecondStartsKeepTheEarlierMovie) {
    const auto first = startAndReportStarted();
    std::ofstream(first) << "earlier movie";
    manager->stop();
    settle();
    manager->recordDidFinishWithVideo(first);
    settle();
    manager->start(false, false);  // same clock second
    settle();
    const auto second = recorder->started().back();
    EXPECT_NE(first, second);
    EXPECT_TRUE(fs::exists(first));
    EXPECT_EQ(second.filename().string().size(), first.filename().string().size()) << "the name keeps its format";
}

TEST_F(RecordManagerTest, UnaskedFinishWhileRecordingStopsAndReports) {
    const auto url = startAndReportStarted();
    log->clear();
    manager->recordDidFinishWithVideo(url);
    settle();
    EXPECT_EQ(manager->state(), State::Idle);
    EXPECT_TRUE(log->hasLine("warning [Recorder] recorder " + url.filename().string() +
                             " finished without being stopped first!"));
    EXPECT_EQ(stateLines(), (std::vector<std::string>{"trace [Recorder] state change Recording -> Stopping",
                                                      "trace [Recorder] state change Stopping -> Idle"}));
    EXPECT_EQ(analytics->events().back().first, "StopRecord");
    // The stop report carries the type of the recording before this one.
    EXPECT_EQ(delegate->events.back(), "stop " + url.filename().string() + " 0");
    // A finish for a file no clip knows writes nothing.
    manager->recordDidFinishWithVideo(Util::dataDirectory() / "unknown.mp4");
    settle();
    EXPECT_TRUE(log->hasLine("warning [Recorder] No active recording in progress"));
    EXPECT_FALSE(fs::exists(Util::dataDirectory() / "unknown.json"));
}

TEST_F(RecordManagerTest, ErrorsRecordTheReasonAndStopStillEndsTheCapture) {
    struct Case {
        int code;
        bool completed;
    };
    for (const Case c : {Case{capture_codes::kFileWriteFailed, false}, Case{kRecorderDiskFullCode, true}}) {
        SCOPED_TRACE(c.code);
        const auto url = startAndReportStarted();
        log->clear();
        RecorderError err;
        err.code = c.code;
        err.description = "it broke";
        manager->recordDidErrorWithVideo(url, err);
        settle();
        EXPECT_EQ(manager->state(), State::Error);
        EXPECT_TRUE(stateLines().empty()) << "the error state is set without the change line";
        EXPECT_TRUE(manager->canTerminate());
        auto j = readSidecar(url);
        EXPECT_EQ(j["completed"], c.completed);
        EXPECT_EQ(j["error"], "it broke") << "a full disk is not a clean success";
        EXPECT_EQ(delegate->events.back(), "error " + url.filename().string() + " " + std::to_string(c.code));

        // The capture may still run after an error: a stop ends it.
        const int stops = recorder->stops();
        manager->stop();
        settle();
        EXPECT_EQ(recorder->stops(), stops + 1);
        EXPECT_EQ(manager->state(), State::Idle);
        EXPECT_FALSE(sleep->holdsSleepDelay());
    }
    // A later start works.
    startAndReportStarted();
    EXPECT_EQ(manager->state(), State::Recording);
}

// The desktop ending the screen sharing while recording (its user stopped
// it from the top bar) stops the recording as the user's own stop does: the
// file is finished and kept, the studio's stop report follows, and the
// application hears why.
TEST_F(RecordManagerTest, TheDesktopEndingTheShareStopsTheRecordingAndKeepsTheFile) {
    const auto url = startAndReportStarted();
    const int stops = recorder->stops();
    RecorderError err;
    err.code = capture_codes::kScreenShareEnded;
    err.description = "The desktop stopped sharing the screen.";
    manager->recordDidErrorWithVideo(url, err);
    settle();
    EXPECT_EQ(recorder->stops(), stops + 1) << "the capture was not stopped";
    EXPECT_EQ(manager->state(), State::Stopping);
    EXPECT_EQ(delegate->events.back(), "error " + url.filename().string() + " " + std::to_string(err.code));
    manager->recordDidFinishWithVideo(url);
    settle();
    EXPECT_EQ(manager->state(), State::Idle);
    EXPECT_EQ(delegate->events.back(), "stop " + url.filename().string() + " 0");
    const auto j = readSidecar(url);
    EXPECT_EQ(j["completed"], true);
    EXPECT_FALSE(j.contains("error") && j["error"].is_string()) << j.dump();
}

// The desktop refusing the screen at the start (the user's Cancel in its
// dialog): the start fails once, whatever the recorder still runs is given
// up, and the next Record starts again.
TEST_F(RecordManagerTest, ARefusedScreenFailsTheStartOnceAndRecordStartsAgain) {
    manager->start(false, false);
    settle();
    const auto url = recorder->started().back();
    const int stops = recorder->stops();
    RecorderError err;
    err.code = capture_codes::kScreenShareCancelled;
    err.description = "The screen sharing was cancelled.";
    manager->recordDidErrorWithVideo(url, err);
    settle();
    EXPECT_EQ(manager->state(), State::Error);
    EXPECT_EQ(recorder->stops(), stops + 1);
    EXPECT_EQ(recorder->started().size(), 1u) << "started again by itself";
    EXPECT_TRUE(readSidecar(url).is_null()) << "a sidecar for a movie that was never recorded";
    manager->start(false, false);
    settle();
    EXPECT_EQ(recorder->started().size(), 2u);
    EXPECT_EQ(manager->state(), State::Starting);
}

TEST_F(RecordManagerTest, StartErrorThenStartAgainFromError) {
    manager->start(false, false);
    settle();
    const auto url = recorder->started().back();
    RecorderError err;
    err.description = "no screen";
    manager->recordDidErrorWithVideo(url, err);
    settle();
    EXPECT_EQ(manager->state(), State::Error);
    manager->start(false, false);
    settle();
    EXPECT_EQ(recorder->started().size(), 2u);
    EXPECT_EQ(manager->state(), State::Starting);
}

// A start whose capture runs but gets no picture (a desktop that shares the
// screen and sends nothing): after its bound the application is told once,
// the manager is idle, the empty movie and its sidecar are gone, and the
// recorder's late reports of that movie (its start is reported as it ends)
// are not taken for a recording. Record and Stop work as ever afterwards.
TEST_F(RecordManagerTest, AStartWithoutAPictureFailsOnceLeavesNothingAndIgnoresItsLateStart) {
    manager->start(false, false);
    settle();
    const auto url = recorder->started().back();
    // The capture has made its file; the recorder wrote the sidecar of a
    // clip whose start it reported earlier in this folder's life.
    { std::ofstream(url) << "empty movie"; }
    fs::path sidecar = url;
    sidecar.replace_extension("json");
    { std::ofstream(sidecar) << "{}"; }
    timers.advance(19);
    settle();
    EXPECT_EQ(manager->state(), State::Starting);
    timers.advance(1);
    settle();
    EXPECT_EQ(manager->state(), State::Idle);
    EXPECT_EQ(recorder->stops(), 1);
    const std::string timedOut =
        "error " + url.filename().string() + " " + std::to_string(RecordManager::kStartTimeoutCode);
    EXPECT_EQ(delegate->events.back(), timedOut);
    EXPECT_FALSE(fs::exists(url)) << "the empty movie was left";
    EXPECT_FALSE(fs::exists(sidecar)) << "the sidecar of no recording was left";
    EXPECT_FALSE(sleep->holdsSleepDelay());

    // The stopped capture reports its start as it ends, then its finish.
    { std::ofstream(url) << "written again by the ending capture"; }
    manager->recordDidStartWithVideo(url);
    settle();
    manager->recordDidFinishWithVideo(url);
    settle();
    EXPECT_EQ(manager->state(), State::Idle) << "the late start was taken for a recording";
    EXPECT_FALSE(fs::exists(url));
    EXPECT_FALSE(fs::exists(sidecar));
    EXPECT_EQ(std::count(delegate->events.begin(), delegate->events.end(), timedOut), 1);
    EXPECT_EQ(delegate->events.back(), timedOut) << "a start or stop of the given-up movie was reported";
    for (const auto& line : stateLines()) EXPECT_EQ(line.find("-> Recording"), std::string::npos) << line;

    // Record works again, and a start answered in time is never touched by
    // its bound; Stop ends it.
    const auto next = startAndReportStarted();
    EXPECT_NE(next, url);
    timers.advance(60);
    settle();
    EXPECT_EQ(manager->state(), State::Recording);
    manager->stop();
    settle();
    EXPECT_EQ(manager->state(), State::Stopping);
}

// The record button shows stop while a recording starts: a stop then gives
// the start up (nothing was recorded) instead of being ignored.
TEST_F(RecordManagerTest, StopWhileStartingGivesTheStartUp) {
    manager->start(false, false);
    settle();
    const auto url = recorder->started().back();
    { std::ofstream(url) << "empty movie"; }
    manager->stop();
    settle();
    EXPECT_EQ(manager->state(), State::Idle);
    EXPECT_EQ(recorder->stops(), 1);
    EXPECT_FALSE(fs::exists(url));
    EXPECT_EQ(delegate->events.back(),
              "error " + url.filename().string() + " " + std::to_string(RecordManager::kStartStoppedCode));
    // Its bound does nothing more, and its late start is no recording.
    timers.advance(30);
    manager->recordDidStartWithVideo(url);
    settle();
    EXPECT_EQ(manager->state(), State::Idle);
    EXPECT_EQ(std::count_if(delegate->events.begin(), delegate->events.end(),
                            [](const std::string& e) { return e.rfind("error ", 0) == 0; }),
              1);
    startAndReportStarted();
    EXPECT_EQ(manager->state(), State::Recording);
}

// What the next launch may resume: only a start the recorder reported as a
// recording. A start given up, one that timed out, and one still waiting
// when the process ended leave nothing that counts as a recording.
TEST_F(RecordManagerTest, OnlyAStartThatBecameARecordingCountsAsRecorded) {
    EXPECT_FALSE(manager->lastStartRecorded());
    startAndReportStarted();
    EXPECT_TRUE(manager->lastStartRecorded());
    manager->stop();
    settle();
    manager->recordDidFinishWithVideo(recorder->started().back());
    settle();
    ASSERT_EQ(manager->state(), State::Idle);

    manager->start(false, false);  // waits for the desktop's dialog
    settle();
    EXPECT_FALSE(manager->lastStartRecorded());
    // The next launch reads the same settings.
    EXPECT_FALSE(makeManager()->lastStartRecorded());
    manager->stop();  // given up
    settle();
    EXPECT_FALSE(manager->lastStartRecorded());
    timers.advance(30);
    settle();
    EXPECT_FALSE(manager->lastStartRecorded());
}

// A start waits on the manager's queue while the desktop's screen sharing
// dialog is open: Stop reaches the recorder at once (which closes the
// dialog) instead of waiting behind the start for the user's answer, and
// gives the start up; Record works again.
TEST_F(RecordManagerTest, AStopWhileTheDesktopsDialogIsOpenEndsTheWaitAndGivesTheStartUp) {
    recorder->holdStarts();
    manager->start(false, false);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return recorder->startWaiting(); }, 10s));
    const auto url = recorder->started().back();
    manager->stop();
    EXPECT_TRUE(test::runMainLoopUntil([&] { return recorder->cancels() == 1; }, 10s))
        << "the stop waited behind the start";
    settle();
    EXPECT_EQ(manager->state(), State::Idle);
    EXPECT_EQ(recorder->stops(), 1);
    EXPECT_FALSE(fs::exists(url));
    EXPECT_EQ(delegate->events.back(),
              "error " + url.filename().string() + " " + std::to_string(RecordManager::kStartStoppedCode));

    const auto next = startAndReportStarted();
    EXPECT_NE(next, url);
    EXPECT_EQ(manager->state(), State::Recording);
    EXPECT_EQ(recorder->cancels(), 1) << "a stop of a running recording cancelled a start";
}

// A recorder that never reports its finish after a stop: past the bound the
// recording ends as its movie stands, completed with the length that plays,
// the application is told once, and Record works again. A finish that comes
// late starts nothing and reports no second stop.
TEST_F(RecordManagerTest, AStopThatNeverFinishesEndsTheRecordingAsItStands) {
    const auto url = startAndReportStarted();
    ASSERT_TRUE(writeFileAtomically(url, "movie written so far"));
    manager->stop();
    settle();
    ASSERT_EQ(manager->state(), State::Stopping);
    timers.advance(29);
    settle();
    EXPECT_EQ(manager->state(), State::Stopping);
    timers.advance(1);
    settle();
    EXPECT_EQ(manager->state(), State::Idle);
    EXPECT_FALSE(sleep->holdsSleepDelay());
    const std::string ended =
        "error " + url.filename().string() + " " + std::to_string(RecordManager::kStopTimeoutCode);
    EXPECT_EQ(delegate->events.back(), ended);
    const auto sidecar = readSidecar(url);
    ASSERT_TRUE(sidecar.is_object());
    EXPECT_EQ(sidecar.value("completed", false), true);
    EXPECT_TRUE(fs::exists(url)) << "the recording was removed";

    manager->recordDidFinishWithVideo(url);
    settle();
    EXPECT_EQ(manager->state(), State::Idle);
    EXPECT_EQ(std::count(delegate->events.begin(), delegate->events.end(), ended), 1);
    EXPECT_EQ(std::count_if(delegate->events.begin(), delegate->events.end(),
                            [](const std::string& e) { return e.rfind("stop ", 0) == 0; }),
              0);

    const auto next = startAndReportStarted();
    EXPECT_NE(next, url);
    EXPECT_EQ(manager->state(), State::Recording);
    // A stop that finishes in time is never touched by the bound.
    manager->stop();
    settle();
    manager->recordDidFinishWithVideo(next);
    settle();
    timers.advance(60);
    settle();
    EXPECT_EQ(delegate->events.back().rfind("stop " + next.filename().string() + " ", 0), 0u)
        << delegate->events.back();
}

// A start the process did not outlive left a movie of a header and no
// picture, without a sidecar: the next start removes it. Recordings (with a
// sidecar), movies with more than a header in them, files not named as ours
// and movies written moments ago or dated ahead of the clock stay.
TEST_F(RecordManagerTest, TheNextStartRemovesAnEmptyMovieAStartLeftBehind) {
    const fs::path folder = Util::dataDirectory();
    fs::create_directories(folder);
    const auto write = [&](const std::string& name, std::size_t bytes, std::optional<double> ageSeconds) {
        const fs::path path = folder / name;
        ASSERT_TRUE(writeFileAtomically(path, std::string(bytes, 'x')));
        if (ageSeconds) {
            const auto when =
                fs::file_time_type::clock::now() -
                std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double>(*ageSeconds));
            fs::last_write_time(path, when);
        }
    };
    write("pelmarot-screenrecord-2026-1201-10.00.00.mp4", 755, 3600);  // left by a crash: removed
    write("pelmarot-screenrecord-2026-1201-11.00.00.mp4", 755, 3600);  // a recording's
    write("pelmarot-screenrecord-2026-1201-11.00.00.json", 10, 3600);
    write("pelmarot-screenrecord-2026-1201-12.00.00.mp4", 200000, 3600);  // more than a header
    write("holiday.mp4", 755, 3600);                                      // not ours
    write("pelmarot-screenrecord-2026-1201-13.00.00.mp4", 755, 1);        // moments ago
    write("pelmarot-screenrecord-2026-1201-14.00.00.mp4", 755, -3600);    // ahead of the clock
    startAndReportStarted();
    EXPECT_FALSE(fs::exists(folder / "pelmarot-screenrecord-2026-1201-10.00.00.mp4"));
    for (const char* kept :
         {"pelmarot-screenrecord-2026-1201-11.00.00.mp4", "pelmarot-screenrecord-2026-1201-11.00.00.json",
          "pelmarot-screenrecord-2026-1201-12.00.00.mp4", "holiday.mp4", "pelmarot-screenrecord-2026-1201-13.00.00.mp4",
          "pelmarot-screenrecord-2026-1201-14.00.00.mp4"})
        EXPECT_TRUE(fs::exists(folder / kept)) << kept;
}

TEST_F(RecordManagerTest, PauseStopsAndStartsAgainLater) {
    startAndReportStarted();
    manager->pause(0.5);
    settle();
    EXPECT_EQ(manager->state(), State::Stopping);
    manager->recordDidFinishWithVideo(recorder->started().back());
    settle();
    ASSERT_TRUE(manager->scheduledStartRecordingTime());
    EXPECT_DOUBLE_EQ(*manager->scheduledStartRecordingTime(), clock.now() + 1800);

    // While paused a start is refused.
    manager->start(false, false);
    settle();
    EXPECT_TRUE(
        log->hasLine("warning [Recorder] User paused. Did you forget to reset the scheduledStartRecordingTime"));
    manager->restart(false);
    settle();
    EXPECT_TRUE(log->hasLine("warning [Recorder] User paused."));
    EXPECT_EQ(recorder->started().size(), 1u);

    timers.advance(1799);
    settle();
    EXPECT_EQ(recorder->started().size(), 1u);
    timers.advance(1);
    settle();
    EXPECT_EQ(recorder->started().size(), 2u);
    EXPECT_FALSE(manager->scheduledStartRecordingTime());
    EXPECT_EQ(manager->state(), State::Starting);
}

// A pause outlives the program: the next run (a manager made anew over the
// same settings) is paused until the same moment, and recording starts when
// it comes; a pause that ended while nothing ran is over at the next start.
TEST_F(RecordManagerTest, APauseOutlivesTheProgram) {
    startAndReportStarted();
    manager->pause(0.5);
    settle();
    manager->recordDidFinishWithVideo(recorder->started().back());
    settle();
    const double end = clock.now() + 1800;
    ASSERT_EQ(manager->scheduledStartRecordingTime(), end);

    // Quit after ten minutes; start again.
    timers.advance(600);
    manager.reset();
    recorder = std::make_shared<test::FakeRecorder>();
    manager = makeManager();
    EXPECT_FALSE(manager->scheduledStartRecordingTime()) << "nothing read before the launch asks";
    EXPECT_FALSE(manager->restoreKeptPause()) << "the pause is not over yet";
    EXPECT_EQ(manager->scheduledStartRecordingTime(), end) << "the menu says until when";
    settle();
    manager->start(false, false);  // a start that does not end the pause is refused, as before
    settle();
    EXPECT_TRUE(recorder->started().empty());
    timers.advance(1199);
    settle();
    EXPECT_TRUE(recorder->started().empty());
    timers.advance(1);
    settle();
    EXPECT_EQ(recorder->started().size(), 1u) << "recording starts when the pause ends";
    EXPECT_FALSE(manager->scheduledStartRecordingTime());
    EXPECT_FALSE(defaults.contains(RecordManager::kPauseEndKey));

    // Paused again, and started only after the end has passed.
    manager->pause(1);
    settle();
    ASSERT_TRUE(defaults.contains(RecordManager::kPauseEndKey));
    manager.reset();
    clock.set(clock.now() + 2 * 3600);
    recorder = std::make_shared<test::FakeRecorder>();
    manager = makeManager();
    EXPECT_TRUE(manager->restoreKeptPause()) << "the pause is over: the caller records";
    EXPECT_FALSE(manager->scheduledStartRecordingTime());
    EXPECT_FALSE(defaults.contains(RecordManager::kPauseEndKey));
    EXPECT_FALSE(manager->restoreKeptPause()) << "once only";

    // Ending a pause (Record, Resume) forgets it for the next run too.
    manager->pause(1);
    settle();
    manager->setScheduledStartRecordingTime(std::nullopt);
    manager.reset();
    manager = makeManager();
    EXPECT_FALSE(manager->restoreKeptPause());
    EXPECT_FALSE(manager->scheduledStartRecordingTime());
}

TEST_F(RecordManagerTest, SecondPauseMovesTheTimeAndOneStartFollows) {
    manager->pause(0.5);  // while Idle: the stop is ignored
    settle();
    EXPECT_TRUE(log->hasLine("info [Recorder] Recorder is Idle. Ignore the stop"));
    timers.advance(600);
    manager->pause(1);  // now ends at 600 + 3600
    settle();
    timers.advance(1200);  // the first timer finds the time still ahead and arms again
    settle();
    EXPECT_TRUE(log->hasLine("debug [Recorder] scheduledRecord 2400"));
    EXPECT_EQ(recorder->started().size(), 0u);
    timers.advance(2400);
    settle();
    EXPECT_EQ(recorder->started().size(), 1u) << "exactly one start";
    timers.advance(10000);
    settle();
    EXPECT_EQ(recorder->started().size(), 1u);
}

TEST_F(RecordManagerTest, EndingAPauseEarlyLeavesTheTimerNothingToDo) {
    manager->pause(1);
    settle();
    manager->setScheduledStartRecordingTime(std::nullopt);
    startAndReportStarted();
    timers.advance(3600);
    settle();
    EXPECT_EQ(recorder->started().size(), 1u);
    EXPECT_EQ(manager->state(), State::Recording);
}

TEST_F(RecordManagerTest, SleepStopsTheRecordingAndWakeStartsNothing) {
    startAndReportStarted();
    EXPECT_TRUE(sleep->holdsSleepDelay());
    sleep->sleep();
    settle();
    EXPECT_TRUE(log->hasLine("info [ScreenWatchDog] Screen will sleep "));
    EXPECT_TRUE(log->hasLine("info [Recorder] Watch dog notfied stop recording"));
    EXPECT_EQ(manager->state(), State::Stopping);
    EXPECT_TRUE(sleep->holdsSleepDelay()) << "sleep waits until the movie is finished";
    manager->recordDidFinishWithVideo(recorder->started().back());
    settle();
    EXPECT_FALSE(sleep->holdsSleepDelay());

    sleep->wake();
    EXPECT_TRUE(log->hasLine("info [ScreenWatchDog] Screen did wake "));
    timers.advance(5);
    settle();
    EXPECT_EQ(recorder->started().size(), 1u);
}

TEST_F(RecordManagerTest, IndexContinuesAcrossManagers) {
    startAndReportStarted();
    manager->restart(false);
    settle();
    manager->recordDidStartWithVideo(recorder->started().back());
    settle();
    EXPECT_EQ(Util::integer(defaults, RecordManager::kIndexKey, 0), 2);
    auto other = makeManager();
    auto otherRecorder = std::make_shared<test::FakeRecorder>();
    recorder = otherRecorder;
    other->start(false, false);
    other->queue().sync([] {});
    settle();
    ASSERT_TRUE(other->currentRecordVideo());
    EXPECT_EQ(other->currentRecordVideo()->id(), 3);
}

// Two managers handed two settings files each number their clips, choose the
// camera and keep a pause in their own file only.
TEST_F(RecordManagerTest, TwoManagersKeepToTheSettingsTheyAreHanded) {
    UserDefaults other(test::makeTempDir("settings") / "defaults.json");
    defaults.set(RecordManager::kIndexKey, std::int64_t(4));
    defaults.set(PreferenceKey::cameraOn, false);
    other.set(RecordManager::kIndexKey, std::int64_t(40));
    other.set(PreferenceKey::cameraOn, true);
    manager = makeManager(defaults);
    startAndReportStarted();
    ASSERT_TRUE(manager->currentRecordVideo());
    EXPECT_EQ(manager->currentRecordVideo()->id(), 5);
    EXPECT_EQ(manager->currentRecordVideo()->type(), ScreenRecordingType::screen);

    auto second = makeManager(other);
    recorder = std::make_shared<test::FakeRecorder>();
    second->start(false, false);
    second->queue().sync([] {});
    settle();
    ASSERT_TRUE(second->currentRecordVideo());
    EXPECT_EQ(second->currentRecordVideo()->id(), 41);
    EXPECT_EQ(second->currentRecordVideo()->type(), ScreenRecordingType::screenAndCamera);
    second->recordDidStartWithVideo(recorder->started().back());
    second->queue().sync([] {});
    settle();
    EXPECT_EQ(Util::integer(defaults, RecordManager::kIndexKey, 0), 5);
    EXPECT_EQ(Util::integer(other, RecordManager::kIndexKey, 0), 41);

    second->pause(1);
    second->queue().sync([] {});
    settle();
    EXPECT_TRUE(other.contains(RecordManager::kPauseEndKey));
    EXPECT_FALSE(defaults.contains(RecordManager::kPauseEndKey)) << "the other manager's pause is not this one's";
    second->queue().sync([] {});
    second.reset();
}

// A start report that carries when the file's timeline began stamps the clip
// and its sidecar with that moment, not with the (later) moment of the report.
TEST_F(RecordManagerTest, StartReportWithTheFilesStartTimeStampsTheClip) {
    manager->start(false, false);
    settle();
    const auto url = recorder->started().back();
    const double began = clock.now() + 0.25;
    clock.set(clock.now() + 1.0);
    manager->recordDidStartWithVideo(url, began);
    settle();
    ASSERT_TRUE(manager->currentRecordVideo());
    EXPECT_EQ(manager->currentRecordVideo()->startTime(), began);
    EXPECT_EQ(readSidecar(url)["start_time"], began);
}

}  // namespace
