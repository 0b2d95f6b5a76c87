// A movie a probe opened is handed to the next reader of the same file once,
// and only while the file is the one that was probed.
#include <gtest/gtest.h>

#include <filesystem>

#include "editor/media_fixture.h"
#include "media/indexed_movie.h"
#include "media/media_asset.h"
#include "support/test_util.h"

namespace pm {
namespace {
namespace fs = std::filesystem;

TEST(OpenedInputsTest, AProbedMovieIsHandedOnOnceAndNeverAfterTheFileChanged) {
    const fs::path dir = test::makeTempDir("opened-inputs");
    const fs::path movie = dir / "recording.mp4";
    test::RecordingRecipe recipe;
    ASSERT_FALSE(test::writeRecording(movie, recipe));

    ASSERT_TRUE(probeMediaAsset(movie));
    std::unique_ptr<ff::IndexedMovie> first = ff::takeOpenedMovie(movie.string());
    ASSERT_TRUE(first);
    EXPECT_GE(av_find_best_stream(first->movie(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0), 0);
    EXPECT_FALSE(ff::takeOpenedMovie(movie.string()));  // handed on once

    // Probed, then replaced by a longer recording: what was kept is the old
    // movie and must not be handed on.
    const fs::path replaced = dir / "replaced.mp4";
    ASSERT_FALSE(test::writeRecording(replaced, recipe));
    ASSERT_TRUE(probeMediaAsset(replaced));
    test::RecordingRecipe longer;
    longer.frames = 150;
    ASSERT_FALSE(test::writeRecording(replaced, longer));
    EXPECT_FALSE(ff::takeOpenedMovie(replaced.string()));
}

}  // namespace
}  // namespace pm
