// Opening a movie from outside costs bounded time and memory: a few hundred
// damaged bytes must not make the reader build a gigabyte index, and an open
// that takes too long is given up.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "editor/media_fixture.h"
#include "media/damaged_movies.h"
#include "media/ffmpeg_util.h"
#include "media/media_asset.h"
#include "media/movie_claims.h"
#include "support/test_util.h"

namespace pm {
namespace {
namespace fs = std::filesystem;

// The most memory this process has held so far, in MiB.
long peakMemoryMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

TEST(MovieOpenLimits, ADamagedHeaderClaimingMillionsOfSamplesCostsNoGigabytes) {
    const fs::path movie = test::makeTempDir("open-limits") / "damaged.mp4";
    std::ofstream(movie, std::ios::binary) << test::hugeSampleCountMovie();
    const long before = peakMemoryMiB();
    const auto start = std::chrono::steady_clock::now();
    const auto info = probeMediaAsset(movie);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Unlimited, the reader's index alone took 2 GB (and 2.5 s on an idle
    // machine); the limit leaves it a few hundred megabytes at most.
    EXPECT_LT(peakMemoryMiB() - before, 400) << "MiB more at the peak";
    EXPECT_LT(seconds, 20);
    // Whatever the reader makes of it, it has no length.
    EXPECT_EQ(info ? info->durationSeconds : 0.0, 0.0);
}

// A recording of ten one-second fragments whose sound track lost its track
// header (its type changed by one letter): FFmpeg's reader then computed for
// 1.5 s on each fragment while it opened the movie, unstopped by its time
// limit.
std::string recordingWithATrackWithoutHeader(const fs::path& dir) {
    const fs::path movie = dir / "headerless-track.mp4";
    test::RecordingRecipe recipe;
    recipe.frames = 300;
    if (test::writeRecording(movie, recipe)) return {};
    std::ifstream in(movie, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto first = bytes.find("tkhd");
    const auto second = first == std::string::npos ? first : bytes.find("tkhd", first + 4);
    if (second == std::string::npos) return {};
    bytes[second + 2] = 'j';
    return bytes;
}

// The claims are checked before FFmpeg reads them; what gets through is
// still limited by the size of any one allocation.
TEST(MovieOpenLimits, MoviesWhoseClaimsDoNotFitAreRefusedBeforeTheyAreRead) {
    const fs::path dir = test::makeTempDir("open-limits");
    const std::string headerless = recordingWithATrackWithoutHeader(dir);
    ASSERT_FALSE(headerless.empty());
    struct Case {
        const char* name;
        std::string bytes;
        bool fits;
    };
    const Case cases[] = {
        {"in the sample tables", test::hugeSampleCountMovie(test::HugeClaim::sampleTable), false},
        {"in a movie header past the end", test::hugeSampleCountMovie(test::HugeClaim::sampleTablePastTheEnd), false},
        {"in a fragment's run", test::hugeSampleCountMovie(test::HugeClaim::fragmentRun), false},
        {"a track without its header", headerless, false},
        {"not a movie", "just some text, no boxes", true},
        {"empty", "", true},
    };
    int n = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const fs::path movie = dir / ("movie" + std::to_string(++n) + ".mp4");
        std::ofstream(movie, std::ios::binary) << tc.bytes;
        EXPECT_EQ(mp4::claimsFitFile(movie), tc.fits);
        int err = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(ff::openInput(movie.string(), &err));
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5);
        if (!tc.fits) EXPECT_EQ(err, AVERROR_INVALIDDATA);
    }
    // A recording fits (movies with one movie header are read through the
    // same check by the movie header tests).
    const fs::path recording = dir / "recording.mp4";
    ASSERT_FALSE(test::writeRecording(recording, test::RecordingRecipe{}));
    EXPECT_TRUE(mp4::claimsFitFile(recording));
    int err = 0;
    EXPECT_TRUE(ff::openInput(recording.string(), &err)) << ff::errorText(err);
    // Once a movie was opened, no allocation of FFmpeg's may pass the limit.
    void* block = av_malloc(ff::kMaxAllocationBytes + 1);
    EXPECT_EQ(block, nullptr);
    av_free(block);
}

TEST(MovieOpenLimits, AnOpenIsGivenUpWhenItsTimeRunsOut) {
    const fs::path movie = test::makeTempDir("open-limits") / "recording.mp4";
    ASSERT_FALSE(test::writeRecording(movie, test::RecordingRecipe{}));
    int err = 0;
    EXPECT_FALSE(ff::openInput(movie.string(), &err, 0));
    EXPECT_EQ(err, AVERROR_EXIT);
    // The open's deadline does not reach the reading that follows it.
    err = 0;
    ff::InputPtr in = ff::openInput(movie.string(), &err, 2);
    ASSERT_TRUE(in) << ff::errorText(err);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    auto packet = ff::makePacket();
    int packets = 0;
    while (av_read_frame(in.get(), packet.get()) >= 0) {
        ++packets;
        av_packet_unref(packet.get());
    }
    EXPECT_GT(packets, 90);  // every picture and the sound
}

}  // namespace
}  // namespace pm
