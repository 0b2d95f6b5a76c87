// The studio on the test desktop: it opens over three recordings, plays
// across a join, and a scripted trim and crop saves a clip whose length and
// picture size match the selection; a picture is saved as PNG inside the
// export folder. A screenshot of the window is left in the build folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImageReader>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cmath>
#include <fstream>

#include "app/video_player.h"
#include "backend_client/shared_account.h"
#include "composition/clip_exporter.h"
#include "editor/player/video_queue_player.h"
#include "editor/studio/crop_view.h"
#include "editor/studio/studio_fixture.h"
#include "model/fake_clip_exports.h"
#include "share/application_saves.h"
#include "support/fake_account_state.h"
#include "support/scratch_settings.h"
#include "support/test_util.h"
#include "uikit/custom_button.h"
#include "uikit/kit.h"
#include "uikit/localized.h"
#include "uikit/modal_alert.h"
#include "uikit/test_window_stack.h"

using namespace pm;
using namespace pm::test;

namespace {

struct Harness {
    std::filesystem::path folder = makeTempDir("export");
    std::shared_ptr<FakeClipExports> exports = std::make_shared<FakeClipExports>();
    std::vector<FakeClipExports::Queued>& queued = exports->queued;
    std::vector<QString> messages;
    bool& busy = exports->busy;
    std::shared_ptr<test::FakeAccountState> account = std::make_shared<test::FakeAccountState>(true);
    std::vector<QString> questions;
    int answer = kAlertSecondButtonReturn;
    int signIns = 0;
    std::unique_ptr<StudioWindowController> controller;

    explicit Harness(const std::vector<VideoClipPtr>& clips, StudioMode mode = StudioMode::afterRecording) {
        loadUikitFonts();
        StudioServices s;
        s.defaults = &test::scratchSettings();
        s.windows = &test::windowStack();
        s.exports = exports;
        s.exportFolder = [this] { return std::optional<std::filesystem::path>(folder); };
        s.showMessage = [this](const QString& title, const QString& text) { messages.push_back(title + ": " + text); };
        s.account = account;
        s.signIn = [this] { ++signIns; };
        s.ask = [this](const QString& title, const QString& text, const QString& first, const QString& second) {
            questions.push_back(title + ": " + text + " [" + first + "|" + second + "]");
            return answer;
        };
        controller = VideoPlayer::makeStudioWindowController({}, s);
        controller->loadVideos(clips, mode);
        controller->present([] {});
        controller->window()->resize(1100, 760);
    }
    StudioViewController& studio() { return *controller->studio(); }
    VideoQueuePlayerViewController& player() {
        return dynamic_cast<VideoQueuePlayerViewController&>(*controller->player());
    }
};

std::optional<FrameCode> shown(VideoQueuePlayerViewController& p) { return readFrameCode(p.pictureView()->frame()); }

// Renders a queued save as the export queue renders it, and reads the clip.
void render(const FakeClipExports::Queued& q, const std::filesystem::path& folder, std::optional<DecodedMovie>& movie) {
    ASSERT_TRUE(q.range);
    auto exporter = PelmarotClipExporter::make(q.clips, *q.range, q.file, folder);
    bool done = false, failed = false;
    exporter->finishCallback = [&] { done = true; };
    exporter->errorCallback = [&](const MediaError&) { failed = true; };
    ASSERT_TRUE(exporter->exportClip().didStart);
    ASSERT_TRUE(runMainLoopUntil([&] { return done || failed; }, std::chrono::seconds(60)));
    ASSERT_TRUE(done);
    movie = readMovie(q.file);
    ASSERT_TRUE(movie);
}

}  // namespace

