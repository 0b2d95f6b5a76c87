// The capture engine over a scripted capture layer: file reports, rebuild and
// relaunch rules, file switches, frame-rate and microphone changes, the pool.
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <deque>
#include <functional>

#include "recording/default_recorder.h"
#include "recording/engine/display.h"
#include "recording/engine/engine_fixture.h"
#include "support/log_capture.h"

namespace pm::test {
namespace {

// Adds a log sink and an event list on top of EngineTest; each client report appends "kind:path"
// (and ":code" for errors), so the tests can compare the order of reports as plain strings.
class CorvaneTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        sink = std::make_shared<test::LogLines>();
        spdlog::default_logger()->sinks().push_back(sink);
        // Trace level lets every engine message reach the sink, so tests can look for exact log
        // lines.
        spdlog::default_logger()->set_level(spdlog::level::trace);
    }
    void TearDown() override {
        // The engine is dropped before the base TearDown, which requires a test's engines to be
        // gone before pool.removeAll runs.
        engine.reset();
        EngineTest::TearDown();
        auto& sinks = spdlog::default_logger()->sinks();
        // Removes the sink from the shared default logger so later tests do not write into this
        // one.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }

    // Every engine made here records into /rec/a.mp4 on display 7; the other constructor arguments
    // stay as shown.
    std::shared_ptr<PelmarotCorvane> makeEngine(std::optional<CaptureDevice> mic = std::nullopt, int fps = 10) {
        auto e = pool.create(engines, "/rec/a.mp4", fps, CaptureRect{}, true, true, 7, mic, std::nullopt);
        e->onStart = [this](const std::filesystem::path& p) { events.push_back("start:" + p.string()); };
        e->onFinish = [this](const std::filesystem::path& p) { events.push_back("finish:" + p.string()); };
        e->onError = [this](const std::filesystem::path& p, const CaptureError& err) {
            events.push_back("error:" + p.string() + ":" + std::to_string(err.code));
        };
        e->onPause = [this](const std::filesystem::path& p) { events.push_back("pause:" + p.string()); };
        e->onResume = [this](const std::filesystem::path& p) { events.push_back("resume:" + p.string()); };
        return e;
    }
    // Delivers queued main-queue work.
    void settle() { runMainLoopFor(std::chrono::milliseconds(5)); }
    // Runs the main loop until n events have arrived or 5 s pass; it returns false on timeout, so
    // ASSERT_TRUE ends the test there.
    bool waitEvents(std::size_t n) {
        return runMainLoopUntil([&] { return events.size() >= n; }, std::chrono::seconds(5));
    }

    std::shared_ptr<test::LogLines> sink;
    std::shared_ptr<PelmarotCorvane> engine;
    std::vector<std::string> events;
};

TEST_F(CorvaneTest, StartRecordsIntoTheDestinationAndReportsOnTheMainQueue) {
    engine = makeEngine();
    engine->start();
    EXPECT_EQ(factory.count("startRunning"), 1);
    EXPECT_EQ(factory.count("startRecording:/rec/a.mp4"), 1);
    // Nothing is pending, so a start that succeeds schedules no rebuild.
    EXPECT_EQ(timers.pending(), 0);
    EXPECT_EQ(factory.last()->screen.framesPerSecond, 10);
    EXPECT_EQ(factory.last()->screen.displayId, 7u);
    EXPECT_TRUE(factory.last()->screen.showCursor);

    // Reports come from the session's threads; the client hears them on main.
    std::thread([&] { factory.last()->callbacks.didStartRecording("/rec/a.mp4"); }).join();
    // Empty right after the join: the report is queued for the main queue and reaches the client
    // only when the main loop runs.
    EXPECT_TRUE(events.empty());
    ASSERT_TRUE(waitEvents(1));
    EXPECT_EQ(events, std::vector<std::string>{"start:/rec/a.mp4"});
}

TEST_F(CorvaneTest, FinishCodesDecideBetweenFinishAndError) {
    struct Case {
        std::optional<int> code;
        std::string domain;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "", "finish:/rec/a.mp4"},
        {-11806, "com.pelmarot.capture", "finish:/rec/a.mp4"},
        {-11809, "other.domain", "finish:/rec/a.mp4"},
        {-11807, "com.pelmarot.capture", "error:/rec/a.mp4:-11807"},
        {-11800, "com.pelmarot.capture", "error:/rec/a.mp4:-11800"},
    };
    engine = makeEngine();
    engine->start();
    for (const auto& c : cases) {
        events.clear();
        std::optional<CaptureError> err;
        // The message text is the same in every case; only the domain and the code decide the
        // outcome.
        if (c.code) err = CaptureError{c.domain, *c.code, "x"};
        // Fired from the test thread, but it still hops through the main queue, hence waitEvents.
        factory.last()->callbacks.didFinishRecording("/rec/a.mp4", err);
        ASSERT_TRUE(waitEvents(1));
        EXPECT_EQ(events.front(), c.expected) << (c.code ? *c.code : 0);
    }
}

