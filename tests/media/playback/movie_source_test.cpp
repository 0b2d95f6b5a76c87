// The player's movie source: it hands out, after every seek, exactly the
// picture the movie shows at the asked time (also with pictures stored out of
// order and with missing frames), sound from that time on, and it never holds
// more than a few decoded pictures.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "editor/media_fixture.h"
#include "media/playback/movie_source.h"
#include "support/test_util.h"

using namespace pm;
using namespace pm::test;

namespace {

// The frame number the picture's bar code carries (16 bits after 4 of recording).
int frameNumberOf(const QImage& image) {
    const int W = image.width(), y = image.height() / 8;
    unsigned value = 0;
    for (int bit = 0; bit < 20; ++bit) value = (value << 1) | (qGray(image.pixel(int((bit + 0.5) * W / 20), y)) > 128);
    return static_cast<int>(value & 0xffff);
}

template <typename F>
bool waitFor(F done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// The frame the movie shows at `t`: the last one stamped at or before it.
int expectedFrameAt(const DecodedMovie& movie, double t) {
    int expected = movie.frames.front().frameNumber;
    for (const auto& f : movie.frames)
        if (f.time <= t + 1e-6) expected = f.frameNumber;
    return expected;
}

struct Case {
    const char* name;
    std::string x264Params;
    std::vector<int> dropped;
};

}  // namespace

TEST(MovieSource, EverySeekHandsOutThePictureShownAtThatTimeAndSoundFromThere) {
    const auto dir = makeTempDir("movie-source");
    const std::vector<Case> cases = {
        {"plain", "", {}},
        {"pictures out of order", "bframes=3", {}},
        {"missing frames", "bframes=2", {5, 6, 7, 31, 59, 60, 61, 62}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingRecipe recipe;
        recipe.frames = 150;
        recipe.gopFrames = 45;
        recipe.x264Params = c.x264Params;
        recipe.droppedFrames = c.dropped;
        const auto path = dir / (std::string("m") + std::to_string(&c - cases.data()) + ".mp4");
        ASSERT_FALSE(writeRecording(path, recipe));
        const auto movie = readMovie(path);
        ASSERT_TRUE(movie);

        MovieSource source;
        source.open(path);
        // The first picture right after opening, at time zero.
        std::optional<MoviePicture> first;
        ASSERT_TRUE(waitFor([&] { return (first = source.takePicture(0)).has_value(); }));
        EXPECT_EQ(frameNumberOf(first->image), 0);
        EXPECT_TRUE(source.status().hasVideo);
        EXPECT_TRUE(source.status().hasAudio);

        std::mt19937 rng(7);
        std::uniform_real_distribution<double> at(0.0, 150 / 30.0 - 0.01);
        for (int i = 0; i < 25; ++i) {
            const double t = i == 0 ? 1.5 : (i == 1 ? 0.0 : at(rng));
            source.seek(t);
            std::optional<MoviePicture> picture;
            ASSERT_TRUE(waitFor([&] { return (picture = source.takePicture(t)).has_value(); })) << "seek to " << t;
            EXPECT_EQ(frameNumberOf(picture->image), expectedFrameAt(*movie, t)) << "seek to " << t;
            EXPECT_LE(picture->time, std::max(t, movie->frames.front().time) + 1e-6);
            // The sound starts at the asked time (to the sample).
            std::int16_t samples[2 * 256];
            double soundTime = -1;
            ASSERT_TRUE(waitFor([&] { return source.readSound(samples, 256, &soundTime) > 0; })) << "seek to " << t;
            EXPECT_NEAR(soundTime, t, 1.0 / 48000) << "seek to " << t;
        }
        // Left alone, it decodes ahead only a few pictures.
        source.seek(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_LE(source.peakQueuedPictures(), 12u);
    }
    std::filesystem::remove_all(dir);
}

TEST(MovieSource, PlaysToTheEndAndReportsAMovieThatCannotBeOpened) {
    const auto dir = makeTempDir("movie-source-end");
    RecordingRecipe recipe;
    recipe.frames = 40;
    const auto path = dir / "short.mp4";
    ASSERT_FALSE(writeRecording(path, recipe));
    MovieSource source;
    source.open(path);
    // Drain it as a player does: every picture in order, all the sound.
    std::vector<int> shown;
    long long frames = 0;
    double clock = 0;
    std::int16_t samples[2 * 1024];
    ASSERT_TRUE(waitFor([&] {
        double t = 0;
        const std::size_t n = source.readSound(samples, 1024, &t);
        frames += static_cast<long long>(n);
        clock = double(frames) / 48000;
        while (auto p = source.takePicture(clock)) shown.push_back(frameNumberOf(p->image));
        return source.status().soundDrained && source.status().picturesDrained;
    }));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), 0);
    EXPECT_EQ(shown.back(), 39);
    for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i], shown[i - 1]);
    // The sound covers the movie: 40 frames at 30 a second.
    EXPECT_GE(frames, 40 * 48000 / 30 - 48);

    MovieSource broken;
    broken.open(dir / "missing.mp4");
    ASSERT_TRUE(waitFor([&] { return broken.status().failed; }));
    EXPECT_FALSE(broken.status().error.empty());
    EXPECT_TRUE(broken.status().soundDrained);
    std::filesystem::remove_all(dir);
}

// A player seeks right after it opens (to the time the user asked for). The
// seek may arrive while the worker is still opening: what the open found
// must hold all the same, a movie that cannot be opened stays reported as
// failed (the player moves on past it) and a good one opens and shows its
// picture at the time asked.
TEST(MovieSource, ASeekRightAfterAnOpenKeepsWhatTheOpenFound) {
    const auto dir = makeTempDir("movie-source-open-seek");
    RecordingRecipe recipe;
    recipe.frames = 60;
    const auto good = dir / "good.mp4";
    ASSERT_FALSE(writeRecording(good, recipe));
    const auto decoded = readMovie(good);
    ASSERT_TRUE(decoded);
    struct Row {
        const char* name;
        std::filesystem::path path;
        bool opens;
    };
    for (const Row& row : {Row{"missing", dir / "missing.mp4", false}, Row{"good", good, true}}) {
        SCOPED_TRACE(row.name);
        MovieSource source;
        // The seek lands at varying moments of the worker's open.
        for (int i = 0; i < (row.opens ? 40 : 400); ++i) {
            source.open(row.path);
            std::this_thread::sleep_for(std::chrono::microseconds(i % 60 * 5));
            source.seek(1.0);
            if (!row.opens) {
                ASSERT_TRUE(waitFor([&] { return source.status().failed; }, std::chrono::seconds(5)))
                    << "attempt " << i << ": the failed open was never reported";
                EXPECT_TRUE(source.status().soundDrained);
                continue;
            }
            std::optional<MoviePicture> picture;
            ASSERT_TRUE(
                waitFor([&] { return (picture = source.takePicture(1.0)).has_value(); }, std::chrono::seconds(10)))
                << "attempt " << i;
            EXPECT_TRUE(source.status().opened);
            EXPECT_FALSE(source.status().failed);
            EXPECT_EQ(frameNumberOf(picture->image), expectedFrameAt(*decoded, 1.0)) << "attempt " << i;
        }
    }
    std::filesystem::remove_all(dir);
}
