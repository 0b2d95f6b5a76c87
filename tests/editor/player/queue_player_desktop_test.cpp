// The queue player on the test desktop: recordings written as the recorder
// writes them (fragmented MPEG-4, H.264 + AAC) play as one video across the
// joins between them and through random seeks. Every picture shown is read
// back (each carries its recording and frame number as a bar code) and
// compared with the picture the fixture encoded; the sound that goes out is
// tapped to measure, in media time, any gap at the joins.
#include <gtest/gtest.h>

#include <QApplication>

#include <spdlog/spdlog.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "editor/player/queue_plan.h"
#include "editor/player/video_queue_player.h"
#include "editor/studio/studio_fixture.h"
#include "support/log_capture.h"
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

// What the process writes to its standard error meanwhile (GLib criticals go there).
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = dup(2);
        file_ = std::tmpfile();
        dup2(fileno(file_), 2);
    }
    std::string finish() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::rewind(file_);
        std::string text;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
        std::fclose(file_);
        std::fputs(text.c_str(), stderr);  // still shown in the test's output
        return text;
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// The fixture's picture for a frame is its bar code over mid grey: the
// largest difference from it, over a grid of points away from the code's
// edges (stray blocks of a damaged picture show here).
int differenceFromReference(const QImage& image, const FrameCode& code) {
    const int W = image.width(), H = image.height();
    const unsigned value = (static_cast<unsigned>(code.recordingId & 0xf) << 16) | (code.frameNumber & 0xffff);
    int worst = 0;
    for (int gy = 0; gy < 16; ++gy) {
        const int y = (gy * H + H / 2) / 16;
        const int band = H / 4;
        if (std::abs(y - band) < 6) continue;  // the edge of the bar code blurs
        for (int gx = 0; gx < 40; ++gx) {
            const int x = (gx * W + W / 2) / 40;
            int expected = 128;
            if (y < band) {
                const int bit = x * 20 / W;
                if (std::abs(x - bit * W / 20) < 5 || std::abs(x - (bit + 1) * W / 20) < 5) continue;
                expected = ((value >> (19 - bit)) & 1) ? 255 : 0;
                // Limited-range black and white: compare by side, not level.
                const int luma = qGray(image.pixel(x, y));
                worst = std::max(worst, expected ? std::max(0, 200 - luma) : std::max(0, luma - 55));
                continue;
            }
            worst = std::max(worst, std::abs(qGray(image.pixel(x, y)) - expected));
        }
    }
    return worst;
}

// Every picture the view shows, read back.
struct ShownPictures {
    struct Entry {
        std::optional<FrameCode> code;
        int difference = 0;
        int seekNumber = 0;  // the seek before it (0: none yet)
    };
    std::vector<Entry> entries;
    int seekNumber = 0;
};

long orderKey(const FrameCode& c) { return long(c.recordingId) * 100000 + c.frameNumber; }

// The frame the movie shows at `t`: the last one stamped at or before it.
int expectedFrameAt(const DecodedMovie& movie, double t) {
    int expected = movie.frames.front().frameNumber;
    for (const auto& f : movie.frames)
        if (f.time <= t + 1e-6) expected = f.frameNumber;
    return expected;
}

}  // namespace