TEST_F(CorvaneTest, ReportsAfterTheEngineIsGoneAreDropped) {
    engine = makeEngine();
    engine->start();
    // The callbacks are copied while the session is still live, so they can be fired after the
    // engine is gone.
    auto callbacks = factory.last()->callbacks;
    // The pool's reference goes first, so resetting `engine` leaves no owner, as weak.expired()
    // confirms.
    pool.removeAll();
    std::weak_ptr<PelmarotCorvane> weak = engine;
    engine.reset();
    ASSERT_TRUE(weak.expired());
    callbacks.didStartRecording("/rec/a.mp4");  // the session may outlive a hop in flight
    settle();
    EXPECT_TRUE(events.empty());
}

TEST_F(CorvaneTest, NoScreenRebuildsFourTimesHalfASecondApartThenRelaunches) {
    factory.script.displayAvailable = false;
    engine = makeEngine();
    engine->start();
    EXPECT_EQ(factory.count("startRecording"), 0);
    std::vector<double> firedAt;
    // At most 10 firings, so rebuilds that never end cannot hang the test.
    while (timers.pending() > 0 && firedAt.size() < 10) {
        timers.fireNext();
        firedAt.push_back(timers.now);
    }
    // Five firings 0.5 s apart: four rebuilds, then a fifth firing that relaunches instead of
    // rebuilding.
    EXPECT_EQ(firedAt, (std::vector<double>{0.5, 1.0, 1.5, 2.0, 2.5}));
    EXPECT_EQ(factory.count("make"), 5);  // the first configuration and four rebuilds
    EXPECT_EQ(pool.restartCount(), 4);
    EXPECT_EQ(relaunches, 1);
    EXPECT_TRUE(sink->hasMessage("Restart 0"));
    EXPECT_TRUE(sink->hasMessage("Restart 4"));
    auto count = defaults->object(PelmarotCorvane::kRelaunchCountKey);
    ASSERT_TRUE(count.has_value());
    // The relaunch is counted in the user defaults, which survive into the next launch.
    EXPECT_EQ(std::get<std::int64_t>(*count), 1);
}

TEST_F(CorvaneTest, RelaunchesInARowAreBoundedAndTheFailureIsReported) {
    // Earlier launches already relaunched for the same failure.
    defaults->set(PelmarotCorvane::kRelaunchCountKey, std::int64_t{PelmarotCorvane::kRelaunchLimit});
    factory.script.displayAvailable = false;
    engine = makeEngine();
    engine->start();
    // Fires every pending timer; at the stored limit, the last firing reports the failure instead
    // of relaunching.
    while (timers.fireNext()) {}
    EXPECT_EQ(relaunches, 0);
    ASSERT_TRUE(waitEvents(1));
    EXPECT_EQ(events.front(), "error:/rec/a.mp4:0");  // invalidScreen
}

TEST_F(CorvaneTest, AStartedFileClearsTheRelaunchCount) {
    defaults->set(PelmarotCorvane::kRelaunchCountKey, std::int64_t{1});
    engine = makeEngine();
    engine->start();
    factory.last()->callbacks.didStartRecording("/rec/a.mp4");
    ASSERT_TRUE(waitEvents(1));
    // The key is removed entirely, not set to zero.
    EXPECT_FALSE(defaults->contains(PelmarotCorvane::kRelaunchCountKey));
}

