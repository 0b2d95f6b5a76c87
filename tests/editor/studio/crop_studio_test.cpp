// Crop overlay hit testing and resizing; the studio's selection mapping,
// save rule, names and export range.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "editor/studio/crop_canvas.h"
#include "editor/studio/studio_model.h"
#include "editor/studio/studio_view_controller.h"
#include "model/clip_name.h"
#include "support/test_util.h"

using namespace pm;

TEST(CropCanvas, StartsInsetAndHitTestsInOrder) {
    CropCanvas c({0, 0, 800, 450});
    EXPECT_EQ(c.cropRect.bottomLeft, (CropPoint{30, 30}));
    EXPECT_EQ(c.cropRect.topRight, (CropPoint{770, 420}));
    struct Case {
        CropPoint p;
        std::optional<Handle> h;
    };
    const Case cases[] = {
        {{40, 410}, Handle::leftTop},  // 10 inside the top-left corner
        {{760, 410}, Handle::rightTop}, {{40, 40}, Handle::leftBottom}, {{760, 40}, Handle::rightBottom},
        {{33, 225}, Handle::left},  // middle of the left side, 3 inside
        {{767, 225}, Handle::right},    {{400, 417}, Handle::top},      {{400, 33}, Handle::bottom},
        {{400, 225}, Handle::drag},     {{400, 420}, std::nullopt},  // on the top edge line
        {{770, 225}, std::nullopt},                                  // on the right edge line
        {{10, 10}, std::nullopt},
    };
    for (const auto& k : cases) EXPECT_EQ(c.cropRect.handle(k.p), k.h) << k.p.x << "," << k.p.y;
    EXPECT_EQ(c.cursorAt({400, 225}), CropCursor::openHand);
    c.press({400, 225});
    EXPECT_EQ(c.cursorAt({400, 225}), CropCursor::closedHand);
}

TEST(CropCanvas, PressOnNothingDragsNothing) {
    CropCanvas c({0, 0, 800, 450});
    const auto before = c.cropRect;
    c.press({400, 420});
    c.drag({300, 300});
    EXPECT_EQ(c.cropRect, before);
    c.release();
    EXPECT_FALSE(c.dragPoint);
}

TEST(CropCanvas, MoveKeepsSizeAndStopsAtTheEdge) {
    CropCanvas c({0, 0, 800, 450});
    c.press({400, 225});
    c.drag({300, 225});  // 100 left: left edge would be -70
    EXPECT_EQ(c.cropRect.left(), 0);
    EXPECT_EQ(c.cropRect.right(), 740);
    EXPECT_EQ(c.cropRect.bottom(), 30);
}

TEST(CropCanvas, ResizeLimits) {
    struct Case {
        CropPoint press;
        CropPoint to;
        CropRectF expect;  // x, y, w, h
    };
    const Case cases[] = {
        // right side dragged far left stops at 60 wide
        {{767, 225}, {-500, 225}, {30, 30, 60, 390}},
        // right side dragged past the view's right edge stops at the edge
        {{767, 225}, {1000, 225}, {30, 30, 770, 390}},
        // leftTop down and right ends 60 x 60 anchored at the bottom-right corner
        {{40, 410}, {2000, -2000}, {710, 30, 60, 60}},
        // top dragged up stops at the view's top
        {{400, 417}, {400, 900}, {30, 30, 740, 420}},
    };
    for (const auto& k : cases) {
        CropCanvas c({0, 0, 800, 450});
        c.press(k.press);
        c.drag(k.to);
        EXPECT_EQ(c.cropRect.rect(), k.expect) << k.press.x << "," << k.press.y;
    }
}

TEST(CropCanvas, IncrementalDragTurnsBackAtOnce) {
    CropCanvas c({0, 0, 800, 450});
    c.press({767, 225});
    c.drag({1000, 225});  // clamped at 800
    c.drag({990, 225});   // 10 back: the edge moves 10 back at once
    EXPECT_EQ(c.cropRect.right(), 790);
}