TEST(StudioDesktop, OpensPlaysTrimsCropsAndSaves) {
    const auto clips = makeStudioRecordings({{1000, 60}, {1003, 60}, {1006, 60}});
    Harness h(clips, StudioMode::afterRecording);
    auto& studio = h.studio();
    ASSERT_TRUE(runMainLoopUntil([&] { return shown(h.player()).has_value(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(h.player().hasVideo());

    // After a recording the whole span is selected at once, the panel shows.
    EXPECT_EQ(studio.editingMode(), EditMode::video);
    EXPECT_TRUE(studio.clipInfoView()->isVisible());
    EXPECT_TRUE(studio.trimmerView()->isVisible());
    EXPECT_EQ(studio.videoControlView()->height(), 80);
    EXPECT_FALSE(studio.createClipButton()->isVisible());
    EXPECT_EQ(*studio.selection().startIndex, 0);
    EXPECT_EQ(*studio.selection().endIndex, 2);
    EXPECT_TRUE(studio.saveButton()->isEnabled());

    // Play across the join between recordings 1 and 2.
    h.player().seekInternal(0, 1001.6);
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            auto c = shown(h.player());
            return c && c->recordingId == 1 && c->frameNumber >= 40;
        },
        std::chrono::seconds(20)));
    studio.onPlayPauseButtonClicked();
    EXPECT_TRUE(h.player().isPlaying());
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            auto c = shown(h.player());
            return c && c->recordingId == 2 && c->frameNumber >= 3;
        },
        std::chrono::seconds(20)));
    studio.tick();
    EXPECT_GT(studio.timelineView()->currentTime(), 1003.0);
    studio.onPlayPauseButtonClicked();
    EXPECT_FALSE(h.player().isPlaying());

    // A scripted trim: from 1 s into recording 1 to 1 s into recording 3.
    studio.setTrimmerTimes(1001, 1007);
    ASSERT_TRUE(studio.saveClipDuration());
    const double length = *studio.saveClipDuration();
    EXPECT_EQ(*studio.selection().startIndex, 0);
    EXPECT_EQ(*studio.selection().endIndex, 2);
    EXPECT_GT(length, 2.0);
    EXPECT_LT(length, 6.0);
    EXPECT_TRUE(studio.saveButton()->isEnabled());
    EXPECT_TRUE(studio.needsExport());

    // A crop: the crop overlay's right side dragged a quarter of the way in.
    studio.crop();
    auto* cv = studio.cropView();
    ASSERT_TRUE(cv->isVisible());
    // The play controls stay above the frame and off its handles (the bottom
    // handle lay under them, out of reach), also once the frame changed.
    auto* controls = studio.playControlBackground();
    const auto controlsClear = [&] {
        const auto& siblings = cv->parentWidget()->children();
        if (siblings.indexOf(controls) < siblings.indexOf(cv)) return false;
        for (const QRectF& f : cv->handleFrames())
            if (controls->geometry().intersects(f.toAlignedRect().translated(cv->pos()))) return false;
        return true;
    };
    EXPECT_TRUE(controlsClear());
    const auto rect = *cv->selectedRect();
    const QPointF rightSide(rect.x + rect.width - 3, rect.y + rect.height / 2);
    cv->pressAt(rightSide);
    cv->dragTo(rightSide - QPointF(cv->width() / 4.0, 0));
    cv->releaseAt(rightSide - QPointF(cv->width() / 4.0, 0));
    const auto crop = cropFractions(*cv->selectedRect(), cv->boundsRect());
    ASSERT_TRUE(crop);
    EXPECT_TRUE(controlsClear());

    // The screenshot of the window: player, timeline and trimmer drawn.
    runMainLoopFor(std::chrono::milliseconds(300));
    const QImage shot = h.controller->window()->grab().toImage();
    const auto png = std::filesystem::current_path() / "studio_window.png";
    ASSERT_TRUE(shot.save(QString::fromStdString(png.string()), "png"));

    studio.clipNameField()->setText("  holiday ");
    studio.onSaveButtonClicked();
    ASSERT_EQ(h.queued.size(), 1u);
    const auto& q = h.queued[0];
    EXPECT_EQ(q.file, h.folder / "holiday.mp4");
    EXPECT_EQ(q.name, "holiday.mp4");
    ASSERT_TRUE(q.range);
    EXPECT_EQ(q.range->cropRect, crop);
    EXPECT_EQ(q.range->startIndex, 0);
    EXPECT_EQ(q.range->endIndex, 2);

    // Render what the export queue renders and compare with the selection.
    std::optional<DecodedMovie> movie;
    ASSERT_NO_FATAL_FAILURE(render(q, h.folder, movie));
    EXPECT_NEAR(movie->videoEnd, length, 0.1);
    EXPECT_NEAR(movie->width, crop->width * 320, 2.5);
    EXPECT_NEAR(movie->height, crop->height * 180, 2.5);
}

