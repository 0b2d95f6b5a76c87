// The studio's edit state without widgets: what opening, the edit buttons,
// the trimmer's handles and Save make of it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "editor/studio/studio_view_model.h"
#include "support/formats.h"
#include "support/test_util.h"

using namespace pm;

namespace {

// Recordings of (start, length) in the order given, with ids from 1.
std::vector<VideoClipPtr> viewModelRecordings(const std::vector<std::pair<double, double>>& spans) {
    std::vector<VideoClipPtr> clips;
    for (const auto& [start, length] : spans) {
        const auto id = static_cast<std::int64_t>(clips.size()) + 1;
        auto clip =
            VideoClip::make(id, "/x/Pelmarot/data/r" + std::to_string(id) + ".mp4", ScreenRecordingType::screen, start);
        clip->setLength(length);
        clips.push_back(std::move(clip));
    }
    return clips;
}

std::vector<std::int64_t> idsOf(const std::vector<VideoClipPtr>& clips) {
    std::vector<std::int64_t> ids;
    for (const auto& c : clips) ids.push_back(c->id());
    return ids;
}

}  // namespace

TEST(StudioViewModel, OpensInStartOrderAndSelectsTheWholeRecordingOnlyAfterARecording) {
    StudioViewModel vm(viewModelRecordings({{1100, 30}, {1000, 60}}));
    EXPECT_EQ(idsOf(vm.videoClips()), (std::vector<std::int64_t>{2, 1}));
    ASSERT_TRUE(vm.wholeRecording());
    EXPECT_DOUBLE_EQ(vm.wholeRecording()->first, 1000);
    EXPECT_DOUBLE_EQ(vm.wholeRecording()->second, 130);

    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> spans;
        StudioMode mode;
        bool editsWhole;
    };
    const std::vector<Case> cases = {
        {"after a recording", {{1000, 60}, {1100, 30}}, StudioMode::afterRecording, true},
        {"the last hour", {{1000, 60}, {1100, 30}}, StudioMode::lastHour, false},
        {"after a recording, nothing recorded", {}, StudioMode::afterRecording, false},
    };
    for (const auto& c : cases) {
        vm.handleMoved();
        EXPECT_EQ(vm.loadVideos(viewModelRecordings(c.spans), c.mode), c.editsWhole) << c.name;
        EXPECT_EQ(vm.studioMode(), c.mode) << c.name;
        EXPECT_EQ(vm.videoClips().size(), c.spans.size()) << c.name;
        // Other recordings: no handle of theirs has moved.
        EXPECT_FALSE(vm.needsExport()) << c.name;
    }
    EXPECT_FALSE(vm.wholeRecording());
}

TEST(StudioViewModel, EditButtonsMoveBetweenPictureClipAndNone) {
    StudioViewModel vm(viewModelRecordings({{1000, 60}}));
    EXPECT_EQ(vm.editingMode(), EditMode::none);
    EXPECT_TRUE(vm.startPictureEdit());
    EXPECT_EQ(vm.editingMode(), EditMode::image);
    EXPECT_FALSE(vm.startPictureEdit());  // under way already: nothing starts again
    EXPECT_TRUE(vm.clipButtonStartsEdit());

    vm.startClipEdit(1000, 60);
    EXPECT_EQ(vm.editingMode(), EditMode::video);
    EXPECT_EQ(vm.selection().startTime, 1000);
    EXPECT_EQ(vm.selection().endTime, 1060);
    EXPECT_FALSE(vm.clipButtonStartsEdit());  // the clip edit keeps its handles

    EXPECT_TRUE(vm.startPictureEdit());
    EXPECT_EQ(vm.editingMode(), EditMode::image);
    vm.endEdit();
    EXPECT_EQ(vm.editingMode(), EditMode::none);
    EXPECT_TRUE(vm.clipButtonStartsEdit());
}

