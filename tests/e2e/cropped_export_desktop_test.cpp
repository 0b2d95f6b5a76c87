// End to end on the test desktop: a cropped clip of a selection, made in the
// studio of the running program the way a user makes it, and saved.
//
//   1. the program, signed in against the local backend, records a few
//      seconds from the tray; the stop opens the studio over the recording;
//   2. the crop button shows the crop frame, and its bottom-right corner is
//      dragged in; the trimmer's handles are dragged to a selection of whole
//      seconds inside the recording;
//   3. Save renders the clip (cropped: re-encoded) into the export folder and
//      uploads it.
//
// The clip on disk has a video track as long as the selection, within one
// frame, and the picture size of the crop; the backend holds exactly its
// bytes. The picture "e2e_cropped_clip.png" (the studio before Save) is left
// beside the test program.
#include "e2e/e2e_screen.h"
#include "e2e/e2e_user_steps.h"

#include <openssl/sha.h>

#include <cmath>

#include "editor/media_fixture.h"
#include "editor/studio/crop_view.h"
#include "editor/trimmer/trimmer_view.h"
#include "media/media_asset.h"
#include "model/video_clip.h"

namespace pm {
namespace {

using namespace pm::e2e;

std::string sha256Of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    std::string hex;
    for (auto b : d) {
        static const char* digits = "0123456789abcdef";
        hex += {digits[b >> 4], digits[b & 15]};
    }
    return hex;
}

// Drags with the left button from `from` to `to` (root coordinates), in steps.
void drag(const QPoint& from, const QPoint& to) {
    test::runMainLoopFor(100ms);
    dragWithLeftButton(from, to, 4);
    test::runMainLoopFor(200ms);
}

// Where the studio's controls sit in a studio window of `size` right after
// the recording `clips`: the same window laid out here, off screen.
struct StudioOnScreen {
    QPoint cropButton;  // centre of the crop button in the clip panel
    QRect videoArea;    // the area the picture is fitted into
    QRect trimmer;      // the trimmer's strip
    double handleWidth = kTrimmerHandleWidth;
};

StudioOnScreen measureStudioControls(const QSize& size, const std::vector<VideoClipPtr>& clips) {
    auto replica =
        layOutStudioReplica(size, [&](StudioWindowController& r) { r.loadVideos(clips, StudioMode::afterRecording); });
    QWidget* window = replica->window();
    StudioOnScreen l;
    StudioViewController* studio = replica->studio();
    const auto buttons = studio->clipInfoView()->findChildren<CustomButton*>(Qt::FindDirectChildrenOnly);
    EXPECT_EQ(buttons.size(), 1);  // the crop button is the clip panel's only picture button
    if (!buttons.isEmpty()) l.cropButton = buttons.front()->mapTo(window, buttons.front()->rect().center());
    QWidget* area = studio->cropView()->parentWidget();
    l.videoArea = QRect(area->mapTo(window, QPoint(0, 0)), area->size());
    AssetsTrimmerView* trimmer = studio->trimmerView();
    trimmer->layoutNow();
    l.trimmer = QRect(trimmer->mapTo(window, QPoint(0, 0)), trimmer->size());
    l.handleWidth = trimmer->handleWidth();
    window->hide();
    return l;
}

// Its upload only has to finish: the backend answers at once.
class CroppedExportEndToEnd : public AppShellEndToEnd {
protected:
    CroppedExportEndToEnd() { storageDelayMs = 0; }
};


TEST_F(CroppedExportEndToEnd, ACroppedClipOfASelectionIsAsLongAsTheSelectionAndTheCropsSize) {
    const PopoverLayout layout = measurePopover();
    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));

    // ---- 1. Sign in: the settings menu's "Sign in", the web form, the callback.
    ASSERT_NO_FATAL_FAILURE(signInFromTheSettingsMenu(tray, layout, profile, backend,
                                                      "email=crop%40localhost&firstName=Crop&lastName=Per"));

    // ---- Record a few seconds from the tray, then stop: the studio opens.
    std::optional<XWindow> studio;
    ASSERT_NO_FATAL_FAILURE(recordFromTheTray(tray, layout, profile, 6s, studio));
    raise(*studio);
    test::runMainLoopFor(1s);

    // The recording, as the studio reads it (its sidecar).
    const fs::path data = profile.root / "data" / "Pelmarot" / "data";
    std::vector<VideoClipPtr> clips;
    fs::path movie;
    for (const auto& e : fs::recursive_directory_iterator(data))
        if (e.path().extension() == ".json")
            if (auto clip = VideoClip::fromSidecarText(readText(e.path())); clip && clip->completed()) {
                clips.push_back(clip);
                movie = fs::path(e.path()).replace_extension("mp4");
            }
    ASSERT_EQ(clips.size(), 1u);
    const double recorded = clips.front()->length();
    ASSERT_GE(recorded, 5.0) << "the recording is shorter than the selection to be made in it";
    std::string why;
    const auto recording = probeMediaAsset(movie, &why);
    ASSERT_TRUE(recording && recording->video) << why;
    const QSize pictureSize(recording->video->width, recording->video->height);

    const StudioOnScreen at = measureStudioControls(studio->frame.size(), clips);
    const QPoint origin = studio->frame.topLeft();

    // ---- 2. The crop: the crop button, then the frame's bottom-right corner
    // dragged up and to the left. The frame lies over the picture (fitted
    // into the video area, bars beside it) and starts 30 points inside it.
    QSizeF fitted = pictureSize;
    fitted.scale(QSizeF(at.videoArea.size()), Qt::KeepAspectRatio);
    const QRect bounds(origin.x() + at.videoArea.x() + static_cast<int>((at.videoArea.width() - fitted.width()) / 2),
                       origin.y() + at.videoArea.y() + static_cast<int>((at.videoArea.height() - fitted.height()) / 2),
                       static_cast<int>(std::lround(fitted.width())), static_cast<int>(std::lround(fitted.height())));
    ASSERT_GT(bounds.width(), 200);
    ASSERT_GT(bounds.height(), 200);
    raise(*studio);
    ASSERT_TRUE(clickAt(origin + at.cropButton));
    test::runMainLoopFor(500ms);
    const int inset = 30, cornerGrip = 15;
    const QPoint corner =
        bounds.topLeft() + QPoint(bounds.width() - inset - cornerGrip, bounds.height() - inset - cornerGrip);
    const QPoint pull(bounds.width() / 4, bounds.height() / 5);
    drag(corner, corner - pull);
    // The crop as the user sees it on screen: its share of the picture.
    const double cropWidthShare = double(bounds.width() - 2 * inset - pull.x()) / bounds.width();
    const double cropHeightShare = double(bounds.height() - 2 * inset - pull.y()) / bounds.height();

    // ---- The selection: whole seconds from the recording's start. The
    // handles go to the middle of a second (1.5 s and 4.5 s), which the
    // trimmer reads as 1 s and 4 s.
    const double stripWidth = at.trimmer.width() - 2 * at.handleWidth;
    const int handleY = origin.y() + at.trimmer.center().y();
    const int leftTo = static_cast<int>(std::lround(1.5 / recorded * stripWidth));
    const int rightTo = static_cast<int>(std::lround((4.5 / recorded - 1) * stripWidth));
    // The left handle is grabbed beside the timeline's cursor, which stands
    // over the handle's left part at the recording's start.
    const QPoint leftHandle(origin.x() + at.trimmer.x() + static_cast<int>(at.handleWidth) - 3, handleY);
    const QPoint rightHandle(origin.x() + at.trimmer.right() - static_cast<int>(at.handleWidth / 2), handleY);
    drag(leftHandle, leftHandle + QPoint(leftTo, 0));
    drag(rightHandle, rightHandle + QPoint(rightTo, 0));
    constexpr double kSelection = 3.0;  // 1 s to 4 s
    test::runMainLoopFor(500ms);
    savePicture(studio->frame, QStringLiteral("e2e_cropped_clip.png"));

    // ---- 3. Save: rendered, then uploaded.
    ASSERT_NO_FATAL_FAILURE(saveInTheStudio(*studio, profile));

    // The clip in the export folder: the selection's length, the crop's size.
    std::vector<fs::path> exported;
    for (const auto& f : profile.files(".mp4"))
        if (f.string().rfind((profile.root / "videos").string(), 0) == 0) exported.push_back(f);
    ASSERT_EQ(exported.size(), 1u) << "no clip, or more than one, in the export folder";
    const auto clip = test::readMovie(exported.front(), &why);
    ASSERT_TRUE(clip) << why;
    constexpr double kFrame = 1.0 / 30;
    EXPECT_NEAR(clip->videoDuration, kSelection, kFrame) << "the video track is not as long as the selection";
    EXPECT_NEAR(clip->videoEnd, kSelection, kFrame) << "the last picture does not last to the selection's end";
    ASSERT_FALSE(clip->frames.empty());
    EXPECT_NEAR(clip->width, cropWidthShare * pictureSize.width(), 2.0);
    EXPECT_NEAR(clip->height, cropHeightShare * pictureSize.height(), 2.0);
    EXPECT_LT(clip->width, pictureSize.width());
    EXPECT_LT(clip->height, pictureSize.height());
    // The recording itself is left as it was.
    EXPECT_TRUE(fs::exists(movie));

    // The backend holds exactly the clip's bytes.
    std::string storedFile;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(backend.database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT file FROM storage_videos", -1, &st, nullptr);
        if (sqlite3_step(st) == SQLITE_ROW) storedFile = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    ASSERT_FALSE(storedFile.empty()) << "the backend stored no video";
    EXPECT_EQ(sha256Of(backend.database.parent_path() / "local-storage" / storedFile), sha256Of(exported.front()));
}

}  // namespace
}  // namespace pm
