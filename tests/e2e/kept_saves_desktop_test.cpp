// End to end on the test desktop: what a save, a pause and a stopped backend
// leave the user with, in the real program against the real local backend.
//
//   1. a clip saved in the studio without trimming lies in the export folder
//      afterwards, with the recording's bytes (the recordings folder is swept
//      after some hours);
//   2. "Pause recording" → "For 30 minutes" during a recording, then Quit: the
//      next start does not record;
//   3. the local backend ends during a save: the alert says the service on
//      this computer stopped, and Retry starts it again and finishes the
//      upload with the clip's bytes;
//   4. another account holds the backend's port: the program starts no
//      backend, sends that server nothing, and "Sign in" says why.
//
// Pictures are left beside the test program ("e2e_paused_studio.png",
// "e2e_backend_stopped_alert.png", "e2e_port_taken_alert.png").
#include <dirent.h>
#include <openssl/sha.h>

#include <QMenu>

#include "app/local_backend_keeper.h"
#include "backend_client/errors.h"
#include "e2e/e2e_screen.h"
#include "e2e/e2e_user_steps.h"
#include "support/other_account.h"
#include "uikit/localized.h"
#include "uikit/test_window_stack.h"

namespace pm {
namespace {

using namespace pm::e2e;

std::string sha256OfFile(const fs::path& file) {
    const std::string data = readText(file);
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    std::string hex;
    for (auto b : d) {
        static const char* digits = "0123456789abcdef";
        hex += {digits[b >> 4], digits[b & 15]};
    }
    return hex;
}

// The movies in `folder` (not below it).
std::vector<fs::path> moviesIn(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".mp4") out.push_back(e.path());
    return out;
}

// The movies the recorder wrote (the private recordings folder).
std::vector<fs::path> recordingsOf(const Profile& profile) {
    return moviesIn(profile.root / "data" / "Pelmarot" / "data");
}

// Where the signed-in settings menu's "Pause recording" sits in its window,
// and its submenu's "For 30 minutes" in the submenu's.
std::pair<QPoint, QPoint> measurePauseItems() {
    // Nothing is posted while measuring.
    PopoverContentViewController replica(test::windowStack(), replicaSettings(), replicaSettings().center());
    replica.validateUpdateItem = [] { return std::pair<QString, bool>(shellLocalized("CheckForUpdates"), true); };
    replica.setAttribute(Qt::WA_DontShowOnScreen);
    replica.show();
    QCoreApplication::processEvents();
    QMenu* menu = replica.loggedInMenu();
    Q_EMIT menu->aboutToShow();
    menu->adjustSize();
    QPoint pause, first;
    for (QAction* a : menu->actions())
        if (a->menu() && a->text() == localized("PauseRecording")) {
            pause = menu->actionGeometry(a).center();
            QMenu* sub = a->menu();
            sub->adjustSize();
            for (QAction* entry : sub->actions())
                if (entry->text() == localized("Pause30Minutes")) first = sub->actionGeometry(entry).center();
        }
    replica.hide();
    return {pause, first};
}

class KeptSavesEndToEnd : public AppShellEndToEnd {
protected:
    KeptSavesEndToEnd() { storageDelayMs = 0; }
    void signIn(TrayPopover& tray, const PopoverLayout& layout) {
        signInFromTheSettingsMenu(tray, layout, profile, backend,
                                  "email=kept%40localhost&firstName=Kept&lastName=Clips");
    }
};

TEST_F(KeptSavesEndToEnd, AnUntrimmedSaveLeavesTheRecordingInTheExportFolder) {
    const PopoverLayout layout = measurePopover();
    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));
    ASSERT_NO_FATAL_FAILURE(signIn(tray, layout));
    std::optional<XWindow> studio;
    ASSERT_NO_FATAL_FAILURE(recordFromTheTray(tray, layout, profile, 3s, studio));
    const auto recordings = recordingsOf(profile);
    ASSERT_EQ(recordings.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(saveInTheStudio(*studio, profile));
    EXPECT_FALSE(contains(profile.log(), "[ExportItem] Export and save")) << "the clip was trimmed";

    const auto clips = moviesIn(profile.root / "videos" / "Pelmarot");
    ASSERT_EQ(clips.size(), 1u) << "the saved clip is not in the export folder";
    std::error_code ec;
    const auto recordedBytes = fs::file_size(recordings.front(), ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(fs::file_size(clips.front(), ec), recordedBytes);
    const std::string recorded = sha256OfFile(recordings.front());
    EXPECT_EQ(sha256OfFile(clips.front()), recorded);
    // The recordings folder is swept after some hours: the clip stays, whole.
    fs::remove(recordings.front());
    EXPECT_EQ(sha256OfFile(clips.front()), recorded) << "the clip went with the recording";
}

TEST_F(KeptSavesEndToEnd, PauseThenQuitDoesNotRecordAtTheNextStart) {
    const PopoverLayout layout = measurePopover();
    const auto pauseItems = measurePauseItems();
    const QPoint pauseItem = pauseItems.first, thirtyMinutes = pauseItems.second;
    ASSERT_FALSE(pauseItem.isNull());
    const QPoint quitItem = measurePopoverQuit(true);
    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));
    const qint64 pid = tray.pid;
    ASSERT_NO_FATAL_FAILURE(signIn(tray, layout));

    const auto started = [&] { return countOf(profile.log(), "[Recorder] Start with destination"); };
    const auto stopped = [&] { return countOf(profile.log(), " is stopped."); };
    ASSERT_TRUE(tray.click(layout.record, [&] { return countOf(profile.log(), "[StatusViewModel] Start record"); }));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return started() == 1; }, kStep)) << "recording did not start";
    test::runMainLoopUntil([&] { return !popoverWindow(pid); }, kStep);
    test::runMainLoopFor(2s);

    // The settings menu's "Pause recording", then "For 30 minutes".
    const bool paused = chooseFromTheSettingsMenu(tray, layout, pauseItem, [&](const std::vector<QString>& withMenu) {
        std::optional<XWindow> sub;
        if (!test::runMainLoopUntil([&] { return (sub = otherWindow(pid, withMenu)).has_value(); }, 10s)) return false;
        raise(*sub);
        clickAt(sub->frame.topLeft() + thirtyMinutes);
        return test::runMainLoopUntil([&] { return stopped() == 1; }, kStep);
    });
    ASSERT_TRUE(paused) << "\"For 30 minutes\" did not pause the recording";
    // The popover made way for the studio the stop opened.
    std::optional<XWindow> studio;
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            for (const auto& w : visibleWindows(pid))
                if (w.frame.width() >= 800 && w.frame.height() >= 400 && !isMyVideosWindow(w)) studio = w;
            return studio.has_value();
        },
        kStep));
    test::runMainLoopFor(1500ms);
    savePicture(studio->frame, QStringLiteral("e2e_paused_studio.png"));
    EXPECT_FALSE(popoverWindow(pid)) << "the popover stays over the studio";

    // Quit from the settings menu; the studio asks, "Quit" ends the program.
    const AlertLayout approval =
        measureAlert(shellLocalized("QuitError"), shellLocalized("UnsavedRecordMessageOnQuit"),
                     QStringLiteral("Cancel"), QStringLiteral("Quit"), true, localized("Quit"));
    std::optional<XWindow> alert;
    chooseFromTheSettingsMenu(tray, layout, quitItem, [&](const std::vector<QString>& withMenu) {
        return (alert = waitForNewWindow(pid, withMenu, approval.size)).has_value();
    });
    ASSERT_TRUE(alert) << "Quit with the studio open did not ask";
    raise(*alert);
    ASSERT_TRUE(clickAt(alert->frame.topLeft() + approval.button));
    ASSERT_TRUE(app->waitForFinished(30000))
        << "the program did not end after \"Quit\"; " << test::threadStacks(app->processId());
    const auto settings = settingsFileOf(profile);
    EXPECT_FALSE(settings.value("isRecording", false)) << settings.dump(2);

    // Started again, it does not record.
    TrayPopover again(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, again));
    test::runMainLoopFor(5s);
    EXPECT_EQ(started(), 1u) << "the paused recording started again at the next start";
    EXPECT_FALSE(contains(profile.log(), "[Recorder] Resuming the recording")) << "a resume was announced";
    // The pause is not forgotten: it goes on until the end it had.
    EXPECT_TRUE(contains(profile.log(), "[Recorder] The pause goes on for")) << "the pause was forgotten";
    EXPECT_TRUE(settingsFileOf(profile).contains("com.pelmarot.recorder.pauseEnd"));
}

