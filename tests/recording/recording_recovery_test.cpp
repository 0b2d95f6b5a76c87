// Recordings that a killed or crashed run (or a full disk) left with the
// "completed" false of their start come back at the next start with the
// length that still plays, so the studio and the listings offer them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "editor/media_fixture.h"
#include "media/fragmented_movie.h"
#include "model/video_clip.h"
#include "platform/files.h"
#include "recording/full_disk.h"
#include "recording/record_manager.h"
#include "support/util.h"

namespace fs = std::filesystem;

namespace pm {
namespace {

constexpr double kFrame = 1.0 / 30;
// The test movies' tracks begin after the sound encoder's priming.
constexpr double kStart = 1024.0 / 48000;

struct TopBox {
    std::string type;
    std::uint64_t at = 0, end = 0;
};

// The top-level boxes of a movie, in file order.
std::vector<TopBox> topBoxes(const fs::path& movie) {
    std::vector<TopBox> boxes;
    std::ifstream in(movie, std::ios::binary);
    const auto size = fs::file_size(movie);
    std::uint64_t at = 0;
    while (at + 8 <= size) {
        unsigned char h[8];
        in.seekg(static_cast<std::streamoff>(at));
        in.read(reinterpret_cast<char*>(h), 8);
        const std::uint64_t n = (std::uint64_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
        if (n < 8) break;
        boxes.push_back({std::string(reinterpret_cast<char*>(h + 4), 4), at, at + n});
        at += n;
    }
    return boxes;
}

// The n-th (0-based) top-level box of a type.
TopBox nth(const std::vector<TopBox>& boxes, const std::string& type, int n) {
    for (const auto& b : boxes) {
        if (b.type == type && n-- == 0) return b;
    }
    ADD_FAILURE() << "no " << type << " box";
    return {};
}

// Three seconds at 30 pictures a second with sound, one fragment a second,
// as the recorder writes them.
fs::path makeMovie(const fs::path& path) {
    test::RecordingRecipe recipe;
    recipe.frames = 90;
    recipe.gopFrames = 30;
    auto err = test::writeRecording(path, recipe);
    EXPECT_FALSE(err) << *err;
    return path;
}

void cutAt(const fs::path& movie, std::uint64_t size) { fs::resize_file(movie, size); }

TEST(FragmentedMovie, ThePlayableLengthEndsAtTheLastWholePicture) {
    const fs::path dir = Util::dataDirectory() / "measure";
    fs::create_directories(dir);
    struct Case {
        const char* name;
        // Where the file ends, from its boxes; 0 keeps it whole.
        std::function<std::uint64_t(const std::vector<TopBox>&)> cut;
        double lo, hi;  // the expected length lies in [lo, hi]
        bool truncated;
    };
    const double two = 2.0 + kStart, three = 3.0 + kStart;
    const Case cases[] = {
        {"whole", [](const auto&) { return std::uint64_t{0}; }, three - kFrame / 2, three + kFrame / 2, false},
        // The third fragment's header is cut: two whole fragments remain.
        {"header cut", [](const auto& b) { return nth(b, "moof", 2).at + 20; }, two - kFrame / 2, two + kFrame / 2,
         true},
        // Cut inside the third fragment's pictures (they come before its
        // sound): its whole pictures count, the cut one does not.
        {"pictures cut", [](const auto& b) { return nth(b, "mdat", 2).at + 8 + 700; }, two + kFrame / 2,
         three - kFrame / 2, true},
        // The file ends one byte short of the third fragment's end.
        {"last byte cut", [](const auto& b) { return nth(b, "mdat", 2).end - 1; }, two - kFrame / 2, three + kFrame / 2,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path movie = makeMovie(dir / (std::string(c.name) + ".mp4"));
        const auto boxes = topBoxes(movie);
        if (const auto at = c.cut(boxes)) cutAt(movie, at);
        auto m = measureFragmentedMovie(movie);
        ASSERT_TRUE(m.has_value());
        EXPECT_GE(m->seconds, c.lo);
        EXPECT_LE(m->seconds, c.hi);
        EXPECT_EQ(m->truncated, c.truncated);
    }
    // Nothing whole: the first fragment's header is cut; not a movie at all.
    const fs::path early = makeMovie(dir / "early.mp4");
    cutAt(early, nth(topBoxes(early), "moof", 0).at + 12);
    EXPECT_FALSE(measureFragmentedMovie(early).has_value());
    { std::ofstream(dir / "text.mp4") << "not a movie"; }
    EXPECT_FALSE(measureFragmentedMovie(dir / "text.mp4").has_value());
    EXPECT_FALSE(measureFragmentedMovie(dir / "missing.mp4").has_value());
    fs::remove_all(dir);
}

class RecordingRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = Util::dataDirectory() / "recovery";
        fs::remove_all(data_);
        fs::create_directories(data_);
    }
    void TearDown() override { fs::remove_all(data_); }

    // A movie with the sidecar its recording wrote at the start.
    fs::path recording(const std::string& name, bool completed, std::int64_t id) {
        const fs::path movie = makeMovie(data_ / (name + ".mp4"));
        auto clip = VideoClip::make(id, movie, ScreenRecordingType::screenAndCamera, 1000.0 + id);
        clip->setLength(completed ? 3.0 : 0.0);
        clip->setCompleted(completed);
        EXPECT_TRUE(writeFileAtomically(clip->metadataFile(), clip->sidecarText()));
        return movie;
    }
    static void ageBy(const fs::path& movie, std::chrono::seconds age) {
        fs::last_write_time(movie, fs::file_time_type::clock::now() - age);
    }
    static nlohmann::json sidecarOf(const fs::path& movie) {
        fs::path p = movie;
        p.replace_extension("json");
        std::string text;
        EXPECT_TRUE(readFile(p, text));
        return nlohmann::json::parse(text, nullptr, false);
    }
    static std::string bytesOf(const fs::path& movie) {
        fs::path p = movie;
        p.replace_extension("json");
        std::string text;
        readFile(p, text);
        return text;
    }

    fs::path data_;
};

TEST_F(RecordingRecovery, AKilledRecordingIsMarkedCompletedWithWhatPlays) {
    using namespace std::chrono_literals;
    const fs::path killed = recording("killed", false, 7);
    cutAt(killed, nth(topBoxes(killed), "moof", 2).at + 20);  // killed while writing its third second
    ageBy(killed, 60s);
    const fs::path finished = recording("finished", true, 8);
    ageBy(finished, 60s);
    const fs::path nothing = recording("nothing", false, 9);
    cutAt(nothing, nth(topBoxes(nothing), "moof", 0).at + 12);
    ageBy(nothing, 60s);
    const fs::path live = recording("live", false, 10);  // another copy still writes it
    const fs::path own = recording("own", false, 11);    // this run records it
    ageBy(own, 60s);
    const std::string finishedBefore = bytesOf(finished), nothingBefore = bytesOf(nothing), liveBefore = bytesOf(live),
                      ownBefore = bytesOf(own);
    // Before: the listing for the studio leaves the killed recording out.
    for (const auto& clip : RecordManager::allRecordedVideos(false)) EXPECT_NE(clip->id(), 7);

    std::vector<fs::path> fresh;
    auto recovered = RecordManager::recoverRecordings(
        data_, 10, [&](const fs::path& m) { return m == own; }, &fresh);

    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0]->id(), 7);
    const auto j = sidecarOf(killed);
    EXPECT_EQ(j.value("completed", false), true);
    EXPECT_NEAR(j.value("length", 0.0), 2.0 + kStart, kFrame / 2);
    EXPECT_EQ(j.value("id", 0), 7);
    EXPECT_EQ(j.value("start_time", 0.0), 1007.0);
    EXPECT_EQ(j.value("type", -1), 1);
    EXPECT_EQ(j.value("relative_path", ""), "Pelmarot/data/recovery/killed.mp4");
    EXPECT_EQ(fresh, std::vector<fs::path>{live});  // looked at again later
    EXPECT_EQ(bytesOf(finished), finishedBefore);
    EXPECT_EQ(bytesOf(nothing), nothingBefore);
    EXPECT_EQ(bytesOf(live), liveBefore);
    EXPECT_EQ(bytesOf(own), ownBefore);
    // The studio's listing now offers it, with the length that plays.
    bool listed = false;
    for (const auto& clip : RecordManager::allRecordedVideos(false)) {
        if (clip->id() != 7) continue;
        listed = true;
        EXPECT_NEAR(clip->length(), 2.0 + kStart, kFrame / 2);
        EXPECT_NEAR(clip->endTime(), 1009.0 + kStart, kFrame / 2);
    }
    EXPECT_TRUE(listed);
    // A second start finds nothing more to do.
    EXPECT_TRUE(RecordManager::recoverRecordings(data_, 10, [&](const fs::path& m) { return m == own; }).empty());
}

