// End to end on the test desktop, the main road of a user who has not signed
// in yet, driven from outside as a user would drive it:
//
//   1. a click on the tray icon and on record records the screen; a second
//      click on record stops it and the studio opens over the recording;
//   2. Save in the studio asks the user to sign in (the clip would go to the
//      user's account): the recording stays as it was, nothing is uploaded,
//      nobody is signed out and nothing relaunches; "Sign in" starts the web
//      sign-in;
//   3. Quit from the popover's settings menu while the studio still shows the
//      recording asks for approval; "Quit" ends the process, with its
//      terminate tasks, and the recording is still on disk.
//
// Pictures are left beside the test program ("e2e_sign_in_to_save.png",
// "e2e_quit_with_studio.png").
#include "e2e/e2e_screen.h"
#include "e2e/e2e_user_steps.h"

#include "uikit/localized.h"

namespace pm {
namespace {

using namespace pm::e2e;

class MainRoadEndToEnd : public AppShellEndToEnd {};

TEST_F(MainRoadEndToEnd, SignedOutSaveKeepsTheRecordingAndQuitWithTheStudioOpenEndsTheProgram) {
    const PopoverLayout layout = measurePopover();
    const QPoint quitItem = measurePopoverQuit(false);
    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));
    const qint64 pid = tray.pid;

    // ---- 1. Record a few seconds from the tray, signed out, then stop.
    std::optional<XWindow> studio;
    ASSERT_NO_FATAL_FAILURE(recordFromTheTray(tray, layout, profile, 3s, studio));
    std::vector<fs::path> movies = profile.files(".mp4");
    ASSERT_EQ(movies.size(), 1u);
    const fs::path recording = movies.front();
    std::error_code ec;
    const auto recordedBytes = fs::file_size(recording, ec);
    ASSERT_FALSE(ec);
    ASSERT_GT(recordedBytes, 0u);
    // A screen recording is private: the user's alone, in a folder of the user's alone.
    EXPECT_EQ(fs::status(recording).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(recording.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    // ---- 2. Save while signed out: the sign-in question, nothing else.
    const AlertLayout signInPrompt = measureAlert(localized("ShareConfigureTitle"), localized("ShareConfigureMessage"),
                                                  QStringLiteral("CloseAction"), QStringLiteral("ShareConfigureAction"),
                                                  std::nullopt, localized("ShareConfigureAction"));
    ASSERT_FALSE(signInPrompt.size.isEmpty());
    const QPoint save = measureStudioSave(studio->frame.size());
    std::optional<XWindow> prompt;
    for (int attempt = 0; attempt < 3 && !prompt; ++attempt) {
        const auto before = windowIds(pid);
        raise(*studio);
        test::runMainLoopFor(300ms);
        ASSERT_TRUE(clickAt(studio->frame.topLeft() + save));
        prompt = waitForNewWindow(pid, before, signInPrompt.size);
    }
    ASSERT_TRUE(prompt) << "Save while signed out did not ask to sign in";
    EXPECT_TRUE(contains(profile.log(), "[Studio] Save needs a signed-in user"));
    savePicture(prompt->frame, QStringLiteral("e2e_sign_in_to_save.png"));
    raise(*prompt);
    ASSERT_TRUE(clickAt(prompt->frame.topLeft() + signInPrompt.button));
    EXPECT_TRUE(logShows(profile, "[Studio] Sign-in started from the studio")) << "\"Sign in\" did not start a sign-in";
    EXPECT_TRUE(
        test::runMainLoopUntil([&] { return contains(profile.analytics(), "\"location\":\"Studio\""); }, kStep));
    // Time for an upload, a sign-out or a relaunch to show, were there one.
    test::runMainLoopFor(3s);
    EXPECT_EQ(app->state(), QProcess::Running);
    const std::string afterSave = profile.log();
    EXPECT_FALSE(contains(afterSave, "[Auth] Signing out"));
    EXPECT_FALSE(contains(afterSave, "[App] Relaunch Pelmarot"));
    EXPECT_FALSE(contains(afterSave, "[PelmarotShare] uploading"));
    EXPECT_EQ(backend.count("SELECT COUNT(*) FROM videos"), 0);
    ASSERT_TRUE(fs::exists(recording)) << "the recording was deleted";
    EXPECT_EQ(fs::file_size(recording, ec), recordedBytes);
    // The studio still shows the recording, ready for a Save after signing in.
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
            for (const auto& w : visibleWindows(pid))
                if (w.id == studio->id) return true;
            return false;
        },
        5s))
        << "the studio closed";

    // ---- 3. Quit from the popover with the studio open: asked, then ended.
    const AlertLayout approval =
        measureAlert(shellLocalized("QuitError"), shellLocalized("UnsavedRecordMessageOnQuit"),
                     QStringLiteral("Cancel"), QStringLiteral("Quit"), true, localized("Quit"));
    std::optional<XWindow> alert;
    chooseFromTheSettingsMenu(tray, layout, quitItem, [&](const std::vector<QString>& withMenu) {
        return (alert = waitForNewWindow(pid, withMenu, approval.size)).has_value();
    });
    ASSERT_TRUE(alert) << "Quit with the studio open did not ask";
    EXPECT_TRUE(
        logShows(profile, "[App] Quit needs approval: " + shellLocalized("UnsavedRecordMessageOnQuit").toStdString()));
    savePicture(alert->frame, QStringLiteral("e2e_quit_with_studio.png"));
    raise(*alert);
    ASSERT_TRUE(clickAt(alert->frame.topLeft() + approval.button));
    ASSERT_TRUE(app->waitForFinished(30000))
        << "the program did not end after \"Quit\"; " << test::threadStacks(app->processId());
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app->exitCode(), 0);
    const std::string log = profile.log();
    EXPECT_TRUE(contains(log, "[App] Quit approval: quit"));
    EXPECT_TRUE(contains(log, "[App] Terminate tasks done"));
    EXPECT_TRUE(contains(log, "[App] Pelmarot quits"));
    EXPECT_TRUE(contains(profile.analytics(), "\"QuitApp\""));
    EXPECT_TRUE(fs::exists(recording)) << "quitting deleted the recording";
}

}  // namespace
}  // namespace pm
