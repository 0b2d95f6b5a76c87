#pragma once
// Which recordings the studio opens with.
#include <functional>
#include <optional>
#include <vector>

#include "model/video_clip.h"

namespace pm {

// The completed recordings sorted by start time (stable) that pass the start
// date of `mode` (0 after a recording, 1 last hour) at `now`, given the
// recording manager's record start date.
std::vector<VideoClipPtr> selectStudioClips(std::vector<VideoClipPtr> completed, int mode, double now,
                                            std::optional<double> recordStartDate);

}  // namespace pm
