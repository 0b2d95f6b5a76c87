#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>

#include "app/action_executor.h"
#include "app/app_delegate.h"
#include "app/app_settings.h"
#include "app/user_preference.h"
#include "app_fakes.h"
#include "backend_client/fake_account_session.h"
#include "backend_client/fake_keystore.h"
#include "platform/defaults.h"
#include "platform/display_session.h"
#include "platform/notifications.h"
#include "recording/fake_recording_control.h"
#include "recording/record_manager.h"
#include "share/share_accounts.h"
#include "support/fake_account_state.h"
#include "support/scratch_settings.h"
#include "support/support_fakes.h"
#include "support/test_util.h"
#include "support/util.h"

namespace pm {
namespace {

struct FakeStudio final : StudioPresenter {
    std::vector<std::string>& log;
    std::function<void()> exportHandOff;
    bool visible = false;
    explicit FakeStudio(std::vector<std::string>& l) : log(l) {}
    void loadVideos(const std::vector<VideoClipPtr>& clips, StudioMode mode) override {
        log.push_back("studio load " + std::to_string(clips.size()) + " mode " +
                      std::to_string(static_cast<int>(mode)));
    }
    void present(std::function<void()> handOff) override {
        log.push_back("studio present");
        visible = true;
        exportHandOff = std::move(handOff);
    }
    void close() override {
        log.push_back("studio close");
        visible = false;
    }
    void showCloseWarning() override { log.push_back("close warning"); }
    void setDidClose(std::function<void()> d) override { didClose = std::move(d); }
    std::function<void()> didClose;
    std::pair<double, double> contentSize(double height) override { return {height * 16 / 9, height}; }
    AppTerminateApprovalPtr terminateApproval() override {
        return std::make_shared<ClosureTerminateApproval>([this] { return !visible; },
                                                          [] { return std::string("unsaved"); });
    }
};

struct FakeBrowser final : MediaBrowserPresenter {
    std::vector<std::string>& log;
    explicit FakeBrowser(std::vector<std::string>& l) : log(l) {}
    void setHasUnsavedVideo(bool u) override { log.push_back(u ? "browser unsaved" : "browser saved"); }
    void refresh() override { log.push_back("browser refresh"); }
    void syncLibrary() override { log.push_back("browser sync"); }
    void showMyVideos() override { log.push_back("browser my videos"); }
    void bringForward() override { log.push_back("browser forward"); }
    void close() override { log.push_back("browser close"); }
};

// The popover: its views, its notifications, and without a tray its window,
// which showWithoutTray shows.
struct FakeStatus final : StatusPresenter {
    std::vector<std::string>& log;
    bool windowMode = false;  // a tray holds the icon
    explicit FakeStatus(std::vector<std::string>& l) : log(l) {}
    void updateRecordingViews() override { log.push_back("status recording views"); }
    void updateUserViews() override {}
    void refreshCameraPreview() override {}
    void showNotification(const QString& title, const QString& message) override {
        log.push_back("notify " + title.toStdString() + " / " + message.toStdString());
    }
    bool showWithoutTray() override {
        if (windowMode) log.push_back("window shown");
        return windowMode;
    }
};

struct DelegateFixture : ::testing::Test {
    test::AppSettings settings;
    std::vector<std::string> log;
    std::shared_ptr<test::FakeAlertPresenter> alerts = std::make_shared<test::FakeAlertPresenter>();
    bool signedIn = true, allowed = true, exportIdle = true;
    // The recording the delegate drives (its calls: `recording.ownCalls`), and
    // the one the executor stops (its calls go to `log`).
    test::FakeRecordingControl recording, executorRecording;
    double stopTimeout = 10;
    const test::FixedClock clock{10000};
    int quits = 0;
    std::vector<VideoClipPtr> recordings;
    std::shared_ptr<PelmarotActionExecutor> executor;
    test::InMemoryKeyStore keys;
    ShareAccounts destinations{keys, test::scratchSettings()};  // whose sign-ins come back as URLs
    // The program's notification centre, as main hands it: the one the
    // settings post in.
    std::shared_ptr<NotificationCenter> center = settings.center;
    std::atomic<int> listings{0};
    std::atomic<bool> listedOnMainThread{false};

    // The recordings are listed off the main thread and the studio shown
    // from the main queue afterwards: wait for both.
    void settleListing(int count = 1) {
        EXPECT_TRUE(test::runMainLoopUntil([&] { return listings.load() >= count; }));
        test::runMainLoopFor(std::chrono::milliseconds(100));
    }