// After a recording the whole of it is selected: saved untouched, the clip
// holds all of it, up to the last recording's end inside its last second
// (the trimmer reads whole seconds everywhere but at the strip's ends).
TEST(StudioDesktop, TheWholeRecordingSavedReachesItsEnd) {
    // 2.5 s and 2.667 s, end to end: 5.167 s.
    const auto clips = makeStudioRecordings({{1000, 75}, {1002.5, 80}});
    const double end = clips[1]->startTime() + clips[1]->length();
    Harness h(clips, StudioMode::afterRecording);
    auto& studio = h.studio();
    ASSERT_TRUE(runMainLoopUntil([&] { return shown(h.player()).has_value(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(studio.saveClipDuration());
    EXPECT_NEAR(*studio.saveClipDuration(), end - 1000, 1e-6);
    studio.clipNameField()->setText("all of it");
    studio.onSaveButtonClicked();
    ASSERT_EQ(h.queued.size(), 1u);
    const auto& q = h.queued[0];
    ASSERT_TRUE(q.range);
    EXPECT_EQ(q.range->startIndex, 0);
    EXPECT_EQ(q.range->endIndex, 1);
    EXPECT_DOUBLE_EQ(q.range->startTime, 1000);
    EXPECT_NEAR(q.range->endTime, end, 1e-6);

    std::optional<DecodedMovie> movie;
    ASSERT_NO_FATAL_FAILURE(render(q, h.folder, movie));
    // Every picture of both recordings, the last one lasting to the end.
    ASSERT_EQ(movie->frames.size(), 155u);
    EXPECT_EQ(movie->frames.back().recordingId, 2);
    EXPECT_EQ(movie->frames.back().frameNumber, 79);
    EXPECT_NEAR(movie->videoEnd, end - 1000, 1.0 / 30);
}

// The studio opens with the focus on itself, not in the name field: space
// plays and pauses; once the name field is clicked, a blank is text there.
TEST(StudioDesktop, SpacePlaysAndPausesUntilTheNameFieldIsClicked) {
    const auto clips = makeStudioRecordings({{1000, 20}});
    Harness h(clips, StudioMode::afterRecording);
    auto& studio = h.studio();
    ASSERT_TRUE(runMainLoopUntil([&] { return shown(h.player()).has_value(); }, std::chrono::seconds(20)));
    h.controller->window()->activateWindow();
    ASSERT_TRUE(runMainLoopUntil([&] { return QApplication::focusWidget() != nullptr; }));
    EXPECT_NE(QApplication::focusWidget(), studio.clipNameField());
    EXPECT_FALSE(h.player().isPlaying());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_TRUE(h.player().isPlaying());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_FALSE(h.player().isPlaying());

    QTest::mouseClick(studio.clipNameField(), Qt::LeftButton);
    ASSERT_TRUE(runMainLoopUntil([&] { return QApplication::focusWidget() == studio.clipNameField(); }));
    QTest::keyClicks(studio.clipNameField(), QStringLiteral("my clip"));
    EXPECT_EQ(studio.clipNameField()->text(), QStringLiteral("my clip"));
    EXPECT_FALSE(h.player().isPlaying());
}

TEST(StudioDesktop, ScreenshotStaysInTheExportFolderAndFailuresAreReported) {
    const auto clips = makeStudioRecordings({{2000, 30}});
    Harness h(clips, StudioMode::lastHour);
    auto& studio = h.studio();
    ASSERT_TRUE(runMainLoopUntil([&] { return shown(h.player()).has_value(); }, std::chrono::seconds(20)));
    EXPECT_EQ(studio.editingMode(), EditMode::none);
    EXPECT_EQ(studio.videoControlView()->height(), 130);
    EXPECT_TRUE(studio.screenshotButton()->isVisible());
    // The two pictures of "Edit timeline" say what they do when pointed at.
    EXPECT_EQ(studio.screenshotButton()->toolTip().toStdString(), "Save the picture under the play head");
    EXPECT_EQ(studio.createClipButton()->toolTip().toStdString(), "Cut a clip from the recording");

    std::ofstream(h.folder / "-evil.png") << "taken";
    studio.onScreenshotButtonClicked();
    EXPECT_EQ(studio.editingMode(), EditMode::image);
    studio.clipNameField()->setText("../evil");
    studio.onSaveButtonClicked();
    ASSERT_TRUE(studio.lastScreenshot());
    EXPECT_EQ(*studio.lastScreenshot(), h.folder / "-evil 2.png");  // the existing file is kept
    QImageReader reader(QString::fromStdString(studio.lastScreenshot()->string()));
    EXPECT_EQ(reader.format(), "png");
    EXPECT_EQ(reader.size(), QSize(320, 180));
    EXPECT_EQ(studio.editingMode(), EditMode::none);
    EXPECT_FALSE(studio.clipInfoView()->isVisible());  // the last hour closes the panel

    // A folder that cannot take the file: the failure is reported.
    const auto folder = h.folder;
    h.folder = h.folder / "-evil.png";  // a file, not a folder
    studio.onScreenshotButtonClicked();
    studio.onSaveButtonClicked();
    EXPECT_FALSE(studio.lastScreenshot());
    ASSERT_EQ(h.messages.size(), 1u);
    EXPECT_TRUE(h.messages[0].startsWith(QStringLiteral("The screenshot could not be saved.: ")))
        << h.messages[0].toStdString();

    // Another export under way: nothing is saved.
    h.busy = true;
    studio.onEditButtonClicked();
    studio.onSaveButtonClicked();
    ASSERT_EQ(h.messages.size(), 2u);
    EXPECT_EQ(h.messages[1].toStdString(), "A clip is still being saved. Wait until it is done, then save this one.: ");
    EXPECT_TRUE(h.queued.empty());
    EXPECT_EQ(studio.editingMode(), EditMode::video);

    // One recording, handles never moved, no crop: no range.
    h.busy = false;
    h.folder = folder;
    studio.onSaveButtonClicked();
    ASSERT_EQ(h.queued.size(), 1u);
    EXPECT_FALSE(h.queued[0].range);
    EXPECT_EQ(h.queued[0].file.parent_path(), folder);
}

// The application's services: the studio's save goes through the media
// library's export queue, which renders the clip into the export folder (the
// share that follows fails here: no backend listens).
#include <QTcpServer>

#include "backend_client/backend_config.h"
#include "library/media_library.h"
#include "platform/defaults.h"
#include "share/clip_save.h"
#include "share/share_destination.h"
#include "support/export_location.h"

// A clip goes to the user's account: while nobody is signed in, Save asks
// to sign in and queues nothing; the recordings and the edit stay as they are.
TEST(StudioDesktop, SaveWhileSignedOutAsksToSignInAndQueuesNothing) {
    const auto clips = makeStudioRecordings({{5000, 60}});  // two seconds
    Harness h(clips);
    h.account->signedIn = false;
    h.studio().setTrimmerTimes(5000.25, 5001.75);
    const QString question = localized("ShareConfigureTitle") + ": " + localized("ShareConfigureMessage") + " [" +
                             localized("ShareConfigureAction") + "|" + localized("CloseAction") + "]";
    h.answer = kAlertSecondButtonReturn;  // "Not now"
    h.studio().onSaveButtonClicked();
    ASSERT_EQ(h.questions, std::vector<QString>{question});
    EXPECT_EQ(h.signIns, 0);
    EXPECT_TRUE(h.queued.empty());
    EXPECT_TRUE(h.controller->window()->isVisible());
    EXPECT_TRUE(h.studio().clipInfoView()->isVisible()) << "the edit stays open";
    h.answer = kAlertFirstButtonReturn;  // "Sign in"
    h.studio().onSaveButtonClicked();
    EXPECT_EQ(h.questions.size(), 2u);
    EXPECT_EQ(h.signIns, 1);
    EXPECT_TRUE(h.queued.empty());
    for (const auto& c : clips) EXPECT_TRUE(std::filesystem::exists(c->localPath()));
    // Signed in, the same Save queues the clip.
    h.account->signedIn = true;
    h.studio().onSaveButtonClicked();
    EXPECT_EQ(h.questions.size(), 2u);
    EXPECT_EQ(h.queued.size(), 1u);
}

TEST(StudioDesktop, SaveGoesThroughTheExportQueue) {
    {
        QTcpServer probe;  // a loopback port nobody listens on
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        test::sharedSettings().set(BackendSettings::kBackendURL,
                                   std::string("http://127.0.0.1:") + std::to_string(probe.serverPort()));
    }
    const auto folder = makeTempDir("queue-export");
    test::TestAccountSession account;
    PelmarotMediaLibrary library(account.session(), pm::test::unfinishedSaves(), &pm::test::neededRecordings(),
                                 makeTempDir("store") / "library.sqlite");
    auto queue = library.exportQueue();
    queue->setSaveJobs(std::make_shared<ClipSaveJobs>(
        pm::test::clipSaveServices(account, libraryShareServices(systemPasteboard(), globalQueue()))));
    bool failed = false;
    queue->didFail = [&](ExportItem&, const PelmarotError&) { failed = true; };

    StudioServices s;
    s.defaults = &test::scratchSettings();
    s.windows = &test::windowStack();
    s.exportFolder = [] { return ExportLocation::current(test::sessionSettings()); };
    s.account = std::make_shared<test::FakeAccountState>(true);
    s.exports = queue;
    ASSERT_TRUE(
        ExportLocation::store(test::sessionSettings(), folder));  // the folder both the studio and the queue use
    s.showMessage = [](const QString&, const QString&) {};
    loadUikitFonts();
    const auto clips = makeStudioRecordings({{3000, 60}, {3002.5, 60}});
    auto controller = VideoPlayer::makeStudioWindowController({}, s);
    controller->loadVideos(clips, StudioMode::afterRecording);
    controller->present([] {});
    auto& studio = *controller->studio();
    studio.setTrimmerTimes(3001, 3004);
    const double length = *studio.saveClipDuration();
    studio.onSaveButtonClicked();
    EXPECT_TRUE(queue->isBusy());
    const auto file = folder / ("Pelmarot-clip-" + fileNameDateString(*studio.selection().startTime) + ".mp4");
    ASSERT_TRUE(runMainLoopUntil([&] { return failed || !queue->isBusy(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    const auto movie = readMovie(file);
    ASSERT_TRUE(movie);
    EXPECT_NEAR(movie->videoEnd, length, 0.1);
    EXPECT_EQ(movie->width, 320);
}

#include <QMessageBox>

// Closing asks first. The question tells the truth: the recording stays
// (the timeline keeps it for an hour), and only the user's own choices in
// the editor would go, which alone makes it a warning.
TEST(StudioDesktop, CloseAsksFirstAndVisibleStudioHoldsQuitting) {
    const auto clips = makeStudioRecordings({{4000, 30}});
    Harness h(clips, StudioMode::lastHour);
    auto* window = h.controller->window();
    ASSERT_TRUE(runMainLoopUntil([&] { return window->isVisible(); }));
    EXPECT_FALSE(h.controller->canTerminate());
    EXPECT_EQ(h.controller->terminateMessage(),
              "Your recording has not been saved as a clip yet. It is kept: after Pelmarot starts again, choose "
              "\"Edit timeline\" within the hour to save it.");

    const std::string kept =
        "Close the editor? Your recording is kept: choose \"Edit timeline\" within the hour to make a clip of it.";
    const std::string edited =
        "Close the editor? The stretch, crop and name you chose are lost. The recording is kept: choose \"Edit "
        "timeline\" within the hour to make a clip of it.";
    auto answer = [&](bool yes, const std::string& text, QMessageBox::Icon icon) {
        window->close();  // the window's close button
        EXPECT_TRUE(window->isVisible());
        QMessageBox* box = nullptr;
        ASSERT_TRUE(runMainLoopUntil([&] {
            box = window->findChild<QMessageBox*>();
            return box && box->isVisible();
        }));
        ASSERT_TRUE(box->defaultButton());
        EXPECT_EQ(box->text().toStdString(), text);
        EXPECT_EQ(box->icon(), icon) << "the error's red icon only where something is lost";
        QStringList titles;
        for (QAbstractButton* b : box->buttons()) titles << b->text();
        titles.sort();
        EXPECT_EQ(titles.join(QLatin1Char('|')).toStdString(), "No|Yes");
        EXPECT_EQ(box->buttonRole(box->defaultButton()), QMessageBox::RejectRole);  // Return answers "No"
        for (QAbstractButton* b : box->buttons())
            if ((box->buttonRole(b) == QMessageBox::AcceptRole) == yes) b->click();
        runMainLoopFor(std::chrono::milliseconds(50));
    };
    answer(false, kept, QMessageBox::Question);  // "No" keeps the window
    EXPECT_TRUE(window->isVisible());
    // A clip edit whose stretch the user chose.
    h.studio().onEditButtonClicked();
    h.studio().setTrimmerTimes(4002, 4010);
    answer(false, edited, QMessageBox::Warning);
    EXPECT_TRUE(window->isVisible());
    answer(true, edited, QMessageBox::Warning);  // "Yes" closes it
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(h.controller->canTerminate());
}

TEST(StudioDesktop, TimelineDragPausesSeeksAndResumes) {
    const auto clips = makeStudioRecordings({{5000, 60}, {5003, 60}});
    Harness h(clips, StudioMode::lastHour);
    auto& studio = h.studio();
    ASSERT_TRUE(runMainLoopUntil([&] { return shown(h.player()).has_value(); }, std::chrono::seconds(20)));
    studio.onPlayPauseButtonClicked();
    ASSERT_TRUE(h.player().isPlaying());
    studio.timelineCursorDidBeginDragging(studio.timelineView()->currentTime());
    EXPECT_FALSE(h.player().isPlaying());
    studio.timelineCursorDidEndDragging(5004.0);  // into the second recording
    EXPECT_TRUE(h.player().isPlaying());
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            auto c = shown(h.player());
            return c && c->recordingId == 2;
        },
        std::chrono::seconds(20)));
    // Not playing: a drag only seeks.
    studio.onPlayPauseButtonClicked();
    studio.timelineCursorDidBeginDragging(5004.0);
    studio.timelineCursorDidEndDragging(5000.5);
    EXPECT_FALSE(h.player().isPlaying());
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            auto c = shown(h.player());
            return c && c->recordingId == 1;
        },
        std::chrono::seconds(20)));
    // Play pressed at the very end starts again from the first recording.
    h.player().seekInternal(1, 5005.0);
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            auto t = h.player().currentPlayerTime();
            return t && std::abs(*t - 5005.0) < 0.05;
        },
        std::chrono::seconds(20)));
    studio.onPlayPauseButtonClicked();
    EXPECT_EQ(h.player().activeVideoIndex(), 0u);
    studio.onPlayPauseButtonClicked();
}

