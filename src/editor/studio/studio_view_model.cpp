/*
 * Sorts the recordings by start once, in the constructor, then keeps the edit mode, the trimmer
 * selection, the resolved clip length and the export flag. updateSelection stores the length that
 * canSaveClip and clipExport then read.
 */
#include "editor/studio/studio_view_model.h"

#include <algorithm>

#include "model/clip_name.h"

namespace pm {

StudioViewModel::StudioViewModel(std::vector<VideoClipPtr> videoClips) {
    // A stable sort keeps recordings with equal starts in the order given.
    std::stable_sort(videoClips.begin(), videoClips.end(),
                     [](const VideoClipPtr& a, const VideoClipPtr& b) { return a->startTime() < b->startTime(); });
    videoClips_ = std::move(videoClips);
}

bool StudioViewModel::loadVideos(std::vector<VideoClipPtr> clips, StudioMode mode) {
    // Reset so that a newly opened set starts with no handle moved.
    needsExport_ = false;
    studioMode_ = mode;
    videoClips_ = std::move(clips);
    return mode == StudioMode::afterRecording && !videoClips_.empty();
}

std::optional<std::pair<double, double>> StudioViewModel::wholeRecording() const {
    if (videoClips_.empty()) return std::nullopt;
    const double start = videoClips_.front()->startTime();
    // The span runs from the first recording's start to the last one's end: a start of 100 and an
    // end of 160 give (100, 60).
    return std::make_pair(start, videoClips_.back()->endTime() - start);
}

void StudioViewModel::startClipEdit(double start, double duration) {
    editingMode_ = EditMode::video;
    selection_.startTime = start;
    selection_.endTime = start + duration;
}

bool StudioViewModel::startPictureEdit() {
    // A repeated call returns false and leaves the mode as it is.
    if (editingMode_ == EditMode::image) return false;
    editingMode_ = EditMode::image;
    return true;
}

double StudioViewModel::updateSelection(std::optional<double> start, std::optional<double> end) {
    double length = 0;
    if (start && end && !videoClips_.empty())
        length = resolveTrimSelection(clipSpans(videoClips_), *start, *end, selection_);
    // Without both handles or without recordings, 0 is stored, so saveClipDuration becomes 0
    // rather than none.
    saveClipDuration_ = length;
    return length;
}

bool StudioViewModel::canSaveClip() const {
    return canSave(saveClipDuration_.value_or(0), clipSpans(videoClips_), selection_);
}

bool StudioViewModel::canTrimClip() const { return canTrim(clipSpans(videoClips_), selection_); }

StudioViewModel::ClipExport StudioViewModel::clipExport(const std::string& typedName,
                                                        const std::filesystem::path& folder,
                                                        const std::optional<CropRect>& crop) const {
    ClipExport clip;
    // An unset start names the file as if it were 0.
    clip.file = uniqueFileIn(folder, clipFileName(typedName, selection_.startTime.value_or(0)));
    clip.range = studioExportRange(selection_, saveClipDuration_.value_or(0), needsExport_, videoClips_.size(), crop);
    return clip;
}

}  // namespace pm
