#include "editor/playlist/studio_mode.h"

#include <mutex>

namespace pm {
namespace {
std::mutex gSourceMutex;
RecordStartDateSource& source() {
    static RecordStartDateSource s;
    return s;
}
constexpr double kOneHour = 3600;
}  // namespace

std::optional<StudioMode> studioModeFromRaw(int raw) {
    if (raw == 0) return StudioMode::afterRecording;
    if (raw == 1) return StudioMode::lastHour;
    return std::nullopt;
}

void setRecordStartDateSource(RecordStartDateSource s) {
    std::lock_guard<std::mutex> lock(gSourceMutex);
    source() = std::move(s);
}

StudioStartDate studioStartDate(StudioMode mode, double now, std::optional<double> recordStart) {
    const double hourMark = now - kOneHour;
    if (mode == StudioMode::afterRecording && recordStart && *recordStart > hourMark)
        return {*recordStart, StudioDateFilter::startTime};
    return {hourMark, StudioDateFilter::endtime};
}

StudioStartDate startDate(StudioMode mode, const Clock& clock) {
    std::optional<double> recordStart;
    if (mode == StudioMode::afterRecording) {
        RecordStartDateSource s;
        {
            std::lock_guard<std::mutex> lock(gSourceMutex);
            s = source();
        }
        if (s) recordStart = s();
    }
    return studioStartDate(mode, clock.now(), recordStart);
}

bool passesStartDate(const VideoClip& clip, const StudioStartDate& start) {
    if (start.filter == StudioDateFilter::startTime) return clip.startTime() > start.date;
    return clip.startTime() + clip.length() > start.date;
}

}  // namespace pm
