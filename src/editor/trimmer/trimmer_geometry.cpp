/*
 * Converts between trimmer x positions and times over a list of recordings, and clamps the handle
 * and position-bar constants that setting a time or dragging produces. Relative times are read in
 * strip coordinates (the strip starts at handleWidth, shifted by the scroll offset) against the
 * span from the first recording's start to the last one's end, while absolute times are placed
 * across the full trimmer width. Every handle setter keeps the left handle's inner edge at least
 * minimumHandleGap left of the right one's. The free functions size the thumbnail strip.
 */
#include "editor/trimmer/trimmer_geometry.h"

#include <algorithm>
#include <cmath>

namespace pm {
namespace {

bool usable(double v) { return std::isfinite(v); }

}  // namespace

std::optional<MediaTime> TrimmerGeometry::timeAt(double x) const {
    if (clips.empty()) return std::nullopt;
    const double visible = stripWidth();
    // Before the first layout the strip has no width: no time rather than 0/0.
    if (!(visible > 0) || !usable(x)) return std::nullopt;
    const double total = clips.back().end() - clips.front().start;
    // Clamped to [0, 1], so x left of the strip reads as the start. Example: width 300 and
    // handleWidth 15 give 270 visible points; x 135 over 61.5 s of recordings gives ratio 0.5 and
    // trunc(30.75) = 30 s.
    double ratio = std::min(x / visible, 1.0);
    ratio = std::max(ratio, 0.0);
    if (!usable(total) || !(total > 0)) return MediaTime{0, 1};
    // The strip's right end is the end of the last recording, to the tick
    // (rounded up, never short of it): whole seconds there would leave the
    // recordings' last fraction of a second out of a clip of all of them.
    if (ratio >= 1.0) {
        // The tolerance keeps a product that floating error lifts a hair above a whole tick from
        // rounding up one extra tick.
        const auto ticks = std::ceil(total * MediaTime::kDefaultTimescale - 1e-6);
        return MediaTime{static_cast<std::int64_t>(ticks), MediaTime::kDefaultTimescale};
    }
    return MediaTime{static_cast<std::int64_t>(std::trunc(ratio * total)), 1};
}

std::optional<double> TrimmerGeometry::positionForAbsoluteTime(double s) const {
    if (clips.empty() || !usable(s)) return std::nullopt;
    const double first = clips.front().start;
    const double last = clips.back().end();
    // Example: recordings from 1000 to 1060 and width 300 put 1030 at 150.
    if (s < first) return 0.0;
    if (s > last) return width;
    const double total = last - first;
    if (!(total > 0)) return 0.0;  // recordings without length: everything at the left edge
    return (s - first) / total * width;
}

// The left handle's right edge is at leftConstant + handleWidth and the strip starts at
// handleWidth, so leftConstant is that inner edge in strip coordinates.
std::optional<MediaTime> TrimmerGeometry::startTime() const { return timeAt(leftHandleX() + stripOffset); }

// The right handle's left edge minus the strip's start: its inner edge in strip coordinates.
std::optional<MediaTime> TrimmerGeometry::endTime() const { return timeAt(rightHandleX() + stripOffset - handleWidth); }

void TrimmerGeometry::setStartTime(double t) {
    const auto x = positionForAbsoluteTime(t);
    if (!x) return;
    // Puts the left handle's right edge on x, clamped to at least 0 and at most the value that
    // leaves minimumHandleGap before the right handle; the gap bound wins a conflict. Example:
    // width 300, handleWidth 15, rightConstant 0, gap 30 give at most 240; x 100 gives 85.
    leftConstant =
        std::min(std::max(0.0, *x - handleWidth), std::max(0.0, rightHandleX() - handleWidth - minimumHandleGap));
}

void TrimmerGeometry::setEndTime(double t) {
    const auto x = positionForAbsoluteTime(t);
    if (!x) return;
    // Puts the right handle's left edge on x, at most 0 so it stays inside, and far enough right
    // to keep minimumHandleGap after the left handle's right edge.
    rightConstant = std::max(std::min(0.0, *x + handleWidth - width),
                             std::min(0.0, 2 * handleWidth - width + leftHandleX() + minimumHandleGap));
}

void TrimmerGeometry::moveLeftHandle(double began, double dx) {
    // Each move recomputes from the constant at drag start plus the total dx, with setStartTime's
    // bounds.
    leftConstant = std::min(std::max(0.0, began + dx), std::max(0.0, rightHandleX() - handleWidth - minimumHandleGap));
}

void TrimmerGeometry::moveRightHandle(double began, double dx) {
    rightConstant =
        std::max(std::min(0.0, began + dx), std::min(0.0, 2 * handleWidth - width + leftHandleX() + minimumHandleGap));
}

void TrimmerGeometry::movePositionBar(double seconds) {
    const auto x = positionForAbsoluteTime(seconds);
    if (!x) return;
    const double offset = *x - stripOffset - leftHandleX();
    // The bar's constant counts from the left handle's right edge; the limit keeps the bar's
    // 3-point width left of the right handle.
    const double limit = rightHandleX() - (leftHandleX() + handleWidth) - kTrimmerPositionBarWidth;
    positionConstant = std::min(std::max(0.0, offset), limit);
}

std::optional<MediaTime> TrimmerGeometry::positionBarTime() const {
    return timeAt(positionBarX() + stripOffset - handleWidth);
}

double TrimmerGeometry::minimumGapFor(double minDuration, double stripClipWidth, double assetSeconds) {
    // Without a usable asset length there is no minimum. Example: 3 s minimum, 270-point clip
    // width, 15 s asset give 54 points.
    if (!(assetSeconds > 0) || !usable(assetSeconds)) return 0;
    return minDuration * stripClipWidth / assetSeconds;
}

std::optional<std::pair<double, double>> stripThumbnailSize(double w, double h, double stripHeight) {
    // The absolute values make negative sizes positive. Example: 1920 x 1080 in a 60-point strip
    // gives about 106.67 x 60.
    if (!(w != 0) || !(h != 0) || !usable(w) || !usable(h)) return std::nullopt;
    const double height = std::abs(stripHeight);
    const double width = std::abs(w / h * stripHeight);
    if (!(width > 0)) return std::nullopt;
    return std::make_pair(width, height);
}

double stripContentWidth(double stripWidth, double durationSeconds, double maxDuration) {
    // Durations up to maxDuration fill exactly the visible width. Example: 270 points, 45 s,
    // maxDuration 15 give 810.
    double ratio = maxDuration > 0 && usable(durationSeconds) ? durationSeconds / maxDuration : 1.0;
    ratio = std::max(1.0, ratio);
    return stripWidth * ratio;
}

std::optional<StripLayout> stripLayout(double stripWidth, double stripHeight, double pictureWidth, double pictureHeight,
                                       double durationSeconds, double maxDuration) {
    const auto size = stripThumbnailSize(pictureWidth, pictureHeight, stripHeight);
    if (!size) return std::nullopt;
    StripLayout l;
    l.thumbnailWidth = size->first;
    l.thumbnailHeight = size->second;
    l.contentWidth = stripContentWidth(stripWidth, durationSeconds, maxDuration);
    l.visibleCount = static_cast<int>(std::ceil(stripWidth / l.thumbnailWidth));
    l.count = static_cast<int>(std::ceil(l.contentWidth / l.thumbnailWidth));
    for (int i = 0; i < l.count; ++i) {
        // Only a last partial slot gets the leftover width and scales to fill. Example: 810 wide
        // with 106.67 thumbnails gives 8 slots, the last 63.33 wide.
        const bool whole = (i + 1) * l.thumbnailWidth <= l.contentWidth;
        l.slotWidths.push_back(whole ? l.thumbnailWidth : l.contentWidth - i * l.thumbnailWidth);
        l.slotScalesToFill.push_back(!whole);
    }
    return l;
}

std::vector<MediaTime> stripThumbnailTimes(double durationSeconds, int count) {
    std::vector<MediaTime> times;
    if (count <= 0) return times;
    // Samples stop one step short of the end. Example: 45 s over 8 steps 5625 ms: 0, 5625, ...,
    // 39375.
    const double step = durationSeconds * 1000 / count;
    for (int i = 0; i < count; ++i) times.push_back(MediaTime{static_cast<std::int64_t>(std::trunc(i * step)), 1000});
    return times;
}

}  // namespace pm
