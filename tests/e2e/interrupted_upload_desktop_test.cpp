// End to end on the test desktop: the session ends (SIGTERM, as at logout or
// shutdown), or the user quits and the quit alert says the save goes on at
// the next start, while a saved clip is being uploaded. The next start goes
// on with the upload: the backend ends up with the clip, byte for byte, in
// the one video the save registered, shared once, and the link is on the
// clipboard again; the address of the storage's upload session, a secret, is
// kept neither in the clear settings nor in the log.
#include <openssl/sha.h>

#include <QClipboard>

#include "backend_client/backend_config.h"
#include "e2e/e2e_user_steps.h"
#include "uikit/localized.h"

namespace pm {
namespace {

using namespace pm::e2e;

std::string uploadedSha256Of(const fs::path& file) {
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

// Every upload piece is answered 8 s late (the fixture's default).
class InterruptedUploadEndToEnd : public AppShellEndToEnd {};

TEST_F(InterruptedUploadEndToEnd, AnUploadCutOffBySigtermGoesOnAtTheNextStart) {
    const PopoverLayout layout = measurePopover();
    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));
    ASSERT_NO_FATAL_FAILURE(signInFromTheSettingsMenu(tray, layout, profile, backend,
                                                      "email=resume%40localhost&firstName=Re&lastName=Sume"));

    // ---- Record, save, and end the session while the movie goes up.
    std::optional<XWindow> studio;
    ASSERT_NO_FATAL_FAILURE(recordFromTheTray(tray, layout, profile, 3s, studio));
    ASSERT_NO_FATAL_FAILURE(saveInTheStudio(*studio, profile, 1, false));
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return backend.count("SELECT COUNT(*) FROM storage_sessions") == 1; }, kStep))
        << "the upload session was not opened";
    // The first piece is on its way (the storage answers it 8 s late).
    test::runMainLoopFor(1500ms);
    ASSERT_FALSE(contains(profile.log(), "[PelmarotClipSave] Video uploaded"))
        << "the upload ended before the test could cut it off";
    ::kill(static_cast<pid_t>(app->processId()), SIGTERM);
    ASSERT_TRUE(app->waitForFinished(60000))
        << "SIGTERM did not end the program; " << test::threadStacks(app->processId());
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(backend.count("SELECT COUNT(*) FROM videos"), 1);

    // ---- The next start goes on with it.
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));
    EXPECT_TRUE(logShows(profile, "[ExportQueue] An upload did not finish when the application last ended", kStep));
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return contains(profile.log(), "[PelmarotClipSave] Video uploaded"); }, 120s))
        << "the upload did not go on at the next start";

    // One video, its movie the saved clip byte for byte, shared.
    EXPECT_EQ(backend.count("SELECT COUNT(*) FROM videos"), 1) << "the clip was registered again";
    EXPECT_EQ(backend.count("SELECT COUNT(*) FROM shares"), 1);
    const std::string storedFile = backend.text("SELECT file FROM storage_videos");
    ASSERT_FALSE(storedFile.empty()) << "the backend stored no video";
    // The saved movie: the clip in the export folder, or the recording itself
    // when the save kept all of it.
    const std::string stored = uploadedSha256Of(backend.database.parent_path() / "local-storage" / storedFile);
    std::vector<std::string> movies;
    for (const auto& f : profile.files(".mp4")) movies.push_back(uploadedSha256Of(f));
    EXPECT_NE(std::find(movies.begin(), movies.end(), stored), movies.end())
        << "the stored video is none of the program's movies";
    QString link;
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
            link = QGuiApplication::clipboard()->text();
            return link.startsWith(QString::fromStdString(backend.url() + "/share/"));
        },
        kStep))
        << "the clipboard holds \"" << link.toStdString() << "\", not the share link";

    // The session's address went neither into the settings nor into the log.
    EXPECT_FALSE(contains(readText(profile.root / "config" / "Pelmarot" / "defaults.json"), "/session/"));
    EXPECT_FALSE(contains(profile.log(), "/session/"));
}