TEST(StudioViewModel, HandlesMapOntoTheRecordingsAndDecideSave) {
    StudioViewModel vm(viewModelRecordings({{1000, 60}, {1100, 30}}));
    vm.startClipEdit(1000, 130);
    EXPECT_FALSE(vm.canTrimClip());  // no recording resolved yet

    // A handle not placed yet: no length, the selection as it was.
    EXPECT_EQ(vm.updateSelection(std::nullopt, 130), 0);
    EXPECT_EQ(vm.saveClipDuration(), 0);
    EXPECT_FALSE(vm.selection().startIndex);
    EXPECT_FALSE(vm.canSaveClip());

    struct Case {
        double start, end;
        double length;
        std::int64_t startIndex, endIndex;
        bool saveable;
    };
    const Case cases[] = {
        {10, 115, 65, 0, 1, true},     // across the gap: the gap does not count
        {10, 75, 50, 0, 0, true},      // an end in the gap snaps back
        {20, 20.5, 0.5, 0, 0, false},  // less than a second
        {70, 80, 0, 1, 0, false},      // both in the gap
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(vm.updateSelection(c.start, c.end), c.length, 1e-9) << c.start;
        EXPECT_NEAR(*vm.saveClipDuration(), c.length, 1e-9) << c.start;
        EXPECT_EQ(vm.selection().startIndex, c.startIndex) << c.start;
        EXPECT_EQ(vm.selection().endIndex, c.endIndex) << c.start;
        EXPECT_EQ(vm.canSaveClip(), c.saveable) << c.start;
    }

    StudioViewModel empty({});
    EXPECT_EQ(empty.updateSelection(0, 10), 0);
    EXPECT_FALSE(empty.canSaveClip());
}

TEST(StudioViewModel, ASavedClipIsTheRecordingAsItIsUntilAHandleMovesOrACropIsSet) {
    const auto folder = pm::test::makeTempDir("studio-vm");
    StudioViewModel vm({});
    ASSERT_TRUE(vm.loadVideos(viewModelRecordings({{1000, 60}}), StudioMode::afterRecording));
    vm.startClipEdit(1000, 60);
    EXPECT_DOUBLE_EQ(vm.updateSelection(0, 60), 60);
    ASSERT_TRUE(vm.canTrimClip());

    auto clip = vm.clipExport(" holiday ", folder, std::nullopt);
    EXPECT_EQ(clip.file, folder / "holiday.mp4");
    EXPECT_FALSE(clip.range);

    const CropRect crop{0.25, 0, 0.5, 1};
    clip = vm.clipExport("holiday", folder, crop);
    ASSERT_TRUE(clip.range);
    EXPECT_EQ(clip.range->cropRect, crop);

    vm.handleMoved();
    EXPECT_TRUE(vm.needsExport());
    EXPECT_DOUBLE_EQ(vm.updateSelection(5, 50), 45);
    clip = vm.clipExport("", folder, std::nullopt);
    EXPECT_EQ(clip.file, folder / ("Pelmarot-clip-" + fileNameDateString(1005) + ".mp4"));
    ASSERT_TRUE(clip.range);
    EXPECT_EQ(clip.range->startIndex, 0);
    EXPECT_EQ(clip.range->endIndex, 0);
    EXPECT_DOUBLE_EQ(clip.range->startTime, 1005);
    EXPECT_DOUBLE_EQ(clip.range->endTime, 1050);
    EXPECT_DOUBLE_EQ(clip.range->duration, 45);
    EXPECT_FALSE(clip.range->cropRect);

    // A file of the name exists: the clip does not replace it.
    std::ofstream(folder / "holiday.mp4") << "x";
    EXPECT_EQ(vm.clipExport("holiday", folder, std::nullopt).file, folder / "holiday 2.mp4");

    // Recordings loaded again: no handle of theirs has moved yet.
    vm.loadVideos(viewModelRecordings({{1000, 60}}), StudioMode::afterRecording);
    EXPECT_FALSE(vm.needsExport());
}

// What closing would lose: only the user's own choices. The whole recording
// selected when the studio opens after a recording is none of them.
TEST(StudioViewModel, ClosingLosesOnlyTheUsersOwnChoices) {
    StudioViewModel vm(viewModelRecordings({{1000, 60}}));
    vm.loadVideos(viewModelRecordings({{1000, 60}}), StudioMode::afterRecording);
    vm.startClipEdit(1000, 60);
    EXPECT_FALSE(vm.hasUserEdits(false));
    EXPECT_TRUE(vm.hasUserEdits(true)) << "a typed name";
    vm.toggleCrop();
    EXPECT_TRUE(vm.hasUserEdits(false)) << "the crop frame";
    vm.hideCrop();
    vm.handleMoved();
    EXPECT_TRUE(vm.hasUserEdits(false)) << "a handle moved";
    vm.loadVideos(viewModelRecordings({{2000, 60}}), StudioMode::lastHour);
    EXPECT_FALSE(vm.hasUserEdits(false)) << "other recordings: nothing chosen yet";
}