// A crash while the clock was two years ahead: the movie's date says it was
// written in the future. It counts as written when the recovery first saw
// it, and is recovered once it stayed untouched that long, in the same run.
TEST_F(RecordingRecovery, ACrashedRecordingDatedAheadIsRecoveredAsOneWrittenJustNow) {
    using namespace std::chrono_literals;
    const fs::path ahead = recording("ahead", false, 12);
    cutAt(ahead, nth(topBoxes(ahead), "moof", 2).at + 20);
    const auto twoYears = std::chrono::duration_cast<fs::file_time_type::duration>(2 * 8760h);
    fs::last_write_time(ahead, fs::file_time_type::clock::now() + twoYears);
    // Its sidecar says it started then too.
    const auto wallNow = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    auto started = VideoClip::make(12, ahead, ScreenRecordingType::screenAndCamera,
                                   wallNow() + std::chrono::duration<double>(2 * 8760h).count());
    ASSERT_TRUE(writeFileAtomically(started->metadataFile(), started->sidecarText()));
    constexpr double quiet = 0.2;

    std::vector<fs::path> fresh;
    const auto before = fs::file_time_type::clock::now();
    EXPECT_TRUE(RecordManager::recoverRecordings(data_, quiet, {}, &fresh).empty());
    EXPECT_EQ(fresh, std::vector<fs::path>{ahead});  // looked at again later
    EXPECT_GE(fs::last_write_time(ahead), before);
    EXPECT_LE(fs::last_write_time(ahead), fs::file_time_type::clock::now());
    EXPECT_FALSE(sidecarOf(ahead).value("completed", true));

    std::this_thread::sleep_for(std::chrono::duration<double>(quiet * 2));
    fresh.clear();
    const auto recovered = RecordManager::recoverRecordings(data_, quiet, {}, &fresh);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_TRUE(fresh.empty());
    const auto j = sidecarOf(ahead);
    EXPECT_EQ(j.value("completed", false), true);
    EXPECT_NEAR(j.value("length", 0.0), 2.0 + kStart, kFrame / 2);
    // It ends as it was recovered: started its length before then, not two
    // years ahead (the studio's date and the clip's name come from it).
    const double recoveredAt = wallNow();
    EXPECT_LE(j.value("start_time", 0.0) + j.value("length", 0.0), recoveredAt);
    EXPECT_GE(j.value("start_time", 0.0) + j.value("length", 0.0), recoveredAt - 60);
}

