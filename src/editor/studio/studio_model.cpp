/*
 * Pure studio rules that the controller and session call without any widgets. clipSpans turns the
 * clips into (start, length) spans, and the same span list then feeds recordingIndexFor,
 * resolveTrimSelection and canTrim, so their indices always match the clip order.
 * resolveTrimSelection fills the studio's TrimSelection and returns the footage length, and
 * canSave combines that length with canTrim over the same spans. The name, crop, export-range and
 * window-width helpers keep no state and can be called in any order.
 */
#include "editor/studio/studio_model.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "model/clip_name.h"
#include "support/formats.h"

namespace pm {

// The values fill StudioLayout in field order: control height, capture buttons hidden, timeline
// trailing space, close button width, export button right spacing.
StudioLayout studioLayout(StudioMode mode) {
    switch (mode) {
        case StudioMode::afterRecording: return {80, true, 20, 0, 0};
        case StudioMode::lastHour: return {130, false, 180, 32, 20};
    }
    // Reached only for a value outside both enum cases, which would otherwise leave the function
    // without a return.
    std::abort();
}

// One span per clip, in the clip order, so a span index is also a clip index for the player and
// the view model.
std::vector<ClipSpan> clipSpans(const std::vector<VideoClipPtr>& clips) {
    std::vector<ClipSpan> spans;
    spans.reserve(clips.size());
    for (const auto& c : clips) spans.push_back({c->startTime(), c->length()});
    return spans;
}

// Linear scan from the first span. Example with spans [100,110] and [120,130]: t=105 gives 0;
// t=110 gives 0 because the end is included; t=115 gives 1 because the next start lies after t;
// t=131 gives none.
std::optional<std::size_t> recordingIndexFor(const std::vector<ClipSpan>& spans, double t) {
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (spans[i].start > t || (spans[i].start <= t && t <= spans[i].end())) return i;
    }
    return std::nullopt;
}

// Trimmer times are offsets from the first span's start, so both are shifted by `base` before they
// are compared with the absolute span times.
double resolveTrimSelection(const std::vector<ClipSpan>& spans, double start, double end, TrimSelection& sel) {
    if (spans.empty()) std::abort();  // reached only while a clip edit is shown
    const double base = spans.front().start;
    const double s = start + base;
    const double e = end + base;
    // Only the indices are cleared here; each time is overwritten only when its index gets set
    // below, and the checks after the loop cover the unset cases.
    sel.startIndex.reset();
    sel.endIndex.reset();
    for (std::size_t i = 0; i < spans.size(); ++i) {
        // A negative length would make end() fall before start and break every containment test
        // below.
        if (spans[i].length < 0) std::abort();
        const double si = spans[i].start, ei = spans[i].end();
        if (!sel.startIndex) {
            // A start that falls in the gap before this recording snaps to the recording's start.
            if (si > s) {
                sel.startIndex = static_cast<std::int64_t>(i);
                sel.startTime = si;
            } else if (si <= s && s < ei) {
                sel.startIndex = static_cast<std::int64_t>(i);
                sel.startTime = s;
            }
        }
        if (!sel.endIndex) {
            if (si > e) {
                // The end falls before this recording, so it belongs to the previous one and takes
                // that recording's end. At i=0 this gives index -1 with time `base`, which the
                // length check below turns into 0.
                sel.endIndex = static_cast<std::int64_t>(i) - 1;
                sel.endTime = i > 0 ? spans[i - 1].end() : base;
            } else if (si <= e && e < ei) {
                sel.endTime = e;
                sel.endIndex = static_cast<std::int64_t>(i);
                // Stopping here can leave startIndex unset when the start lies after the end; the
                // fallback below then puts the start at the last recording's end and the order
                // check returns 0.
                break;
            }
        }
    }
    if (!sel.startIndex) {
        // The start lies at or past the end of the last recording: an empty
        // selection there, never a start time left over from before.
        sel.startIndex = static_cast<std::int64_t>(spans.size()) - 1;
        sel.startTime = spans.back().end();
    }
    if (!sel.endIndex) {
        sel.endIndex = static_cast<std::int64_t>(spans.size()) - 1;
        sel.endTime = spans.back().end();
    }
    // Worked example with spans 100+10 and 120+10, start=5 and end=25: s=105 falls inside span 0,
    // and e=125 falls inside span 1. The loop adds 10, subtracts 105-100=5, then adds 125-120=5,
    // which gives 10 seconds; the gap from 110 to 120 does not count.
    const auto a = *sel.startIndex, b = *sel.endIndex;
    // A start index with no time (the start past every recording) gives no footage.
    if (b < a || b < 0 || !sel.startTime || !sel.endTime) return 0;
    if (a == b) return *sel.endTime - *sel.startTime;
    double length = 0;
    // Full lengths of recordings a through b-1 are added, then the part of `a` before the start is
    // removed and the part of `b` up to the end is added.
    for (auto i = a; i < b; ++i) length += spans[i].length;
    if (spans[a].start < *sel.startTime) length -= *sel.startTime - spans[a].start;
    length += *sel.endTime - spans[b].start;
    return length;
}

