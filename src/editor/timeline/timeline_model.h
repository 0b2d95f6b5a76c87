#pragma once
// The timeline's arithmetic: where the recordings lie on the strip, where the
// cursor sits for a time, and which time a dragged cursor stands for. Times
// are seconds since 1970; x positions are points from the strip's left edge.
#include <optional>
#include <vector>

namespace pm {

struct TimeRange {
    double lower = 0;
    double upper = 0;
    bool operator==(const TimeRange&) const = default;
};

// Neighbouring ranges at most 5 seconds apart (or overlapping) become one.
// Fewer than two ranges come back unchanged. Ranges must be sorted by lower bound.
std::vector<TimeRange> mergeContinouseClips(const std::vector<TimeRange>& clips);

// Maximum gap that still joins two ranges.
inline constexpr double kTimelineMergeGap = 5.0;
// The cursor view's width; the track is inset half of it on both sides.
inline constexpr double kTimelineCursorWidth = 10.0;

class TimelineModel {
public:
    // New ranges: an empty list keeps the span of the previous ones.
    void setNewClips(const std::vector<TimeRange>& clips);

    double initialTime() const { return initialTime_; }
    double duration() const { return duration_; }
    const std::vector<TimeRange>& mergableClips() const { return mergableClips_; }

    // Points per second for a strip of `width`; none when there is no span.
    std::optional<double> scale(double width) const;
    // The cursor's centre x for `time`, or none when the span is under
    // 0.01 s or the result is not finite (the cursor then stays put).
    std::optional<double> cursorX(double time, double width) const;
    // The x a drag may reach: between 5 and width - 15.
    static double clampDragX(double x, double width);
    // The time a cursor at `x` stands for; none without a span.
    std::optional<double> timeAt(double x, double width) const;
    // Segments to draw: x and width of each merged range.
    struct Segment {
        double x = 0;
        double width = 0;
    };
    std::vector<Segment> segments(double width) const;

private:
    double initialTime_ = 0;
    double duration_ = 0;
    std::vector<TimeRange> mergableClips_;
};

// The left x of a label of `labelWidth` drawn centred at `x`, kept inside [0, viewWidth].
double timelineLabelX(double x, double labelWidth, double viewWidth, bool centred = true);

}  // namespace pm
