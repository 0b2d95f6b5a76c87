// The capture timeline's arithmetic without a display: which file a picture
// or a sample lands in, at which slot or sample, across file switches, pauses
// and the AAC encoder's priming.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "media/capture/segment_timeline.h"

namespace pm::test {
namespace {

using namespace capture_detail;

constexpr std::int64_t kSecond = 1000000;

SegmentSpan span(int id, std::int64_t start, std::int64_t end = kForever,
                 std::vector<std::pair<std::int64_t, std::int64_t>> pauses = {}, bool audio = true) {
    SegmentSpan s;
    s.id = id;
    s.startUs = start;
    s.endUs = end;
    s.pauses = std::move(pauses);
    s.hasAudio = audio;
    return s;
}

// x11grab stamps a picture with the wall clock as it takes it; the session
// times it by the monotonic clock. The stamp's age carries over; a jump of
// the wall clock between the stamp and now (the age would be hours, or
// below zero) does not: the picture then counts as taken now.
TEST(SegmentTimeline, APictureStampedByTheWallClockIsTimedByTheMonotonicOne) {
    constexpr std::int64_t wall = 1800000000 * kSecond, mono = 500 * kSecond, hour = 3600 * kSecond;
    struct Case {
        const char* what;
        std::int64_t stamp, wallNow, expected;
    } cases[] = {
        {"taken 8 ms ago", wall - 8000, wall, mono - 8000},
        {"taken now", wall, wall, mono},
        {"the wall clock went two hours ahead since", wall - 8000, wall + 2 * hour, mono},
        {"the wall clock went an hour back since", wall - 8000, wall - hour, mono},
        {"taken just under a second ago", wall - 999000, wall, mono - 999000},
    };
    for (const auto& c : cases) EXPECT_EQ(monotonicPictureTime(c.stamp, c.wallNow, mono), c.expected) << c.what;
}

// A file's first picture dates the file when it came late: the file begins
// with it, so that the studio's clock and the sound agree with the pictures
// (it stood at zero for the seconds before it). Early enough, it stands for
// the start as before; the pauses before a late one fall away.
TEST(SegmentTimeline, ALateFirstPictureBeginsItsFile) {
    struct Case {
        const char* what;
        SegmentSpan before;
        std::int64_t t;
        std::int64_t startUs;
        std::vector<std::pair<std::int64_t, std::int64_t>> pauses;
        bool pictured;
    } cases[] = {
        {"a picture at the start", span(1, 10 * kSecond), 10 * kSecond, 10 * kSecond, {}, true},
        {"a picture within half a second", span(1, 10 * kSecond), 10 * kSecond + 500000, 10 * kSecond, {}, true},
        {"a picture 3.9 s late", span(1, 10 * kSecond), 13900000, 13900000, {}, true},
        {"after a pause and during another",
         span(1, 10 * kSecond, kForever, {{11 * kSecond, 12 * kSecond}, {14 * kSecond, 16 * kSecond}}),
         13 * kSecond,
         13 * kSecond,
         {{14 * kSecond, 16 * kSecond}},
         true},
        {"a pause the picture ends",
         span(1, 10 * kSecond, kForever, {{11 * kSecond, 12 * kSecond}, {14 * kSecond, 16 * kSecond}}),
         16 * kSecond,
         16 * kSecond,
         {},
         true},
        {"inside a pause: not yet",
         span(1, 10 * kSecond, kForever, {{11 * kSecond, kForever}}),
         12 * kSecond,
         10 * kSecond,
         {{11 * kSecond, kForever}},
         false},
        {"after the file's end: not its picture",
         span(1, 10 * kSecond, 12 * kSecond),
         13 * kSecond,
         10 * kSecond,
         {},
         false},
    };
    for (const auto& c : cases) {
        const SegmentSpan dated = datedFromFirstPicture(c.before, c.t);
        EXPECT_EQ(dated.startUs, c.startUs) << c.what;
        EXPECT_EQ(dated.pauses, c.pauses) << c.what;
        EXPECT_EQ(dated.pictured, c.pictured) << c.what;
        if (c.pictured) {
            EXPECT_EQ(dated.fileTimeUs(c.t), c.t - c.before.startUs <= kLateFirstPictureUs
                                                 ? std::optional<std::int64_t>(c.t - c.before.startUs)
                                                 : std::optional<std::int64_t>(0))
                << c.what;
        }
    }
    // Dated once: a later picture changes nothing.
    const SegmentSpan once =
        datedFromFirstPicture(datedFromFirstPicture(span(1, 10 * kSecond), 10 * kSecond), 20 * kSecond);
    EXPECT_EQ(once.startUs, 10 * kSecond);
}

TEST(SegmentTimeline, FileTimeLeavesPausesOut) {
    const SegmentSpan s = span(1, 10 * kSecond, kForever, {{12 * kSecond, 13 * kSecond}, {15 * kSecond, kForever}});
    struct Case {
        std::int64_t t;
        std::optional<std::int64_t> fileUs;
        std::int64_t pausedBefore;
    };
    const std::vector<Case> cases = {
        {10 * kSecond, 0, 0},
        {12 * kSecond - 1, 2 * kSecond - 1, 0},
        {12 * kSecond, std::nullopt, 0},       // inside the first pause
        {13 * kSecond, 2 * kSecond, kSecond},  // resumed where it paused
        {14 * kSecond, 3 * kSecond, kSecond},
        {16 * kSecond, std::nullopt, kSecond},  // still paused
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.fileTimeUs(c.t), c.fileUs) << c.t;
        EXPECT_EQ(s.pausedUsBefore(c.t), c.pausedBefore) << c.t;
    }
}

// A switch at 10 s from file 1 to file 2 at 30 fps (a slot is 33,333 µs): a
// picture within half a slot of the switch already belongs to the new file.
TEST(SegmentTimeline, APictureGoesToTheFileOfItsNearestSlotAtASwitch) {
    const std::vector<SegmentSpan> spans = {span(1, 0, 10 * kSecond), span(2, 10 * kSecond)};
    struct Case {
        std::int64_t t;
        int file;  // 0: none
        int endedBy;
    };
    const std::vector<Case> cases = {
        {-16666, 1, -1},      // half a slot early: the first file's first picture
        {-16667 - 1, 0, -1},  // earlier: nothing records it
        {5 * kSecond, 1, -1},
        {10 * kSecond - 16667, 1, -1},  // just over half a slot before the switch
        {10 * kSecond - 16666, 2, 1},   // within half a slot: the new file
        {10 * kSecond, 2, 1},
        {20 * kSecond, 2, 1},
    };
    for (const auto& c : cases) {
        const SegmentSpan* s = segmentForPicture(spans, c.t, 30);
        EXPECT_EQ(s ? s->id : 0, c.file) << c.t;
        EXPECT_EQ(lastSegmentEndedBy(spans, c.t, 30), c.endedBy) << c.t;
    }
}

// Pictures as x11grab stamps them (late, early, in bursts) on the slot grid
// of 1/600 s: every picture takes a slot of its own, each file begins at zero
// on a keyframe, and the encoder's own clock runs on across the switch. (Six
// pictures in two seconds are no group of pictures yet: no keyframe there.)
TEST(SegmentTimeline, PicturesTakeSlotsOfTheirOwnAndEachFileBeginsAtZero) {
    const SegmentSpan first = span(1, 0, 3 * kSecond);
    const SegmentSpan second = span(2, 3 * kSecond);
    struct Case {
        const SegmentSpan* seg;
        std::int64_t t;
        std::int64_t pts;
        bool key;
        std::int64_t encoderPts;
    };
    const std::vector<Case> cases = {
        {&first, 2000, 0, true, 0},                // the first picture: zero, a keyframe
        {&first, 33333 + 9000, 20, false, 20},     // late by a quarter slot: its own slot
        {&first, 66666 - 15000, 40, false, 40},    // early by less than half a slot
        {&first, 66666 + 2000, 60, false, 60},     // the same slot as the last one: moved on one
        {&first, 200000, 120, false, 120},         // a gap of two slots is kept
        {&first, 2 * kSecond, 1200, false, 1200},  // two seconds on, the sixth picture
        {&first, 2 * kSecond + 33333, 1220, false, 1220},
        {&second, 3 * kSecond + 1000, 0, true, 1240},  // the new file: zero again, one slot on for the encoder
        {&second, 3 * kSecond + 33333, 20, false, 1260},
    };
    VideoTimeline timeline;
    for (const auto& c : cases) {
        const auto p = timeline.place(*c.seg, c.t, 30);
        ASSERT_TRUE(p) << c.t;
        EXPECT_EQ(p->segment, c.seg->id) << c.t;
        EXPECT_EQ(p->pts, c.pts) << c.t;
        EXPECT_EQ(p->keyframe, c.key) << c.t;
        EXPECT_EQ(timeline.commit(*p), c.encoderPts) << c.t;
    }
}

// Where the keyframes fall, by how often the screen changes: every two
// seconds while it changes every frame (at 30 and at 10 pictures a second);
// once two seconds' worth of pictures were written where it changes a few
// times a second; after 30 seconds at the latest where it stands still. A
// new file begins with one whatever the group before it.
TEST(SegmentTimeline, AKeyframeFollowsTwoSecondsOfPicturesOrThirtySecondsAtTheLatest) {
    struct Case {
        const char* screen;
        int fps;
        std::int64_t everyUs;  // a picture this often
        std::int64_t forUs;
        std::vector<double> keyframes;  // seconds
    };
    const std::vector<Case> cases = {
        {"changing every frame", 30, kSecond / 30, 7 * kSecond, {0, 2, 4, 6}},
        {"changing every frame at 10 fps", 10, kSecond / 10, 5 * kSecond, {0, 2, 4}},
        {"changing four times a second", 30, kSecond / 4, 40 * kSecond, {0, 15, 30}},
        {"showing a clock's seconds", 30, kSecond, 70 * kSecond, {0, 30, 60}},
    };
    for (const auto& c : cases) {
        const SegmentSpan s = span(1, 0);
        VideoTimeline timeline;
        std::vector<double> keys;
        for (std::int64_t t = 1000; t < c.forUs; t += c.everyUs) {
            const auto p = timeline.place(s, t, c.fps);
            ASSERT_TRUE(p) << c.screen << " at " << t;
            if (p->keyframe) keys.push_back(static_cast<double>(p->pts) / kTimescale);
            timeline.commit(*p);
        }
        EXPECT_EQ(keys, c.keyframes) << c.screen;
    }
    // A file switch after a long group: the new file's first picture.
    const SegmentSpan first = span(1, 0, 10 * kSecond), second = span(2, 10 * kSecond);
    VideoTimeline timeline;
    for (std::int64_t t = 0; t < 10 * kSecond; t += kSecond) timeline.commit(*timeline.place(first, t, 30));
    const auto next = timeline.place(second, 10 * kSecond + 1000, 30);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->keyframe);
    EXPECT_EQ(next->pts, 0);
}