TEST(CropCanvas, ScalesWithTheViewAndReportsFromTopLeft) {
    CropCanvas c({0, 0, 800, 450});
    c.resize({0, 0, 1600, 900});
    EXPECT_EQ(c.cropRect.bottomLeft, (CropPoint{60, 60}));
    EXPECT_EQ(c.cropRect.topRight, (CropPoint{1540, 840}));
    CropCanvas d({0, 0, 800, 600});
    d.cropRect = CropCanvasItem::fromRect({100, 50, 400, 300});  // y-up 50...350
    const auto sel = d.selectedRect();
    EXPECT_EQ(sel, (CropRectF{100, 250, 400, 300}));
    const auto f = cropFractions(sel, d.bounds);
    ASSERT_TRUE(f);
    EXPECT_DOUBLE_EQ(f->x, 0.125);
    EXPECT_DOUBLE_EQ(f->y, 250.0 / 600);
    EXPECT_DOUBLE_EQ(f->width, 0.5);
    EXPECT_DOUBLE_EQ(f->height, 0.5);
    EXPECT_FALSE(cropFractions(sel, {0, 0, 0, 0}));
}

namespace {
const std::vector<ClipSpan> kTwo = {{1000, 60}, {1100, 30}};
}

TEST(StudioSelection, MapsTrimmerTimesOntoRecordings) {
    struct Case {
        double start, end;
        std::int64_t si, ei;
        double st, et, length;
        bool saveable;
    };
    const Case cases[] = {
        {10, 115, 0, 1, 1010, 1115, 65, true},         {70, 80, 1, 0, 1100, 1060, 0, false},  // both in the gap
        {10, 75, 0, 0, 1010, 1060, 50, true},   // end in the gap snaps back
        {10, 130, 0, 1, 1010, 1130, 80, true},  // end exactly at the end of the last
        {10, 500, 0, 1, 1010, 1130, 80, true},  // and beyond
        {20, 20.99, 0, 0, 1020, 1020.99, 0.99, false}, {20, 21, 0, 0, 1020, 1021, 1, true},
        {-5, 10, 0, 0, 1000, 1010, 10, true},    // start before the first snaps to it
        {200, 300, 1, 1, 1130, 1130, 0, false},  // start past every recording: empty
    };
    for (const auto& c : cases) {
        TrimSelection sel;
        sel.startTime = 5;  // stale values must not survive
        const double len = resolveTrimSelection(kTwo, c.start, c.end, sel);
        EXPECT_EQ(*sel.startIndex, c.si) << c.start;
        EXPECT_EQ(*sel.endIndex, c.ei) << c.start;
        EXPECT_NEAR(*sel.startTime, c.st, 1e-9) << c.start;
        EXPECT_NEAR(*sel.endTime, c.et, 1e-9) << c.start;
        EXPECT_NEAR(len, c.length, 1e-9) << c.start;
        EXPECT_EQ(canSave(len, kTwo, sel), c.saveable) << c.start;
    }
}

