#pragma once
// Which recordings the studio opens with.
#include <functional>
#include <optional>
#include <vector>

#include "editor/playlist/studio_mode.h"
#include "model/video_clip.h"

namespace pm {

// The completed recordings sorted by start time (stable) that pass the start
// date of `mode` at `now`, given the
// recording manager's record start date.
std::vector<VideoClipPtr> selectStudioClips(std::vector<VideoClipPtr> completed, StudioMode mode, double now,
                                            std::optional<double> recordStartDate);

}  // namespace pm