// After a stall x11grab takes the pictures it owes in a burst, all showing
// nearly the same moment: the first takes its own slot, the next one moves on
// by a slot, the rest are left out, and the pictures after them sit on their
// own slots, not behind the sound.
TEST(SegmentTimeline, ABurstAfterAStallLeavesTheGapAndKeepsLaterPicturesOnTime) {
    const SegmentSpan s = span(1, 0);
    struct Case {
        std::int64_t t;
        std::optional<std::int64_t> pts;
    };
    // The grabber's cadence: every 33,333 µs, 3 ms after the slot.
    const std::vector<Case> cases = {
        {3000, 0},
        {36333, 20},
        {69666, 40},
        // Nothing for 100 ms, then four pictures within 3 ms.
        {203000, 120},
        {204000, 140},
        {205000, std::nullopt},
        {206000, std::nullopt},
        // On time again: one slot late at most...
        {236333, 160},
        {269666, 180},
        // ...and on its own slot again after the next gap.
        {336333, 200},
        {369666, 220},
    };
    VideoTimeline timeline;
    for (const auto& c : cases) {
        const auto p = timeline.place(s, c.t, 30);
        ASSERT_EQ(p.has_value(), c.pts.has_value()) << c.t;
        if (!p) continue;
        EXPECT_EQ(p->pts, *c.pts) << c.t;
        timeline.commit(*p);
    }
}

