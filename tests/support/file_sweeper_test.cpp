#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/dispatch.h"
#include "support/file_sweeper.h"
#include "support/support_fakes.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using pm::FileSweeper;
using pm::SweptRecording;

namespace {

constexpr double kNow = 1600000000;
constexpr std::uint64_t GiB = 1024ULL * 1024 * 1024;

struct Rec {
    SweptRecording r;
    bool completed;
};

class FileSweeperTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = pm::test::makeTempDir("recordings");
        sweeper_ = std::make_unique<FileSweeper>(clock_, timers_, pm::mainQueue(), folder_);
        sweeper_->setRecordingLister([this](bool includeIncomplete) {
            std::vector<SweptRecording> out;
            for (const auto& rec : recordings_) {
                if (!includeIncomplete && !rec.completed) continue;
                if (fs::exists(fs::symlink_status(rec.r.metadataFile))) out.push_back(rec.r);
            }
            return out;
        });
    }
    // A movie (sparse, of the given size) with its sidecar.
    SweptRecording add(const std::string& name, double startTime, std::uint64_t size = 10, bool completed = true) {
        SweptRecording r{startTime, folder_ / (name + ".mp4"), folder_ / (name + ".json")};
        std::ofstream(r.localPath) << "";
        fs::resize_file(r.localPath, size);
        std::ofstream(r.metadataFile) << "{}";
        recordings_.push_back({r, completed});
        return r;
    }
    static bool present(const SweptRecording& r) { return fs::exists(r.localPath) && fs::exists(r.metadataFile); }
    static bool gone(const SweptRecording& r) { return !fs::exists(r.localPath) && !fs::exists(r.metadataFile); }

    pm::test::FixedClock clock_{kNow};
    pm::test::ManualTimers timers_;
    fs::path folder_;
    std::vector<Rec> recordings_;
    std::unique_ptr<FileSweeper> sweeper_;
};

}  // namespace

TEST_F(FileSweeperTest, DeletingWithThePresentMomentRemovesEveryRecording) {
    const auto a = add("a", kNow - 100);
    const auto b = add("b", kNow - 50, 10, false);  // unfinished
    pm::test::LogCapture capture;
    sweeper_->deleteAll();
    EXPECT_TRUE(gone(a));
    EXPECT_TRUE(gone(b));
    EXPECT_EQ(capture.text(),
              "[info] [Core] Total videos found: 2\n"
              "[info] [Core] Old videos, ready to be deleted found: 2\n"
              "[info] [Core] Deleting file a.mp4\n"
              "[info] [Core] Deleting file b.mp4\n");
}

TEST_F(FileSweeperTest, ARecordingStartingExactlyAtTheDateRemains) {
    const auto before = add("before", kNow - 0.001);
    const auto at = add("at", kNow);
    sweeper_->deleteVideos(kNow);
    EXPECT_TRUE(gone(before));
    EXPECT_TRUE(present(at));
}

TEST_F(FileSweeperTest, AMovieThatCannotBeRemovedKeepsItsSidecarAndTheNextGoes) {
    const auto stuck = add("stuck", kNow - 10);
    fs::remove(stuck.localPath);
    fs::create_directories(stuck.localPath / "inside");  // a non-empty folder where the movie was
    const auto next = add("next", kNow - 5);
    pm::test::LogCapture capture;
    sweeper_->deleteAll();
    EXPECT_TRUE(fs::exists(stuck.localPath / "inside"));
    EXPECT_TRUE(fs::exists(stuck.metadataFile));
    EXPECT_TRUE(gone(next));
    EXPECT_EQ(capture.count("[warning] [Core] Error deleting file "), 1u);
}

TEST_F(FileSweeperTest, ASidecarWhoseMovieIsAlreadyGoneIsRemoved) {
    const auto orphan = add("orphan", kNow - 10);
    fs::remove(orphan.localPath);
    sweeper_->deleteAll();
    EXPECT_FALSE(fs::exists(orphan.metadataFile));
}

TEST_F(FileSweeperTest, NothingOutsideTheRecordingsFolderIsRemoved) {
    const auto outside = pm::test::makeTempDir("outside");
    std::ofstream(outside / "user.mp4") << "x";
    std::ofstream(outside / "user.json") << "x";
    // A sidecar whose relative path climbs out of the folder.
    SweptRecording evil{kNow - 10, folder_ / ".." / outside.filename() / "user.mp4", outside / "user.json"};
    std::ofstream(folder_ / "evil.json") << "{}";
    recordings_.push_back({SweptRecording{evil.startTime, evil.localPath, folder_ / "evil.json"}, true});
    recordings_.push_back({SweptRecording{kNow - 10, folder_ / "fine.mp4", outside / "user.json"}, true});
    std::ofstream(folder_ / "fine.mp4") << "x";
    pm::test::LogCapture capture;
    sweeper_->deleteAll();
    EXPECT_TRUE(fs::exists(outside / "user.mp4"));
    EXPECT_TRUE(fs::exists(outside / "user.json"));
    EXPECT_EQ(capture.count("[warning] [Core] Error deleting file "), 2u);
}

