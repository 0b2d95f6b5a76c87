#pragma once
// The studio window over the media library's queue player: the window and
// the studio are the editor's, the player that shows the recordings and the
// frame reader of the trimmer's strip are the library's.
#include <memory>
#include <vector>

#include "editor/studio/studio_window.h"
#include "model/video_clip.h"

namespace pm {

// Thumbnails of the strip read with the library's frame reader (off the main thread).
StripFrameReader libraryStripFrameReader();

class VideoPlayer {
public:
    // The studio window, hidden, over the recordings (the application makes
    // it once with an empty list and its own services, and keeps it).
    static std::unique_ptr<StudioWindowController> makeStudioWindowController(std::vector<VideoClipPtr> videoClips,
                                                                              StudioServices services);
};

}  // namespace pm
