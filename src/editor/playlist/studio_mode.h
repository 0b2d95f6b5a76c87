#pragma once
// How the studio chooses the recordings it opens with.
#include <functional>
#include <optional>

#include "model/video_clip.h"
#include "platform/clock.h"

namespace pm {

// Whether a recording counts by its end or by its start time when compared
// with a start date; both comparisons are strict. The same cases and raw
// values as the recording manager's RecordedVideosFilterType (a separate
// name, so both headers can meet in one unit).
enum class StudioDateFilter : int { endtime = 0, startTime = 1 };

enum class StudioMode : int {
    afterRecording = 0,  // after a recording stops: from its start, at most one hour back
    lastHour = 1,        // the recordings of the last hour
};

std::optional<StudioMode> studioModeFromRaw(int raw);

struct StudioStartDate {
    double date = 0;  // seconds since 1970
    StudioDateFilter filter = StudioDateFilter::endtime;
    bool operator==(const StudioStartDate&) const = default;
};

// Where the recording manager's record start date (seconds since 1970, the
// last start that was not a resume) comes from; empty: there is none.
using RecordStartDateSource = std::function<std::optional<double>()>;

// The start date of a mode at `now`, given the record start date.
StudioStartDate studioStartDate(StudioMode mode, double now, std::optional<double> recordStart);
// The same at the clock's time, with the record start date `recordStart` gives.
StudioStartDate startDate(StudioMode mode, const Clock& clock, const RecordStartDateSource& recordStart);

// Whether a recording stays in the studio's list for a start date.
bool passesStartDate(const VideoClip& clip, const StudioStartDate& start);

}  // namespace pm
