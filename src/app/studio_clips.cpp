#include "app/studio_clips.h"

#include <algorithm>

#include "editor/playlist/studio_mode.h"

namespace pm {

std::vector<VideoClipPtr> selectStudioClips(std::vector<VideoClipPtr> clips, int mode, double now,
                                            std::optional<double> recordStartDate) {
    const auto studioMode = studioModeFromRaw(mode).value_or(StudioMode::afterRecording);
    const auto start = studioStartDate(studioMode, now, recordStartDate);
    clips.erase(std::remove(clips.begin(), clips.end(), nullptr), clips.end());
    std::stable_sort(clips.begin(), clips.end(),
                     [](const VideoClipPtr& a, const VideoClipPtr& b) { return a->startTime() < b->startTime(); });
    std::vector<VideoClipPtr> out;
    for (const auto& c : clips) {
        if (passesStartDate(*c, start)) out.push_back(c);
    }
    return out;
}

}  // namespace pm
