// End to end on the test desktop: the real `pelmarot` program, pointed at the
// real `pelmarot-backend` on a free loopback port, is driven from outside as
// a user would drive it (clicks with xdotool, a second copy of the program
// with a "pelmarot:" URL) and observed through its log, the backend's
// database and the files it writes.
//
//   1. sign-in: the popover's settings menu starts a sign-in, the backend's
//      sign-in form answers with the application's URL, a second copy hands
//      that URL to the running one, which registers the device and queries
//      the user;
//   2. a click on the tray icon and on record records the screen and the
//      test tone; a second click on record stops it;
//   3. the stop opens the studio over the recording;
//   4. quitting from the popover while the studio holds the unsaved
//      recording asks for approval, and Cancel keeps the program running;
//   5. Save in the studio uploads the recording (the backend's storage
//      answers slowly here, so the upload lasts a while); quitting during
//      the upload asks again, Cancel lets it finish, the backend holds the
//      video as uploaded and the share link is on the clipboard;
//   6. a terminate signal ends the program without asking.
//
// Pictures are left beside the test program ("e2e_popover.png",
// "e2e_popover_signed_in.png", "e2e_camera.png", "e2e_studio.png", "e2e_quit_approval.png",
// "e2e_quit_during_upload.png").
#include <QClipboard>

#include "backend_client/backend_config.h"
#include "e2e/e2e_screen.h"
#include "e2e/e2e_user_steps.h"

namespace pm {
namespace {

using namespace pm::e2e;

TEST_F(AppShellEndToEnd, SignInThroughTheURLSchemeThenRecordFromTheTray) {
    const PopoverLayout layout = measurePopover();
    const QPoint quitItem = measurePopoverQuit(true);
    // The program starts, and its icon sits in the tray host.
    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));
    const qint64 pid = tray.pid;

    // ---- 1. Sign-in through the URL scheme.
    ASSERT_TRUE(tray.open()) << "a click on the tray icon did not open the popover";
    test::runMainLoopFor(300ms);  // let it paint before the picture
    savePicture(tray.popover->frame.united(tray.icon->frame), QStringLiteral("e2e_popover.png"));
    // No browser opens on the test desktop; the sign-in is pending all the same.
    const bool signInStarted = startSignInFromTheSettingsMenu(tray, layout, profile);
    ASSERT_TRUE(signInStarted) << "the settings menu's \"Sign in\" did not start a sign-in";