// The disk filled up while recording: the sidecar of the start is all there
// is, and no new file fits. The recording is still marked, in place.
TEST_F(RecordingRecovery, ARecordingThatFilledTheDiskIsRecoveredOnTheFullDisk) {
    using namespace std::chrono_literals;
    test::SmallDisk disk(data_ / "full", 1024);
    if (!disk.mounted()) GTEST_SKIP() << "no small disk to fill: " << disk.whyNot();
    const fs::path movie = makeMovie(disk.folder() / "filled.mp4");
    auto clip = VideoClip::make(21, movie, ScreenRecordingType::screen, 2000.0);
    ASSERT_TRUE(writeFileAtomically(clip->metadataFile(), clip->sidecarText()));
    cutAt(movie, nth(topBoxes(movie), "mdat", 2).at + 100);
    ageBy(movie, 60s);
    disk.fill();
    ASSERT_FALSE(writeFileAtomically(disk.folder() / "probe.json", "{}")) << "the disk is not full";

    auto recovered = RecordManager::recoverRecordings(data_, 10);

    ASSERT_EQ(recovered.size(), 1u);
    const auto j = sidecarOf(movie);
    EXPECT_EQ(j.value("completed", false), true);
    EXPECT_NEAR(j.value("length", 0.0), 2.0 + kStart, kFrame / 2);
    EXPECT_EQ(j.value("id", 0), 21);
}

}  // namespace
}  // namespace pm