// Rejects any unset field, any index outside [0, n), any inverted or zero-length range, and any
// start or end lying outside its own recording.
bool canTrim(const std::vector<ClipSpan>& spans, const TrimSelection& sel) {
    if (!sel.startIndex || !sel.endIndex || !sel.startTime || !sel.endTime) return false;
    const auto a = *sel.startIndex, b = *sel.endIndex;
    const auto n = static_cast<std::int64_t>(spans.size());
    if (a < 0 || b >= n || a >= n || b < 0) return false;
    // The start must come before the end: an inverted range has no footage
    // (and no stretch of recordings can be cut out of it).
    if (b < a || !(*sel.startTime < *sel.endTime)) return false;
    return spans[a].start <= *sel.startTime && *sel.endTime <= spans[b].end();
}

// Example: a selection of 0.9 s fails even though canTrim accepts it; a selection of 1.0 s passes.
bool canSave(double length, const std::vector<ClipSpan>& spans, const TrimSelection& sel) {
    return length >= 1.0 && canTrim(spans, sel);
}

std::string formatClipLength(double seconds) {
    // NaN, infinity and negative values print "0", not "0:00".
    if (!std::isfinite(seconds) || seconds < 0) return "0";
    // Rounding to the nearest second happens before the split, so 59.6 becomes 60 and prints as
    // "1:00", not "0:60".
    const auto total = static_cast<long long>(std::llround(seconds));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60);
    return buf;
}

std::string clipFileName(const std::string& typed, double selectionStart) {
    return clipFileStem(typed, selectionStart) + ".mp4";
}

// When the cleaned typed name is empty, the prefix plus the play head's date is cleaned as well,
// and ".png" is added after cleaning.
std::string screenshotFileName(const std::string& typed, double playHead, const std::string& defaultPrefix) {
    std::string name = safeFileName(typed);
    if (name.empty()) name = safeFileName(defaultPrefix + fileNameDateString(playHead));
    return name + ".png";
}

// The intersection of the two rectangles is divided by the bounds' width and height. Example:
// selected minX 10 to maxX 60 and minY 10 to maxY 60, with bounds from 0 to 200 and 0 to 100, give
// {0.05, 0.1, 0.25, 0.5}.
std::optional<CropRect> cropFractions(const CropRectF& r, const CropRectF& b) {
    if (!(b.width > 0) || !(b.height > 0)) return std::nullopt;
    const double x0 = std::max(r.minX(), b.minX()), y0 = std::max(r.minY(), b.minY());
    const double x1 = std::min(r.maxX(), b.maxX()), y1 = std::min(r.maxY(), b.maxY());
    // Rectangles that only touch, or do not overlap at all, give none instead of a zero-size crop.
    if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
    return CropRect{x0 / b.width, y0 / b.height, (x1 - x0) / b.width, (y1 - y0) / b.height};
}

std::optional<ExportRange> studioExportRange(const TrimSelection& sel, double duration, bool needsExport,
                                             std::size_t clipCount, const std::optional<CropRect>& crop) {
    // With several recordings or a crop, a range is returned even when no handle moved; unset
    // selection fields become 0.
    if (!needsExport && clipCount <= 1 && !crop) return std::nullopt;
    ExportRange r;
    r.startIndex = sel.startIndex.value_or(0);
    r.endIndex = sel.endIndex.value_or(0);
    r.startTime = sel.startTime.value_or(0);
    r.endTime = sel.endTime.value_or(0);
    r.duration = duration;
    r.cropRect = crop;
    return r;
}

double studioContentWidth(double height, double aw, double ah, double controlHeight, double clipPanelHeight) {
    // Without a usable aspect ratio, the width falls back to the height, which gives a square.
    if (!(ah > 0) || !(aw > 0)) return height;
    // Only the picture's height keeps the aspect. Example: height 800, aspect 1920x1080, controls
    // 108 and panel 60 give (800-168)*1920/1080, about 1123.6.
    return (height - controlHeight - clipPanelHeight) * aw / ah;
}

}  // namespace pm
