/*
 * Tests for the application's launch sequence. makeLaunchTaskDelegator turns a LaunchTaskList of
 * optional slots into a fixed run order, drops empty slots, and adds the update slot only when
 * signed in; its halted hook can cut the run short. Fake tasks from the helpers below write their
 * names to a shared log, so each test compares the log with the expected order. Other tests cover
 * the build-number parse and the app-info line, RecorderStart driven through an Environment of
 * closures and fakes, FirstLaunchState, and the list AppDelegate::make builds.
 */
#include <gtest/gtest.h>

#include "app/app_delegate.h"
#include "app/app_settings.h"
#include "app/diagnostics.h"
#include "app/launch_tasks.h"
#include "app/single_instance.h"
#include "app_fakes.h"
#include "backend_client/fake_account_session.h"
#include "backend_client/fake_keystore.h"
#include "platform/defaults.h"
#include "recording/fake_recording_control.h"
#include "share/share_accounts.h"
#include "support/fake_account_state.h"
#include "support/preference_keys.h"
#include "support/scratch_settings.h"
#include "support/test_util.h"

namespace pm {
namespace {

// The returned task holds the log by reference, so the log must outlive the task. The name is
// copied into the closure. The optional extra runs after the name is logged, so a test can change
// state once the task counts as run.
std::shared_ptr<ClosureLaunchTask> task(std::vector<std::string>& log, const std::string& name,
                                        std::function<void()> extra = nullptr) {
    return std::make_shared<ClosureLaunchTask>(name, [&log, name, extra] {
        log.push_back(name);
        if (extra) extra();
    });
}

// Fills every slot with a distinctly named task, so the log alone shows which slots ran and in
// what order.
LaunchTaskList fullList(std::vector<std::string>& log) {
    LaunchTaskList l;
    l.diagnostics = task(log, "Diagonstics");
    l.logAppInfo = task(log, "LogAppInfo");
    l.tipLoad = task(log, "TipLoadTask");
    l.singleInstance = task(log, "SinglePelmarotTask");
    l.onboard = task(log, "OnboardTask");
    l.killLauncher = task(log, "KillLauncher");
    l.recorderStart = task(log, "RecorderStart");
    l.saveLocation = task(log, "SecurityScopedSaveLocationStart");
    l.appPulse = task(log, "AppPulseTask");
    l.openMenu = task(log, "OpenMenuTask");
    l.firstLaunchState = task(log, "FirstLaunchState");
    l.update = task(log, "UpdateTask");
    l.launchAtLogin = task(log, "LaunchAtLogin");
    return l;
}

TEST(LaunchTaskDelegatorTest, RunsTheFixedOrderAndUpdatesOnlyWhenSignedIn) {
    // Both sign-in states use the same list. Only the update slot's presence may differ between
    // them.
    for (bool signedIn : {true, false}) {
        SCOPED_TRACE(signedIn);
        std::vector<std::string> log;
        auto delegator = makeLaunchTaskDelegator(fullList(log), signedIn);
        bool completed = false;
        delegator->completion = [&] { completed = true; };
        delegator->execute();
        // In the expected order, UpdateTask goes after FirstLaunchState and before LaunchAtLogin,
        // and only when signed in.
        std::vector<std::string> expected = {
            "Diagonstics",  "LogAppInfo",   "TipLoadTask",     "SinglePelmarotTask",
            "OnboardTask",  "KillLauncher", "RecorderStart",   "SecurityScopedSaveLocationStart",
            "AppPulseTask", "OpenMenuTask", "FirstLaunchState"};
        if (signedIn) expected.push_back("UpdateTask");
        expected.push_back("LaunchAtLogin");
        EXPECT_EQ(log, expected);
        EXPECT_TRUE(completed);
    }
}

// Three slots are emptied, and the single-instance task raises the termination flag. TipLoadTask
// falls before the halt yet is missing from the log, which shows empty slots are skipped. Nothing
// after SinglePelmarotTask appears, so halted must be checked after each task and not only before
// the run.
TEST(LaunchTaskDelegatorTest, MissingSlotsAreLeftOutAndTerminationStopsTheList) {
    std::vector<std::string> log;
    bool terminating = false;
    auto list = fullList(log);
    list.tipLoad = nullptr;
    list.onboard = nullptr;
    list.openMenu = nullptr;
    // Setting the flag only after logging shows that the task that asks to halt still runs.
    list.singleInstance = task(log, "SinglePelmarotTask", [&] { terminating = true; });
    auto delegator = makeLaunchTaskDelegator(list, true);
    delegator->halted = [&] { return terminating; };
    delegator->execute();
    EXPECT_EQ(log, (std::vector<std::string>{"Diagonstics", "LogAppInfo", "SinglePelmarotTask"}));
}

TEST(LaunchTasksTest, BuildNumberAndAppInfoLine) {
    // Only a string made entirely of digits parses. A dot, an empty string or a trailing letter
    // each yields 0.
    EXPECT_EQ(bundleVersionNumber("42"), 42);
    EXPECT_EQ(bundleVersionNumber("1.2"), 0);
    EXPECT_EQ(bundleVersionNumber(""), 0);
    EXPECT_EQ(bundleVersionNumber("7a"), 0);
    // The third argument is the raw build string and goes through the same parse, so "1.2" prints
    // as (0).
    EXPECT_EQ(LogAppInfo::line(std::string("com.pelmarot.Pelmarot"), std::string("1.0"), "1.2"),
              "[Core] Application com.pelmarot.Pelmarot Version: 1.0 (0) Launched");
    // A missing identifier or version prints as "?", while the build "7" prints as (7).
    EXPECT_EQ(LogAppInfo::line(std::nullopt, std::nullopt, "7"), "[Core] Application ? Version: ? (7) Launched");
}

// The recorder's launch step wires the recorder whatever was granted (its
// reports must reach the application: signed out, the screen is recorded
// without asking), goes on with a kept pause and starts a recording that was
// running, or one whose pause ended while the program was not running; a
// start that never became a recording is neither resumed nor kept.
TEST(LaunchTasksTest, RecorderStartWiresAlwaysAndResumesOnlyARecordingWhenAllowed) {
    // The fake only sees whether the pause ended (keptPauseEnded). none and lasting both leave
    // that false and differ only in the case label.
    enum class Pause { none, lasting, ended };
    // "resume": the recording the last run left running starts again;
    // "start": the one the end of the pause starts. "isRecording" is
    // cleared only after a start that never became a recording.
    struct Case {
        // allowed feeds the first field of the GatekeeperStatus returned by currentStatus.
        // isRecording is the stored preference before the run. wasRunning is handed to the fake.
        bool allowed, isRecording, wasRunning;
        Pause pause;
        std::vector<std::string> expected;
        // Expected value of the recording preference after execute. For example, allowed with
        // isRecording and wasRunning set and no pause logs the full resume path and keeps it true.
        bool recordingSettingAfter;
    } cases[] = {
        {true, false, true, Pause::none, {"wire", "restore pause"}, false},
        {true, true, true, Pause::none, {"wire", "restore pause", "accessory", "resume", "told"}, true},
        {true, false, true, Pause::lasting, {"wire", "restore pause"}, false},
        {true, false, true, Pause::ended, {"wire", "restore pause", "accessory", "start", "told after pause"}, false},
        {true, true, true, Pause::ended, {"wire", "restore pause", "accessory", "resume", "told"}, true},
        {false, true, true, Pause::ended, {"wire"}, true},
        {false, false, true, Pause::none, {"wire"}, false},
        // Quit, killed or crashed while the start waited for the screen.
        {true, true, false, Pause::none, {"wire", "restore pause"}, false},
        {false, true, false, Pause::none, {"wire"}, false},
        {true, false, false, Pause::none, {"wire", "restore pause"}, false},
    };
    // Each case gets fresh settings, a fresh fake and a fresh log, so no call leaks between cases.
    for (const auto& c : cases) {
        std::vector<std::string> log;
        test::AppSettings settings;
        settings.preferences.setRecording(c.isRecording);
        test::FakeRecordingControl recording;
        recording.calls = &log;
        recording.wasRunning = c.wasRunning;
        recording.keptPauseEnded = c.pause == Pause::ended;
        RecorderStart::Environment env;
        // Only the first field varies across cases. The other two stay fixed.
        env.currentStatus = [&] { return GatekeeperStatus{c.allowed, 0, 3}; };
        env.wireRecorder = [&] { log.push_back("wire"); };
        env.preferences = &settings.preferences;
        env.recording = &recording;
        env.becomeAccessory = [&] { log.push_back("accessory"); };
        // The flag tells a resumed recording apart from one started by the end of a pause. The
        // expected logs pair "start" with "told after pause".
        env.announceResumed = [&](bool afterPause) { log.push_back(afterPause ? "told after pause" : "told"); };
        RecorderStart task(env);
        task.execute();
        // Streams the four inputs so a failing case can be identified in the output.
        const auto which = ::testing::Message()
                           << c.allowed << c.isRecording << c.wasRunning << static_cast<int>(c.pause);
        EXPECT_EQ(log, c.expected) << which;
        EXPECT_EQ(settings.preferences.isRecording(), c.recordingSettingAfter) << which;
    }
}

// The permission window runs the step again once everything is granted: the
// recorder, wired at launch, is not wired a second time.
TEST(LaunchTasksTest, RecorderStartWiresOnceWhenRunAgainAfterTheGrant) {
    std::vector<std::string> log;
    bool allowed = false;
    test::AppSettings settings;
    settings.preferences.setRecording(true);
    test::FakeRecordingControl recording;
    recording.calls = &log;
    RecorderStart::Environment env;
    // allowed is read on each call, so flipping it between the two runs changes what the second
    // run sees.
    env.currentStatus = [&] { return GatekeeperStatus{allowed, 1, 3}; };
    env.wireRecorder = [&] { log.push_back("wire"); };
    env.preferences = &settings.preferences;
    env.recording = &recording;
    RecorderStart task(env);
    task.execute();
    allowed = true;
    task.execute();
    // The first run, not yet allowed, only wires. The second adds the pause restore and the resume
    // without wiring again. No "accessory" or "told" appears because those closures are left unset
    // in this environment.
    EXPECT_EQ(log, (std::vector<std::string>{"wire", "restore pause", "resume"}));
}

// A second settings object with the same key set checks that the task touches only the defaults it
// is given.
TEST(LaunchTasksTest, FirstLaunchStateClearsTheSetting) {
    test::AppSettings settings, other;
    settings.defaults.set(PreferenceKey::firstLaunch, true);
    other.defaults.set(PreferenceKey::firstLaunch, true);
    FirstLaunchState(settings.defaults).execute();
    // The key must still be present and hold false, not be removed.
    auto v = settings.defaults.object(PreferenceKey::firstLaunch);
    ASSERT_TRUE(v);
    EXPECT_FALSE(std::get<bool>(*v));
    // Only the settings it was handed.
    EXPECT_EQ(other.defaults.object(PreferenceKey::firstLaunch), DefaultsValue(true));
}

// The delegate builds its list while it is made: a user who signs in later
// gets the update checks from the sign-in callback, not from this list.
TEST(AppDelegateLaunchListTest, UpdateTaskJoinsOnlyWhenSignedInAtCreation) {
    // One crash reporter and one temporary folder serve both iterations.
    CrashReporter reporter(test::makeTempDir("launch-crashes"));
    for (bool signedIn : {false, true}) {
        // The account closure reads this variable by reference. It is set true after the delegate
        // is made, so any later read would wrongly see a signed-in user.
        bool nowSignedIn = signedIn;
        test::InMemoryKeyStore keys;
        ShareAccounts destinations(keys, test::scratchSettings());
        test::AppSettings settings;
        AppDelegate::Environment env;
        env.alerts = std::make_shared<test::FakeAlertPresenter>();
        env.center = settings.center.get();
        env.preferences = &settings.preferences;
        env.workers = &globalQueue();
        env.account = pm::test::accountStateOf([&] { return nowSignedIn; });
        env.diagnosticsTask = std::make_shared<Diagonstics>(Diagonstics::Environment{
            [] {}, nullptr, &reporter, false, [] { return std::vector<std::filesystem::path>{}; }, &settings.defaults});
        env.session = &pm::test::unusedAccountSession();
        env.shareAccounts = &destinations;
        auto delegate = AppDelegate::make(env);
        nowSignedIn = true;
        const auto& tasks = delegate->launchTaskDelegator().tasks;
        // The count differs by one, which matches the update task joining only when signed in at
        // creation.
        ASSERT_EQ(tasks.size(), signedIn ? 10u : 9u);
        EXPECT_TRUE(std::dynamic_pointer_cast<Diagonstics>(tasks[0]));
        EXPECT_TRUE(std::dynamic_pointer_cast<LogAppInfo>(tasks[1]));
        EXPECT_TRUE(std::dynamic_pointer_cast<SinglePelmarotTask>(tasks[2]));
        EXPECT_TRUE(std::dynamic_pointer_cast<KillLauncher>(tasks[3]));
        EXPECT_TRUE(std::dynamic_pointer_cast<RecorderStart>(tasks[4]));
        EXPECT_TRUE(std::dynamic_pointer_cast<SecurityScopedSaveLocationStart>(tasks[5]));
        // Index 6 is not checked. FirstLaunchState sits at index 7 in both states.
        EXPECT_TRUE(std::dynamic_pointer_cast<FirstLaunchState>(tasks[7]));
        EXPECT_TRUE(std::dynamic_pointer_cast<LaunchAtLogin>(tasks.back()));
        // Signed out, LaunchAtLogin is at index 8 and is also the last entry. Signed in, index 8
        // holds the extra task, and LaunchAtLogin moves to index 9.
        EXPECT_EQ(std::dynamic_pointer_cast<LaunchAtLogin>(tasks[8]) == nullptr, signedIn);
    }
}

}  // namespace
}  // namespace pm