TEST(SegmentTimeline, APauseHasNoSlotsAndTheFileGoesOnWhereItPaused) {
    const SegmentSpan s = span(1, 0, kForever, {{kSecond, 5 * kSecond}});
    VideoTimeline timeline;
    timeline.commit(*timeline.place(s, 0, 10));
    timeline.commit(*timeline.place(s, kSecond - 100000, 10));
    EXPECT_FALSE(timeline.place(s, 3 * kSecond, 10)) << "a picture inside the pause";
    const auto after = timeline.place(s, 5 * kSecond + 100000, 10);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->pts, 660) << "1.1 s of file time at 10 fps";
}

TEST(SegmentTimeline, OnlyAnUnchangedPictureWithinHalfASecondMayBeLeftOut) {
    const SegmentSpan s = span(1, 0);
    VideoTimeline timeline;
    const auto first = *timeline.place(s, 0, 30);
    EXPECT_FALSE(timeline.mayLeaveOut(first)) << "the keyframe that begins the file";
    timeline.commit(first);
    struct Case {
        std::int64_t t;
        bool mayLeaveOut;
    };
    for (const Case c : {Case{33333, true}, Case{466666, true}, Case{500000, false}, Case{2 * kSecond, false}}) {
        EXPECT_EQ(timeline.mayLeaveOut(*timeline.place(s, c.t, 30)), c.mayLeaveOut) << c.t;
    }
}

