#pragma once
// The queue player's arithmetic: which recording an absolute time falls in,
// and where a jump of some seconds of footage lands (gaps are skipped).
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "editor/trimmer/trimmer_geometry.h"

namespace pm {

struct QueueTarget {
    std::size_t index = 0;
    double time = 0;  // absolute
    bool operator==(const QueueTarget&) const = default;
};

// The first recording that starts after `t` or contains it (ends included).
std::optional<std::size_t> queueIndexFor(const std::vector<ClipSpan>& spans, double t);
// From play head `p` in recording `current`, `d` seconds of footage on.
QueueTarget forwardTarget(const std::vector<ClipSpan>& spans, std::size_t current, double p, double d);
// The same backwards.
QueueTarget backwardTarget(const std::vector<ClipSpan>& spans, std::size_t current, double p, double d);
// The slot-relative position for an absolute time: never negative.
double relativePosition(const ClipSpan& span, double t);

}  // namespace pm
