// The application's studio closed by the program while it plays (after a
// Save, at sign-out): the sound stops, the window goes and the studio lets go
// of its player; it opens and plays again afterwards.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>

#include <unistd.h>

#include <functional>
#include <string>

#include "app/studio_presenter.h"
#include "editor/player/video_queue_player.h"
#include "editor/studio/studio_fixture.h"
#include "editor/studio/studio_window.h"
#include "model/fake_clip_exports.h"
#include "share/application_saves.h"
#include "support/file_sweeper.h"
#include "support/scratch_settings.h"
#include "uikit/test_window_stack.h"

using namespace pm;
using namespace pm::test;

namespace {

// Checks done before the clock, so a condition that turns true on the last pass still counts, then
// pumps Qt's events for up to 10 ms so timers and queued work can run; it returns false once more
// than the given milliseconds have passed.
bool waitFor(const std::function<bool()>& done, int milliseconds) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The sound streams this process has open on the sound server.
int soundStreamsOfThisProcess() {
    // Lists the sound server's playback streams and counts the lines naming this process's id; it
    // gives -1 when pactl does not finish within 5 seconds, so a check for 1 or 0 fails instead of
    // passing.
    QProcess pactl;
    pactl.start("pactl", {"list", "sink-inputs"});
    if (!pactl.waitForFinished(5000)) return -1;
    const std::string text = pactl.readAllStandardOutput().toStdString();
    const std::string mark = "application.process.id = \"" + std::to_string(getpid()) + "\"";
    int count = 0;
    // Each search starts just after the last match, so every occurrence is counted exactly once.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++count;
    return count;
}

}  // namespace

TEST(StudioPresenterDesktop, ClosedByTheProgramWhilePlayingItStopsTheSoundAndOpensAgain) {
    const auto clips = makeStudioRecordings({{1000, 150}, {1005, 150}, {1010, 150}});
    StudioWindowPresenter studio(
        [] {
            StudioServices s;  // saves go nowhere
            s.defaults = &test::scratchSettings();
            s.windows = &test::windowStack();
            s.exports = std::make_shared<test::FakeClipExports>();
            return s;
        }(),
        pm::test::neededRecordings());
    // The second round shows that a studio closed while playing loads, presents and plays again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        studio.loadVideos(clips, StudioMode::lastHour);
        studio.present({});
        ASSERT_NE(studio.currentController(), nullptr);
        // What it shows outlives the periodic sweep while it is open.
        for (const auto& c : clips) EXPECT_TRUE(pm::test::neededRecordings().contains(c->localPath()));
        // A QPointer turns null when the player object is destroyed, which is how the wait after
        // close tells that the studio let go of it.
        QPointer<VideoQueuePlayerViewController> player =
            dynamic_cast<VideoQueuePlayerViewController*>(studio.currentController()->player());
        ASSERT_TRUE(player);
        ASSERT_TRUE(waitFor([&] { return player->pictureView() && player->pictureView()->framesShown() > 0; }, 20000));
        player->play();
        ASSERT_TRUE(waitFor([&] { return player->pictureView()->framesShown() > 30; }, 20000));
        ASSERT_TRUE(player->playsSound()) << "the test desktop's sound server takes the sound";
        // Exactly one stream while playing, so the later wait for zero shows that close stopped
        // the sound rather than that it never started.
        ASSERT_EQ(soundStreamsOfThisProcess(), 1);

        studio.close();

        EXPECT_FALSE(studio.hasVisibleWindow());
        // Waits rather than checks at once, so queued work can finish tearing the player down.
        EXPECT_TRUE(waitFor([&] { return !player && !studio.currentController(); }, 5000))
            << "the closed studio keeps its player";
        // The reverse of the check after present: once closed, the studio no longer keeps its
        // clips from the sweep.
        for (const auto& c : clips) EXPECT_FALSE(pm::test::neededRecordings().contains(c->localPath()));
        EXPECT_TRUE(waitFor([&] { return soundStreamsOfThisProcess() == 0; }, 5000)) << "the sound plays on";
    }
}