// Pictures of an unchanged screen that come late and then early (a loaded
// machine) count once for each slot, and the next change keeps its moment.
TEST(SegmentTimeline, AnUnchangedSlotCountsOnceAndTheNextChangeKeepsItsSlot) {
    const SegmentSpan s = span(1, 0);
    VideoTimeline timeline;
    timeline.commit(*timeline.place(s, 0, 30));
    std::vector<std::int64_t> counted;
    for (const std::int64_t t : {20000, 46000, 80000, 100000, 110000}) {
        const auto p = timeline.place(s, t, 30);
        ASSERT_TRUE(p && timeline.mayLeaveOut(*p)) << t;
        if (timeline.leaveOut(*p)) counted.push_back(p->pts / 20);
    }
    EXPECT_EQ(counted, (std::vector<std::int64_t>{1, 2, 3})) << "46 ms and 110 ms fall in slots counted already";
    const auto changed = timeline.place(s, 133333, 30);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->pts, 4 * 20) << "the change at 133 ms in its own slot";
    EXPECT_EQ(timeline.commit(*changed), 4 * 20) << "and the encoder's clock counts the left-out slots";
}

TEST(SegmentTimeline, TheLastPictureLastsUpToTheFilesEnd) {
    struct Case {
        SegmentSpan seg;
        std::int64_t pts;
        std::int64_t duration;
    };
    const std::vector<Case> cases = {
        {span(1, 0), 600, 20},                                      // still recording: one slot
        {span(1, 0, 2 * kSecond), 1100, 100},                       // ends at 2 s = 1200 ticks
        {span(1, 0, 2 * kSecond, {{kSecond, 1500000}}), 300, 600},  // 1.5 s of file time = 900 ticks
        {span(1, 0, 2 * kSecond, {{kSecond, kForever}}), 580, 20},  // stopped while paused: one slot
        {span(1, 0, 1000000), 600, 1},                              // never shorter than one tick
    };
    for (const auto& c : cases) EXPECT_EQ(lastPictureDuration(c.seg, c.pts, 30), c.duration) << c.pts;
}

// The pictures of a file against its slots: written, left out as unchanged,
// lost, and the longest stretch without a picture taken.
TEST(SegmentTimeline, FrameAccountingTellsLostSlotsFromAnUnchangedScreen) {
    constexpr std::int64_t kSlot = 33333;
    struct Case {
        const char* what;
        std::vector<std::int64_t> seenSlots;  // slots that got a picture (written or unchanged)
        std::int64_t unchanged;
        std::int64_t lost;
        std::int64_t longestGapUs;
    };
    std::vector<std::int64_t> all(90), lateStart, holes;
    for (int i = 0; i < 90; ++i) all[i] = i;
    for (int i = 10; i < 90; ++i) lateStart.push_back(i);
    for (int i = 0; i < 90; ++i) {
        if (i < 40 || i >= 44) holes.push_back(i);  // 4 slots missed: a gap of 5 slots
    }
    const std::vector<Case> cases = {
        {"every slot", all, 0, 0, kSlot},
        {"every slot, most of them unchanged", all, 80, 0, kSlot},
        {"no picture for the first third of a second", lateStart, 0, 10, 10 * kSlot},
        {"four slots missed", holes, 0, 4, 5 * kSlot},
        {"nothing at all", {}, 0, 90, 90 * kSlot + 30},
    };
    for (const auto& c : cases) {
        FrameAccounting a;
        for (auto slot : c.seenSlots) a.seen(slot * kSlot);
        const std::int64_t seen = static_cast<std::int64_t>(c.seenSlots.size());
        const auto r = a.report(90 * kSlot + 30, 30, seen - c.unchanged, c.unchanged);
        EXPECT_EQ(r.slots, 90) << c.what;
        EXPECT_EQ(r.written, seen - c.unchanged) << c.what;
        EXPECT_EQ(r.unchanged, c.unchanged) << c.what;
        EXPECT_EQ(r.lost, c.lost) << c.what;
        EXPECT_NEAR(r.longestGapUs, c.longestGapUs, 30) << c.what;
    }
}

