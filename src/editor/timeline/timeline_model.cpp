/*
 * Pure arithmetic for the timeline strip. setNewClips stores the span from the first range's start
 * to the last range's end, along with the ranges merged across small gaps. scale, cursorX, timeAt
 * and segments then map between seconds and x, with the track inset 5 points on each side. A time
 * t therefore lies at (t − start) × (width − 10) / duration + 5.
 */
#include "editor/timeline/timeline_model.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <sstream>

namespace pm {

// Walks each neighbouring pair and closes the current run when the gap exceeds 5 s; the last range
// always closes the final run. Example: [0,10], [12,20], [30,40] gives [0,20] and [30,40].
std::vector<TimeRange> mergeContinouseClips(const std::vector<TimeRange>& clips) {
    if (clips.size() < 2) return clips;
    std::vector<TimeRange> out;
    double start = clips[0].lower;
    for (std::size_t i = 1; i < clips.size(); ++i) {
        const double gap = clips[i].lower - clips[i - 1].upper;
        if (gap > kTimelineMergeGap) {
            spdlog::trace("[Studio] Unable to merge {} the diff is {} seconds", i, gap);
            out.push_back({start, clips[i - 1].upper});
            start = clips[i].lower;
        }
        if (i == clips.size() - 1) out.push_back({start, clips[i].upper});
    }
    if (spdlog::should_log(spdlog::level::debug)) {
        std::ostringstream s;
        s << "[";
        for (std::size_t i = 0; i < out.size(); ++i) s << (i ? ", " : "") << out[i].lower << "..<" << out[i].upper;
        s << "]";
        spdlog::debug("[Studio] For debugging -- mergeContinuousClips: {}", s.str());
    }
    return out;
}

void TimelineModel::setNewClips(const std::vector<TimeRange>& clips) {
    if (!clips.empty()) {
        initialTime_ = clips.front().lower;
        // The span ends at the last range's upper bound, so the ranges are taken to be in order.
        duration_ = clips.back().upper - initialTime_;
        spdlog::debug("[Recorder] TimelineView start:{} duration:{}", initialTime_, duration_);
    }
    mergableClips_ = mergeContinouseClips(clips);
}

std::optional<double> TimelineModel::scale(double width) const {
    // Writing the test as !(duration > 0) makes a NaN duration yield none as well.
    if (!(duration_ > 0) || !std::isfinite(duration_)) return std::nullopt;
    const double s = (width - kTimelineCursorWidth) / duration_;
    if (!std::isfinite(s)) return std::nullopt;
    return s;
}

std::optional<double> TimelineModel::cursorX(double time, double width) const {
    if (!(duration_ >= 0.01)) return std::nullopt;  // also catches NaN
    // Example: width 110 and duration 50 give 2 points per second, so a time 25 s after the start
    // lands at x 55.
    const double x = (time - initialTime_) * ((width - kTimelineCursorWidth) / duration_) + 5;
    if (!std::isfinite(x)) return std::nullopt;
    return x;
}

double TimelineModel::clampDragX(double x, double width) {
    x = std::max(x, 5.0);
    x = std::min(x, width - 15.0);
    return x;
}

std::optional<double> TimelineModel::timeAt(double x, double width) const {
    const auto s = scale(width);
    if (!s || *s <= 0) return std::nullopt;
    // This is the inverse of cursorX: at width 110 and duration 50, x 55 gives 25 s after the
    // start.
    const double t = (x - 5) / *s + initialTime_;
    if (!std::isfinite(t)) return std::nullopt;
    return t;
}

std::vector<TimelineModel::Segment> TimelineModel::segments(double width) const {
    std::vector<Segment> out;
    const auto s = scale(width);
    if (!s) return out;
    for (const auto& r : mergableClips_) out.push_back({(r.lower - initialTime_) * *s + 5, (r.upper - r.lower) * *s});
    return out;
}

double timelineLabelX(double x, double labelWidth, double viewWidth, bool centred) {
    if (centred) x -= labelWidth * 0.5;
    if (x < 0) {
        x = 0;
    } else if (x + labelWidth > viewWidth) {
        x = viewWidth - labelWidth;
    }
    return x;
}

}  // namespace pm