    std::shared_ptr<AppDelegate> make() {
        PelmarotActionExecutor::Environment ee;
        executorRecording.recordState = RecordState::Recording;
        executorRecording.calls = &log;
        ee.recording = &executorRecording;
        executor = PelmarotActionExecutor::make(ee);
        AppDelegate::Environment env;
        env.alerts = alerts;
        env.center = center.get();
        env.preferences = &settings.preferences;
        env.workers = &globalQueue();
        env.account = pm::test::accountStateOf([this] { return signedIn; });
        env.gatekeeperStatus = [this] { return GatekeeperStatus{allowed, 0, 0}; };
        env.quitApplication = [this] { ++quits; };
        recording.startDate = 9000;
        env.recording = &recording;
        env.recordingStopTimeoutSeconds = stopTimeout;
        env.session = &pm::test::unusedAccountSession();
        env.shareAccounts = &destinations;
        env.executor = executor;
        env.exportQueueApproval = [this] {
            return std::make_shared<ClosureTerminateApproval>([this] { return exportIdle; },
                                                              [] { return std::string("export"); });
        };
        env.completedRecordings = [this] {
            if (QThread::currentThread() == QCoreApplication::instance()->thread()) listedOnMainThread = true;
            ++listings;
            return recordings;
        };
        env.clock = &clock;
        auto d = AppDelegate::make(env);
        studio = std::make_shared<FakeStudio>(log);
        d->setStudioPresenter(studio);
        d->setMediaBrowserPresenter(std::make_shared<FakeBrowser>(log));
        status = std::make_shared<FakeStatus>(log);
        return d;
    }
    std::shared_ptr<FakeStudio> studio;
    std::shared_ptr<FakeStatus> status;
};

VideoClipPtr completedClip(int id, double start) {
    auto c =
        VideoClip::make(id, "/tmp/y/Pelmarot/data/c" + std::to_string(id) + ".mp4", ScreenRecordingType::screen, start);
    c->setLength(10);
    c->setCompleted(true);
    return c;
}

TEST_F(DelegateFixture, QuitFunnelAsksOnceAndQuitsOnlyWhenAllowed) {
    auto d = make();
    d->terminate();
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(alerts->calls.empty());
    d->terminate();  // already terminating
    EXPECT_EQ(quits, 1);
}

// A terminate signal cannot be answered: no alert, whatever objects, and a
// second signal ends the process again even when the first was held up.
TEST_F(DelegateFixture, ATerminateSignalEndsWithoutAskingEveryTime) {
    exportIdle = false;
    auto d = make();
    studio->visible = true;
    d->terminateWithoutApproval();
    EXPECT_TRUE(alerts->calls.empty());
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(d->isTerminating());
    d->terminate();  // an ordinary quit request changes nothing now
    EXPECT_EQ(quits, 1);
    d->terminateWithoutApproval();
    EXPECT_EQ(quits, 2);
    EXPECT_TRUE(alerts->calls.empty());
}

// A recording under way is finished before the process ends (its file and
// sidecar complete); the studio does not open for it.
TEST_F(DelegateFixture, ATerminateSignalFinishesTheRecordingFirst) {
    recording.recordState = RecordState::Recording;
    recordings = {completedClip(1, 9500)};
    auto d = make();
    d->terminateWithoutApproval();
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(std::count(recording.ownCalls.begin(), recording.ownCalls.end(), "stop"), 1);
    d->terminateWithoutApproval();  // asked again while it stops: one stop only
    EXPECT_EQ(std::count(recording.ownCalls.begin(), recording.ownCalls.end(), "stop"), 1);
    d->recordDidStopWithVideo("/tmp/y/Pelmarot/data/c1.mp4", 0);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "studio present"), 0);
    EXPECT_TRUE(alerts->calls.empty());
}

TEST_F(DelegateFixture, ARecordingThatDoesNotStopDoesNotHoldTheSignalQuit) {
    recording.recordState = RecordState::Recording;
    stopTimeout = 0.05;
    auto d = make();
    d->terminateWithoutApproval();
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(test::runMainLoopUntil([&] { return quits == 1; }));
}

TEST_F(DelegateFixture, CancelInTheQuitAlertKeepsRunning) {
    exportIdle = false;
    recording.approvesQuit = false;
    auto d = make();
    alerts->answers = {kAlertSecondButtonReturn};
    d->terminate();
    EXPECT_EQ(quits, 0);
    ASSERT_EQ(alerts->calls.size(), 1u);
    EXPECT_EQ(alerts->calls[0].message, "export");
    alerts->answers = {kAlertFirstButtonReturn};
    d->terminate();
    EXPECT_EQ(quits, 1);
}