    // The web application's sign-in form answers with the application's URL.
    httplib::Client web("127.0.0.1", backend.port);
    auto answer =
        web.Post("/login", "email=e2e%40localhost&firstName=End&lastName=ToEnd", "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 303);
    const std::string callback = answer->get_header_value("Location");
    ASSERT_EQ(callback.rfind("pelmarot:", 0), 0u) << callback;

    // The browser hands it on through the registered URL handler: a second
    // copy that hands it to the running one and ends.
    std::string handlerErrors;
    EXPECT_EQ(openThroughURLHandler(profile, callback, &handlerErrors), 0) << handlerErrors;
    ASSERT_TRUE(logShows(profile, "[URLEventHandler] Handle URL"));

    // The running copy registers the device and asks for the user.
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            const std::string log = profile.log();
            return contains(log, "[Auth] activate device") || contains(log, "[Auth] receive malformed URL");
        },
        kStep));
    if (!contains(profile.log(), "[Auth] activate device")) {
        ADD_FAILURE() << "the program did not accept the sign-in form's callback URL (it needs the path \"/login\"): "
                      << callback.substr(0, callback.find('?'));
        // Go on with the same token in the form the program reads, so that
        // the steps after the sign-in still run.
        const std::string fixed = "pelmarot://app/login" + callback.substr(callback.find('?'));
        auto retry = startProgram(profile, {QString::fromStdString(fixed)});
        ASSERT_TRUE(retry->waitForFinished(60000));
        ASSERT_TRUE(logShows(profile, "[Auth] activate device"));
    }
    EXPECT_TRUE(test::runMainLoopUntil([&] { return backend.count("SELECT COUNT(*) FROM devices") == 1; }, kStep))
        << "no device registered at the backend";
    // The user's details arrived: the account reports its first sign-in.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return contains(profile.analytics(), "\"FirstLogin\""); }, kStep))
        << "the user was not queried";
    EXPECT_FALSE(contains(profile.log(), callback.substr(callback.find("token=") + 6)))
        << "the sign-in token was logged";
    EXPECT_EQ(app->state(), QProcess::Running);

    // ---- 2. Record from the tray. The popover may still be open from the
    // sign-in (no browser took the focus here); it shows the signed-in state
    // either way.
    ASSERT_TRUE(tray.open());
    test::runMainLoopFor(300ms);
    savePicture(tray.popover->frame.united(tray.icon->frame), QStringLiteral("e2e_popover_signed_in.png"));
    // Signed in with the camera on (the default), the open popover brings up
    // the test camera: the oval (the default shape) at its large size on a
    // screen 1920 wide, at the left edge, 55 points above the bottom of the
    // first screen's available area.
    {
        const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
        const int side = QGuiApplication::primaryScreen()->geometry().width() >= 1920 ? 240 : 120;
        const QRect expected(visible.x(), visible.y() + visible.height() - 55 - side, side, side);
        EXPECT_TRUE(test::runMainLoopUntil(
            [&] {
                for (const auto& w : visibleWindows(pid))
                    if (w.frame == expected) return true;
                return false;
            },
            10s))
            << "no camera window at " << expected.x() << "," << expected.y() << " " << side << "x" << side;
        test::runMainLoopFor(500ms);
        savePicture(expected, QStringLiteral("e2e_camera.png"));
    }
    const auto starts = [&] { return countOf(profile.log(), "[StatusViewModel] Start record"); };
    const auto stops = [&] { return countOf(profile.log(), "[StatusViewModel] Stop record"); };
    ASSERT_TRUE(tray.click(layout.record, starts)) << "the record button did not answer";
    ASSERT_TRUE(logShows(profile, "[Recorder] Start with destination")) << "recording did not start";
    // Signed in, the test microphone (the tone) is recorded too.
    EXPECT_TRUE(logShows(profile, "[RecorderSettings] Mic Recording"));
    EXPECT_TRUE(tray.waitClosed()) << "the popover stays open while recording";
    // A few seconds of screen and tone.
    test::runMainLoopFor(3s);

    ASSERT_TRUE(tray.click(layout.record, stops)) << "the stop button did not answer";
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            const std::string log = profile.log();
            return contains(log, "[Recorder] recorder ") && contains(log, " is stopped.");
        },
        kStep))
        << "recording did not stop";

    // The recording holds the screen and the tone.
    std::vector<fs::path> movies;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !(movies = profile.files(".mp4")).empty(); }, kStep));
    const QString probe =
        run(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                        QStringLiteral("stream=codec_type:format=duration"), QStringLiteral("-of"),
                                        QStringLiteral("json"), QString::fromStdString(movies.front().string())});
    const auto info = nlohmann::json::parse(probe.toStdString(), nullptr, false);
    ASSERT_FALSE(info.is_discarded()) << probe.toStdString();
    std::vector<std::string> kinds;
    for (const auto& s : info.value("streams", nlohmann::json::array())) kinds.push_back(s.value("codec_type", ""));
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "video"), kinds.end()) << probe.toStdString();
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "audio"), kinds.end()) << probe.toStdString();
    const double seconds = std::atof(info["format"].value("duration", "0").c_str());
    EXPECT_GT(seconds, 1.0) << probe.toStdString();
    // The sound is the test tone, not silence.
    QProcess loudness;
    loudness.start(QStringLiteral("ffmpeg"),
                   {QStringLiteral("-hide_banner"), QStringLiteral("-nostats"), QStringLiteral("-i"),
                    QString::fromStdString(movies.front().string()), QStringLiteral("-map"), QStringLiteral("0:a"),
                    QStringLiteral("-af"), QStringLiteral("volumedetect"), QStringLiteral("-f"), QStringLiteral("null"),
                    QStringLiteral("-")});
    ASSERT_TRUE(loudness.waitForFinished(60000));
    const QString report = QString::fromUtf8(loudness.readAllStandardError());
    const auto at = report.indexOf(QStringLiteral("max_volume: "));
    ASSERT_GE(at, 0) << report.toStdString();
    const double maxVolume = report.mid(at + 12).section(QLatin1Char(' '), 0, 0).toDouble();
    EXPECT_GT(maxVolume, -40.0) << "the recording is silent: " << report.toStdString();

    // ---- 3. Stop opened the studio over the recording: a large window of the
    // program's own.
    std::optional<XWindow> studio;
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            for (const auto& w : visibleWindows(pid))
                if (w.frame.width() >= 800 && w.frame.height() >= 400) studio = w;
            return studio.has_value();
        },
        kStep))
        << "the studio did not open after the stop";
    raise(*studio);
    test::runMainLoopFor(1500ms);  // the player shows its first picture
    savePicture(studio->frame, QStringLiteral("e2e_studio.png"));

    // Quits from the popover's settings menu and answers the approval that
    // must come, with
    // `message`, by a click on its "Cancel"; the program keeps running. The
    // alert is told from other new windows by its size. (A click, not a key:
    // the program need not hold the keyboard focus, and a synthetic key to a
    // window that closes on its press can leave the key held down on the
    // shared desktop.)
    auto quitAndCancel = [&](const std::string& message, const QString& picture) {
        const ApprovalLayout approval = measureQuitApproval(message);
        const auto cancels = [&] { return countOf(profile.log(), "[App] Quit approval: cancelled"); };
        const std::size_t cancelled = cancels();
        std::vector<QString> before;
        for (const auto& w : visibleWindows(pid)) before.push_back(w.id);
        // The alert is looked for below, once.
        const bool quitClicked =
            chooseFromTheSettingsMenu(tray, layout, quitItem, [](const std::vector<QString>&) { return true; });
        if (!quitClicked) return false;
        std::optional<XWindow> alert;
        const bool asked = test::runMainLoopUntil(
            [&] {
                for (const auto& w : visibleWindows(pid))
                    if (std::find(before.begin(), before.end(), w.id) == before.end() &&
                        w.frame.size() == approval.size)
                        alert = w;
                return alert.has_value();
            },
            kStep);
        if (!asked) return false;
        EXPECT_TRUE(logShows(profile, "[App] Quit needs approval: " + message));
        savePicture(alert->frame, picture);
        raise(*alert);
        EXPECT_TRUE(clickAt(alert->frame.topLeft() + approval.cancel));
        EXPECT_TRUE(test::runMainLoopUntil([&] { return cancels() > cancelled; }, kStep)) << "Cancel did not answer";
        EXPECT_FALSE(app->waitForFinished(1500)) << "Cancel keeps the program running";
        return true;
    };

    // ---- 4. Quit while the studio holds an unsaved recording: the quit
    // approval asks ("QuitError") instead of quitting.
    ASSERT_TRUE(quitAndCancel(shellLocalized("UnsavedRecordMessageOnQuit").toStdString(),
                              QStringLiteral("e2e_quit_approval.png")))
        << "quitting with an unsaved recording did not ask";

    // ---- 5. Save: the recording as it is goes to the export queue, and up.
    ASSERT_NO_FATAL_FAILURE(saveInTheStudio(*studio, profile, 1, false));
    // The studio closes once the clip is queued.
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
            for (const auto& w : visibleWindows(pid))
                if (w.id == studio->id) return false;
            return true;
        },
        kStep))
        << "the studio stays open after Save";

    // Quitting while the upload runs asks, for the upload's sake (saying that
    // the next start would finish it), and Cancel lets the upload go on.
    ASSERT_FALSE(contains(profile.log(), "[PelmarotClipSave] Video uploaded"))
        << "the upload ended too soon to quit during it";
    ASSERT_TRUE(
        quitAndCancel(localizedString("ExportKeptForNextStartOnQuit"), QStringLiteral("e2e_quit_during_upload.png")))
        << "quitting during an upload did not ask";

    // The upload finishes: the backend holds the video as uploaded, with one share.
    ASSERT_TRUE(logShows(profile, "[PelmarotClipSave] Video uploaded", 120s)) << "the upload did not finish";
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
            return backend.count("SELECT COUNT(*) FROM videos WHERE json_extract(record, '$.status') = 'uploaded'") ==
                   1;
        },
        kStep))
        << "the backend does not hold the video as uploaded";
    EXPECT_EQ(backend.count("SELECT COUNT(*) FROM shares"), 1);

    // The share link is on the clipboard, and its page answers.
    QString link;
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
            link = QGuiApplication::clipboard()->text();
            return link.startsWith(QString::fromStdString(backend.url() + "/share/"));
        },
        kStep))
        << "the clipboard holds \"" << link.toStdString() << "\", not the share link";
    if (link.startsWith(QString::fromStdString(backend.url() + "/share/"))) {
        httplib::Client web2("127.0.0.1", backend.port);
        auto page = web2.Get(link.mid(static_cast<int>(backend.url().size())).toStdString());
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
    }

    // ---- 6. A terminate signal ends the program without asking.
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    ASSERT_TRUE(app->waitForFinished(60000)) << "the program did not quit; " << test::threadStacks(app->processId());
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app->exitCode(), 0);
    EXPECT_EQ(countOf(profile.log(), "[App] Quit needs approval"), 2u);
    EXPECT_TRUE(contains(profile.log(), "[App] Terminate signal received"));
}

}  // namespace
}  // namespace pm
