/*
 * Tests how the studio chooses the earliest footage to show, how clips are checked against that
 * date, how PlaylistHelper cuts a run of recordings into per-recording parts, and how MediaTime
 * rounds and adds. Clips are built with clipAt, and every studio time is measured back from the
 * fixed moment kTen.
 */
#include <gtest/gtest.h>

#include "composition/playlist_helper.h"
#include "editor/playlist/studio_mode.h"
#include "model/video_clip.h"

namespace pm {
namespace {

// Makes a screen recording that starts at start, with its file name taken from id (id 2 gives
// r2.mp4 in the recordings folder); the length is set after creation.
VideoClipPtr clipAt(double start, double length, int id = 1) {
    auto c = VideoClip::make(id, recordingsFolderPath() / ("r" + std::to_string(id) + ".mp4"),
                             ScreenRecordingType::screen, start);
    c->setLength(length);
    return c;
}

constexpr double kTen = 36000;  // 10:00:00 on the first day, in seconds

TEST(StudioStartDate, ModesAndRecordStart) {
    struct Case {
        const char* name;
        StudioMode mode;
        std::optional<double> recordStart;
        StudioStartDate expected;
    };
    // After a recording, the record start is used with the startTime filter only when it lies less
    // than an hour back: 1200 s back keeps kTen - 1200, while exactly 3600 s or 7200 s back falls
    // back to the last hour's endtime filter.
    const Case cases[] = {
        {"last hour", StudioMode::lastHour, std::nullopt, {kTen - 3600, StudioDateFilter::endtime}},
        {"last hour ignores record start", StudioMode::lastHour, kTen - 60, {kTen - 3600, StudioDateFilter::endtime}},
        {"after recording, 20 min ago",
         StudioMode::afterRecording,
         kTen - 1200,
         {kTen - 1200, StudioDateFilter::startTime}},
        {"after recording, 2 h ago", StudioMode::afterRecording, kTen - 7200, {kTen - 3600, StudioDateFilter::endtime}},
        {"after recording, exactly an hour",
         StudioMode::afterRecording,
         kTen - 3600,
         {kTen - 3600, StudioDateFilter::endtime}},
        {"after recording, none", StudioMode::afterRecording, std::nullopt, {kTen - 3600, StudioDateFilter::endtime}},
    };
    for (const Case& c : cases) EXPECT_EQ(studioStartDate(c.mode, kTen, c.recordStart), c.expected) << c.name;
}

TEST(StudioStartDate, TheHandedRecordStartIsRead) {
    // Pins now() to kTen so the expected dates can be exact numbers.
    struct FixedClock : Clock {
        double now() const override { return kTen; }
    } clock;
    int asked = 0;
    // Counts how often it is called, so the test can show which modes read the record start.
    const RecordStartDateSource tenMinutesAgo = [&asked] {
        ++asked;
        return std::optional<double>(kTen - 600);
    };
    EXPECT_EQ(startDate(StudioMode::afterRecording, clock, tenMinutesAgo),
              (StudioStartDate{kTen - 600, StudioDateFilter::startTime}));
    // A null source counts as having no record start and gives the last hour's endtime filter.
    EXPECT_EQ(startDate(StudioMode::afterRecording, clock, nullptr).filter, StudioDateFilter::endtime);
    // The last hour does not ask for the record start.
    EXPECT_EQ(startDate(StudioMode::lastHour, clock, tenMinutesAgo),
              (StudioStartDate{kTen - 3600, StudioDateFilter::endtime}));
    // Only the first afterRecording call read the source.
    EXPECT_EQ(asked, 1);
}

TEST(StudioStartDate, FilterIsStrict) {
    const StudioStartDate hour{kTen - 3600, StudioDateFilter::endtime};
    // With endtime, the clip's end must lie strictly after the mark: 08:59:00 + 120 s ends at
    // 09:01:00 and passes. With startTime, the clip's start must lie strictly after the mark,
    // whatever its length.
    EXPECT_TRUE(passesStartDate(*clipAt(kTen - 3660, 120), hour));   // 08:59:00 + 120 s
    EXPECT_FALSE(passesStartDate(*clipAt(kTen - 3900, 120), hour));  // 08:55:00 + 120 s
    EXPECT_FALSE(passesStartDate(*clipAt(kTen - 3720, 120), hour));  // ends exactly at the mark
    const StudioStartDate after{kTen - 1200, StudioDateFilter::startTime};
    EXPECT_FALSE(passesStartDate(*clipAt(kTen - 1201, 5000), after));  // began 1 s before, however long
    EXPECT_FALSE(passesStartDate(*clipAt(kTen - 1200, 10), after));
    EXPECT_TRUE(passesStartDate(*clipAt(kTen - 1199, 10), after));
}

TEST(StudioMode, RawValues) {
    // Only 0 and 1 map to a mode; any other raw value gives an empty optional.
    EXPECT_EQ(studioModeFromRaw(0), StudioMode::afterRecording);
    EXPECT_EQ(studioModeFromRaw(1), StudioMode::lastHour);
    EXPECT_FALSE(studioModeFromRaw(2));
    EXPECT_FALSE(studioModeFromRaw(-1));
}

// first and last are inclusive list indices, S and E are absolute times, and each cut is an offset
// into its own recording.
struct CutCase {
    const char* name;
    std::vector<std::pair<double, double>> recordings;  // start, length
    std::int64_t first, last;
    double S, E;
    std::vector<std::pair<double, double>> cuts;  // start, duration in seconds
    double duration;
};

TEST(PlaylistHelper, CutPointsOfStretches) {
    const CutCase cases[] = {
        {"three recordings with gaps", {{0, 10}, {20, 10}, {40, 10}}, 0, 2, 5, 45, {{5, 5}, {0, 10}, {0, 5}}, 20},
        {"one recording", {{100, 30}}, 0, 0, 107.5, 120.25, {{7.5, 12.75}}, 12.75},
        {"inner run keeps the list's indices", {{0, 10}, {20, 10}, {40, 10}}, 1, 2, 25, 42, {{5, 5}, {0, 2}}, 7},
        // Nothing is corrected here: the export keeps such parts inside their movies.
        {"start before the recording", {{100, 30}}, 0, 0, 95, 110, {{-5, 15}}, 15},
        {"end after the recording", {{100, 30}}, 0, 0, 110, 140, {{10, 30}}, 30},
        {"absolute times since 1970",
         {{1.7e9, 30}, {1.7e9 + 40, 30}},
         0,
         1,
         1.7e9 + 15.5,
         1.7e9 + 55.5,
         {{15.5, 14.5}, {0, 15.5}},
         30},
    };
    for (const CutCase& c : cases) {
        std::vector<VideoClipPtr> clips;
        int id = 0;
        for (auto [s, n] : c.recordings) clips.push_back(clipAt(s, n, ++id));
        PlaylistHelper helper(clips);
        auto sub = helper.subVideoClips(c.first, c.last, std::nullopt, c.S, c.E);
        ASSERT_EQ(sub->clipInfo().size(), c.cuts.size()) << c.name;
        for (size_t i = 0; i < c.cuts.size(); ++i) {
            EXPECT_EQ(sub->clipInfo()[i].start, MediaTime::withSeconds(c.cuts[i].first)) << c.name << " part " << i;
            EXPECT_EQ(sub->clipInfo()[i].duration, MediaTime::withSeconds(c.cuts[i].second)) << c.name << " part " << i;
            // Cut points are kept in ticks of 1/600 s.
            EXPECT_EQ(sub->clipInfo()[i].start.timescale, 600);
        }
        EXPECT_DOUBLE_EQ(sub->duration, c.duration) << c.name;
        EXPECT_EQ(sub->firstIndex, c.first);
        EXPECT_TRUE(sameClip(sub->clips.front(), clips[c.first]));
    }
}

TEST(PlaylistHelper, GivenDurationIsKeptAndCutPointsWait) {
    PlaylistHelper helper({clipAt(0, 10), clipAt(20, 10, 2)});
    // A duration that is passed in (99) is kept as given. The cut points are not present at first
    // and are only built when clipInfo() is called.
    auto sub = helper.subVideoClips(0, 1, 99.0, 5, 25);
    EXPECT_DOUBLE_EQ(sub->duration, 99.0);
    EXPECT_FALSE(sub->hasClipInfo());
    EXPECT_EQ(sub->clipInfo().size(), 2u);
    // totalDuration sums the clip lengths (10 + 10) until setTotalDuration replaces it.
    EXPECT_DOUBLE_EQ(helper.totalDuration(), 20);
    helper.setTotalDuration(3);
    EXPECT_DOUBLE_EQ(helper.totalDuration(), 3);
}

TEST(PlaylistHelperDeathTest, IndicesOutsideTheListStop) {
    // Each call stops the process: first after last, last past the list, and a negative first.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PlaylistHelper helper({clipAt(0, 10), clipAt(20, 10, 2)});
    EXPECT_DEATH(helper.subVideoClips(1, 0, std::nullopt, 0, 1), "");
    EXPECT_DEATH(helper.subVideoClips(0, 2, std::nullopt, 0, 1), "");
    EXPECT_DEATH(helper.subVideoClips(-1, 0, std::nullopt, 0, 1), "");
}

TEST(MediaTime, RoundsLikeCutPointsAndSubtractsExactly) {
    // Seconds are rounded to the nearest 1/600 tick: 1/3 s gives 200, 0.00083 s gives 0.498 and
    // rounds to 0, and 0.00084 s gives 0.504 and rounds to 1.
    EXPECT_EQ(MediaTime::withSeconds(1.0 / 3).value, 200);
    EXPECT_EQ(MediaTime::withSeconds(0.00083).value, 0);  // half a tick is 0.000833...
    EXPECT_EQ(MediaTime::withSeconds(0.00084).value, 1);
    EXPECT_EQ(MediaTime::withSeconds(-2.5).value, -1500);
    EXPECT_EQ((MediaTime::withSeconds(10) - MediaTime::withSeconds(2.5)).value, 4500);
    // Adding across timescales: 1/30 s equals 20/600 s, so the sum is 40/600.
    EXPECT_EQ(MediaTime(1, 30) + MediaTime(20, 600), MediaTime(40, 600));
    EXPECT_TRUE(MediaTime(1, 30) < MediaTime(21, 600));
}

}  // namespace
}  // namespace pm