TEST_F(CorvaneTest, StopCancelsRebuildsAlreadyScheduled) {
    factory.script.displayAvailable = false;
    engine = makeEngine();
    engine->start();
    // One rebuild is waiting after the failed start; stop must cancel it before it fires.
    ASSERT_EQ(timers.pending(), 1);
    engine->stop();
    EXPECT_EQ(timers.pending(), 0);
    while (timers.fireNext()) {}
    EXPECT_EQ(factory.count("make"), 1);
    EXPECT_EQ(relaunches, 0);
}

TEST_F(CorvaneTest, ASuccessfulRebuildLeavesTheCounterAtOneUntilTheNextAcceptedStart) {
    factory.script.displayAvailable = false;
    engine = makeEngine();
    engine->start();
    factory.script.displayAvailable = true;  // the display comes back
    ASSERT_TRUE(timers.fireNext());
    // The first rebuild finds the display and records, leaving one restart counted and no further
    // timer.
    EXPECT_EQ(factory.count("startRecording:/rec/a.mp4"), 1);
    EXPECT_EQ(pool.restartCount(), 1);
    EXPECT_EQ(timers.pending(), 0);
    engine->setDestination("/rec/b.mp4");
    // Moving to a new file is an accepted start, and it resets the count to zero.
    EXPECT_EQ(pool.restartCount(), 0);
}

TEST_F(CorvaneTest, ARefusedStartLogsAndRebuildsEvenWithAConnection) {
    // A refused start is logged and rebuilt even though the session has a connection.
    factory.script.startRecordingError = CaptureError{"com.pelmarot.capture", -11800, "refused"};
    engine = makeEngine();
    engine->start();
    EXPECT_TRUE(sink->hasMessage("[Recorder]: Critial error when start the recorder refused."));
    EXPECT_EQ(timers.pending(), 1);
    // The error is cleared before the timer fires, so the rebuilt session's start succeeds: two
    // sessions and two starts.
    factory.script.startRecordingError.reset();
    timers.fireNext();
    EXPECT_EQ(factory.count("make"), 2);
    EXPECT_EQ(factory.count("startRecording"), 2);
}

// The desktop's answer to its screen sharing (the user's Cancel in its
// dialog, a portal that cannot share) holds for the recording: it is reported
// once, the session stops, and nothing is rebuilt or relaunched (each rebuild
// would show the dialog again, and a relaunch brings back the same answer).
TEST_F(CorvaneTest, AScreenTheDesktopRefusedIsReportedOnceNeitherRebuiltNorRelaunched) {
    for (int code : {capture_codes::kScreenShareCancelled, capture_codes::kScreenShareFailed}) {
        SCOPED_TRACE(code);
        events.clear();
        // The call log is cleared each round so the counts below cover this round only.
        factory.calls.clear();
        factory.script.screenRefusal = CaptureError{"com.pelmarot.capture", code, "refused by the desktop"};
        engine = makeEngine();
        engine->start();
        ASSERT_TRUE(waitEvents(1));
        EXPECT_EQ(timers.pending(), 0) << "a rebuild was scheduled";
        // At most 8 firings; the assert above expects none, and this catches a rebuild scheduled
        // late.
        for (int i = 0; i < 8 && timers.pending() > 0; ++i) timers.fireNext();
        settle();
        EXPECT_EQ(events, std::vector<std::string>{"error:/rec/a.mp4:" + std::to_string(code)});
        EXPECT_EQ(factory.count("make"), 1);
        EXPECT_EQ(factory.count("startRunning"), 1) << "the desktop was asked again";
        EXPECT_EQ(factory.count("stopRunning"), 1);
        EXPECT_EQ(factory.count("startRecording"), 0);
        EXPECT_EQ(relaunches, 0);
        EXPECT_FALSE(defaults->contains(PelmarotCorvane::kRelaunchCountKey));
        engine.reset();
        // The engine of this round is dropped before the next round makes another.
        pool.removeAll();
    }
}

