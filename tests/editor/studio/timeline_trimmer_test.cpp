// Time and geometry rules of the timeline, the trimmer and the thumbnail strip.
#include <gtest/gtest.h>

#include <cmath>

#include "editor/studio/studio_model.h"
#include "editor/timeline/timeline_model.h"
#include "editor/trimmer/trimmer_geometry.h"

using namespace pm;

TEST(TimelineMerge, JoinsGapsUpToFiveSeconds) {
    struct Case {
        std::vector<TimeRange> in;
        std::vector<TimeRange> out;
    };
    const Case cases[] = {
        {{{0, 10}, {12, 20}, {26, 30}}, {{0, 20}, {26, 30}}},
        {{{0, 10}, {15, 20}}, {{0, 20}}},
        {{{0, 10}, {15.001, 20}}, {{0, 10}, {15.001, 20}}},
        {{{0, 10}, {8, 12}}, {{0, 12}}},
        {{{3, 4}}, {{3, 4}}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(mergeContinouseClips(c.in), c.out);
}

TEST(TimelineModel, CursorAndDrag) {
    TimelineModel m;
    m.setNewClips({{1000, 1050}, {1053, 1100}});
    EXPECT_EQ(m.initialTime(), 1000);
    EXPECT_EQ(m.duration(), 100);
    ASSERT_TRUE(m.cursorX(1050, 310));
    EXPECT_DOUBLE_EQ(*m.cursorX(1050, 310), 155);
    // Not clamped: a time after the span lies right of the track.
    EXPECT_DOUBLE_EQ(*m.cursorX(1200, 310), 305 + 300);
    // A drag to 400 stops at width - 15 and stands for initial + 96.67 s.
    const double x = TimelineModel::clampDragX(400, 310);
    EXPECT_EQ(x, 295);
    EXPECT_NEAR(*m.timeAt(x, 310), 1096.6667, 1e-3);
    EXPECT_EQ(TimelineModel::clampDragX(-20, 310), 5);
    // Segments: two merged ranges become one segment over the track.
    const auto seg = m.segments(310);
    ASSERT_EQ(seg.size(), 1u);
    EXPECT_DOUBLE_EQ(seg[0].x, 5);
    EXPECT_DOUBLE_EQ(seg[0].width, 300);
}

TEST(TimelineModel, NoSpanLeavesCursorAndDragAlone) {
    TimelineModel m;
    EXPECT_FALSE(m.cursorX(5, 300));
    EXPECT_FALSE(m.timeAt(100, 300));  // no division by a zero span
    m.setNewClips({{10, 10.005}});
    EXPECT_FALSE(m.cursorX(10, 300));  // under 0.01 s
    m.setNewClips({{10, 20}});
    m.setNewClips({});  // keeps the previous span, draws nothing
    EXPECT_EQ(m.duration(), 10);
    EXPECT_TRUE(m.segments(300).empty());
    EXPECT_FALSE(m.cursorX(std::nan(""), 300));
}

TEST(TimelineLabel, StaysInsideTheView) {
    EXPECT_EQ(timelineLabelX(10, 60, 300), 0);
    EXPECT_EQ(timelineLabelX(290, 60, 300), 240);
    EXPECT_EQ(timelineLabelX(150, 60, 300), 120);
}

namespace {
TrimmerGeometry studioTrimmer() {
    TrimmerGeometry g;
    g.width = 330;  // strip 300
    g.clips = {{1000, 60}, {1100, 30}};
    return g;
}
}  // namespace

TEST(Trimmer, TimeAtPosition) {
    auto g = studioTrimmer();
    // Inside the strip whole seconds, truncated; at its right end (or past
    // it) the end of the last recording.
    const std::pair<double, double> cases[] = {{150, 65},  {100, 43},  {0, 0},    {-40, 0},
                                               {299, 129}, {300, 130}, {900, 130}};
    for (auto [x, secs] : cases) {
        const auto t = g.timeAt(x);
        ASSERT_TRUE(t) << x;
        EXPECT_DOUBLE_EQ(t->seconds(), secs) << x;
    }
    EXPECT_EQ(g.timeAt(299)->timescale, 1);
    // Recordings that end inside a second: the right end is that end, not
    // the whole second before it (which would cut the last 0.75 s off).
    g.clips = {{1000, 20.5}, {1024, 17.75}};
    EXPECT_DOUBLE_EQ(g.timeAt(300)->seconds(), 41.75);
    EXPECT_DOUBLE_EQ(g.timeAt(299)->seconds(), 41);
    g.clips = {{1000, 10.0001}};  // ends between two ticks: the later one
    EXPECT_GE(g.timeAt(300)->seconds(), 10.0001);
    EXPECT_LT(g.timeAt(300)->seconds(), 10.0001 + 1.0 / MediaTime::kDefaultTimescale);
}

TEST(Trimmer, PositionOfAbsoluteTime) {
    const auto g = studioTrimmer();
    const std::pair<double, double> cases[] = {{1065, 165}, {900, 0}, {2000, 330}, {1000, 0}, {1130, 330}};
    for (auto [t, x] : cases) EXPECT_DOUBLE_EQ(*g.positionForAbsoluteTime(t), x) << t;
}

TEST(Trimmer, WritingAndReadingHandles) {
    auto g = studioTrimmer();
    g.setStartTime(1065);
    EXPECT_DOUBLE_EQ(g.leftHandleX(), 150);
    EXPECT_EQ(g.startTime()->value, 65);
    g.setStartTime(1032.5);
    EXPECT_DOUBLE_EQ(g.leftHandleX(), 67.5);
    EXPECT_EQ(g.startTime()->value, 29);
    // The whole span: handles at both ends read 0 and 130.
    g.setStartTime(1000);
    g.setEndTime(1130);
    EXPECT_EQ(g.startTime()->seconds(), 0);
    EXPECT_EQ(g.endTime()->seconds(), 130);
    EXPECT_DOUBLE_EQ(g.rightHandleX(), 315);
    // Written as the end of recordings that end inside a second, the right
    // handle reads that end back, and the selection reaches it.
    g.clips = {{1000, 60}, {1100, 30.4}};
    g.setEndTime(1130.4);
    EXPECT_DOUBLE_EQ(g.endTime()->seconds(), 130.4);
    TrimSelection sel;
    const double length = resolveTrimSelection(g.clips, g.startTime()->seconds(), g.endTime()->seconds(), sel);
    EXPECT_EQ(*sel.endIndex, 1);
    EXPECT_DOUBLE_EQ(*sel.endTime, 1130.4);
    EXPECT_NEAR(length, 90.4, 1e-9);
}

TEST(Trimmer, HandlesMeetButNeverCross) {
    auto g = studioTrimmer();
    g.moveLeftHandle(0, 1000);                                            // dragged far right
    EXPECT_DOUBLE_EQ(g.leftHandleX(), g.rightHandleX() - g.handleWidth);  // zero gap
    g.moveRightHandle(0, -1000);
    EXPECT_DOUBLE_EQ(g.rightHandleX(), g.leftHandleX() + g.handleWidth);
    g = studioTrimmer();
    g.moveLeftHandle(0, -50);
    EXPECT_EQ(g.leftHandleX(), 0);
    g.moveRightHandle(0, 50);
    EXPECT_EQ(g.rightConstant, 0);
    // With an asset of 30 s over a strip of 300 and a shortest selection of 3 s: 30 points apart.
    g.minimumHandleGap = TrimmerGeometry::minimumGapFor(3, 300, 30);
    EXPECT_DOUBLE_EQ(g.minimumHandleGap, 30);
    g.moveLeftHandle(0, 1000);
    EXPECT_DOUBLE_EQ(g.rightHandleX() - (g.leftHandleX() + g.handleWidth), 30);
}

TEST(Trimmer, PositionBarStaysAgainstLeftHandleWithRelativeTimes) {
    auto g = studioTrimmer();
    g.moveLeftHandle(0, 90);
    g.movePositionBar(g.startTime()->seconds());  // relative seconds read as absolute: long before 1970+1000
    EXPECT_EQ(g.positionConstant, 0);
    EXPECT_EQ(g.positionBarTime()->value, g.startTime()->value);
}

TEST(Trimmer, DegenerateInputsGiveNoNumbersNotNaN) {
    TrimmerGeometry g;  // before layout: zero width, no recordings
    EXPECT_FALSE(g.timeAt(10));
    EXPECT_FALSE(g.startTime());
    g.clips = {{1000, 0}};
    EXPECT_FALSE(g.timeAt(0));  // width 0: no strip yet
    g.setStartTime(1000);
    EXPECT_TRUE(std::isfinite(g.leftConstant));
    g.width = 100;
    EXPECT_EQ(g.timeAt(50)->value, 0);  // recordings of no length
    EXPECT_EQ(*g.positionForAbsoluteTime(1000), 0);
    EXPECT_EQ(TrimmerGeometry::minimumGapFor(3, 300, 0), 0);
}

TEST(ThumbnailStrip, SizesCountsAndTimes) {
    // 10 s of 16:9 in a strip 300 x 40.
    auto l = stripLayout(300, 40, 1920, 1080, 10, 15);
    ASSERT_TRUE(l);
    EXPECT_NEAR(l->thumbnailWidth, 71.11, 0.01);
    EXPECT_EQ(l->thumbnailHeight, 40);
    EXPECT_EQ(l->contentWidth, 300);
    EXPECT_EQ(l->visibleCount, 5);
    EXPECT_EQ(l->count, 5);
    EXPECT_NEAR(l->slotWidths[4], 15.56, 0.01);
    EXPECT_TRUE(l->slotScalesToFill[4]);
    EXPECT_FALSE(l->slotScalesToFill[3]);
    // 60 s: four visible widths, 17 thumbnails every 3529 ms (truncated per slot).
    l = stripLayout(300, 40, 1920, 1080, 60, 15);
    EXPECT_EQ(l->contentWidth, 1200);
    EXPECT_EQ(l->count, 17);
    const auto times = stripThumbnailTimes(60, 17);
    ASSERT_EQ(times.size(), 17u);
    EXPECT_EQ(times[0].value, 0);
    EXPECT_EQ(times[1].value, 3529);
    EXPECT_EQ(times[2].value, 7058);
    EXPECT_EQ(times[1].timescale, 1000);
    // A rotated picture (portrait after its transform) uses the rotated aspect.
    EXPECT_NEAR(stripThumbnailSize(1080, 1920, 40)->first, 22.5, 1e-9);
    // No picture: no size (the old row stays).
    EXPECT_FALSE(stripLayout(300, 40, 0, 0, 10, 15));
    EXPECT_TRUE(stripThumbnailTimes(10, 0).empty());
}