TEST_F(DelegateFixture, AVisibleStudioHoldsQuittingUp) {
    auto d = make();
    studio->visible = true;
    alerts->answers = {kAlertFirstButtonReturn};
    d->terminate();
    ASSERT_EQ(alerts->calls.size(), 1u);
    EXPECT_EQ(alerts->calls[0].message, "unsaved");
    EXPECT_EQ(quits, 1);
}

TEST_F(DelegateFixture, StopOpensTheStudioAndTheExportHandOffShowsTheBrowser) {
    recordings = {completedClip(2, 9500), completedClip(1, 8000), completedClip(3, 9100)};
    auto d = make();
    d->recordDidStopWithVideo("/tmp/y/Pelmarot/data/c2.mp4", 0);
    settleListing();
    EXPECT_FALSE(listedOnMainThread);
    EXPECT_EQ(log, (std::vector<std::string>{"browser refresh", "browser unsaved", "browser refresh",
                                             "studio load 2 mode 0", "studio present"}));
    log.clear();
    studio->exportHandOff();
    EXPECT_EQ(log, (std::vector<std::string>{"studio close", "browser saved", "browser refresh", "browser forward",
                                             "browser my videos"}));
}

TEST_F(DelegateFixture, NoRecordingInTheWindowOpensNothingAndStopWhileQuittingNeither) {
    auto d = make();
    d->recordDidStopWithVideo("/x.mp4", 0);
    settleListing();
    EXPECT_EQ(std::count(log.begin(), log.end(), "studio present"), 0);
    EXPECT_EQ(log.back(), "browser refresh");  // the unsaved mark stays
    recordings = {completedClip(1, 9500)};
    executor->quitIfPossible();  // recording: stops and waits
    log.clear();
    d->recordDidStopWithVideo("/x.mp4", 0);
    test::runMainLoopFor(std::chrono::milliseconds(100));
    EXPECT_EQ(log, std::vector<std::string>{"browser refresh"});
    EXPECT_EQ(listings.load(), 1);
}

// Quitting a running recording, approved by the user in the quit alert or
// asked for from the menu (which stops the recording first), is final: the
// next launch does not start recording by itself. Cancel keeps the setting.
TEST_F(DelegateFixture, AnApprovedQuitDuringARecordingIsNotResumedAtTheNextLaunch) {
    const auto resumesNextLaunch = [this] {
        return Util::boolean(settings.defaults, PreferenceKey::isRecording, false);
    };
    {
        recording.approvesQuit = false;
        auto d = make();
        settings.preferences.setRecording(true);
        alerts->answers = {kAlertSecondButtonReturn};
        d->terminate();
        ASSERT_EQ(alerts->calls.size(), 1u);
        EXPECT_EQ(alerts->calls[0].message, "recording");
        EXPECT_EQ(quits, 0);
        EXPECT_TRUE(resumesNextLaunch());
        alerts->answers = {kAlertFirstButtonReturn};
        d->terminate();
        EXPECT_EQ(quits, 1);
        EXPECT_FALSE(resumesNextLaunch());
    }
    {
        recording.approvesQuit = true;
        auto d = make();
        settings.preferences.setRecording(true);
        executor->quitIfPossible();  // recording: stops first
        EXPECT_EQ(log.back(), "stop");
        d->recordDidStopWithVideo("/x.mp4", 0);
        EXPECT_FALSE(resumesNextLaunch());
    }
}

// A quit while a start waits for the desktop's dialog or its first picture
// (from the menu, which nothing holds up then, or a terminate signal) gives the start up and leaves no
// "isRecording" behind: the next launch records nothing by itself.
TEST_F(DelegateFixture, AQuitWhileTheRecordingStartsGivesItUpAndLeavesNothingToResume) {
    for (bool signal : {false, true}) {
        SCOPED_TRACE(signal);
        recording.recordState = RecordState::Starting;
        recording.ownCalls.clear();
        auto d = make();
        settings.preferences.setRecording(true);  // set at Record
        quits = 0;
        log.clear();
        if (signal)
            d->terminateWithoutApproval();
        else
            d->terminate();  // Quit from the menu
        EXPECT_EQ(quits, 1);
        EXPECT_TRUE(alerts->calls.empty());
        EXPECT_EQ(std::count(recording.ownCalls.begin(), recording.ownCalls.end(), "stop"), 1);
        EXPECT_FALSE(Util::boolean(settings.defaults, PreferenceKey::isRecording, true));
    }
}

