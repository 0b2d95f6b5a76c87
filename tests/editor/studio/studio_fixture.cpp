/*
 * Builds test recordings and reads back the bar code in their pictures. For each spec,
 * makeStudioRecordings calls writeRecording to write a movie into the recordings folder, giving
 * the specs recording ids 1, 2, 3 in order. It wraps each movie as a completed screen VideoClip
 * whose length is its frames at 30 per second. readFrameCode reads a 20-bit value from one row of
 * a picture and splits it into the recording id and the frame number.
 */
#include "editor/studio/studio_fixture.h"

#include <QColor>

#include <filesystem>
#include <stdexcept>

namespace pm::test {

std::vector<VideoClipPtr> makeStudioRecordings(const std::vector<StudioRecording>& specs, int width, int height) {
    const auto folder = recordingsFolderPath();
    std::filesystem::create_directories(folder);
    std::vector<VideoClipPtr> clips;
    int id = 1;
    for (const auto& s : specs) {
        // Ids count from 1 in spec order, so each spec gets its own file name.
        const auto path = folder / ("pelmarot-screenrecord-test-" + std::to_string(id) + ".mp4");
        RecordingRecipe recipe;
        recipe.width = width;
        recipe.height = height;
        recipe.frames = s.frames;
        recipe.recordingId = id;
        if (auto err = writeRecording(path, recipe)) throw std::runtime_error(*err);
        auto clip = VideoClip::make(id, path, ScreenRecordingType::screen, s.start);
        // For example, 60 frames give a length of 2.0 seconds.
        clip->setLength(s.frames / 30.0);
        clip->setCompleted(true);
        clips.push_back(clip);
        ++id;
    }
    return clips;
}

std::optional<FrameCode> readFrameCode(const QImage& image) {
    if (image.isNull() || image.width() < 40) return std::nullopt;
    const int W = image.width(), H = image.height();
    const int y = H / 8;
    unsigned value = 0;
    for (int bit = 0; bit < 20; ++bit) {
        // Samples the middle of each of 20 equal columns; at W = 320, bit 0 is read at x = 8 and
        // bit 19 at x = 312.
        const int x = static_cast<int>((bit + 0.5) * W / 20);
        const int luma = qGray(image.pixel(x, y));
        value = (value << 1) | (luma > 128 ? 1u : 0u);
    }
    // The rest of the picture is mid grey: a check that this is one of ours.
    if (std::abs(qGray(image.pixel(W / 2, H * 3 / 4)) - 128) > 30) return std::nullopt;
    // The top 4 bits are the recording id and the low 16 bits are the frame number.
    return FrameCode{static_cast<int>(value >> 16), static_cast<int>(value & 0xffff)};
}

}  // namespace pm::test