// The configured backend is the local one, and the program may start it: the
// program's keeper starts it through a small script with the test backend's
// database, so that the account and the stored files stay the same.
class StoppedBackendEndToEnd : public AppShellEndToEnd {
protected:
    StoppedBackendEndToEnd() { storageDelayMs = 4000; }
    void SetUp() override {
        AppShellEndToEnd::SetUp();
        if (HasFatalFailure()) return;
        starter = profile.root / "start-backend.sh";
        std::ofstream(starter) << "#!/bin/sh\nexec '" << PELMAROT_BACKEND_BINARY << "' --database '"
                               << backend.database.string() << "' \"$@\"\n";
        fs::permissions(starter, fs::perms::owner_all);
        // The upload gives up on the stopped backend after its rounds of
        // retries; a short first back-off (0.05 s, doubling) makes those
        // rounds take seconds instead of a minute and a half.
        ASSERT_NO_FATAL_FAILURE(changeSettingsFile(profile, {{"LocalBackendPort", backend.port},
                                                             {"LocalBackendProgram", starter.string()},
                                                             {"UploadRetryDelaySeconds", 0.05}}));
    }
    void TearDown() override {
        AppShellEndToEnd::TearDown();
        // The backend the program started outlives it by design: the test ends it.
        for (pid_t pid : startedBackends()) ::kill(pid, SIGTERM);
    }
    std::vector<pid_t> startedBackends() const {
        std::vector<pid_t> out;
        DIR* proc = ::opendir("/proc");
        if (!proc) return out;
        const std::string needle = std::string("--port") + '\0' + std::to_string(backend.port) + '\0';
        while (dirent* e = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
            if (pid <= 0) continue;
            std::error_code ec;
            const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
            if (ec || exe != fs::path(PELMAROT_BACKEND_BINARY).string()) continue;
            if (contains(readText("/proc/" + std::to_string(pid) + "/cmdline"), needle)) out.push_back(pid);
        }
        ::closedir(proc);
        return out;
    }
    // As startToTheTray(), with the keeper of the local backend switched on.
    void startAsUser(TrayPopover& tray) {
        const auto launches = [&] { return countOf(profile.log(), "[AppDelegate] Application did Finish Launch"); };
        app = std::make_unique<QProcess>();
        auto env = profile.env();
        env.remove(QStringLiteral("PELMAROT_NO_LOCAL_BACKEND"));
        if (!browserFolder.empty()) {
            // Its web pages go to this browser, ahead of the one that does nothing.
            const QString folder = QString::fromStdString(browserFolder.string());
            env.insert(QStringLiteral("XDG_CONFIG_DIRS"), folder + ':' + env.value(QStringLiteral("XDG_CONFIG_DIRS")));
            env.insert(QStringLiteral("XDG_DATA_DIRS"), folder + ':' + env.value(QStringLiteral("XDG_DATA_DIRS")));
        }
        app->setProcessEnvironment(env);
        app->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app->start(QStringLiteral(PELMAROT_BINARY));
        ASSERT_TRUE(app->waitForStarted(10000));
        tray = TrayPopover(app->processId());
        ASSERT_TRUE(test::runMainLoopUntil([&] { return launches() > 0; }, kLaunch));
        ASSERT_TRUE(tray.waitForIcon());
    }
    fs::path starter;
    fs::path browserFolder;  // a browser of the test's (empty: none opens anything)
};

