/*
 * Tests for PelmarotActionExecutor. Every callback of the fixture's Environment appends a label to
 * one shared log, and so do the fake recording control and the fake account session, so each test
 * can check the exact order of the stages. The library clean-up keeps its completion callback in
 * pendingClean instead of calling it. A test can therefore look at a sign-out half-way through,
 * then call pendingClean(true) or pendingClean(false) to let it go on. Each test builds a new
 * executor from env().
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/action_executor.h"
#include "backend_client/fake_account_session.h"
#include "recording/fake_recording_control.h"
#include "recording/record_manager.h"

namespace pm {
namespace {

// Hears the sign-out as the application delegate does.
struct LogoutListener final : LicensingManagerListener {
    // A reference to the fixture's log, so didLogout appears in the same sequence as the
    // executor's stages.
    std::vector<std::string>& log;
    explicit LogoutListener(std::vector<std::string>& l) : log(l) {}
    void didLogin(const std::string&) override {}
    void didUpdateUser(const std::string&) override {}
    void didLogout() override { log.push_back("didLogout"); }
};

struct ExecutorFixture : ::testing::Test {
    std::vector<std::string> log;
    test::FakeAccountSession session;
    // Handed to the session in env(); its "didLogout" is expected right after the session's own
    // "session" entry.
    std::shared_ptr<LogoutListener> listener = std::make_shared<LogoutListener>(log);
    test::FakeRecordingControl recording;
    std::function<void(bool)> pendingClean;  // held to complete the library clean-up later

    PelmarotActionExecutor::Environment env() {
        PelmarotActionExecutor::Environment e;
        // Turns a label into a callback with no arguments that logs it; the label is captured by
        // value, so it outlives the call to add.
        auto add = [this](std::string s) { return [this, s] { log.push_back(s); }; };
        // The fakes write their own labels ("stop", "start", "pause …") into the same log, so
        // their calls interleave with the Environment callbacks' labels.
        recording.calls = &log;
        e.recording = &recording;
        e.terminate = add("terminate");
        e.openURL = [this](const std::string& u) { log.push_back("open " + u); };
        e.webSiteURL = [] { return std::string("https://web.example"); };
        e.unlinkShareAccounts = [this](std::function<void()> done) {
            log.push_back("share accounts");
            done();
        };
        // Unlike the share-accounts and recordings stages, this one does not call done, so the
        // test chooses when the clean-up finishes and whether it succeeded.
        e.cleanLibrary = [this](std::function<void(bool)> done) {
            log.push_back("library");
            pendingClean = std::move(done);
        };
        e.removeExportFolder = add("export folder");
        e.removeImageCacheFolder = add("image cache");
        e.resetSettings = add("settings");
        e.deleteRecordings = [this](std::function<void()> done) {
            log.push_back("recordings");
            done();
        };
        session.calls = &log;
        session.setListener(listener);
        e.session = &session;
        e.removeExportedCount = add("exported count");
        return e;
    }
};

TEST_F(ExecutorFixture, SignOutRunsItsStagesInOrderAndQuits) {
    auto executor = PelmarotActionExecutor::make(env());
    bool completed = false;
    executor->signOut(
        true, [&] { completed = true; }, true);
    // Only the first two stages have run, which shows that everything after the library clean-up
    // waits for it.
    EXPECT_EQ(log, (std::vector<std::string>{"share accounts", "library"}));
    EXPECT_FALSE(completed);  // waits for the library
    pendingClean(true);
    // Settings are reset before the recording stops. The session is ended with the backend before
    // it is forgotten ("session"), and the app terminates last.
    EXPECT_EQ(log, (std::vector<std::string>{"share accounts", "library", "export folder", "image cache", "settings",
                                             "stop", "recordings", "end session", "session", "didLogout",
                                             "exported count", "terminate"}));
    EXPECT_TRUE(completed);
    EXPECT_TRUE(executor->shouldCleanup());
}

// The backend ends the device's token before the program forgets its copy,
// and the sign-out goes on only once it answered (or could not be reached).
TEST_F(ExecutorFixture, SignOutForgetsTheSessionOnlyAfterTheBackendEndedIt) {
    session.holdEnd = true;
    auto executor = PelmarotActionExecutor::make(env());
    bool completed = false;
    executor->signOut(true, [&] { completed = true; });
    pendingClean(true);
    // With holdEnd set, the fake keeps the backend's answer as endAnswer instead of giving it at
    // once; calling it later plays that answer.
    ASSERT_TRUE(session.endAnswer);
    EXPECT_EQ(log.back(), "end session");
    EXPECT_EQ(std::count(log.begin(), log.end(), "session"), 0);
    EXPECT_FALSE(completed);
    session.endAnswer();
    // Compares the last five entries of the log, which hold the stages that waited on the
    // backend's answer.
    EXPECT_EQ(std::vector<std::string>(log.end() - 5, log.end()),
              (std::vector<std::string>{"end session", "session", "didLogout", "exported count", "terminate"}));
    EXPECT_TRUE(completed);
}

// The saved clips go only when the user chose to remove them; the invalid
// session's sign-out asks nobody and keeps them.
TEST_F(ExecutorFixture, SignOutRemovesTheSavedClipsOnlyWhenAskedTo) {
    for (const bool remove : {false, true}) {
        log.clear();
        auto executor = PelmarotActionExecutor::make(env());
        // The third argument chooses whether the export folder is removed; settings and recordings
        // go in both cases.
        executor->signOut(true, nullptr, remove);
        pendingClean(true);
        EXPECT_EQ(std::count(log.begin(), log.end(), "export folder"), remove ? 1 : 0) << remove;
        EXPECT_EQ(std::count(log.begin(), log.end(), "settings"), 1) << remove;
        EXPECT_EQ(std::count(log.begin(), log.end(), "recordings"), 1) << remove;
    }
    log.clear();
    auto executor = PelmarotActionExecutor::make(env());
    // The two-argument form, as the invalid session's sign-out calls it, leaves the export folder
    // in place.
    executor->signOut(false, nullptr);
    pendingClean(true);
    EXPECT_EQ(std::count(log.begin(), log.end(), "export folder"), 0);
}

TEST_F(ExecutorFixture, AFailedLibraryCleanUpDoesNotStallTheSignOut) {
    auto executor = PelmarotActionExecutor::make(env());
    bool completed = false;
    executor->signOut(false, [&] { completed = true; });
    // A failed clean-up still lets the sign-out finish and forget the session. With false as the
    // first argument, nothing terminates.
    pendingClean(false);
    EXPECT_TRUE(completed);
    EXPECT_NE(std::find(log.begin(), log.end(), "session"), log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), "terminate"), log.end());  // terminate false stays running
}

TEST_F(ExecutorFixture, SignOutWhileRecordingQuitsOnceTheStopHasFinished) {
    // While recording, the sign-out only marks the executor as quitting. The recordings and the
    // terminate come with recordingDidStop.
    recording.recordState = RecordState::Recording;
    auto executor = PelmarotActionExecutor::make(env());
    executor->signOut(true, nullptr);
    pendingClean(true);
    EXPECT_TRUE(executor->quitting());
    EXPECT_EQ(std::find(log.begin(), log.end(), "terminate"), log.end());
    log.clear();
    executor->recordingDidStop();
    // The recording that was running goes too.
    EXPECT_EQ(log, (std::vector<std::string>{"recordings", "terminate"}));
}

TEST_F(ExecutorFixture, QuitWaitsOnlyForRecordingOrStopping) {
    // Only Recording and Stopping make quitIfPossible ask for a stop and wait. Every other state
    // terminates at once, and recordingDidStop then logs nothing.
    struct Case {
        RecordManager::State state;
        std::vector<std::string> expected;
        bool quitting;
    } cases[] = {
        {RecordManager::State::Idle, {"terminate"}, false},  {RecordManager::State::Starting, {"terminate"}, false},
        {RecordManager::State::Error, {"terminate"}, false}, {RecordManager::State::Recording, {"stop"}, true},
        {RecordManager::State::Stopping, {"stop"}, true},
    };
    for (const auto& c : cases) {
        log.clear();
        recording.recordState = c.state;
        auto executor = PelmarotActionExecutor::make(env());
        executor->quitIfPossible();
        // Names the state in a failure message, so it shows which case failed.
        EXPECT_EQ(log, c.expected) << RecordManager::stateName(c.state);
        EXPECT_EQ(executor->quitting(), c.quitting);
        log.clear();
        executor->recordingDidStop();
        EXPECT_EQ(log, c.quitting ? std::vector<std::string>{"terminate"} : std::vector<std::string>{});
    }
}

TEST_F(ExecutorFixture, SimpleCommands) {
    auto executor = PelmarotActionExecutor::make(env());
    executor->snooze30Minutes();
    executor->snoozeNextHour();
    executor->snoozeNext24Hours();
    executor->startRecording();
    executor->stopRecording();
    executor->openFAQ();
    // The fake logs snooze lengths in hours, so 30 minutes shows as 0.5. The FAQ link is the
    // web-site URL with "/faqs" appended.
    EXPECT_EQ(log, (std::vector<std::string>{"pause 0.500000", "pause 1.000000", "pause 24.000000", "start", "stop",
                                             "open https://web.example/faqs"}));
}

}  // namespace
}  // namespace pm