// A recording that starts without a click (the end of a pause) is running
// like any other: a crash now resumes it at the next launch. During a quit it
// stays as the quit decided.
TEST_F(DelegateFixture, ARecordingThatStartsIsResumedAfterACrashButNotDuringAQuit) {
    const auto resumesNextLaunch = [this] {
        return Util::boolean(settings.defaults, PreferenceKey::isRecording, false);
    };
    auto d = make();
    settings.preferences.setRecording(false);  // paused
    d->recordDidStartWithVideo("/x.mp4");
    EXPECT_TRUE(resumesNextLaunch());

    settings.preferences.setRecording(false);
    executor->quitIfPossible();  // recording: stops first, the quit is under way
    d->recordDidStartWithVideo("/y.mp4");
    EXPECT_FALSE(resumesNextLaunch());
}


// A recording resumed at launch is shown: the tray follows the recording
// state and a notification says that it records.
TEST_F(DelegateFixture, AResumedRecordingIsAnnounced) {
    auto d = make();
    d->setStatusPresenter(std::make_shared<FakeStatus>(log));
    log.clear();
    d->announceResumedRecording();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "status recording views");
    EXPECT_EQ(log[2],
              "notify Pelmarot is recording / The recording that was running when Pelmarot last ended goes on. Click "
              "the tray icon to stop it.");
}

// What went wrong at the start that the program runs without is told at
// the end of the launch: no log file, a saved sign-in that could not be read,
// a settings file set aside.
TEST_F(DelegateFixture, StartUpProblemsAreToldToTheUser) {
    struct Case {
        std::optional<std::string> logFile;
        SecureReadProblem signIn;
        std::vector<std::string> told;
        std::vector<std::string> settings = {};
    };
    const std::vector<Case> cases{
        {std::nullopt, SecureReadProblem::none, {}},
        {"Failed opening file /s/logs/pelmarot_2026-12-31.log for writing: Not a directory",
         SecureReadProblem::none,
         {"notify Pelmarot keeps no log file / Failed opening file /s/logs/pelmarot_2026-12-31.log for writing: Not "
          "a directory. Pelmarot works as usual, but its log goes to standard error only. Make sure the log folder "
          "is yours and the disk has room, then start Pelmarot again."}},
        {std::nullopt,
         SecureReadProblem::damaged,
         {"notify You are signed out / Your saved sign-in could not be read: Pelmarot's secure store is damaged. "
          "Sign in again from the tray menu."}},
        {std::nullopt,
         SecureReadProblem::keyringUnavailable,
         {"notify You are signed out / Your saved sign-in could not be read because the keyring is locked or not "
          "running. Unlock it, then start Pelmarot again."}},
        {std::nullopt,
         SecureReadProblem::none,
         {"notify Pelmarot uses its default settings / Settings file /c/defaults.json is unreadable (Permission "
          "denied); kept as /c/defaults.json.corrupt, starting with defaults. Choose your camera, microphone and "
          "other settings again in the preferences."},
         {"[Core] Settings file /c/defaults.json is unreadable (Permission denied); kept as /c/defaults.json.corrupt, "
          "starting with defaults"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.told.empty() ? "nothing" : c.told.front());
        AppDelegate::Environment env;
        env.alerts = alerts;
        env.center = center.get();
        env.preferences = &settings.preferences;
        env.workers = &globalQueue();
        test::FakeAccountSession session;
        session.savedProblem = c.signIn;
        env.session = &session;
        env.shareAccounts = &destinations;
        env.logFileProblem = [&] { return c.logFile; };
        env.settingsProblems = [&] { return c.settings; };
        auto d = AppDelegate::make(env);
        log.clear();
        d->setStatusPresenter(std::make_shared<FakeStatus>(log));
        log.clear();
        test::LogCapture capture;
        d->tellStartUpProblems();
        EXPECT_EQ(log, c.told);
        // Said in the log too, once the log has somewhere to go.
        EXPECT_EQ(capture.contains("[error] [AppDelegate] The saved sign-in could not be read"),
                  c.signIn != SecureReadProblem::none);
    }
}

// A recording that a pause's end started while the program was not running
// says so; a saved clip's link on the clipboard is told, with the clip's name.
TEST_F(DelegateFixture, APauseThatEndedAndACopiedLinkAreAnnounced) {
    auto d = make();
    d->setStatusPresenter(std::make_shared<FakeStatus>(log));
    log.clear();
    d->announceResumedRecording(true);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(),
              "notify Pelmarot is recording / Your pause ended while Pelmarot was not running, so it records again. "
              "Click the tray icon to stop it.");
    log.clear();
    d->announceLinkCopied("Firsttry");
    EXPECT_EQ(log, (std::vector<std::string>{"notify Share link copied / The link to \"Firsttry\" is on the "
                                             "clipboard: paste it to share the clip."}));
}