TEST_F(StoppedBackendEndToEnd, RetryStartsTheLocalBackendAgainAndFinishesTheSave) {
    const PopoverLayout layout = measurePopover();
    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startAsUser(tray));
    const qint64 pid = tray.pid;
    ASSERT_TRUE(logShows(profile, "[LocalBackend] the local backend answers on port"));
    ASSERT_NO_FATAL_FAILURE(signInFromTheSettingsMenu(tray, layout, profile, backend,
                                                      "email=stopped%40localhost&firstName=Stop&lastName=Ped"));
    std::optional<XWindow> studio;
    ASSERT_NO_FATAL_FAILURE(recordFromTheTray(tray, layout, profile, 3s, studio));
    ASSERT_NO_FATAL_FAILURE(saveInTheStudio(*studio, profile, 1, false));

    // The backend ends while the movie is being uploaded.
    const AlertLayout alertLayout =
        measureAlert(QString::fromStdString(ProcessType::VideoUpload("pelmarot").title()),
                     QString::fromStdString(LocalBackendKeeper::stoppedMessage()), QStringLiteral("UploadCancel"),
                     QStringLiteral("Retry"), std::nullopt, localized("Retry"));
    const auto before = windowIds(pid);
    backend.stop();
    // The upload rides out short outages first: it gives up after some
    // rounds of retries (seconds with the back-off set above).
    const auto alert = waitForNewWindow(pid, before, alertLayout.size, 120s);
    ASSERT_TRUE(alert) << "no alert said that the service on this computer stopped";
    savePicture(alert->frame, QStringLiteral("e2e_backend_stopped_alert.png"));
    EXPECT_TRUE(contains(profile.log(), "[MediaBrowser] Upload failed"));

    raise(*alert);
    ASSERT_TRUE(clickAt(alert->frame.topLeft() + alertLayout.button));
    ASSERT_TRUE(logShows(profile, "[LocalBackend] started the local backend", kStep))
        << "Retry did not start the backend";
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return countOf(profile.log(), "[PelmarotClipSave] Video uploaded") >= 1; }, 120s))
        << "the retried upload did not finish; the started backend's output:\n"
        << readText(profile.root / "state" / "Pelmarot" / "local-backend.log");
    EXPECT_EQ(startedBackends().size(), 1u);

    // The backend holds the clip's bytes.
    const auto clips = moviesIn(profile.root / "videos" / "Pelmarot");
    ASSERT_EQ(clips.size(), 1u);
    const std::string clip = sha256OfFile(clips.front());
    std::vector<std::string> stored;
    for (const auto& file : backend.texts("SELECT file FROM storage_videos"))
        stored.push_back(sha256OfFile(backend.database.parent_path() / "local-storage" / file));
    EXPECT_NE(std::find(stored.begin(), stored.end(), clip), stored.end())
        << "the backend holds none of the clip's bytes (" << stored.size() << " stored)";
}