TEST(QueuePlayerDesktop, PlaysAcrossTwoJoinsAndSeeksExactlyWithoutErrorsGapsOrDamagedPictures) {
    auto capture = std::make_shared<test::LogLines>();
    spdlog::default_logger()->sinks().push_back(capture);
    StderrCapture stderrCapture;

    // Three recordings of 5 s (5 groups of pictures each) with gaps of 2 s
    // between them: 15 s of play across two joins.
    constexpr int kFrames = 150;
    const auto clips = makeStudioRecordings({{1000, kFrames}, {1007, kFrames}, {1014, kFrames}});
    std::vector<DecodedMovie> movies;
    for (const auto& c : clips) {
        auto m = readMovie(c->localPath());
        ASSERT_TRUE(m);
        movies.push_back(*m);
    }

    VideoQueuePlayerViewController player(clips);
    Delegate delegate;
    player.setDelegate(&delegate);
    auto* view = player.view();
    view->resize(640, 360);
    view->show();

    ShownPictures shown;
    QObject::connect(player.pictureView(), &VideoPictureView::frameChanged, [&](const QImage& image) {
        ShownPictures::Entry e;
        e.code = readFrameCode(image);
        if (e.code) e.difference = differenceFromReference(image, *e.code);
        e.seekNumber = shown.seekNumber;
        shown.entries.push_back(e);
    });
    std::vector<SoundTapEntry> tap;
    player.setSoundTap([&](const SoundTapEntry& e) { tap.push_back(e); });

    ASSERT_TRUE(runMainLoopUntil([&] { return shownCode(player).has_value(); }, std::chrono::seconds(20)))
        << "no picture decoded";
    EXPECT_TRUE(player.hasVideo());
    EXPECT_EQ(shownCode(player)->recordingId, 1);
    EXPECT_EQ(shownCode(player)->frameNumber, 0);
    EXPECT_EQ(player.loadedVideoIndices()[player.activePlayerIndex()], 0);
    EXPECT_EQ(player.loadedVideoIndices()[1 - player.activePlayerIndex()], 1);  // next one preloaded

    // ---- Play all three recordings from the start: two joins.
    player.play();
    EXPECT_EQ(delegate.started, 1);
    // 15 s of media; the bound leaves room for a busy machine.
    ASSERT_TRUE(runMainLoopUntil([&] { return !player.isPlaying(); }, std::chrono::seconds(90)))
        << "playback did not reach the end of the last recording; shown "
        << (shownCode(player) ? orderKey(*shownCode(player)) : -1);
    EXPECT_EQ(delegate.stopped, 1);
    EXPECT_EQ(player.activeVideoIndex(), 2u);
    // It stays on the last picture.
    ASSERT_TRUE(shownCode(player));
    EXPECT_EQ(shownCode(player)->recordingId, 3);
    EXPECT_GE(shownCode(player)->frameNumber, kFrames - 3);

    // Pictures: all ours, undamaged, always forwards, through all three.
    int recordingsSeen = 0;
    long last = -1;
    int pictures = 0;
    for (const auto& e : shown.entries) {
        ASSERT_TRUE(e.code) << "a blank or foreign picture was shown after " << last;
        EXPECT_LT(e.difference, 60) << "damaged picture " << orderKey(*e.code);
        EXPECT_GT(orderKey(*e.code), last) << "playback went backwards";
        if (e.code->recordingId != last / 100000) ++recordingsSeen;
        last = orderKey(*e.code);
        ++pictures;
    }
    EXPECT_EQ(recordingsSeen, 3);
    // Most pictures are shown (a busy machine may skip some, never most).
    EXPECT_GT(pictures, 3 * kFrames / 2);

    // Sound: continuous in media time inside each recording, and from the
    // end of one recording straight into the start of the next.
    {
        bool started = false;  // silence before the first samples is the start, not a gap
        double fillerRun = 0, worstFiller = 0;
        int previous = -1;
        double previousEnd = 0;
        std::vector<double> joinGaps;
        for (const auto& e : tap) {
            const double seconds = double(e.frames) / 48000;
            if (e.filler) {
                if (started) fillerRun += seconds;
                continue;
            }
            if (!started) {
                started = true;
            } else if (e.videoIndex == previous) {
                EXPECT_NEAR(e.mediaTime, previousEnd, 1.5 / 48000) << "the sound jumped in recording " << e.videoIndex;
                worstFiller = std::max(worstFiller, fillerRun);
            } else {
                EXPECT_EQ(e.videoIndex, previous + 1);
                const double missingAtEnd = std::max(0.0, clips[previous]->length() - previousEnd);
                joinGaps.push_back(fillerRun + e.mediaTime + missingAtEnd);
            }
            fillerRun = 0;
            previous = e.videoIndex;
            previousEnd = e.mediaTime + seconds;
        }
        ASSERT_EQ(joinGaps.size(), 2u) << "the sound did not run through both joins";
        for (double g : joinGaps) EXPECT_LE(g, 0.050) << "sound gap at a join";
        EXPECT_LE(worstFiller, 0.050) << "the sound starved while playing";
    }

    // ---- 50 seeks at random: paused ones show the asked frame; while
    // playing, the asked frame comes first and playback goes on from it.
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> whichClip(0, 2);
    std::uniform_real_distribution<double> where(0.0, kFrames / 30.0 - 0.05);
    for (int i = 0; i < 50; ++i) {
        const bool playing = i % 2 == 1;
        const int k = whichClip(rng);
        const double rel = where(rng);
        const int expected = expectedFrameAt(movies[k], rel);
        SCOPED_TRACE("seek " + std::to_string(i) + " to recording " + std::to_string(k + 1) + " at " +
                     std::to_string(rel) + (playing ? " playing" : " paused"));
        if (!playing && player.isPlaying()) {
            player.pause();
            ASSERT_TRUE(runMainLoopUntil([&] { return !player.waitingForPicture(); }, std::chrono::seconds(20)));
        }
        shown.seekNumber = i + 1;
        const std::size_t before = shown.entries.size();
        player.seekInternal(static_cast<std::size_t>(k), clips[k]->startTime() + rel);
        if (playing && !player.isPlaying()) player.play();
        ASSERT_TRUE(runMainLoopUntil([&] { return shown.entries.size() > before + (playing ? 3 : 0); },
                                     std::chrono::seconds(20)))
            << "no picture after the seek";
        const auto& first = shown.entries[before];
        ASSERT_TRUE(first.code);
        EXPECT_EQ(first.code->recordingId, k + 1);
        EXPECT_EQ(first.code->frameNumber, expected);
        EXPECT_LT(first.difference, 60);
        if (!playing) {
            EXPECT_NEAR(*player.currentPlayerTime(), clips[k]->startTime() + rel, 1e-6);
            runMainLoopFor(std::chrono::milliseconds(60));
            EXPECT_EQ(shown.entries.size(), before + 1) << "a paused player moved on";
        }
        for (std::size_t j = before + 1; j < shown.entries.size(); ++j) {
            ASSERT_TRUE(shown.entries[j].code);
            EXPECT_LT(shown.entries[j].difference, 60);
            EXPECT_GT(orderKey(*shown.entries[j].code), orderKey(*shown.entries[j - 1].code))
                << "playback went backwards after the seek";
        }
    }
    player.pause();

    // A bounded number of pictures decoded ahead, never whole movies.
    EXPECT_LE(player.peakQueuedPictures(), 12u);

    const std::string err = stderrCapture.finish();
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), capture), sinks.end());
    for (const auto& l : capture->messages(spdlog::level::warn)) EXPECT_EQ(l.find("[Player]"), std::string::npos) << l;
    EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
    EXPECT_EQ(err.find("unref"), std::string::npos) << err;
    EXPECT_EQ(err.find("error"), std::string::npos) << err;
}

