/*
 * Cuts a run of consecutive recordings out of a list at two absolute times and turns them into one
 * cut per recording. subVideoClips checks the indices and copies the run. When no duration is
 * given, it sums the cuts that clipInfo computes and caches.
 */
#include "composition/playlist_helper.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

namespace pm {

const std::vector<ClipCut>& PlaylistHelper::SubVideoClips::clipInfo() {
    if (clipInfo_) return *clipInfo_;
    std::vector<ClipCut> info;
    info.reserve(clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        const double c = clips[i]->startTime();
        const double n = clips[i]->length();
        ClipCut cut;
        // Example: a first recording that starts at 1000 s and is 60 s long, with startTime 1010,
        // gives a start of 10 s and a duration of 50 s.
        if (i == 0) {
            cut.start = MediaTime::withSeconds(startTime - c);
            cut.duration = MediaTime::withSeconds(c + n - startTime);
        } else {
            // Recordings after the first are taken whole, from 0 for their full length.
            cut.start = MediaTime::withSeconds(0);
            cut.duration = MediaTime::withSeconds(n);
        }
        // The last recording is shortened by whatever lies after endTime. Continuing the example
        // with it as the only recording and endTime 1040, 50 − (1060 − 1040) leaves 30 s.
        if (i + 1 == clips.size()) cut.duration = cut.duration - MediaTime::withSeconds(c + n - endTime);
        info.push_back(cut);
    }
    clipInfo_ = std::move(info);
    return *clipInfo_;
}

PlaylistHelper::PlaylistHelper(std::vector<VideoClipPtr> videoClips) : videoClips_(std::move(videoClips)) {}

double PlaylistHelper::totalDuration() {
    if (!totalDuration_) {
        double sum = 0;
        for (const auto& c : videoClips_) sum += c->length();
        totalDuration_ = sum;
    }
    return *totalDuration_;
}

std::shared_ptr<PlaylistHelper::SubVideoClips> PlaylistHelper::subVideoClips(std::int64_t startIndex,
                                                                             std::int64_t endIndex,
                                                                             std::optional<double> duration,
                                                                             double startTime, double endTime) {
    const auto count = static_cast<std::int64_t>(videoClips_.size());
    if (startIndex < 0 || endIndex < startIndex || endIndex >= count) {
        spdlog::critical("[Core] Stretch indices {}...{} outside the {} recordings", startIndex, endIndex, count);
        std::abort();
    }
    auto sub = std::make_shared<SubVideoClips>();
    // endIndex is included, hence the +1.
    sub->clips.assign(videoClips_.begin() + startIndex, videoClips_.begin() + endIndex + 1);
    sub->firstIndex = startIndex;
    sub->startTime = startTime;
    sub->endTime = endTime;
    // A given duration is stored as it is, and clipInfo stays uncomputed until it is first read.
    if (duration) {
        sub->duration = *duration;
    } else {
        double sum = 0;
        for (const ClipCut& cut : sub->clipInfo()) sum += cut.duration.seconds();
        sub->duration = sum;
    }
    return sub;
}

}  // namespace pm