// After a recording the cursor lies on the trimmer's left handle: a drag
// that begins there moves the handle (it moved the cursor and trimmed
// nothing); the cursor stays draggable by its dot below the trimmer.
TEST(StudioDesktop, AtTheStartADragOnTheLeftHandleTrimsAndTheDotStillMovesTheCursor) {
    const auto clips = makeStudioRecordings({{7000, 600}});  // 20 s: the handles move by whole seconds
    Harness h(clips, StudioMode::afterRecording);
    auto& studio = h.studio();
    ASSERT_TRUE(runMainLoopUntil([&] { return shown(h.player()).has_value(); }, std::chrono::seconds(20)));
    auto* timeline = studio.timelineView();
    auto* trimmer = studio.trimmerView();
    ASSERT_TRUE(trimmer->isVisible());
    const auto startBefore = trimmer->startTime();
    ASSERT_TRUE(startBefore);
    // A press, a drag and a release where the user points, delivered as Qt
    // delivers them: to the widget on top there, which keeps the drag.
    const auto drag = [&](QPoint from, int dx) {
        QWidget* target = timeline->childAt(from);
        EXPECT_NE(target, nullptr);
        if (!target) return;
        const QPoint local = target->mapFrom(timeline, from);
        QTest::mousePress(target, Qt::LeftButton, {}, local);
        for (int step = 1; step <= 4; ++step) QTest::mouseMove(target, local + QPoint(dx * step / 4, 0));
        QTest::mouseRelease(target, Qt::LeftButton, {}, local + QPoint(dx, 0));
        QApplication::processEvents();
    };
    const QRect left = trimmer->leftHandleFrame().toRect().translated(trimmer->pos());
    const int cursorX = timeline->cursorView()->geometry().center().x();
    ASSERT_TRUE(left.contains(QPoint(cursorX, left.center().y()))) << "the cursor starts on the left handle";
    drag(QPoint(cursorX, left.center().y()), 120);
    const auto startAfter = trimmer->startTime();
    ASSERT_TRUE(startAfter);
    EXPECT_GT(startAfter->seconds(), startBefore->seconds() + 1.0) << "the drag did not move the left handle";

    // The cursor's dot hangs below the trimmer: a drag there moves the cursor.
    const double timeBefore = timeline->currentTime();
    const QPoint dot(timeline->cursorView()->geometry().center().x(), static_cast<int>(CursorView::lineHeight));
    ASSERT_GE(dot.y(), trimmer->geometry().bottom());
    drag(dot, 150);
    EXPECT_GT(timeline->currentTime(), timeBefore + 1.0) << "the dot did not move the cursor";
    EXPECT_DOUBLE_EQ(trimmer->startTime()->seconds(), startAfter->seconds()) << "the cursor's drag trimmed";
}