TEST(StudioSelection, CanTrimNeedsEveryFieldInOrder) {
    struct Case {
        const char* name;
        TrimSelection sel;
        bool trimmable;
    };
    const std::vector<Case> cases = {
        {"nothing set", {}, false},
        {"over both recordings", {0, 1, 1010, 1115}, true},
        {"inside one", {0, 0, 1010, 1020}, true},
        {"end index past the list", {0, 2, 1010, 1115}, false},
        {"start before its recording", {0, 0, 999, 1010}, false},
        {"end before start in one recording", {0, 0, 1020, 1010}, false},
        {"empty range", {0, 0, 1010, 1010}, false},
        {"indices the wrong way round", {1, 0, 1100, 1050}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(canTrim(kTwo, c.sel), c.trimmable) << c.name;
}

TEST(StudioSelection, RecordingLookup) {
    EXPECT_EQ(recordingIndexFor(kTwo, 900), 0u);
    EXPECT_EQ(recordingIndexFor(kTwo, 1060), 0u);  // end included
    EXPECT_EQ(recordingIndexFor(kTwo, 1080), 1u);  // in the gap
    EXPECT_EQ(recordingIndexFor(kTwo, 1131), std::nullopt);
}

TEST(StudioText, LengthLabelAndNames) {
    EXPECT_EQ(formatClipLength(75), "1:15");
    EXPECT_EQ(formatClipLength(5), "0:05");
    EXPECT_EQ(formatClipLength(3725), "62:05");
    EXPECT_EQ(formatClipLength(std::nan("")), "0");
    EXPECT_EQ(clipFileName(" holiday\t", 0), "holiday.mp4");
    EXPECT_EQ(clipFileName("x.mp4", 0), "x.mp4.mp4");
    EXPECT_EQ(clipFileName("  ", 1700000000), "Pelmarot-clip-" + fileNameDateString(1700000000) + ".mp4");
    EXPECT_EQ(screenshotFileName("x.png", 0, "Pelmarot-screenshot-"), "x.png.png");
    EXPECT_EQ(screenshotFileName("", 5, "Pelmarot-screenshot-"),
              "Pelmarot-screenshot-" + fileNameDateString(5) + ".png");
    // Typed names stay one file name inside the folder.
    EXPECT_EQ(clipFileName("../../etc/passwd", 0), "-..-etc-passwd.mp4");
    EXPECT_EQ(clipFileName("/abs", 0), "-abs.mp4");
    EXPECT_EQ(clipFileName("..", 7), "Pelmarot-clip-" + fileNameDateString(7) + ".mp4");
    EXPECT_EQ(screenshotFileName("a/b", 0, "P-"), "a-b.png");
}

TEST(StudioText, ExistingFilesAreNotReplaced) {
    const auto dir = pm::test::makeTempDir();
    EXPECT_EQ(uniqueFileIn(dir, "a.png"), dir / "a.png");
    std::ofstream(dir / "a.png") << "x";
    std::ofstream(dir / "a 2.png") << "x";
    EXPECT_EQ(uniqueFileIn(dir, "a.png"), dir / "a 3.png");
}

TEST(StudioExport, RangeRuleAndLayout) {
    const TrimSelection sel{0, 0, 1000, 1060};
    const CropRect crop{0.1, 0.1, 0.5, 0.5};
    EXPECT_FALSE(studioExportRange(sel, 60, false, 1, std::nullopt));
    const auto withCrop = studioExportRange(sel, 60, false, 1, crop);
    ASSERT_TRUE(withCrop);
    EXPECT_EQ(withCrop->cropRect, crop);
    EXPECT_EQ(withCrop->endTime, 1060);
    EXPECT_TRUE(studioExportRange(sel, 60, true, 1, std::nullopt));
    EXPECT_TRUE(studioExportRange(sel, 60, false, 3, std::nullopt));
    EXPECT_EQ(studioLayout(StudioMode::afterRecording), (StudioLayout{80, true, 20, 0, 0}));
    EXPECT_EQ(studioLayout(StudioMode::lastHour), (StudioLayout{130, false, 180, 32, 20}));
    EXPECT_DOUBLE_EQ(studioContentWidth(700, 1920, 1080, 80, 60), 560.0 * 1920 / 1080);
}

// The play controls sit at the bottom's centre unless a handle of the crop
// frame lies there; then at the first free place (never over a handle).
TEST(PlayControls, StepAsideFromTheCropFramesHandles) {
    const QSize area(1200, 675), box(156, 44);
    EXPECT_EQ(playControlsFrame(area, box, {}), QRect(522, 615, 156, 44));
    // The frame's bottom handle where a new frame puts it (30 in from the bottom).
    const QRect bottomHandle(575, 639 - 6, 49, 6);
    const QRect corners[] = {QRect(30, 615, 30, 30), QRect(1140, 615, 30, 30)};
    const QRect aside = playControlsFrame(area, box, {bottomHandle, corners[0], corners[1]});
    EXPECT_EQ(aside, QRect(222, 615, 156, 44));
    // A handle dragged into the quarter too: the next free place.
    const QRect moved(250, 630, 30, 30);
    const QRect next = playControlsFrame(area, box, {bottomHandle, moved, corners[0], corners[1]});
    EXPECT_EQ(next, QRect(822, 615, 156, 44));
    for (const QRect& h : {bottomHandle, moved, corners[0], corners[1]}) EXPECT_FALSE(next.intersects(h));
}