// A file that begins just after a picture was taken: that picture takes its
// first slot, and the file holds one picture more than its length has whole
// slots. Every picture had a slot: none is lost, and the pictures never
// outnumber the slots (they did, 151 of 150).
TEST(SegmentTimeline, AFileHoldsNoMorePicturesThanSlots) {
    constexpr std::int64_t kSlot = 33333;
    const std::int64_t length = 150 * kSlot + 4 * kSlot / 10;  // 150.4 slots
    const std::vector<SegmentSpan> spans = {span(1, 0, length)};
    VideoTimeline timeline;
    std::int64_t placed = 0;
    for (std::int64_t t = -4 * kSlot / 10; segmentForPicture(spans, t, 30); t += kSlot) {
        const auto p = timeline.place(spans[0], t, 30);
        ASSERT_TRUE(p);
        timeline.commit(*p);
        ++placed;
    }
    FrameAccounting a;
    const auto r = a.report(length, 30, placed, 0);
    EXPECT_EQ(placed, 151);
    EXPECT_EQ(r.slots, placed);
    EXPECT_EQ(r.lost, 0);
}

TEST(SegmentTimeline, AFilesLengthLeavesItsPausesOut) {
    struct Case {
        SegmentSpan seg;
        std::int64_t lengthUs;
    };
    const std::vector<Case> cases = {
        {span(1, kSecond), 0},  // still recording
        {span(1, kSecond, 4 * kSecond), 3 * kSecond},
        {span(1, 0, 4 * kSecond, {{kSecond, 2 * kSecond}}), 3 * kSecond},
        {span(1, 0, 4 * kSecond, {{3 * kSecond, kForever}}), 3 * kSecond},  // stopped while paused
    };
    for (const auto& c : cases) EXPECT_EQ(c.seg.lengthUs(), c.lengthUs) << c.seg.endUs;
}

// Feeds the session's sample timeline in 20 ms chunks through every file, as
// the sound encoder does, and collects what each file receives.
struct FileSound {
    std::vector<std::int64_t> samples;  // session sample of each file sample (-1: silence)
    bool ended = false;
    std::int64_t endSample = 0;
};
std::map<int, FileSound> feed(const std::vector<SegmentSpan>& spans, const SampleClock& clock, std::int64_t from,
                              std::int64_t to, const std::vector<std::pair<std::int64_t, std::int64_t>>& missing = {}) {
    std::map<int, FileSound> files;
    constexpr std::int64_t kChunk = kSampleRate / 50;
    for (std::int64_t g0 = from; g0 < to; g0 += kChunk) {
        bool lost = false;
        for (auto& [a, b] : missing) lost = lost || (g0 >= a && g0 < b);
        if (lost) continue;
        for (const auto& s : spans) {
            auto& f = files[s.id];
            if (f.ended) continue;
            const auto plan = planAudioChunk(s, clock, g0, g0 + kChunk, static_cast<std::int64_t>(f.samples.size()));
            if (plan.touches) {
                f.samples.insert(f.samples.end(), static_cast<std::size_t>(plan.silence), -1);
                for (std::int64_t i = 0; i < plan.count; ++i) f.samples.push_back(g0 + plan.offset + i);
            }
            if (plan.endsFile) {
                f.ended = true;
                f.endSample = plan.endSample;
            }
        }
    }
    return files;
}

TEST(SegmentTimeline, ASwitchSplitsTheSoundWithNoSampleLostOrTwice) {
    const SampleClock clock{1000};
    const std::int64_t switchUs = clock.epochUs + 2 * kSecond + 7000;  // not on a chunk's edge
    const std::vector<SegmentSpan> spans = {span(1, clock.epochUs + 500000, switchUs), span(2, switchUs)};
    auto files = feed(spans, clock, 0, 4 * kSampleRate);
    const auto& a = files[1].samples;
    const auto& b = files[2].samples;
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(a.front(), clock.sampleAt(spans[0].startUs)) << "the first file begins at its own zero";
    EXPECT_EQ(b.front(), clock.sampleAt(switchUs)) << "the second file begins at its own zero";
    EXPECT_EQ(a.back() + 1, b.front()) << "the first ends where the second begins";
    EXPECT_TRUE(files[1].ended);
    EXPECT_EQ(files[1].endSample, b.front());
    EXPECT_EQ(audioLengthAt(spans[0], clock, files[1].endSample), static_cast<std::int64_t>(a.size()));
    for (std::size_t i = 1; i < a.size(); ++i) ASSERT_EQ(a[i], a[i - 1] + 1) << i;
    for (std::size_t i = 1; i < b.size(); ++i) ASSERT_EQ(b[i], b[i - 1] + 1) << i;
}