// A movie file that cannot be written is no fault of the screen: the file's
// error is reported once, and nothing is rebuilt or relaunched.
TEST_F(CorvaneTest, AFileThatCannotBeWrittenIsReportedNotRebuilt) {
    for (int code : {capture_codes::kDiskFull, capture_codes::kFileWriteFailed}) {
        SCOPED_TRACE(code);
        events.clear();
        factory.script.startRecordingError = CaptureError{"com.pelmarot.capture", code, "cannot write"};
        // The call log is not cleared here, so sessions made in this round are counted against the
        // total taken before it.
        const int sessionsBefore = factory.count("make");
        engine = makeEngine();
        engine->start();
        ASSERT_TRUE(waitEvents(1));
        EXPECT_EQ(events, std::vector<std::string>{"error:/rec/a.mp4:" + std::to_string(code)});
        EXPECT_EQ(timers.pending(), 0);
        for (int i = 0; i < 8 && timers.pending() > 0; ++i) timers.fireNext();
        settle();
        EXPECT_EQ(factory.count("make") - sessionsBefore, 1);  // no rebuild
        EXPECT_EQ(relaunches, 0);
        EXPECT_EQ(events.size(), 1u);
        // Drops this round's engine from the pool before `engine` is reassigned.
        pool.removeAll();
    }
}

TEST_F(CorvaneTest, SwitchingTheDestination) {
    engine = makeEngine();
    engine->start();
    engine->setDestination("/rec/a.mp4");  // the same file: nothing at all
    EXPECT_EQ(factory.count("startRecording"), 1);
    EXPECT_FALSE(sink->hasMessage("[Recorder] Changine recording destination"));

    engine->setDestination("/rec/b.mp4");
    EXPECT_EQ(factory.count("startRecording:/rec/b.mp4"), 1);
    EXPECT_TRUE(sink->hasMessage("[Recorder] Changine recording destination"));
    EXPECT_EQ(engine->destination(), "/rec/b.mp4");

    // With an inactive connection, the switch resets the connection on the same session instead of
    // making a new one.
    factory.script.connectionActive = false;
    engine->setDestination("/rec/c.mp4");
    EXPECT_TRUE(sink->hasMessage("[Recorder] No active connection. Reset the session."));
    EXPECT_EQ(factory.count("resetVideoConnection"), 1);
    EXPECT_EQ(factory.count("startRecording:/rec/c.mp4"), 1);
    EXPECT_EQ(factory.count("make"), 1);  // no new session
}

TEST_F(CorvaneTest, SwitchingWithoutAConnectionOnlyStoresTheDestination) {
    // With the screen refused there is no connection, and setDestination is called without a
    // start.
    factory.script.screenAccepted = false;
    engine = makeEngine();
    engine->setDestination("/rec/b.mp4");
    EXPECT_TRUE(sink->hasMessage("[Recorder] No connection available. Recording abort!"));
    EXPECT_EQ(factory.count("startRecording"), 0);
    EXPECT_EQ(engine->destination(), "/rec/b.mp4");
    // Only the file name changes; no rebuild is scheduled.
    EXPECT_EQ(timers.pending(), 0);
}

TEST_F(CorvaneTest, FrameRateChangesOnlyWhenItDiffers) {
    engine = makeEngine(std::nullopt, 30);
    engine->start();
    engine->setFramesPerSecond(30);
    // The same rate makes no call to the session.
    EXPECT_EQ(factory.count("setFramesPerSecond"), 0);
    engine->setFramesPerSecond(10);
    EXPECT_EQ(factory.count("setFramesPerSecond:10"), 1);
    EXPECT_EQ(engine->framesPerSecond(), 10);
}