// "Edit timeline" over an hour without recordings says so (it did nothing).
TEST_F(DelegateFixture, EditTimelineWithoutRecordingsSaysSo) {
    recordings = {};
    auto d = make();
    d->launchStudio(StudioMode::lastHour);
    settleListing();
    ASSERT_EQ(alerts->calls.size(), 1u);
    EXPECT_EQ(alerts->calls[0].style, AlertStyle::informational);
    EXPECT_EQ(alerts->calls[0].title.value_or(QString()).toStdString(),
              "There is no screen recording in the last hour.");
    EXPECT_EQ(alerts->calls[0].message.toStdString(), "Press the record button in the tray icon's menu to start one.");
    EXPECT_EQ(std::count(log.begin(), log.end(), "studio present"), 0);
}

TEST_F(DelegateFixture, AFailedRecordingIsReportedAndNotResumedAtTheNextLaunch) {
    auto d = make();
    settings.preferences.setRecording(true);
    d->recordDidErrorWithVideo("/x.mp4", RecorderError{"capture", -5, "device lost"});
    EXPECT_TRUE(alerts->calls.empty());  // reported from the main queue
    test::runMainLoopUntil([&] { return !alerts->calls.empty(); });
    ASSERT_EQ(alerts->calls.size(), 1u);
    EXPECT_EQ(alerts->calls[0].style, AlertStyle::critical);
    EXPECT_EQ(alerts->calls[0].message, "device lost");
    EXPECT_FALSE(Util::boolean(settings.defaults, PreferenceKey::isRecording, true));
}

// The desktop's screen sharing: the user's Cancel in its dialog is an answer,
// not a failure (no alert at all), and so is the user's stop before the
// recording began; a portal that cannot share is one alert with its reason;
// a share that sent no picture is one alert that says so; a share the
// desktop ended while recording is one alert that says so. None is resumed
// at the next launch. Without a tray, every start that ended without a
// recording shows the window again (it was minimised at Record); the ended
// share opens the studio instead.
TEST_F(DelegateFixture, ScreenSharingAnswersAreToldOnceOrNotAtAll) {
    struct Case {
        int code;
        const char* description;
        std::size_t alerts;
        const char* title;
        const char* message;
        bool windowShown;
    };
    const Case cases[] = {
        {capture_codes::kScreenShareCancelled, "The screen sharing was cancelled.", 0, "", "", true},
        {RecordManager::kStartStoppedCode, "The recording was stopped before it started.", 0, "", "", true},
        {capture_codes::kScreenShareFailed, "The screen cannot be shared: the portal could not.", 1, "Recording failed",
         "The screen cannot be shared: the portal could not.", true},
        {RecordManager::kStartTimeoutCode, "No picture of the screen came: nothing was recorded.", 1,
         "Recording failed",
         "The desktop shared the screen but sent no picture of it, so nothing was recorded and no file was kept. "
         "Press Record to try again; if it happens again, the desktop's screen sharing does not work here.",
         true},
        {capture_codes::kScreenShareEnded, "The desktop stopped sharing the screen.", 1, "Screen sharing ended",
         "The desktop stopped sharing your screen, so the recording stopped. What was recorded until then is "
         "kept.",
         false},
    };
    // Through the portal, as on Wayland.
    DisplaySession wayland;
    wayland.kind = SessionKind::Wayland;
    wayland.capture = CaptureMethod::Portal;
    setCurrentDisplaySession(wayland);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        alerts->calls.clear();
        auto d = make();
        status->windowMode = true;
        d->setStatusPresenter(status);
        log.clear();
        settings.preferences.setRecording(true);
        d->recordDidErrorWithVideo("/x.mp4", RecorderError{"com.pelmarot.capture", c.code, c.description});
        test::runMainLoopUntil([&] { return !alerts->calls.empty(); }, std::chrono::milliseconds(500));
        test::runMainLoopFor(std::chrono::milliseconds(50));
        EXPECT_EQ(std::count(log.begin(), log.end(), "window shown"), c.windowShown ? 1 : 0);
        ASSERT_EQ(alerts->calls.size(), c.alerts);
        if (c.alerts) {
            EXPECT_EQ(alerts->calls[0].style,
                      c.code == capture_codes::kScreenShareEnded ? AlertStyle::informational : AlertStyle::critical);
            EXPECT_EQ(alerts->calls[0].title.value_or(QString()).toStdString(), c.title);
            EXPECT_EQ(alerts->calls[0].message.toStdString(), c.message);
        }
        EXPECT_FALSE(Util::boolean(settings.defaults, PreferenceKey::isRecording, true));
    }
    DisplaySession x11;
    x11.kind = SessionKind::X11;
    setCurrentDisplaySession(x11);
}