TEST_F(InterruptedUploadEndToEnd, QuitDuringAnUploadDoesWhatItsAlertSaid) {
    const PopoverLayout layout = measurePopover();
    const QPoint quitItem = measurePopoverQuit(true);
    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));
    const qint64 pid = tray.pid;
    ASSERT_NO_FATAL_FAILURE(
        signInFromTheSettingsMenu(tray, layout, profile, backend, "email=quit%40localhost&firstName=Qu&lastName=It"));
    std::optional<XWindow> studio;
    ASSERT_NO_FATAL_FAILURE(recordFromTheTray(tray, layout, profile, 3s, studio));
    ASSERT_NO_FATAL_FAILURE(saveInTheStudio(*studio, profile, 1, false));
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return backend.count("SELECT COUNT(*) FROM storage_sessions") == 1; }, kStep))
        << "the upload session was not opened";

    // ---- Quit while the movie goes up: the alert says the save is kept for
    // the next start, and "Quit" ends the program.
    const std::string kept = localizedString("ExportKeptForNextStartOnQuit");
    const AlertLayout approval =
        measureAlert(shellLocalized("QuitError"), QString::fromStdString(kept), QStringLiteral("Cancel"),
                     QStringLiteral("Quit"), true, localized("Quit"));
    std::optional<XWindow> alert;
    chooseFromTheSettingsMenu(tray, layout, quitItem, [&](const std::vector<QString>& withMenu) {
        return (alert = waitForNewWindow(pid, withMenu, approval.size)).has_value();
    });
    ASSERT_TRUE(alert) << "Quit during the upload did not ask";
    EXPECT_TRUE(logShows(profile, "[App] Quit needs approval: " + kept)) << "the alert does not say what Quit does";
    ASSERT_FALSE(contains(profile.log(), "[PelmarotClipSave] Video uploaded"))
        << "the upload ended before the test could quit";
    raise(*alert);
    ASSERT_TRUE(clickAt(alert->frame.topLeft() + approval.button));
    ASSERT_TRUE(app->waitForFinished(30000))
        << "the program did not end after \"Quit\"; " << test::threadStacks(app->processId());
    ASSERT_EQ(backend.count("SELECT COUNT(*) FROM videos"), 1);
    EXPECT_EQ(backend.count("SELECT COUNT(*) FROM shares"), 0) << "the save was shared although Quit stopped it";

    // ---- The next start finishes it, as the alert said: once.
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return contains(profile.log(), "[PelmarotClipSave] Video uploaded"); }, 120s))
        << "the upload did not go on at the next start";
    EXPECT_TRUE(logShows(profile, "[MediaBrowser] A save of the last run is shared")) << "its link was not said";
    EXPECT_EQ(backend.count("SELECT COUNT(*) FROM videos"), 1) << "the clip was registered again";
    EXPECT_EQ(backend.count("SELECT COUNT(*) FROM shares"), 1);
    const std::string storedFile = backend.text("SELECT file FROM storage_videos");
    ASSERT_FALSE(storedFile.empty()) << "the backend stored no video";
    const auto clips = profile.files(".mp4");
    std::vector<std::string> movies;
    for (const auto& f : clips) movies.push_back(uploadedSha256Of(f));
    const std::string stored = uploadedSha256Of(backend.database.parent_path() / "local-storage" / storedFile);
    EXPECT_NE(std::find(movies.begin(), movies.end(), stored), movies.end())
        << "the stored video is none of the program's movies";
    QString link;
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
            link = QGuiApplication::clipboard()->text();
            return link.startsWith(QString::fromStdString(backend.url() + "/share/"));
        },
        kStep))
        << "the clipboard holds \"" << link.toStdString() << "\", not the share link";
}

}  // namespace
}  // namespace pm