TEST_F(CorvaneTest, MicrophoneChanges) {
    struct Step {
        std::optional<std::string> set;
        std::optional<std::string> expectedId;
        std::vector<std::string> expectedCalls;
    };
    engine = makeEngine(CaptureDevice{"mic-a", "A"});
    // The microphone is added when the engine is made, before start.
    ASSERT_EQ(factory.count("addMic:mic-a"), 1);
    engine->start();
    const std::vector<Step> steps = {
        {"mic-a", "mic-a", {}},                             // same id: nothing
        {"mic-b", "mic-b", {"removeMic", "addMic:mic-b"}},  // another microphone
        {std::nullopt, std::nullopt, {"removeMic"}},        // none removes it
        {"mic-a", "mic-a", {"addMic:mic-a"}},
        {"gone", std::nullopt, {"removeMic"}},  // no such device: none added
    };
    for (const auto& s : steps) {
        // Cleared per step, so each step's expected calls are that step's alone.
        factory.calls.clear();
        // An unknown id is not found by the fixture's lookup, so the old mic is removed and
        // nothing is added; the fourth step adds without a removeMic because no mic was set.
        engine->setAudioDeviceID(s.set);
        EXPECT_EQ(engine->audioDeviceID(), s.expectedId) << s.set.value_or("none");
        EXPECT_EQ(factory.calls, s.expectedCalls) << s.set.value_or("none");
    }
}

TEST_F(CorvaneTest, RuntimeErrorReachesTheClientWithTheCurrentDestination) {
    engine = makeEngine();
    engine->start();
    engine->setDestination("/rec/b.mp4");
    // Reported after the switch, so the error names /rec/b.mp4, the current destination.
    factory.last()->callbacks.runtimeError(CaptureError{"com.pelmarot.capture", -11814, "screen gone"});
    ASSERT_TRUE(waitEvents(1));
    EXPECT_EQ(events.front(), "error:/rec/b.mp4:-11814");
    EXPECT_TRUE(sink->hasMessage("Session run time Error "));
    EXPECT_EQ(factory.count("stopRunning"), 0);  // the session is left as it is
}

TEST_F(CorvaneTest, IdleSleepIsHeldFromResumeToTheNextStartPauseOrFinish) {
    engine = makeEngine();
    engine->start();
    auto& cb = factory.last()->callbacks;
    // Resume takes a hold through beginActivity, which the fixture counts in liveActivities; pause
    // releases it.
    cb.didResumeRecording("/rec/a.mp4");
    ASSERT_TRUE(waitEvents(1));
    EXPECT_EQ(liveActivities, 1);
    EXPECT_EQ(lastActivityOptions, kActivityIdleSystemSleepDisabled);
    EXPECT_EQ(lastActivityReason, "Recording screen");
    cb.didPauseRecording("/rec/a.mp4");
    ASSERT_TRUE(waitEvents(2));
    EXPECT_EQ(liveActivities, 0);
    cb.didResumeRecording("/rec/a.mp4");
    // Both reports are queued before waiting; the hold taken by the second resume is released by
    // finish.
    cb.didFinishRecording("/rec/a.mp4", std::nullopt);
    ASSERT_TRUE(waitEvents(4));
    EXPECT_EQ(liveActivities, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"resume:/rec/a.mp4", "pause:/rec/a.mp4", "resume:/rec/a.mp4",
                                                "finish:/rec/a.mp4"}));
}

TEST_F(CorvaneTest, PoolKeepsEnginesUntilTheirLastFinish) {
    auto a = makeEngine();
    auto b = makeEngine();
    EXPECT_EQ(pool.liveCorvanes().size(), 2u);
    // Moves `a` from live to stopping; the repeat finds it no longer live and does nothing.
    pool.markStopping(a);
    pool.markStopping(a);  // not live any more: nothing
    EXPECT_EQ(pool.liveCorvanes(), std::vector<std::shared_ptr<PelmarotCorvane>>{b});
    EXPECT_EQ(pool.stoppingCorvanes(), std::vector<std::shared_ptr<PelmarotCorvane>>{a});
    // `remove` acts only on stopping engines, so `b` stays live.
    pool.remove(b);  // not stopping: nothing
    EXPECT_EQ(pool.liveCorvanes().size(), 1u);
    std::weak_ptr<PelmarotCorvane> weakA = a;
    pool.remove(a);
    a.reset();
    // Expired once `a` is reset, so the pool held no other reference after remove.
    EXPECT_TRUE(weakA.expired());
    EXPECT_TRUE(pool.stoppingCorvanes().empty());
}

