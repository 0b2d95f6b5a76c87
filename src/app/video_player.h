#pragma once
// The studio window assembled: the window, the studio and the queue player
// that shows the recordings are the editor's, the frame reader of the
// trimmer's strip reads through the media platform.
#include <memory>
#include <vector>

#include "editor/studio/studio_window.h"
#include "model/video_clip.h"

namespace pm {

// Thumbnails of the strip read with the media platform's frame reader (off the main thread).
StripFrameReader libraryStripFrameReader();

class VideoPlayer {
public:
    // The studio window, hidden, over the recordings (the application makes
    // it once with an empty list and its own services, and keeps it).
    static std::unique_ptr<StudioWindowController> makeStudioWindowController(std::vector<VideoClipPtr> videoClips,
                                                                              StudioServices services);
};

}  // namespace pm
