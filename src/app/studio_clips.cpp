/*
 * Picks the recordings the studio opens with: drops null clips, sorts the rest by start time
 * (equal times keep their given order), and keeps those that pass the mode's start date.
 */
#include "app/studio_clips.h"

#include <algorithm>

namespace pm {

std::vector<VideoClipPtr> selectStudioClips(std::vector<VideoClipPtr> clips, StudioMode mode, double now,
                                            std::optional<double> recordStartDate) {
    const auto start = studioStartDate(mode, now, recordStartDate);
    // Nulls go first, because the sort and the filter dereference every clip.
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
