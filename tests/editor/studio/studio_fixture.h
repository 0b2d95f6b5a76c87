#pragma once
// Recordings for the studio's tests, written the way the recorder writes
// them, and a reader of the bar code each picture carries.
#include <QImage>

#include <optional>
#include <vector>

#include "editor/media_fixture.h"
#include "model/video_clip.h"

namespace pm::test {

struct StudioRecording {
    double start = 0;  // seconds since 1970
    int frames = 60;   // at 30 fps
};

// Writes the movies into the recordings folder (recording ids 1, 2, 3...).
std::vector<VideoClipPtr> makeStudioRecordings(const std::vector<StudioRecording>& specs, int width = 320,
                                               int height = 180);

struct FrameCode {
    int recordingId = -1;
    int frameNumber = -1;
};
// Reads the recording and frame number from a picture; none when the bar
// code is not there (no picture, or a picture that is not ours).
std::optional<FrameCode> readFrameCode(const QImage& image);

}  // namespace pm::test