TEST(QueuePlayerDesktop, PreviousAndNextJumpAcrossRecordingsAndAMissingMovieIsReported) {
    const auto clips = makeStudioRecordings({{1000, 60}, {1003, 60}, {1006, 60}});
    VideoQueuePlayerViewController player(clips);
    player.view();
    ASSERT_TRUE(runMainLoopUntil([&] { return shownCode(player).has_value(); }, std::chrono::seconds(20)));
    // 2.5 s of footage forward from 1 s into recording 1: 1.5 s into recording 2.
    const auto movie = readMovie(clips[1]->localPath());
    ASSERT_TRUE(movie);
    const int expected = expectedFrameAt(*movie, 1.5);
    ASSERT_GT(expected, 40);
    player.seekInternal(0, 1001.0);
    player.forward(2.5);
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            const auto c = shownCode(player);
            return c && c->recordingId == 2 && c->frameNumber == expected;
        },
        std::chrono::seconds(20)))
        << (shownCode(player) ? orderKey(*shownCode(player)) : -1) << " expected " << expected;
    EXPECT_NEAR(*player.currentPlayerTime(), 1004.5, 1e-6);
    // Previous jumps 30 s of footage back: before the first recording's start it stops there.
    player.backward(30);
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            const auto c = shownCode(player);
            return c && c->recordingId == 1 && c->frameNumber == 0;
        },
        std::chrono::seconds(20)));

    // A recording whose movie is gone: the player says so and plays on into the next.
    auto capture = std::make_shared<test::LogLines>();
    spdlog::default_logger()->sinks().push_back(capture);
    std::filesystem::remove(clips[1]->localPath());
    player.unloadVideos();
    player.loadNewVideos({clips[1], clips[2]});
    player.seekInternal(0, 1003.0);
    player.play();
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            const auto c = shownCode(player);
            return c && c->recordingId == 3 && c->frameNumber >= 5;
        },
        std::chrono::seconds(20)));
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), capture), sinks.end());
    bool reported = false;
    for (const auto& l : capture->messages(spdlog::level::warn))
        if (l.find("[Player] Cannot play video") != std::string::npos &&
            l.find(clips[1]->localPath().filename().string()) != std::string::npos)
            reported = true;
    EXPECT_TRUE(reported);
    player.pause();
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

// Closing a window while it plays hides the player's view: the sound device
// is let go there and then (the player stays in its playing state, paused).
TEST(QueuePlayerDesktop, AWindowClosedWhilePlayingStopsThePlayerAndItsSound) {
    const auto clips = makeStudioRecordings({{2000, 300}});
    QWidget window;
    window.resize(640, 400);
    VideoQueuePlayerViewController player(clips);
    player.view()->setParent(&window);
    player.view()->setGeometry(0, 0, 640, 400);
    window.show();
    ASSERT_TRUE(runMainLoopUntil([&] { return shownCode(player).has_value(); }, std::chrono::seconds(20)));
    player.play();
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            const auto c = shownCode(player);
            return c && c->frameNumber >= 30;
        },
        std::chrono::seconds(20)));
    window.close();
    EXPECT_FALSE(player.playsSound());
    runMainLoopFor(std::chrono::milliseconds(300));
}
