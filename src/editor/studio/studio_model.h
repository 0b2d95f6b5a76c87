#pragma once
// The studio's rules without widgets: layout by mode, the mapping of the
// trimmer's two times onto the recordings, the save rule, the length label,
// the names of saved files and the range handed to the export.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "editor/playlist/studio_mode.h"
#include "editor/studio/crop_canvas.h"
#include "editor/trimmer/trimmer_geometry.h"
#include "model/export_range.h"
#include "model/video_clip.h"
#include "support/formats.h"

namespace pm {

enum class EditMode { none, image, video };

struct StudioLayout {
    int controlHeight = 80;
    bool captureButtonsHidden = true;
    int timelineTrailing = 20;
    int closeButtonWidth = 0;
    int exportButtonRightSpacing = 0;
    bool operator==(const StudioLayout&) const = default;
};
StudioLayout studioLayout(StudioMode mode);

std::vector<ClipSpan> clipSpans(const std::vector<VideoClipPtr>& clips);

// The first recording that starts after `t` or contains it (both ends
// included); none when `t` lies after the last one.
std::optional<std::size_t> recordingIndexFor(const std::vector<ClipSpan>& spans, double t);

// The selection as the studio keeps it.
struct TrimSelection {
    std::optional<std::int64_t> startIndex;
    std::optional<std::int64_t> endIndex;
    std::optional<double> startTime;  // seconds since 1970
    std::optional<double> endTime;
    bool operator==(const TrimSelection&) const = default;
};

// Maps trimmer times (seconds from the first recording's start) onto the
// recordings: a start in a gap snaps to the next recording, an end in a gap
// to the end of the one before, an end at or past the last recording to its
// end. Updates `selection` and returns the footage in seconds (gaps do not
// count; 0 when the end lies before the start). Requires recordings.
double resolveTrimSelection(const std::vector<ClipSpan>& spans, double start, double end, TrimSelection& selection);

// All four fields set, indices inside the list and in order, the start before
// the end, and the times inside their recordings.
bool canTrim(const std::vector<ClipSpan>& spans, const TrimSelection& selection);
// Save is possible: at least one second of footage that canTrim allows.
bool canSave(double length, const std::vector<ClipSpan>& spans, const TrimSelection& selection);

// "m:ss" with minutes unbounded: 75 -> "1:15", 5 -> "0:05", 3725 -> "62:05".
std::string formatClipLength(double seconds);

// The names below are cleaned by safeFileName and dated by
// fileNameDateString (support/formats.h), the rule the export queue applies
// too; uniqueFileIn (model/clip_name.h) finds a free one in a folder.

// The clip's file name: the trimmed typed name + ".mp4", or
// "Pelmarot-clip-" + the date of the selection start + ".mp4".
std::string clipFileName(const std::string& typed, double selectionStart);
// The picture's file name: the typed name + ".png", or `defaultPrefix` + the
// date of the play head + ".png".
std::string screenshotFileName(const std::string& typed, double playHead, const std::string& defaultPrefix);

// The crop rectangle (measured from the overlay's top-left corner) as
// fractions of the overlay; none for an empty overlay or an empty intersection.
std::optional<CropRect> cropFractions(const CropRectF& selected, const CropRectF& bounds);

// The range handed to the export, or none when the recording is used unchanged:
// no handle was moved, at most one recording and no crop.
std::optional<ExportRange> studioExportRange(const TrimSelection& selection, double duration, bool needsExport,
                                             std::size_t clipCount, const std::optional<CropRect>& crop);

// Window content width for a content height that keeps the picture's aspect.
double studioContentWidth(double height, double aspectWidth, double aspectHeight, double controlHeight,
                          double clipPanelHeight);

}  // namespace pm
