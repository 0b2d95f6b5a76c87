#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cmath>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "support/export_location.h"
#include "support/file_sweeper.h"
#include "support/support_fakes.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using pm::FileSweeper;
using pm::SweptRecording;

namespace {

constexpr double kNow = 1600000000;
constexpr std::uint64_t GiB = 1024ULL * 1024 * 1024;
constexpr double kHour = 3600;

// Dates a file (not a link's target) as last written at `seconds` since 1970.
void setModified(const fs::path& path, double seconds) {
    const double whole = std::floor(seconds);
    const timespec at{static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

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
        restart();
    }
    // A sweeper as a new run of the program makes it.
    void restart() {
        sweeper_.reset();
        sweeper_ = std::make_unique<FileSweeper>(defaults_, clock_, timers_, pm::mainQueue(), pm::globalQueue(),
                                                 folder_, std::make_shared<InlineQueue>());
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
    // A movie (sparse, of the given size) with its sidecar, both last
    // written when it ended (`startTime` + `length`, unless `modified` says
    // otherwise).
    SweptRecording add(const std::string& name, double startTime, std::uint64_t size = 10, bool completed = true,
                       double length = 0, std::optional<double> modified = std::nullopt) {
        SweptRecording r{startTime, folder_ / (name + ".mp4"), folder_ / (name + ".json"), length};
        std::ofstream(r.localPath) << "";
        fs::resize_file(r.localPath, size);
        std::ofstream(r.metadataFile) << "{}";
        setModified(r.localPath, modified.value_or(startTime + length));
        setModified(r.metadataFile, modified.value_or(startTime + length));
        recordings_.push_back({r, completed});
        return r;
    }
    // A file of the folder that no sidecar lists (sparse, of the given size).
    fs::path addLoose(const std::string& name, double modified, std::uint64_t size = 10) {
        const fs::path file = folder_ / name;
        std::ofstream(file) << "";
        fs::resize_file(file, size);
        setModified(file, modified);
        return file;
    }
    static bool present(const SweptRecording& r) { return fs::exists(r.localPath) && fs::exists(r.metadataFile); }
    static bool gone(const SweptRecording& r) { return !fs::exists(r.localPath) && !fs::exists(r.metadataFile); }

    // The sweeper's own settings, in a file of this test.
    pm::UserDefaults defaults_{pm::test::makeTempDir("settings") / "defaults.json"};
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

// Without an export folder of their own, two sweepers spare the export
// folder stored in the settings each was made with, and only that one.
TEST_F(FileSweeperTest, TwoSweepersKeepToTheExportFolderOfTheirOwnSettings) {
    pm::UserDefaults other(pm::test::makeTempDir("settings") / "defaults.json");
    ASSERT_TRUE(pm::ExportLocation::store(defaults_, folder_));
    ASSERT_TRUE(pm::ExportLocation::store(other, pm::test::makeTempDir("elsewhere")));
    const auto old = add("old", kNow - FileSweeper::kRetention - 1);
    const auto lister = [this](bool) {
        std::vector<SweptRecording> out;
        for (const auto& rec : recordings_)
            if (fs::exists(fs::symlink_status(rec.r.metadataFile))) out.push_back(rec.r);
        return out;
    };
    FileSweeper own(defaults_, clock_, timers_, pm::mainQueue(), pm::globalQueue(), folder_,
                    std::make_shared<InlineQueue>());
    own.setRecordingLister(lister);
    own.deleteAll();
    EXPECT_TRUE(present(old)) << "its settings' export folder holds the recording";
    FileSweeper another(other, clock_, timers_, pm::mainQueue(), pm::globalQueue(), folder_,
                        std::make_shared<InlineQueue>());
    another.setRecordingLister(lister);
    another.deleteAll();
    EXPECT_TRUE(gone(old)) << "the other sweeper's export folder is elsewhere";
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

// The recording being written counts toward the limit (it is on the disk)
// but is never removed; 6 + 3 GiB of older ones reach the limit with b.
TEST_F(FileSweeperTest, SizeSweepCountsTheRecordingBeingWrittenButNeverDeletesIt) {
    const auto unfinished = add("unfinished", kNow - 5, 9 * GiB, false);
    const auto a = add("a", kNow - 10, 6 * GiB);
    const auto b = add("b", kNow - 20, 3 * GiB);
    sweeper_->setRecordingInUse([&](const fs::path& movie) { return movie == unfinished.localPath; });
    sweeper_->tick();
    EXPECT_TRUE(present(unfinished));
    EXPECT_TRUE(present(a));
    EXPECT_TRUE(gone(b));
}

// The periodic sweep over a folder as clocks, kills and the recovery leave
// it. Times are in hours from the first sweep; a recording ended at the
// later of its start plus its length and its movie's modification time, and
// the last five hours of recorded time stay, unless the size bound (which
// counts every recording file) needs the room.
struct Planted {
    std::string name;  // a listed recording's movie stem, or a file no sidecar lists
    double start;      // NAN: a file no sidecar lists
    double length;
    double modified;
    double gib;
    bool completed;
    bool kept;  // after the case's sweeps
};

struct SweepCase {
    std::string what;
    std::vector<Planted> files;
    std::vector<double> sweepsAt;
    bool restartEachSweep = false;  // each sweep is the first of a new run
    bool signOut = false;           // after the sweeps, the user signs out
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.what; }

constexpr double kSecond = 1.0 / 3600;
const std::string kPrefix = FileSweeper::kRecordingPrefix;

class SweepTable : public FileSweeperTest, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(SweepTable, KeepsTheLastFiveHoursOfRecordedTimeWithinTheBound) {
    const SweepCase& c = GetParam();
    std::vector<std::pair<const Planted*, SweptRecording>> listed;
    std::vector<std::pair<const Planted*, fs::path>> loose;
    for (const auto& p : c.files) {
        const auto bytes = static_cast<std::uint64_t>(p.gib * GiB);
        if (std::isnan(p.start))
            loose.emplace_back(&p, addLoose(p.name, kNow + p.modified * kHour, bytes));
        else
            listed.emplace_back(&p, add(p.name, kNow + p.start * kHour, bytes, p.completed, p.length * kHour,
                                        kNow + p.modified * kHour));
    }
    for (double at : c.sweepsAt) {
        clock_.set(kNow + at * kHour);
        if (c.restartEachSweep) restart();
        sweeper_->tick();
    }
    if (c.signOut) sweeper_->deleteAll();
    std::uint64_t total = 0, largest = 0;
    for (const auto& [p, r] : listed) {
        // Whole or not at all: a movie goes only with its sidecar.
        if (p->kept) {
            EXPECT_TRUE(present(r)) << p->name;
        } else {
            EXPECT_TRUE(gone(r)) << p->name;
        }
        if (present(r)) {
            total += fs::file_size(r.localPath);
            largest = std::max<std::uint64_t>(largest, fs::file_size(r.localPath));
        }
    }
    for (const auto& [p, file] : loose) {
        EXPECT_EQ(fs::exists(fs::symlink_status(file)), p->kept) << p->name;
        if (fs::exists(file) && p->name.rfind(kPrefix, 0) == 0) {
            total += fs::file_size(file);
            largest = std::max<std::uint64_t>(largest, fs::file_size(file));
        }
    }
    // Within the bound: what stays is the newest, up to and including the
    // one that reaches the limit.
    EXPECT_LT(total, FileSweeper::kSizeLimit + largest);
}

const double kAfter = FileSweeper::kRetention / kHour + 0.02;  // five hours and a bit
const double kBefore = FileSweeper::kRetention / kHour - 0.02;

INSTANTIATE_TEST_SUITE_P(
    FileSweeper, SweepTable,
    ::testing::Values(
        SweepCase{"ARecordingLongerThanFiveHoursThatJustEnded",
                  {{kPrefix + "long", -6, 6 - 60 * kSecond, -60 * kSecond, 0.01, true, true},
                   {kPrefix + "ended-seven-hours-ago", -9, 2, -7, 0.01, true, false}},
                  {0}},
        SweepCase{"ALongRecordingGoesFiveHoursAfterItEnded",
                  {{kPrefix + "long", -6, 6, 0, 0.01, true, false}, {kPrefix + "later", 4, 1, 5, 0.01, true, true}},
                  {kAfter}},
        // Killed: the sidecar says nothing of its length; the movie was
        // written up to the kill.
        SweepCase{
            "AKilledRecordingIsDatedByItsMovie", {{kPrefix + "killed", -6, 0, -10 * kSecond, 0.01, false, true}}, {0}},
        // The clock was six hours behind when it started and was set right
        // while it recorded (41 s).
        SweepCase{"AClockCorrectedForwardDuringARecording",
                  {{kPrefix + "corrected", -6 - 46 * kSecond, 41 * kSecond, -5 * kSecond, 0.01, true, true}},
                  {0, kBefore}},
        // The clock was three hours ahead when it started and was set back
        // while it recorded: it ages from when the sweep first saw it.
        SweepCase{"AClockCorrectedBackwardDuringARecordingKeepsIt",
                  {{kPrefix + "corrected", 3 - 60 * kSecond, 60 * kSecond, -5 * kSecond, 0.01, true, true}},
                  {0, kBefore}},
        SweepCase{"AClockCorrectedBackwardDuringARecordingAgesItOut",
                  {{kPrefix + "corrected", 3 - 60 * kSecond, 60 * kSecond, -5 * kSecond, 0.01, true, false}},
                  {0, kAfter}},
        // Recorded while the clock was six hours ahead, start and file both.
        SweepCase{"ARecordingDatedInTheFutureAgesAsIfMadeNow",
                  {{kPrefix + "ahead", 6, 0.5, 6.5, 0.01, true, false}},
                  {0, 1, 2, kAfter}},
        SweepCase{"ARecordingDatedInTheFutureStaysFiveHours",
                  {{kPrefix + "ahead", 6, 0.5, 6.5, 0.01, true, true}},
                  {0, kBefore}},
        // Movies left without a sidecar, and sidecars without a movie: by
        // their own modification time, and counted toward the bound.
        SweepCase{"SidecarLessMovies",
                  {{kPrefix + "2020-0101-00.00.00.mp4", NAN, 0, -6, 0.01, true, false},
                   {kPrefix + "2020-0101-05.00.00.json", NAN, 0, -6, 0, true, false},
                   {kPrefix + "2020-0101-10.00.00.mp4", NAN, 0, -60 * kSecond, 0.01, true, true},
                   {"holiday.mp4", NAN, 0, -9, 0.01, true, true},  // not a recording
                   {kPrefix + "newest", -0.2, 0.1, -0.1, 6, true, true},
                   {kPrefix + "2020-0101-11.00.00.mp4", NAN, 0, -0.2, 5, true, true},
                   {kPrefix + "older", -0.5, 0.2, -0.3, 3, true, false},
                   {kPrefix + "2020-0101-12.00.00.mp4", NAN, 0, -0.4, 2, true, false}},
                  {0}},
        // Dated two years ahead (the clock was, when they were made), a
        // recording and a movie without its sidecar: they age from when a
        // sweep first saw them, however often the program starts again.
        SweepCase{"DatedAheadAgesOutFiveHoursAfterFirstSeenWhateverTheRestarts",
                  {{kPrefix + "ahead", 2 * 8760, 0.5, 2 * 8760 + 0.5, 0.01, true, false},
                   {kPrefix + "2028-1217-10.00.00.mp4", NAN, 0, 2 * 8760, 0.01, true, false}},
                  {0, 1, 2, kAfter},
                  true},
        SweepCase{"DatedAheadStaysFiveHoursAfterFirstSeenWhateverTheRestarts",
                  {{kPrefix + "ahead", 2 * 8760, 0.5, 2 * 8760 + 0.5, 0.01, true, true},
                   {kPrefix + "2028-1217-10.00.00.mp4", NAN, 0, 2 * 8760, 0.01, true, true}},
                  {0, 3, kBefore},
                  true},
        SweepCase{"DatedAheadAgesOutAfterARestartSixHoursOn",
                  {{kPrefix + "ahead", 2 * 8760, 0.5, 2 * 8760 + 0.5, 0.01, true, false}},
                  {0, 6},
                  true},
        // Under the size bound, a recording dated ahead goes before any
        // that was truly recorded last.
        SweepCase{"DatedAheadGoesFirstUnderTheBound",
                  {{kPrefix + "ahead", 2 * 8760, 0.5, 2 * 8760 + 0.5, 4, true, false},
                   {kPrefix + "ten-minutes-ago", -0.3, 0.1, -10.0 / 60, 4, true, true},
                   {kPrefix + "twenty-minutes-ago", -0.5, 0.1, -20.0 / 60, 4, true, true},
                   {kPrefix + "thirty-minutes-ago", -0.7, 0.1, -30.0 / 60, 4, true, true}},
                  {0}},
        // Sign-out: every recording file goes, whatever its dates, whether
        // or not its sidecar lists it or can be read; the user's own files
        // stay.
        SweepCase{"SignOutRemovesEveryKindOfRecordingFile",
                  {{kPrefix + "ten-minutes-ahead", 10.0 / 60, 0.1, 10.0 / 60 + 0.1, 0.01, true, false},
                   {kPrefix + "unfinished", -0.2, 0, -0.1, 0.01, false, false},
                   {kPrefix + "finished", -1, 0.5, -0.5, 0.01, true, false},
                   {kPrefix + "2020-0101-00.00.00.mp4", NAN, 0, -6, 0.01, true, false},
                   {kPrefix + "2020-0101-05.00.00.json", NAN, 0, -6, 0, true, false},
                   // A sidecar that does not read, and its movie: not listed.
                   {kPrefix + "2026-1217-01.00.00.json", NAN, 0, -0.5, 0, true, false},
                   {kPrefix + "2026-1217-01.00.00.mp4", NAN, 0, -0.5, 0.01, true, false},
                   {kPrefix + "2030-0101-00.00.00.mp4", NAN, 0, 4 * 8760, 0.01, true, false},
                   {"holiday.mp4", NAN, 0, -9, 0.01, true, true}},
                  {0},
                  false,
                  true},
        // The recovery found nothing playable: never completed, but on the
        // disk all the same.
        SweepCase{"UnplayableRecordings",
                  {{kPrefix + "unplayable", -0.5, 0, -0.1, 9, false, true},
                   {kPrefix + "a", -0.5, 0.3, -0.2, 6, true, true},
                   {kPrefix + "b", -1, 0.5, -0.5, 3, true, false},
                   {kPrefix + "old-unplayable", -7, 0, -6.5, 0.01, false, false}},
                  {0}}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return info.param.what; });

// Only regular files are recordings: a link or a folder named like one
// stays, and so does what it leads to.
TEST_F(FileSweeperTest, LinksAndFoldersNamedLikeRecordingsStay) {
    const auto outside = pm::test::makeTempDir("outside");
    std::ofstream(outside / "holiday.mp4") << "the user's";
    setModified(outside / "holiday.mp4", kNow - 9 * kHour);
    const fs::path link = folder_ / (kPrefix + "link.mp4");
    fs::create_symlink(outside / "holiday.mp4", link);
    setModified(link, kNow - 9 * kHour);
    const fs::path dir = folder_ / (kPrefix + "dir.mp4");
    fs::create_directories(dir);
    std::ofstream(dir / (kPrefix + "inside.mp4")) << "x";
    setModified(dir / (kPrefix + "inside.mp4"), kNow - 9 * kHour);
    setModified(dir, kNow - 9 * kHour);
    sweeper_->tick();
    sweeper_->deleteAll();  // the sign-out's deletion
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(dir / (kPrefix + "inside.mp4")));
    std::ifstream in(outside / "holiday.mp4");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's");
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
    FileSweeper bare(defaults_, clock_, timers_, pm::mainQueue(), pm::globalQueue(), folder_);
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
    sweeper_->deleteVideos(kNow);
    EXPECT_TRUE(gone(a));
    EXPECT_TRUE(present(b));
}

// The deletion the user asks for runs on the worker queue the sweeper was
// handed, not on one it reaches for itself.
TEST_F(FileSweeperTest, DeletingInTheBackgroundRunsOnTheWorkerItIsHanded) {
    const auto old = add("old", kNow - 100);
    InlineQueue worker;
    int posted = 0;
    struct CountingQueue final : pm::Queue {
        InlineQueue& inner;
        int& count;
        CountingQueue(InlineQueue& q, int& n) : inner(q), count(n) {}
        const std::string& label() const override { return inner.label(); }
        void async(pm::Task task) override {
            ++count;
            inner.async(std::move(task));
        }
        void sync(pm::Task task) override { inner.sync(std::move(task)); }
        void asyncAfter(double s, pm::Task task) override { inner.asyncAfter(s, std::move(task)); }
        bool isCurrent() const override { return inner.isCurrent(); }
    } counting(worker, posted);
    FileSweeper sweeper(defaults_, clock_, timers_, pm::mainQueue(), counting, folder_,
                        std::make_shared<InlineQueue>());
    sweeper.setRecordingLister([this](bool) {
        std::vector<SweptRecording> out;
        for (const auto& rec : recordings_)
            if (fs::exists(rec.r.metadataFile)) out.push_back(rec.r);
        return out;
    });
    bool done = false;
    sweeper.deleteVideosInBackground(kNow, [&] { done = true; });
    EXPECT_EQ(posted, 1);
    EXPECT_TRUE(gone(old));
    ASSERT_TRUE(pm::test::runMainLoopUntil([&] { return done; }));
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
