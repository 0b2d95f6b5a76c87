// End to end on the test desktop: a recording whose program is killed
// (SIGKILL, no chance to finish anything) is offered again after a restart.
//
//   1. the program starts while the setting "isRecording" is still on (as a
//      recording left it), so it goes on recording at once;
//   2. a few seconds in, the program is killed: the movie plays up to its
//      last whole fragment, but its sidecar still says incomplete;
//   3. the program starts again: it recovers the movie, marking its sidecar
//      completed with the length that plays, and goes on recording;
//   4. stopping from the tray opens the studio over the recording that was
//      running, the killed part included ("e2e_recovered_studio.png" is
//      left beside the test program).
#include "e2e/e2e_screen.h"
#include "e2e/e2e_user_steps.h"

namespace pm {
namespace {

using namespace pm::e2e;

using RecoveryEndToEnd = AppShellEndToEnd;

// The settings of a program that was recording when it ended.
void writeRecordingSettings(const Profile& profile, const Backend& backend) {
    profile.writeSettings(backend);
    ASSERT_NO_FATAL_FAILURE(changeSettingsFile(profile, recordingWhenEnded()));
}

nlohmann::json readSidecar(const fs::path& movie) {
    fs::path p = movie;
    p.replace_extension("json");
    return nlohmann::json::parse(readText(p), nullptr, false);
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(RecoveryEndToEnd, AKilledRecordingIsOfferedInTheStudioAfterARestart) {
    writeRecordingSettings(profile, backend);
    const fs::path recordings = profile.root / "data" / "Pelmarot" / "data";

    // ---- 1. The program goes on recording at launch.
    app = startProgram(profile);
    ASSERT_TRUE(logShows(profile, "[AppDelegate] Application did Finish Launch", kLaunch));
    // The recording has started once its sidecar is written.
    auto recordingSidecars = [&] {
        std::vector<fs::path> out;
        for (const auto& s : profile.files(".json"))
            if (s.parent_path() == recordings) out.push_back(s);
        return out;
    };
    ASSERT_TRUE(test::runMainLoopUntil([&] { return recordingSidecars().size() == 1; }, kStep))
        << "the recording did not start";
    const fs::path movie = fs::path(recordingSidecars().front()).replace_extension("mp4");
    const auto started = readSidecar(movie);
    ASSERT_FALSE(started.is_discarded());
    EXPECT_EQ(started.value("completed", true), false);
    const double startTime = started.value("start_time", 0.0);

    // ---- 2. Killed while recording.
    test::runMainLoopFor(5s);
    const double killedAt = wallSeconds();
    app->kill();
    ASSERT_TRUE(app->waitForFinished(10000));
    EXPECT_EQ(readSidecar(movie).value("completed", true), false) << "the killed program finished its sidecar";

    // ---- 3. The next start recovers it (and goes on recording).
    const std::string name = movie.filename().string();
    app = startProgram(profile);
    const qint64 pid = app->processId();
    ASSERT_TRUE(logShows(profile, "[Recorder] Recovered the interrupted recording " + name, kLaunch))
        << "the killed recording was not recovered";
    const auto recovered = readSidecar(movie);
    EXPECT_EQ(recovered.value("completed", false), true);
    const double length = recovered.value("length", 0.0);
    // The movie plays up to its last whole fragment (one a second), and the
    // recording began a little before its start report.
    EXPECT_GE(length, killedAt - startTime - 2.5);
    EXPECT_LE(length, killedAt - startTime + 1.0);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return recordingSidecars().size() == 2; }, kStep))
        << "the restarted program did not go on recording";
    test::runMainLoopFor(2s);

    // ---- 4. Stop from the tray: the studio opens over both recordings.
    const PopoverLayout layout = measurePopover();
    TrayPopover tray(pid);
    ASSERT_TRUE(tray.waitForIcon()) << "the tray icon was not embedded";
    auto stopped = [&] { return contains(profile.log(), "[StatusViewModel] Stop record"); };
    bool clicked = false;
    for (int attempt = 0; attempt < 3 && !clicked; ++attempt) {
        if (!tray.open()) continue;
        test::runMainLoopFor(300ms);
        raise(*tray.popover);
        ASSERT_TRUE(clickAt(tray.popover->frame.topLeft() + layout.record));
        clicked = test::runMainLoopUntil(stopped, 10s);
    }
    ASSERT_TRUE(clicked) << "the stop button did not answer";
    ASSERT_TRUE(logShows(profile, "[Studio] loadVideos count: 2", kStep))
        << "the studio did not open over the killed recording and the one after it";
    std::optional<XWindow> studio;
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
            for (const auto& w : visibleWindows(pid))
                if (w.frame.width() >= 800 && w.frame.height() >= 400) studio = w;
            return studio.has_value();
        },
        kStep))
        << "no studio window on screen";
    if (studio) {
        test::runMainLoopFor(1s);
        savePicture(studio->frame, QStringLiteral("e2e_recovered_studio.png"));
    }
    EXPECT_EQ(app->state(), QProcess::Running);
}

}  // namespace
}  // namespace pm
