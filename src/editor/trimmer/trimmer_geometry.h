#pragma once
// The trimmer's arithmetic without widgets: conversions between x positions
// and times over a list of recordings, the handle positions that writing a
// time or dragging a handle gives, and the position bar. All x values are in
// the trimmer's coordinates (0 at its left edge).
#include <cstdint>
#include <optional>
#include <vector>

#include "media/media_time.h"

namespace pm {

// One recording as the trimmer sees it: [start, start + length), seconds since 1970.
struct ClipSpan {
    double start = 0;
    double length = 0;
    double end() const { return start + length; }
    bool operator==(const ClipSpan&) const = default;
};

inline constexpr double kTrimmerHandleWidth = 15.0;
inline constexpr double kTrimmerPositionBarWidth = 3.0;

class TrimmerGeometry {
public:
    // Layout inputs.
    double width = 0;  // the trimmer's bounds width
    double handleWidth = kTrimmerHandleWidth;
    double stripOffset = 0;       // horizontal scroll offset of the thumbnail strip
    double minimumHandleGap = 0;  // 0 unless an asset enforces a shortest selection
    // State: the constants of the frame's left (>= 0) and right (<= 0) edges.
    double leftConstant = 0;
    double rightConstant = 0;
    double positionConstant = 0;

    std::vector<ClipSpan> clips;  // ascending start times

    // The strip lies between the handles: its visible width.
    double stripWidth() const { return width - 2 * handleWidth; }
    double leftHandleX() const { return leftConstant; }
    double rightHandleX() const { return width + rightConstant - handleWidth; }
    double positionBarX() const { return leftHandleX() + handleWidth + positionConstant; }

    // Whole seconds from the first recording's start at strip position `x`,
    // and at the strip's right end (or past it) the end of the last
    // recording; none without recordings or before the strip has a width.
    std::optional<MediaTime> timeAt(double x) const;
    // The x of an absolute time (seconds since 1970) across the whole
    // trimmer, clamped to its edges; none without recordings.
    std::optional<double> positionForAbsoluteTime(double seconds) const;

    // The times under the handles (relative seconds, as timeAt reads them).
    std::optional<MediaTime> startTime() const;
    std::optional<MediaTime> endTime() const;
    // Places a handle at an absolute time; nothing when it has no position.
    void setStartTime(double absoluteSeconds);
    void setEndTime(double absoluteSeconds);

    // Drags by `dx` since the drag began (`began`: the constant at that moment).
    void moveLeftHandle(double began, double dx);
    void moveRightHandle(double began, double dx);
    // The position bar at a time read as absolute seconds.
    void movePositionBar(double seconds);
    // The time at the position bar.
    std::optional<MediaTime> positionBarTime() const;

    // The shortest selection in points while an asset of `assetSeconds` is shown.
    static double minimumGapFor(double minDuration, double stripClipWidth, double assetSeconds);
};

// The thumbnail strip's sizes.
struct StripLayout {
    double thumbnailWidth = 0;
    double thumbnailHeight = 0;
    double contentWidth = 0;
    int visibleCount = 0;
    int count = 0;
    std::vector<double> slotWidths;      // the last one may be partial
    std::vector<bool> slotScalesToFill;  // true for a partial slot (both axes)
};

// Thumbnail size for a picture of `pictureWidth` x `pictureHeight` (after its
// rotation) in a strip `stripHeight` high; none without a picture or with zero width.
std::optional<std::pair<double, double>> stripThumbnailSize(double pictureWidth, double pictureHeight,
                                                            double stripHeight);
// Content width: the visible width times max(1, duration / maxDuration).
double stripContentWidth(double stripWidth, double durationSeconds, double maxDuration);
// The whole layout; none when the thumbnail size is none.
std::optional<StripLayout> stripLayout(double stripWidth, double stripHeight, double pictureWidth, double pictureHeight,
                                       double durationSeconds, double maxDuration);
// Sample times in milliseconds (timescale 1000), evenly spaced from 0.
std::vector<MediaTime> stripThumbnailTimes(double durationSeconds, int count);

}  // namespace pm
