#include "media/capture/segment_timeline.h"

#include <algorithm>
#include <cmath>

namespace pm::capture_detail {

std::optional<std::int64_t> SegmentSpan::fileTimeUs(std::int64_t t) const {
    std::int64_t d = t - startUs;
    for (auto& [a, b] : pauses) {
        if (t >= b) {
            d -= (b - a);
        } else if (t >= a) {
            return std::nullopt;
        }
    }
    return d;
}

std::int64_t SegmentSpan::pausedUsBefore(std::int64_t t) const {
    std::int64_t sum = 0;
    for (auto& [a, b] : pauses) {
        if (t >= b) sum += b - a;
    }
    return sum;
}

std::int64_t SegmentSpan::lengthUs() const {
    if (isOpen()) return 0;
    std::int64_t d = endUs - startUs;
    for (auto& [a, b] : pauses) {
        if (a >= endUs) continue;
        d -= std::min(b, endUs) - a;
    }
    return std::max<std::int64_t>(0, d);
}

SegmentSpan datedFromFirstPicture(SegmentSpan span, std::int64_t t) {
    if (span.pictured || !span.fileTimeUs(t) || t >= span.endUs) return span;
    span.pictured = true;
    if (t - span.startUs <= kLateFirstPictureUs) return span;
    span.startUs = t;
    std::vector<std::pair<std::int64_t, std::int64_t>> pauses;
    for (const auto& [a, b] : span.pauses)
        if (b > t) pauses.emplace_back(std::max(a, t), b);
    span.pauses = std::move(pauses);
    return span;
}

std::int64_t monotonicPictureTime(std::int64_t wallStampUs, std::int64_t wallNowUs, std::int64_t monotonicNowUs) {
    const std::int64_t age = wallNowUs - wallStampUs;
    if (age < 0 || age > 1000000) return monotonicNowUs;
    return monotonicNowUs - age;
}

const SegmentSpan* segmentForPicture(const std::vector<SegmentSpan>& spans, std::int64_t t, int fps) {
    const std::int64_t frameUs = 1000000 / std::max(1, fps);
    for (auto& s : spans) {
        if (t >= s.startUs - frameUs / 2 && t < s.endUs - frameUs / 2) return &s;
    }
    return nullptr;
}

int lastSegmentEndedBy(const std::vector<SegmentSpan>& spans, std::int64_t t, int fps) {
    const std::int64_t frameUs = 1000000 / std::max(1, fps);
    int endedUpTo = -1;
    for (auto& s : spans) {
        if (!s.isOpen() && t >= s.endUs - frameUs / 2) endedUpTo = std::max(endedUpTo, s.id);
    }
    return endedUpTo;
}

std::optional<VideoTimeline::Placement> VideoTimeline::place(const SegmentSpan& seg, std::int64_t t, int fps) const {
    const auto fileUs = seg.fileTimeUs(std::max(t, seg.startUs));
    if (!fileUs) return std::nullopt;  // paused
    Placement p;
    p.segment = seg.id;
    p.fileUs = *fileUs;
    p.ticks = slotTicks(fps);
    if (seg.id != currentSegment_) {
        // The first picture of a file: at zero, on a keyframe.
        p.keyframe = true;
        p.pts = 0;
        return p;
    }
    const double exact = static_cast<double>(*fileUs) * kTimescale / 1e6;
    p.pts = std::llround(exact / p.ticks) * p.ticks;
    if (p.pts <= lastPts_) {
        // The last picture's slot is already past this picture's moment:
        // one of the pictures the grabber takes in a burst to catch up after
        // a stall. Moved on, it would put every later picture behind the
        // sound; the stall's gap stays a gap.
        if (static_cast<double>(lastPts_) > exact) return std::nullopt;
        // A picture early by less than a slot moves on to the next slot.
        p.pts = lastPts_ + p.ticks;
    }
    const std::int64_t sinceKey = p.pts - lastKeyPts_;
    const int groupOfPictures = static_cast<int>(std::lround(kKeyframeIntervalSeconds * std::max(1, fps)));
    if ((sinceKey >= static_cast<std::int64_t>(kKeyframeIntervalSeconds * kTimescale) &&
         groupPictures_ >= groupOfPictures) ||
        sinceKey >= static_cast<std::int64_t>(kLongestKeyframeIntervalSeconds * kTimescale)) {
        p.keyframe = true;
    }
    return p;
}

bool VideoTimeline::mayLeaveOut(const Placement& p) const {
    return !p.keyframe && p.segment == currentSegment_ && lastPts_ >= 0 && p.pts - lastPts_ < kTimescale / 2;
}

bool VideoTimeline::leaveOut(const Placement& p) {
    if (p.segment != currentSegment_ || p.pts <= lastLeftOut_) return false;
    lastLeftOut_ = p.pts;
    return true;
}

std::int64_t VideoTimeline::commit(const Placement& p) {
    if (p.segment != currentSegment_) {
        currentSegment_ = p.segment;
        lastKeyPts_ = 0;
        lastLeftOut_ = -1;
    }
    if (p.keyframe) {
        lastKeyPts_ = p.pts;
        groupPictures_ = 0;
    }
    ++groupPictures_;
    // The encoder's clock runs on across files: a file's first picture
    // comes one slot after the last one of the file before.
    const std::int64_t step = encoderPts_ < 0 ? 0 : std::max<std::int64_t>(p.pts - lastPts_, p.ticks);
    encoderPts_ = encoderPts_ < 0 ? 0 : encoderPts_ + (p.keyframe && p.pts == 0 ? p.ticks : step);
    lastPts_ = p.pts;
    return encoderPts_;
}

FrameAccounting::Report FrameAccounting::report(std::int64_t lengthUs, int fps, std::int64_t written,
                                                std::int64_t unchanged) const {
    Report r;
    // The asked rate over the file's length, and at least the slots that took
    // a picture: the first picture sits at zero though taken up to half a
    // slot before the file began, so a file may hold one more picture than
    // its length has whole slots.
    r.slots = std::max<std::int64_t>(std::llround(static_cast<double>(lengthUs) * std::max(1, fps) / 1e6),
                                     written + unchanged);
    r.written = written;
    r.unchanged = unchanged;
    r.lost = std::max<std::int64_t>(0, r.slots - written - unchanged);
    // The last picture seen lasts up to the file's end.
    r.longestGapUs = std::max(longestGapUs_, lengthUs - lastSeenUs_);
    if (written + unchanged == 0) r.longestGapUs = lengthUs;
    return r;
}

std::int64_t lastPictureDuration(const SegmentSpan& seg, std::int64_t pts, int fps) {
    std::int64_t endTicks = pts + slotTicks(fps);
    if (!seg.isOpen()) {
        if (auto ft = seg.fileTimeUs(seg.endUs)) endTicks = *ft * kTimescale / 1000000;
    }
    return std::max<std::int64_t>(1, endTicks - pts);
}

std::int64_t SampleClock::sampleAt(std::int64_t us) const {
    return static_cast<std::int64_t>(std::floor(static_cast<double>(us - epochUs) * kSampleRate / 1e6 + 0.5));
}

AudioChunkPlan planAudioChunk(const SegmentSpan& seg, const SampleClock& clock, std::int64_t first, std::int64_t end,
                              std::int64_t nextFileSample) {
    AudioChunkPlan plan;
    const std::int64_t bs = clock.sampleAt(seg.startUs);
    const std::int64_t be = seg.isOpen() ? INT64_MAX : clock.sampleAt(seg.endUs);
    const std::int64_t lo = std::max(first, bs), hi = std::min(end, be);
    const std::int64_t chunkWallUs = clock.usAt(lo);
    if (lo < hi && seg.fileTimeUs(chunkWallUs)) {
        plan.touches = true;
        const std::int64_t fileSample = lo - bs - seg.pausedUsBefore(chunkWallUs) * kSampleRate / 1000000;
        std::int64_t skip = 0;
        std::int64_t next = nextFileSample;
        if (fileSample > next) {
            // Sound went missing: silence, at most a minute of it.
            plan.silence = std::min<std::int64_t>(fileSample - next, std::int64_t{kSampleRate} * 60);
            next += plan.silence;
        } else if (fileSample < next) {
            // Samples the file already has (a device whose clock runs ahead).
            skip = std::min(next - fileSample, hi - lo);
        }
        plan.offset = lo - first + skip;
        plan.count = std::max<std::int64_t>(0, hi - lo - skip);
    }
    if (be != INT64_MAX && end >= be) {
        plan.endsFile = true;
        plan.endSample = be;
    }
    return plan;
}

std::int64_t audioLengthAt(const SegmentSpan& seg, const SampleClock& clock, std::int64_t endSample) {
    // The pauses before the end; one still open at the end lasts until the
    // end (as the file's length counts it), so no silence stands for it.
    std::int64_t pausedUs = 0;
    for (const auto& [a, b] : seg.pauses)
        if (a < seg.endUs) pausedUs += std::min(b, seg.endUs) - a;
    return endSample - clock.sampleAt(seg.startUs) - (pausedUs * kSampleRate / 1000000);
}

std::int64_t SoundClock::silenceUpTo(std::int64_t sample) {
    if (sample <= next_) return 0;
    const std::int64_t n = sample - next_;
    next_ = sample;
    return n;
}

SoundClock::Placed SoundClock::place(const SampleClock& clock, std::int64_t arrivalUs, std::int64_t n) {
    Placed r;
    const std::int64_t expectedFirst = clock.sampleAt(arrivalUs) - n;
    if (!anchored_) {
        anchored_ = true;
        if (expectedFirst > next_) next_ = expectedFirst;  // a gap: silence
    } else if (next_ - expectedFirst > kSampleRate / 10) {
        // The device's clock runs ahead of ours: arrivals can be late but
        // never early, so this is drift. Overlapping samples are dropped by
        // the encoder.
        r.aheadSamples = next_ - expectedFirst;
        next_ = expectedFirst;
    }
    // Sound that went missing shows as every packet of a second arriving
    // late by more than a quarter second (one late delivery does not count):
    // the timeline moves on by the smallest lateness.
    behindMin_ = std::min(behindMin_, expectedFirst - next_);
    if (arrivalUs - windowUs_ >= 1000000) {
        if (behindMin_ > kSampleRate / 4) {
            r.lostSamples = behindMin_;
            next_ += behindMin_;
        }
        behindMin_ = INT64_MAX;
        windowUs_ = arrivalUs;
    }
    r.firstSample = next_;
    next_ += n;
    return r;
}

}  // namespace pm::capture_detail