// Two pools (two programs' worth of engines) keep their own engines and their
// own rebuilds in a row: the engines of one neither show in the other nor
// move its count towards the relaunch.
TEST_F(CorvaneTest, TwoPoolsKeepTheirOwnEnginesAndRestartCounts) {
    PelmarotCorvanePool other;
    // A copy of the environment with only the pool swapped; both engines share the factory, timers
    // and defaults.
    CorvaneEnvironment otherEngines = engines;
    otherEngines.pool = &other;
    factory.script.displayAvailable = false;  // every start is rebuilt
    auto a = makeEngine();
    auto b = other.create(otherEngines, "/rec/b.mp4", 10, CaptureRect{}, true, true, 7, std::nullopt, std::nullopt);
    EXPECT_EQ(pool.liveCorvanes(), std::vector<std::shared_ptr<PelmarotCorvane>>{a});
    EXPECT_EQ(other.liveCorvanes(), std::vector<std::shared_ptr<PelmarotCorvane>>{b});
    // Only this pool's engine starts and is rebuilt twice.
    a->start();
    // Both firings are `a`'s rebuilds, since `b` was never started.
    for (int i = 0; i < 2; ++i) {
        ASSERT_GT(timers.pending(), 0);
        timers.fireNext();
        settle();
    }
    EXPECT_EQ(pool.restartCount(), 2);
    EXPECT_EQ(other.restartCount(), 0);
    pool.markStopping(a);
    EXPECT_TRUE(pool.liveCorvanes().empty());
    EXPECT_EQ(other.liveCorvanes(), std::vector<std::shared_ptr<PelmarotCorvane>>{b}) << "the other pool keeps its own";
    EXPECT_TRUE(other.stoppingCorvanes().empty());
    // Stopping `a` cancels its remaining rebuild; `b` is dropped before the other pool is emptied.
    a->stop();
    b.reset();
    other.removeAll();
}

// The engine records through the capture sessions, timers, queue, defaults
// and the rest the program made and handed it; an engine or a recorder made
// without one of them stops the program at once, naming what is missing,
// instead of recording through something nobody chose.
using CorvaneDeathTest = EngineTest;
TEST_F(CorvaneDeathTest, MadeWithoutTheirRolesStopTheStart) {
    // The threadsafe style runs each death statement in a freshly started copy of the test binary
    // instead of a fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* says;
        std::function<void(CorvaneEnvironment&)> drop;
    } cases[] = {
        {"without its capture sessions", [](CorvaneEnvironment& e) { e.sessions = nullptr; }},
        {"without its timers", [](CorvaneEnvironment& e) { e.timers = nullptr; }},
        {"without its callback queue", [](CorvaneEnvironment& e) { e.callbackQueue = nullptr; }},
        {"without its relaunch", [](CorvaneEnvironment& e) { e.relaunch = nullptr; }},
        {"without its sleep hold", [](CorvaneEnvironment& e) { e.beginActivity = nullptr; }},
        {"without its user defaults", [](CorvaneEnvironment& e) { e.defaults = nullptr; }},
        {"without its microphone lookup", [](CorvaneEnvironment& e) { e.deviceWithUniqueID = nullptr; }},
        {"without its engine pool", [](CorvaneEnvironment& e) { e.pool = nullptr; }},
    };
    for (const auto& c : cases) {
        // Each case copies the whole environment and drops exactly one role.
        CorvaneEnvironment lacking = engines;
        c.drop(lacking);
        // The dying program's output must match the case's phrase, so the message names the
        // missing role.
        EXPECT_DEATH(pool.create(lacking, "/rec/a.mp4", 10, CaptureRect{}, true, true, 7, std::nullopt, std::nullopt),
                     c.says)
            << "engine " << c.says;
        EXPECT_DEATH(DefaultRecorder recorder(lacking), c.says) << "recorder " << c.says;
    }
    // Whole, the same environment makes an engine.
    EXPECT_TRUE(pool.create(engines, "/rec/a.mp4", 10, CaptureRect{}, true, true, 7, std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace pm::test
