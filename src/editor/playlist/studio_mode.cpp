/*
 * Turns a studio mode into the start date and comparison that decide which recordings the studio
 * lists, then applies them to a recording. startDate reads the clock and, in afterRecording mode
 * only, the record start source, and hands both to studioStartDate; passesStartDate then tests
 * each clip against the result.
 */
#include "editor/playlist/studio_mode.h"

namespace pm {
namespace {
constexpr double kOneHour = 3600;
}  // namespace

std::optional<StudioMode> studioModeFromRaw(int raw) {
    if (raw == 0) return StudioMode::afterRecording;
    if (raw == 1) return StudioMode::lastHour;
    return std::nullopt;
}

StudioStartDate studioStartDate(StudioMode mode, double now, std::optional<double> recordStart) {
    const double hourMark = now - kOneHour;
    // Example: now 10000 gives hourMark 6400; recordStart 7000 yields {7000, startTime}, while
    // recordStart 6000, none, or lastHour mode yields {6400, endtime}.
    if (mode == StudioMode::afterRecording && recordStart && *recordStart > hourMark)
        return {*recordStart, StudioDateFilter::startTime};
    return {hourMark, StudioDateFilter::endtime};
}

StudioStartDate startDate(StudioMode mode, const Clock& clock, const RecordStartDateSource& recordStart) {
    std::optional<double> start;
    // The source is called only in afterRecording mode and only when it holds a function.
    if (mode == StudioMode::afterRecording && recordStart) start = recordStart();
    return studioStartDate(mode, clock.now(), start);
}

bool passesStartDate(const VideoClip& clip, const StudioStartDate& start) {
    if (start.filter == StudioDateFilter::startTime) return clip.startTime() > start.date;
    // Under endtime a clip stays if it ends after the date, even if it started before it.
    return clip.startTime() + clip.length() > start.date;
}

}  // namespace pm
