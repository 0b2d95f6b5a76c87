#pragma once
// The queue the studio hands its clips to (the media library's export queue
// is the one the application hands it): busy while a save is pending or
// running, and a clip taken to be saved to the backend.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/export_range.h"
#include "model/video_clip.h"

namespace pm {

class ClipExports {
public:
    virtual ~ClipExports() = default;
    virtual bool isBusy() const = 0;
    // The recordings, the range (none: the recording as it is), the file and
    // the clip's name (with its extension).
    virtual void enqueueClip(std::vector<VideoClipPtr> clips, std::optional<ExportRange> range,
                             std::filesystem::path file, std::string clipName) = 0;
};

}  // namespace pm