TEST(SegmentTimeline, APausesSoundIsLeftOutAndMissingSoundBecomesSilence) {
    const SampleClock clock{0};
    const SegmentSpan s = span(1, 0, 4 * kSecond, {{kSecond, 2 * kSecond}});
    // The device delivered nothing from 2.5 s to 3 s.
    auto files = feed({s}, clock, 0, 5 * kSampleRate, {{5 * kSampleRate / 2, 3 * kSampleRate}});
    const auto& f = files[1];
    ASSERT_TRUE(f.ended);
    ASSERT_EQ(static_cast<std::int64_t>(f.samples.size()), 3 * kSampleRate) << "4 s less the pause of 1 s";
    EXPECT_EQ(audioLengthAt(s, clock, f.endSample), 3 * kSampleRate);
    EXPECT_EQ(f.samples[kSampleRate - 1], kSampleRate - 1);
    EXPECT_EQ(f.samples[kSampleRate], 2 * kSampleRate) << "after the pause the file goes on with the sound at 2 s";
    EXPECT_EQ(f.samples[3 * kSampleRate / 2], -1) << "the missing half second is silence";
    EXPECT_EQ(f.samples[2 * kSampleRate - 1], -1);
    EXPECT_EQ(f.samples[2 * kSampleRate], 3 * kSampleRate);
}

TEST(SegmentTimeline, TheSoundsPrimingMovesItToBeginAtZeroBesideThePictures) {
    // The AAC encoder's first packet begins `priming` samples before zero.
    for (int priming : {0, 1024, 2048}) {
        EXPECT_EQ(audioFilePts(-priming, priming), 0) << priming;
        EXPECT_EQ(audioFilePts(kAacFrame - priming, priming), kAacFrame) << priming;
    }
    VideoTimeline timeline;
    const auto first = timeline.place(span(7, 5 * kSecond), 5 * kSecond + 12000, 30);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->pts, 0) << "the pictures begin at zero too";
}

TEST(SegmentTimeline, TheMicrophoneIsAnchoredOnArrivalAndFollowsBySampleCount) {
    const SampleClock clock{0};
    const std::int64_t n = 960;  // 20 ms packets
    SoundClock sound;
    sound.startWindow(0);
    // No device for the first 100 ms: silence.
    EXPECT_EQ(sound.silenceUpTo(clock.sampleAt(100000)), 4800);
    // The first packet arrives late (at 1.5 s): it is anchored at its
    // arrival less its own length; the gap before it is left to silence.
    auto p = sound.place(clock, 1500000, n);
    EXPECT_EQ(p.firstSample, 72000 - n);
    // The next ones follow by count, whatever their arrival jitter.
    EXPECT_EQ(sound.place(clock, 1530000, n).firstSample, 72000);
    EXPECT_EQ(sound.place(clock, 1535000, n).firstSample, 72000 + n);
    // A device clock running ahead by more than 100 ms is pulled back.
    std::int64_t next = sound.next();
    p = sound.place(clock, clock.usAt(next - 6000 + n), n);
    EXPECT_EQ(p.aheadSamples, 6000);
    EXPECT_EQ(p.firstSample, next - 6000);
    // A new device anchors again.
    sound.reanchor();
    p = sound.place(clock, 3 * kSecond, n);
    EXPECT_EQ(p.firstSample, 3 * kSampleRate - n);
}

TEST(SegmentTimeline, SoundThatWentMissingMovesTheTimelineOnAfterASecondOfLatePackets) {
    const SampleClock clock{0};
    const std::int64_t n = 960;
    SoundClock sound;
    sound.startWindow(0);
    sound.place(clock, 20000, n);  // anchored at 0
    // From now on every packet arrives 400 ms later than its place.
    std::int64_t lost = 0;
    for (int i = 1; i < 200 && lost == 0; ++i) {
        const std::int64_t expectedArrival = clock.usAt(sound.next() + n) + 400000;
        lost = sound.place(clock, expectedArrival, n).lostSamples;
    }
    EXPECT_EQ(lost, std::int64_t{400000} * kSampleRate / kSecond) << "moved on by the smallest lateness of the second";
}

}  // namespace
}  // namespace pm::test
