// The timeline, trimmer and thumbnail strip widgets: drags report to their
// delegates as their Parts say, and pending thumbnails stop with the strip.
#include <gtest/gtest.h>

#include <QImage>
#include <QThread>

#include <atomic>

#include "editor/timeline/timeline_view.h"
#include "editor/trimmer/thumbnail_strip.h"
#include "editor/trimmer/trimmer_view.h"
#include "support/test_util.h"

using namespace pm;

namespace {

// Records each timeline callback as a tag ('b' begin, 'm' move, 'e' end) with its time, in the
// order the view sends them, so a test can check both the sequence and the values.
struct TimelineSpy : TimelineViewDelegate {
    std::vector<std::pair<char, double>> calls;
    void timelineCursorDidMove(double t) override { calls.push_back({'m', t}); }
    void timelineCursorDidBeginDragging(double t) override { calls.push_back({'b', t}); }
    void timelineCursorDidEndDragging(double t) override { calls.push_back({'e', t}); }
};

// Records each position bar report as (stopped, value); the flag is true only for
// positionBarStoppedMoving, so the last entry shows whether a drag ended with a stop report.
struct TrimmerSpy : TrimmerViewDelegate {
    std::vector<std::pair<bool, std::int64_t>> calls;  // stopped?, seconds
    void positionBarDidMove(MediaTime t) override { calls.push_back({false, t.value}); }
    void positionBarStoppedMoving(MediaTime t) override { calls.push_back({true, t.value}); }
};

}  // namespace

TEST(TimelineWidget, DragReportsBeginMoveAndClampedEnd) {
    TimelineView view({{1000, 1100}});
    view.resize(310, 64);
    TimelineSpy spy;
    view.setDelegate(&spy);
    view.setCurrentTime(1050);
    // The track runs from x = 5 over 300 points of the 310 width, so 1050 in the span 1000..1100
    // lies at 5 + 0.5 × 300 = 155.
    EXPECT_DOUBLE_EQ(view.cursorX(), 155);
    view.handlePan(TimelineView::PanState::began, 0);
    // Pan translations are relative to the drag's start: 155 + 245 = 400, past the right limit of
    // 310 − 15 = 295.
    view.handlePan(TimelineView::PanState::changed, 245);  // to 400: stops at 295
    view.handlePan(TimelineView::PanState::ended, 245);
    ASSERT_EQ(spy.calls.size(), 3u);
    EXPECT_EQ(spy.calls[0], std::make_pair('b', 1050.0));
    EXPECT_EQ(spy.calls[1].first, 'm');
    // The end reports the clamped point's time: 1000 + (295 − 5) / 300 × 100 ≈ 1096.67.
    EXPECT_NEAR(spy.calls[2].second, 1096.67, 0.01);
    EXPECT_DOUBLE_EQ(view.cursorX(), 295);
}

TEST(TrimmerWidget, HandleDragsReportTheLeftHandleTime) {
    auto clip1 = VideoClip::make(1, "/x/Pelmarot/data/a.mp4", ScreenRecordingType::screen, 1000);
    clip1->setLength(60);
    auto clip2 = VideoClip::make(2, "/x/Pelmarot/data/b.mp4", ScreenRecordingType::screen, 1100);
    clip2->setLength(30);
    // The two recordings span 1000..1130, so the 300-point strip stands for 130 s, gap included.
    AssetsTrimmerView view({clip1, clip2});
    view.resize(330, 24);
    TrimmerSpy spy;
    view.setDelegate(&spy);
    view.handlePan(true, AssetsTrimmerView::PanState::began, 0);
    // The true drags move the start time: 150 / 300 × 130 = 65 s.
    view.handlePan(true, AssetsTrimmerView::PanState::changed, 150);
    view.handlePan(false, AssetsTrimmerView::PanState::began, 0);
    // The false drags move the end time: 30 points in from the strip's end, 270 / 300 × 130 = 117
    // s.
    view.handlePan(false, AssetsTrimmerView::PanState::changed, -30);
    view.handlePan(false, AssetsTrimmerView::PanState::ended, 0);  // also a cancelled drag
    EXPECT_EQ(view.startTime()->value, 65);
    EXPECT_EQ(view.endTime()->value, 117);
    ASSERT_FALSE(spy.calls.empty());
    EXPECT_TRUE(spy.calls.back().first);
    EXPECT_EQ(spy.calls.front().second, 0);  // before the left handle moved
    // Every report after the first, including those sent while the other handle moves, carries the
    // left handle's 65 s.
    for (std::size_t i = 1; i < spy.calls.size(); ++i)
        EXPECT_EQ(spy.calls[i].second, 65);  // the bar stays against the left handle
    // No recordings: no times, no reports.
    view.setVideoClips({});
    // Cleared so that only reports from the empty view are checked below.
    spy.calls.clear();
    view.handlePan(true, AssetsTrimmerView::PanState::ended, 0);
    EXPECT_TRUE(spy.calls.empty());
    EXPECT_FALSE(view.startTime());
}

TEST(ThumbnailStripWidget, FillsSlotsAndStopsWithTheStrip) {
    std::atomic<int> reads{0};
    {
        // The strip lives only inside this block, so leaving it destroys the strip while the slow
        // reads are still pending.
        AssetVideoScrollView strip;
        strip.resize(300, 40);
        // Each read returns a solid image of the requested size, so every delivered slot holds a
        // non-null thumbnail.
        strip.setFrameReader([&](const std::filesystem::path&, double, QSize size) -> std::optional<QImage> {
            ++reads;
            QImage img(size, QImage::Format_RGB32);
            img.fill(Qt::red);
            return img;
        });
        // 10 s of 16:9 at 40 points high gives thumbnails 40 × 1920 / 1080 ≈ 71.11 wide, and 300 /
        // 71.11 ≈ 4.2 rounds up to 5 slots.
        ASSERT_TRUE(strip.loadThumbnails({"movie.mp4", 10, 1920, 1080}));
        ASSERT_TRUE(test::runMainLoopUntil([&] { return strip.delivered() == 5; }));
        for (const auto& img : strip.thumbnails()) EXPECT_FALSE(img.isNull());
        // With zero picture sides the load is refused and the five thumbnails already shown stay.
        EXPECT_FALSE(strip.loadThumbnails({"audio.m4a", 10, 0, 0}));  // no picture: the row stays
        EXPECT_EQ(strip.thumbnails().size(), 5u);
        // A long movie whose reads are still running when the strip goes away.
        strip.setFrameReader([&](const std::filesystem::path&, double, QSize) -> std::optional<QImage> {
            ++reads;
            QThread::msleep(20);
            return std::nullopt;
        });
        ASSERT_TRUE(strip.loadThumbnails({"long.mp4", 3600, 1920, 1080}));
    }
    // Snapshot of the read count as soon as the strip is gone.
    const int after = reads.load();
    // 100 ms is room for five more 20 ms reads; the count must not move during it.
    QThread::msleep(100);
    EXPECT_EQ(reads.load(), after);  // cancelled: nothing reads after the strip is gone
    // Fewer than 100 reads of the long movie ran in all before the strip stopped them.
    EXPECT_LT(after, 5 + 100);
}
