/*
 * Locates absolute times in a list of recording spans with gaps between them: jumps count seconds
 * of footage only, so gaps are skipped, and each result lands inside a recording.
 */
#include "editor/player/queue_plan.h"

#include <spdlog/spdlog.h>

namespace pm {

std::optional<std::size_t> queueIndexFor(const std::vector<ClipSpan>& spans, double t) {
    for (std::size_t i = 0; i < spans.size(); ++i)
        if (spans[i].start > t || (spans[i].start <= t && t <= spans[i].end())) return i;
    return std::nullopt;
}

QueueTarget forwardTarget(const std::vector<ClipSpan>& spans, std::size_t c, double p, double d) {
    // Spans [0,10] and [20,30], p 8, d 5: remaining 13 passes the first recording, leaving 3, so
    // the target is {1, 23}.
    double remaining = p + d - spans[c].start;
    for (std::size_t i = c; i < spans.size(); ++i) {
        spdlog::trace("Player forward iterate: [{}] - remaining {}", i, remaining);
        if (remaining < spans[i].length) return {i, spans[i].start + remaining};
        if (i + 1 < spans.size()) remaining -= spans[i].length;
    }
    return {spans.size() - 1, spans.back().end()};
}

QueueTarget backwardTarget(const std::vector<ClipSpan>& spans, std::size_t c, double p, double d) {
    // Same spans, p 23, d 5: remaining 12, then 2 into the first recording, so the target is {0,
    // 8}.
    double remaining = spans[c].end() + d - p;
    for (std::size_t k = c + 1; k-- > 0;) {
        if (remaining < spans[k].length) return {k, spans[k].end() - remaining};
        if (k > 0) remaining -= spans[k].length;
    }
    return {0, spans[0].start};
}

double relativePosition(const ClipSpan& span, double t) { return std::max(0.0, t - span.start); }

}  // namespace pm
