#pragma once
// What the editor needs to know of a movie file before composing it: its
// tracks, picture size, nominal frame rate and duration.
#include <filesystem>
#include <optional>
#include <string>

namespace pm {

struct MediaTrackInfo {
    // Video: the coded picture size (the recorder writes no rotation).
    int width = 0;
    int height = 0;
    // Frames per second as the file states it (average rate, else the base rate); 0 when unknown.
    double nominalFrameRate = 0;
    // Audio.
    int sampleRate = 0;
    int channels = 0;
    std::string codecName;
    double durationSeconds = 0;
};

struct MediaAssetInfo {
    std::filesystem::path path;
    double durationSeconds = 0;           // the longest track
    std::optional<MediaTrackInfo> video;  // the first video track
    std::optional<MediaTrackInfo> audio;  // the first audio track
};

// Reads the file's header (no decoding), giving up after `seconds` (the
// reader's memory is limited too: see ff::openInput()). None when the file
// cannot be opened as a movie; `error` then holds the reason when given.
std::optional<MediaAssetInfo> probeMediaAsset(const std::filesystem::path& path, std::string* error = nullptr,
                                              double seconds = 10);

}  // namespace pm
