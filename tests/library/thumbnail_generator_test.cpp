#include <gtest/gtest.h>

#include <QImage>
#include <fstream>

#include "editor/media_fixture.h"
#include "library/thumbnail_generator.h"
#include "media/movie_frames.h"
#include "platform/counting_queue.h"
#include "share/savable.h"
#include "support/test_util.h"

namespace pm {
namespace {

namespace fs = std::filesystem;

struct Written {
    bool called = false;
    std::string large, small;
};

Written generate(const fs::path& movie, std::shared_ptr<ThumbnailGenerator>* keep = nullptr,
                 Queue& workers = globalQueue()) {
    Written w;
    auto generator = ThumbnailGenerator::make(movie, workers);
    generator->generate(0, [&](double, const std::string& l, const std::string& s) {
        w.called = true;
        w.large = l;
        w.small = s;
    });
    EXPECT_TRUE(test::runMainLoopUntil([&] { return w.called; }));
    if (keep) *keep = generator;
    return w;
}

TEST(ThumbnailGenerator, WritesBothJPEGsInAFolderOfItsOwn) {
    const fs::path movie = test::makeTempDir("thumb") / "clip.mp4";
    test::RecordingRecipe recipe;
    recipe.width = 640;
    recipe.height = 360;
    recipe.frames = 10;
    ASSERT_FALSE(test::writeRecording(movie, recipe));
    std::shared_ptr<ThumbnailGenerator> first, second;
    auto a = generate(movie, &first);
    auto b = generate(movie, &second);
    ASSERT_FALSE(a.large.empty());
    EXPECT_EQ(fs::path(a.large).filename(), "thumbnail.jpg");
    EXPECT_EQ(fs::path(a.small).filename(), "thumbnail_small.jpg");
    EXPECT_NE(fs::path(a.large).parent_path(), fs::path(b.large).parent_path()) << "two jobs never share their files";
    QImage large(QString::fromStdString(a.large), "JPEG"), small(QString::fromStdString(a.small), "JPEG");
    EXPECT_EQ(large.size(), QSize(640, 360));
    EXPECT_EQ(small.size(), QSize(462, 260));
    const auto folder = first->folder();
    first.reset();
    EXPECT_FALSE(fs::exists(folder)) << "the folder goes with its generator";
}

// A cropped clip has a picture of any even size. Its rows of RGB bytes are
// not a multiple of the converter's block width, and the picture is read
// whole and unharmed, many times over (a converter writing past the picture's
// buffer damaged the heap and ended the program during the upload).
TEST(ThumbnailGenerator, PicturesOfAnyWidthAreReadWithinTheirBuffer) {
    const fs::path dir = test::makeTempDir("thumb");
    for (const QSize size : {QSize(1346, 758), QSize(1102, 622), QSize(642, 362)}) {
        SCOPED_TRACE(size.width());
        const fs::path movie = dir / ("clip-" + std::to_string(size.width()) + ".mp4");
        test::RecordingRecipe recipe;
        recipe.width = size.width();
        recipe.height = size.height();
        recipe.frames = 3;
        ASSERT_FALSE(test::writeRecording(movie, recipe));
        for (int round = 0; round < 20; ++round) {
            // Small blocks around the picture, freed afterwards, as the heap holds them in use.
            std::vector<std::unique_ptr<char[]>> around;
            for (int i = 0; i < 64; ++i) around.emplace_back(new char[32 + i * 8]);
            const auto picture = readFrame(movie, 0);
            ASSERT_TRUE(picture.has_value());
            EXPECT_EQ(picture->size(), size);
            around.clear();
        }
    }
}

// The frame is read and the pictures written on the workers the generator is
// handed; the pictures are the movie's all the same.
TEST(ThumbnailGenerator, MakesThePicturesOnTheWorkersItIsHanded) {
    const fs::path movie = test::makeTempDir("thumb") / "clip.mp4";
    test::RecordingRecipe recipe;
    recipe.width = 640;
    recipe.height = 360;
    recipe.frames = 3;
    ASSERT_FALSE(test::writeRecording(movie, recipe));
    test::CountingQueue workers(globalQueue());
    std::shared_ptr<ThumbnailGenerator> generator;
    const auto w = generate(movie, &generator, workers);
    EXPECT_EQ(workers.posted(), 1);
    ASSERT_FALSE(w.large.empty());
    EXPECT_EQ(fs::path(w.large).parent_path(), generator->folder());
    EXPECT_EQ(QImage(QString::fromStdString(w.large), "JPEG").size(), QSize(640, 360));
    EXPECT_EQ(QImage(QString::fromStdString(w.small), "JPEG").size(), QSize(462, 260));
}

TEST(ThumbnailGenerator, NoPictureGivesEmptyPaths) {
    const fs::path dir = test::makeTempDir("thumb");
    std::ofstream(dir / "not-a-movie.mp4") << "nothing here";
    for (const auto& movie : {dir / "not-a-movie.mp4", dir / "missing.mp4"}) {
        auto w = generate(movie);
        EXPECT_TRUE(w.large.empty()) << movie;
        EXPECT_TRUE(w.small.empty()) << movie;
    }
}

TEST(SavableProgress, StepsAreWeighted) {
    auto render = std::make_shared<ProgressProvider>();
    auto registration = std::make_shared<Incrementable>(7);
    auto upload = std::make_shared<ProgressProvider>();
    SavableProgress progress(4, true);
    EXPECT_FLOAT_EQ(progress.progressValue(), 0.f);
    progress.add(render);
    render->setProgressValue(0.9f);
    EXPECT_NEAR(progress.progressValue(), 0.36f, 1e-6);
    progress.add(registration);
    EXPECT_NEAR(progress.progressValue(), 0.4f, 1e-6) << "adding a step credits the previous step's whole weight";
    registration->increment();
    EXPECT_NEAR(progress.progressValue(), 0.4f + 0.1f / 7, 1e-6);
    progress.add(upload);
    upload->setProgressValue(0.5f);
    EXPECT_NEAR(progress.progressValue(), 0.7f, 1e-6);
    SavableProgress noRender(3, false);
    noRender.add(upload);
    EXPECT_NEAR(noRender.progressValue(), 0.05f, 1e-6);
}

// The pace is the current step's: a render that encodes every picture again
// is slower, the upload after it is not.
TEST(SavableProgress, PaceIsTheCurrentStepsOwn) {
    struct Render : ProgressProvider {
        ProgressPace paceNow = ProgressPace::slower;
        ProgressPace pace() const override { return paceNow; }
    };
    auto render = std::make_shared<Render>();
    auto upload = std::make_shared<ProgressProvider>();
    SavableProgress progress(4, true);
    EXPECT_EQ(progress.pace(), ProgressPace::usual);  // nothing started
    progress.add(render);
    EXPECT_EQ(progress.pace(), ProgressPace::slower);
    render->paceNow = ProgressPace::usual;
    EXPECT_EQ(progress.pace(), ProgressPace::usual);
    render->paceNow = ProgressPace::slower;
    progress.add(upload);
    EXPECT_EQ(progress.pace(), ProgressPace::usual);
}

}  // namespace
}  // namespace pm