// While the backend is down, another account (uid 65534) takes its port. The
// program does not take that server for its backend: it starts none, and the
// settings menu's "Sign in" and "Open web app" and the studio's "Sign in"
// send the browser nowhere and say why. The other account's server gets not a byte. Once it has gone,
// "Sign in" starts the user's own backend and opens its page once it
// answers, and so does "Open web app". The browser here writes down the
// addresses it is handed.
TEST_F(StoppedBackendEndToEnd, AnotherAccountOnTheServicePortGetsNothingAndTheUserSeesWhy) {
    if (const auto why = test::otherAccountUnavailable()) GTEST_SKIP() << *why;
    const fs::path opened = profile.root / "opened-in-the-browser.txt";
    const fs::path browser = profile.root / "browser";
    fs::create_directories(browser / "applications");
    std::ofstream(browser / "record-url") << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
    fs::permissions(browser / "record-url", fs::perms::owner_all);
    std::ofstream(browser / "applications" / "pelmarot-tests-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Browser (tests)\nExec=" << (browser / "record-url").string()
        << " %u\nNoDisplay=true\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(browser / "mimeapps.list") << "[Default Applications]\n"
                                                "x-scheme-handler/http=pelmarot-tests-browser.desktop\n"
                                                "x-scheme-handler/https=pelmarot-tests-browser.desktop\n";
    const auto openedPages = [&] { return fs::exists(opened) ? readText(opened) : std::string(); };
    browserFolder = browser;

    backend.stop();
    std::optional<test::OtherAccountListener> squatter;
    squatter.emplace(backend.port, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nlogin");
    ASSERT_EQ(squatter->port(), backend.port) << "the other account could not take the port";
    const PopoverLayout layout = measurePopover();
    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startAsUser(tray));
    const std::string port = std::to_string(backend.port);
    ASSERT_TRUE(logShows(profile, "[LocalBackend] the local backend is not started: Port " + port +
                                      " on the loopback address is held by another account (uid 65534)"));
    EXPECT_TRUE(startedBackends().empty());

    const QString message = QString::fromStdString(PelmarotError::portTaken(backend.port, "nobody").description());
    const AlertLayout alertLayout = measureAlert(QString::fromStdString(ProcessType::Login().title()), message,
                                                 std::nullopt, std::nullopt, std::nullopt, localized("OK"));
    // Chooses `item` of the settings menu; true once an alert laid out as
    // `alertOf` showed (its picture kept) and was closed.
    const auto chooseAndClose = [&](const QPoint& item, const AlertLayout& alertOf, const QString& picture) {
        std::optional<XWindow> alert;
        if (!chooseFromTheSettingsMenu(tray, layout, item, [&](const std::vector<QString>& before) {
                alert = waitForNewWindow(tray.pid, before, alertOf.size, kStep);
                return alert.has_value();
            }))
            return false;
        savePicture(alert->frame, picture);
        raise(*alert);
        const bool closed = clickAt(alert->frame.topLeft() + alertOf.button);
        test::runMainLoopFor(500ms);
        return closed;
    };
    // "Sign in", then "Open web app" (signed out, it opens the sign-in page).
    EXPECT_TRUE(chooseAndClose(layout.firstMenuItem, alertLayout, QStringLiteral("e2e_port_taken_alert.png")))
        << "Sign in: no alert said that another account holds the port";
    EXPECT_TRUE(chooseAndClose(layout.secondMenuItem, alertLayout, QStringLiteral("e2e_port_taken_web_app_alert.png")))
        << "Open web app: no alert said that another account holds the port";
    // The studio's "Sign in" (asked for by a save while signed out) too.
    std::optional<XWindow> studio;
    ASSERT_NO_FATAL_FAILURE(recordFromTheTray(tray, layout, profile, 3s, studio));
    const AlertLayout signInPrompt = measureAlert(localized("ShareConfigureTitle"), localized("ShareConfigureMessage"),
                                                  QStringLiteral("CloseAction"), QStringLiteral("ShareConfigureAction"),
                                                  std::nullopt, localized("ShareConfigureAction"));
    const QPoint save = measureStudioSave(studio->frame.size());
    std::optional<XWindow> prompt;
    for (int attempt = 0; attempt < 3 && !prompt; ++attempt) {
        const auto before = windowIds(tray.pid);
        raise(*studio);
        test::runMainLoopFor(300ms);
        ASSERT_TRUE(clickAt(studio->frame.topLeft() + save));
        prompt = waitForNewWindow(tray.pid, before, signInPrompt.size);
    }
    ASSERT_TRUE(prompt) << "Save while signed out did not ask to sign in";
    raise(*prompt);
    const auto beforeSignIn = windowIds(tray.pid);
    ASSERT_TRUE(clickAt(prompt->frame.topLeft() + signInPrompt.button));
    const auto studioAlert = waitForNewWindow(tray.pid, beforeSignIn, alertLayout.size, kStep);
    ASSERT_TRUE(studioAlert) << "the studio's Sign in did not say that another account holds the port";
    savePicture(studioAlert->frame, QStringLiteral("e2e_port_taken_studio_alert.png"));
    raise(*studioAlert);
    ASSERT_TRUE(clickAt(studioAlert->frame.topLeft() + alertLayout.button));
    test::runMainLoopFor(500ms);
    EXPECT_EQ(countOf(profile.log(), "[Backend] the page http://127.0.0.1:" + port + "/login"), 3u);
    EXPECT_EQ(openedPages(), "") << "the browser was sent to the other account's port";
    EXPECT_EQ(squatter->bytesReceived(), 0u) << "the other account's server was sent bytes";
    EXPECT_TRUE(startedBackends().empty());

    // Once the other account's program has gone, a start of the backend that
    // fails is said, and no page opens after it.
    squatter.reset();
    const std::string words = "The data folder /srv/shared belongs to another account (nobody)";
    const std::string starterText = readText(starter);
    std::ofstream(starter) << "#!/bin/sh\necho \"pelmarot-backend: " << words << "\" >&2\nexit 6\n";
    const AlertLayout failedLayout = measureAlert(
        QString::fromStdString(ProcessType::Login().title()),
        QString::fromStdString("The Pelmarot service on this computer ended as it started (exit status 6): " + words +
                               ". So the page was not opened."),
        std::nullopt, std::nullopt, std::nullopt, localized("OK"));
    ASSERT_TRUE(
        chooseAndClose(layout.firstMenuItem, failedLayout, QStringLiteral("e2e_backend_start_failed_alert.png")))
        << "no alert said that the backend's start failed";
    EXPECT_EQ(openedPages(), "") << "a page was opened after a failed start";

    // "Open web app" (signed out: the sign-in page) starts the user's own
    // backend and opens its page once it answers; "Sign in" finds it
    // answering.
    std::ofstream(starter) << starterText;
    const std::string page = "http://127.0.0.1:" + port + "/login?client=mac\n";
    ASSERT_TRUE(chooseFromTheSettingsMenu(tray, layout, layout.secondMenuItem, [&](const std::vector<QString>&) {
        return test::runMainLoopUntil([&] { return openedPages() == page; }, kStep);
    })) << openedPages();
    EXPECT_TRUE(contains(profile.log(), "[LocalBackend] started the local backend"));
    EXPECT_EQ(startedBackends().size(), 1u) << "the page was opened without the user's own backend";
    ASSERT_TRUE(startSignInFromTheSettingsMenu(tray, layout, profile));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return openedPages() == page + page; }, kStep)) << openedPages();
    EXPECT_EQ(startedBackends().size(), 1u);
}

}  // namespace
}  // namespace pm
