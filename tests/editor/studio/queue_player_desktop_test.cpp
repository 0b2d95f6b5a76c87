// The queue player on the test desktop: recordings written as the recorder
// writes them are really decoded, seeks land on the asked frame and playback
// runs across the join between recordings without an empty picture.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMediaPlayer>

#include "editor/studio/studio_fixture.h"
#include "library/player/queue_plan.h"
#include "library/player/video_queue_player.h"
#include "support/test_util.h"

using namespace pm;
using namespace pm::test;

namespace {

struct Delegate : VideoPlayerDelegate {
    int started = 0, stopped = 0;
    void videoPlayerDidStartPlaying() override { ++started; }
    void videoPlayerDidStopPlaying() override { ++stopped; }
};

std::optional<FrameCode> shownCode(const VideoQueuePlayerViewController& p) {
    const auto img = p.currentFrameImage();
    return img ? readFrameCode(*img) : std::nullopt;
}

}  // namespace

TEST(QueuePlayerDesktop, DecodesSeeksExactlyAndPlaysAcrossTheJoin) {
    // Three recordings of 2 s with gaps of 1 s between them.
    const auto clips = makeStudioRecordings({{1000, 60}, {1003, 60}, {1006, 60}});
    VideoQueuePlayerViewController player(clips);
    Delegate delegate;
    player.setDelegate(&delegate);
    auto* view = player.view();
    view->resize(640, 360);
    view->show();

    ASSERT_TRUE(runMainLoopUntil([&] { return shownCode(player).has_value(); }, std::chrono::milliseconds(20000)))
        << "no picture decoded (missing H.264 decoder?) status " << player.videoPlayer(0)->mediaStatus() << "/"
        << player.videoPlayer(1)->mediaStatus() << " state " << player.videoPlayer(0)->playbackState() << " active "
        << player.activePlayerIndex() << " seekable " << player.videoPlayer(0)->isSeekable();
    EXPECT_TRUE(player.hasVideo());
    EXPECT_EQ(shownCode(player)->recordingId, 1);
    EXPECT_EQ(shownCode(player)->frameNumber, 0);
    EXPECT_EQ(player.loadedVideoIndices()[player.activePlayerIndex()], 0);
    EXPECT_EQ(player.loadedVideoIndices()[1 - player.activePlayerIndex()], 1);  // next one preloaded

    // A seek lands on the asked frame: the picture on screen at 1.5 s into
    // recording 2, as the file's own timestamps place it.
    const auto movie = readMovie(clips[1]->localPath());
    ASSERT_TRUE(movie);
    int expected = -1;
    for (const auto& f : movie->frames)
        if (f.time <= 1.5 + 1e-6) expected = f.frameNumber;
    ASSERT_GT(expected, 40);
    player.seekInternal(1, 1004.5);
    ASSERT_TRUE(runMainLoopUntil([&] {
        const auto c = shownCode(player);
        return c && c->recordingId == 2 && c->frameNumber == expected;
    }, std::chrono::milliseconds(20000))) << "shown: " << (shownCode(player) ? shownCode(player)->frameNumber : -1)
        << " state " << player.videoPlayer(player.activePlayerIndex())->playbackState() << " status "
        << player.videoPlayer(player.activePlayerIndex())->mediaStatus() << " pos "
        << player.videoPlayer(player.activePlayerIndex())->position();
    EXPECT_NEAR(*player.currentPlayerTime(), 1004.5, 0.05);

    // Play from 1.5 s into recording 2: it runs on into recording 3 and every
    // picture shown on the way is one of ours (no empty frame at the join).
    player.seekInternal(1, 1004.5);
    player.play();
    EXPECT_EQ(delegate.started, 1);
    bool blank = false;
    int lastRecording = 0;
    ASSERT_TRUE(runMainLoopUntil([&] {
        const auto* pv = player.pictureView();
        const auto code = readFrameCode(pv->frame());
        if (!code) blank = true;
        else lastRecording = code->recordingId;
        return lastRecording == 3 && code && code->frameNumber >= 5;
    }, std::chrono::milliseconds(25000))) << "last recording shown " << lastRecording;
    EXPECT_FALSE(blank);
    EXPECT_EQ(player.activeVideoIndex(), 2u);
    EXPECT_TRUE(player.isPlaying());
    const auto t = player.currentPlayerTime();
    ASSERT_TRUE(t);
    EXPECT_GT(*t, 1006.0);

    // Previous jumps 30 s of footage back: before the first recording's start it stops there.
    player.pause();
    EXPECT_EQ(delegate.stopped, 1);
    player.backward(30);
    ASSERT_TRUE(runMainLoopUntil([&] {
        const auto c = shownCode(player);
        return c && c->recordingId == 1 && c->frameNumber == 0;
    }, std::chrono::milliseconds(20000)));
}

TEST(QueuePlayerDesktop, EmptyListHasNoPlayTime) {
    VideoQueuePlayerViewController player({});
    Delegate delegate;
    player.setDelegate(&delegate);
    player.view();
    EXPECT_FALSE(player.currentPlayerTime());
    EXPECT_FALSE(player.currentFrameImage());
    player.play();
    EXPECT_TRUE(player.isPlaying());
    EXPECT_EQ(delegate.started, 1);
    player.setIsPlaying(true);
    EXPECT_EQ(delegate.started, 1);
}