// Without a tray (and often without a task bar) the program's window comes
// back whenever the studio closes; with a tray the icon is there.
TEST_F(DelegateFixture, TheStudioClosingShowsTheWindowWithoutATray) {
    auto d = make();
    ASSERT_TRUE(studio->didClose) << "the studio's closing reaches no one";
    status->windowMode = true;
    d->setStatusPresenter(status);
    log.clear();
    studio->didClose();
    EXPECT_EQ(std::count(log.begin(), log.end(), "window shown"), 1);
    status->windowMode = false;
    log.clear();
    studio->didClose();
    EXPECT_EQ(std::count(log.begin(), log.end(), "window shown"), 0);
}

// "My videos" says a recording waits in the studio while one is open; once
// the studio closed without a save ("Close the editor?" answered Yes), it
// says so no more.
TEST_F(DelegateFixture, MyVideosNoLongerSaysARecordingWaitsOnceTheStudioClosed) {
    recordings = {completedClip(1, 9500)};
    auto d = make();
    d->launchStudio(StudioMode::lastHour);
    settleListing();
    ASSERT_TRUE(studio->visible);
    EXPECT_NE(std::find(log.begin(), log.end(), "browser unsaved"), log.end());
    log.clear();
    studio->visible = false;
    studio->didClose();
    EXPECT_EQ(log, (std::vector<std::string>{"browser saved", "browser refresh"}));
}

TEST_F(DelegateFixture, DiskFullOpensTheStudioBeforeTheAlert) {
    recordings = {completedClip(1, 9500)};
    auto d = make();
    alerts->answers = {kAlertFirstButtonReturn};
    d->recordDidErrorWithVideo("/x.mp4", RecorderError{"capture", kRecorderDiskFullCode, "full"});
    test::runMainLoopUntil([&] { return !alerts->calls.empty(); });
    EXPECT_FALSE(listedOnMainThread);
    EXPECT_NE(std::find(log.begin(), log.end(), "studio present"), log.end());
    ASSERT_EQ(alerts->calls.size(), 1u);
    EXPECT_EQ(alerts->calls[0].style, AlertStyle::critical);
    EXPECT_EQ(alerts->calls[0].title.value_or(QString()).toStdString(), "Your disk is full");
    EXPECT_EQ(alerts->calls[0].message.toStdString(),
              "Recording stopped because there is no space left on the disk. Free some space and try again.");
}

TEST_F(DelegateFixture, ReopenShowsTheBrowserOnlyWhenSignedInAndAllowed) {
    struct Case {
        bool signedIn, allowed, shown;
    } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
    for (const auto& c : cases) {
        signedIn = c.signedIn;
        allowed = c.allowed;
        auto d = make();
        log.clear();
        EXPECT_TRUE(d->applicationShouldHandleReopen());
        EXPECT_EQ(log.size(), c.shown ? 1u : 0u);
    }
}

TEST_F(DelegateFixture, SignOutClosesTheBrowserAndTheStudio) {
    auto d = make();
    d->didLogout();
    test::runMainLoopUntil([&] { return log.size() >= 3; });
    EXPECT_EQ(log, (std::vector<std::string>{"browser sync", "browser close", "studio close"}));
}

TEST_F(DelegateFixture, StudioWindowCalls) {
    auto d = make();
    // Proposed 1000 with 28-point title bars: content 944, frame 944 + 28.
    const auto size = d->studioWindowWillResize(1000, 28);
    EXPECT_DOUBLE_EQ(size.first, 944.0 * 16 / 9);
    EXPECT_DOUBLE_EQ(size.second, 972);
    EXPECT_FALSE(d->studioWindowShouldClose());
    d->studioWindowWillClose();
    EXPECT_EQ(log, (std::vector<std::string>{"close warning", "browser saved", "browser refresh"}));
}

}  // namespace
}  // namespace pm
