#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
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

// Runs each task at once on the caller's thread: the sweeps the timer
// starts are done when the timer's call returns.
class InlineQueue final : public pm::Queue {
public:
    const std::string& label() const override { return label_; }
    void async(pm::Task task) override { task(); }
    void sync(pm::Task task) override { task(); }
    void asyncAfter(double, pm::Task task) override { task(); }
    bool isCurrent() const override { return true; }

private:
    std::string label_ = "inline";
};

class FileSweeperTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = pm::test::makeTempDir("recordings");
        sweeper_ =
            std::make_unique<FileSweeper>(clock_, timers_, pm::mainQueue(), folder_, std::make_shared<InlineQueue>());
        sweeper_->setExportFolder([this] { return exports_; });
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
    std::optional<fs::path> exports_;
    std::unique_ptr<FileSweeper> sweeper_;
};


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

// The recording being written started long ago (a recording of a whole
// day): neither the sweep nor a deletion by date removes it.
TEST_F(FileSweeperTest, TheRecordingBeingRecordedIsNeverRemoved) {
    const auto recording = add("recording", kNow - FileSweeper::kRetention - 3600, 10, false);
    const auto old = add("old", kNow - FileSweeper::kRetention - 1);
    sweeper_->setRecordingInUse([&](const fs::path& movie) { return movie == recording.localPath; });
    pm::test::LogCapture capture;
    sweeper_->tick();
    EXPECT_TRUE(present(recording));
    EXPECT_TRUE(gone(old));
    EXPECT_TRUE(capture.contains("[warning] [Core] Error deleting file " + recording.localPath.string() +
                                 ": it is being recorded"));
    sweeper_->deleteAll();
    EXPECT_TRUE(present(recording));
}

// Recordings the studio shows, or an unfinished save is made from, outlive
// the periodic sweep (by age and by size) through the shared list of needed
// recordings; a deletion asked for (sign-out) still removes them.
TEST_F(FileSweeperTest, NeededRecordingsOutliveThePeriodicSweepButNotASignOut) {
    const auto shown = add("shown", kNow - FileSweeper::kRetention - 3600);
    const auto saved = add("saved", kNow - 40, 4 * GiB);
    const auto old = add("old", kNow - FileSweeper::kRetention - 1);
    const auto newest = add("newest", kNow - 10, 6 * GiB);
    const auto middle = add("middle", kNow - 20, 5 * GiB);
    pm::NeededRecordings needed;
    sweeper_->setRecordingNeeded([&](const fs::path& movie) { return needed.contains(movie); });
    needed.set("studio", {shown.localPath});
    needed.set("unfinished saves", {saved.localPath});
    sweeper_->tick();
    EXPECT_TRUE(present(shown));
    EXPECT_TRUE(present(saved));  // past 10 GiB after the newer ones
    EXPECT_TRUE(gone(old));
    // One holder letting go leaves the other's recordings needed.
    needed.set("studio", {});
    sweeper_->tick();
    EXPECT_TRUE(gone(shown));
    EXPECT_TRUE(present(saved));
    sweeper_->deleteAll();
    EXPECT_TRUE(gone(saved));
    EXPECT_TRUE(gone(newest));
}

// An export folder chosen inside the recordings folder: its clips (and
// anything a sidecar there says) are never the sweeper's.
TEST_F(FileSweeperTest, NothingInTheExportFolderIsRemoved) {
    exports_ = folder_ / "clips";
    fs::create_directories(*exports_);
    SweptRecording clip{kNow - FileSweeper::kRetention - 10, *exports_ / "clip.mp4", *exports_ / "clip.json"};
    std::ofstream(clip.localPath) << "a clip";
    std::ofstream(clip.metadataFile) << "{}";
    recordings_.push_back({clip, true});
    const auto old = add("old", kNow - FileSweeper::kRetention - 1);
    sweeper_->tick();
    EXPECT_TRUE(present(clip));
    EXPECT_TRUE(gone(old));
}

// A movie goes only with its sidecar: when the sidecar may not be removed
// (a link to a file elsewhere), the movie stays too, and the recording
// stays listed as it was.
TEST_F(FileSweeperTest, AMovieGoesOnlyWithItsSidecar) {
    const auto outside = pm::test::makeTempDir("outside");
    std::ofstream(outside / "notes.json") << "the user's";
    SweptRecording linked{kNow - 10, folder_ / "linked.mp4", folder_ / "linked.json"};
    std::ofstream(linked.localPath) << "movie";
    fs::create_symlink(outside / "notes.json", linked.metadataFile);
    recordings_.push_back({linked, true});
    sweeper_->deleteAll();
    EXPECT_TRUE(fs::exists(linked.localPath));
    std::ifstream in(outside / "notes.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "the user's");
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

TEST_F(FileSweeperTest, PeriodicSweepRunsAtOnceThenTicksUnlessPausedAndStops) {
    // What an earlier run left past the limits goes at the start.
    const auto leftOver = add("left-over", kNow - FileSweeper::kRetention - 1);
    sweeper_->start();
    EXPECT_TRUE(gone(leftOver));
    ASSERT_EQ(timers_.entries.size(), 1u);
    EXPECT_EQ(timers_.entries[0].interval, FileSweeper::kSweepInterval);
    EXPECT_TRUE(timers_.entries[0].repeats);

    const auto old = add("old", kNow - FileSweeper::kRetention - 1);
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

struct FakeClip {
    double start;
    fs::path movie;
    double startTime() const { return start; }
    fs::path localPath() const { return movie; }
    fs::path metadataFile() const { return fs::path(movie).replace_extension("json"); }
};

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

}  // namespace