TEST_F(FileSweeperTest, SizeSweepKeepsTheNewestUpToTheLimit) {
    const auto newest = add("newest", kNow - 10, 6 * GiB);
    const auto middle = add("middle", kNow - 20, 5 * GiB);
    const auto oldest = add("oldest", kNow - 30, 3 * GiB);
    sweeper_->tick();
    EXPECT_TRUE(present(newest));
    EXPECT_TRUE(present(middle));
    EXPECT_TRUE(gone(oldest));
}

TEST_F(FileSweeperTest, SizeSweepKeepsALoneRecordingOverTheLimit) {
    const auto big = add("big", kNow - 10, 12 * GiB);
    sweeper_->tick();
    EXPECT_TRUE(present(big));
}

TEST_F(FileSweeperTest, SizeSweepNeitherCountsNorDeletesUnfinishedRecordings) {
    const auto unfinished = add("unfinished", kNow - 5, 9 * GiB, false);
    const auto a = add("a", kNow - 10, 6 * GiB);
    const auto b = add("b", kNow - 20, 3 * GiB);
    const auto c = add("c", kNow - 30, 1 * GiB);
    sweeper_->tick();
    EXPECT_TRUE(present(unfinished));
    EXPECT_TRUE(present(a));
    EXPECT_TRUE(present(b));
    EXPECT_TRUE(present(c));  // 6 + 3 + 1 = 10 GiB reaches the limit with c itself
}

TEST_F(FileSweeperTest, TickDeletesRecordingsOlderThanTheRetention) {
    const auto old = add("old", kNow - FileSweeper::kRetention - 1);
    const auto recent = add("recent", kNow - FileSweeper::kRetention + 1);
    sweeper_->tick();
    EXPECT_TRUE(gone(old));
    EXPECT_TRUE(present(recent));
}

TEST_F(FileSweeperTest, PeriodicSweepTicksUnlessPausedAndStops) {
    const auto old = add("old", kNow - FileSweeper::kRetention - 1);
    sweeper_->start();
    ASSERT_EQ(timers_.entries.size(), 1u);
    EXPECT_EQ(timers_.entries[0].interval, FileSweeper::kSweepInterval);
    EXPECT_TRUE(timers_.entries[0].repeats);

    sweeper_->setPaused(true);
    timers_.fireAll();
    EXPECT_TRUE(present(old));
    sweeper_->setPaused(false);
    timers_.fireAll();
    EXPECT_TRUE(gone(old));

    sweeper_->start();  // a second start replaces the first timer
    EXPECT_EQ(timers_.liveCount(), 1u);
    sweeper_->stop();
    EXPECT_EQ(timers_.liveCount(), 0u);
    EXPECT_TRUE(sweeper_->hasTimer());
    EXPECT_FALSE(sweeper_->timerIsValid());
}

TEST_F(FileSweeperTest, WithoutAListerNothingIsFound) {
    const auto a = add("a", kNow - 100);
    FileSweeper bare(clock_, timers_, pm::mainQueue(), folder_);
    pm::test::LogCapture capture;
    bare.deleteAll();
    EXPECT_TRUE(present(a));
    EXPECT_TRUE(capture.contains("[Core] Total videos found: 0"));
}

namespace {
struct FakeClip {
    double start;
    fs::path movie;
    double startTime() const { return start; }
    fs::path localPath() const { return movie; }
    fs::path metadataFile() const { return fs::path(movie).replace_extension("json"); }
};
}  // namespace

TEST_F(FileSweeperTest, ListsClipsOfTheRecordingModel) {
    const auto a = add("a", kNow - 100);
    const auto b = add("b", kNow + 100);
    sweeper_->setClipLister<std::shared_ptr<FakeClip>>([&](bool) {
        return std::vector<std::shared_ptr<FakeClip>>{std::make_shared<FakeClip>(FakeClip{a.startTime, a.localPath}),
                                                      std::make_shared<FakeClip>(FakeClip{b.startTime, b.localPath}),
                                                      nullptr};
    });
    sweeper_->deleteAll();
    EXPECT_TRUE(gone(a));
    EXPECT_TRUE(present(b));
}

TEST_F(FileSweeperTest, DeletingInTheBackgroundListsOffTheMainThreadAndEndsOnIt) {
    const auto old = add("old", kNow - 100);
    const auto young = add("young", kNow + 100);
    std::atomic<bool> listedOnMain{false};
    std::atomic<int> listings{0};
    auto mainThread = QCoreApplication::instance()->thread();
    sweeper_->setRecordingLister([&, this](bool) {
        if (QThread::currentThread() == mainThread) listedOnMain = true;
        ++listings;
        std::vector<SweptRecording> out;
        for (const auto& rec : recordings_)
            if (fs::exists(rec.r.metadataFile)) out.push_back(rec.r);
        return out;
    });
    bool doneOnMain = false, done = false;
    sweeper_->deleteVideosInBackground(kNow, [&] {
        doneOnMain = QThread::currentThread() == mainThread;
        done = true;
    });
    ASSERT_TRUE(pm::test::runMainLoopUntil([&] { return done; }));
    EXPECT_TRUE(doneOnMain);
    EXPECT_EQ(listings.load(), 1);
    EXPECT_FALSE(listedOnMain);
    EXPECT_TRUE(gone(old));
    EXPECT_TRUE(present(young));
}
