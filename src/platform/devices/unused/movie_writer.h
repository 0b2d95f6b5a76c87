#pragma once
// Writing camera samples into a QuickTime movie (libavformat/libavcodec):
// video compressed with ProRes 422 or H.264 (or passed through), audio
// compressed to AAC, and an optional timecode track. Also a decoder for
// compressed camera frames.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices/capture_devices.h"

namespace pm::devices {

// A compressed video frame (for example MJPEG from a camera).
struct CompressedFrame {
    std::string codec;  // FFmpeg decoder name ("mjpeg", "h264", ...)
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> data;
};

// One sample of a capture: a video frame (decoded or compressed), a run of
// audio, or a timecode. Times are in seconds.
struct MediaSample {
    enum class Kind { Video, Audio, Timecode };
    Kind kind = Kind::Video;
    double presentationTime = 0;
    double duration = 0;
    bool dataReady = true;
    // Video.
    std::optional<RgbImage> image;
    std::optional<CompressedFrame> compressed;
    // The 24-byte SMPTE time attached to a video frame, when the device gives one.
    std::optional<std::array<std::uint8_t, 24>> smpteTime;
    // Audio: interleaved float samples.
    std::vector<float> audio;
    int sampleRate = 0;
    int channels = 0;
    std::vector<std::uint8_t> channelLayout;  // opaque bytes, when the format has one
    // Timecode.
    std::int64_t frameNumber = 0;
    std::uint32_t timecodeFormatType = 0;  // 'tmcd' or 'tc64'
    int quanta = 0;
    std::uint32_t timecodeFlags = 0;
};

// Timecode flags.
inline constexpr std::uint32_t kTimeCodeFlagDropFrame = 1;
inline constexpr std::uint32_t kTimeCodeFlag24HourMax = 2;
inline constexpr std::uint32_t kTimeCodeFormatTmcd = fourCC("tmcd");
inline constexpr std::uint32_t kTimeCodeFormatTc64 = fourCC("tc64");

struct VideoEncodeSettings {
    std::string codec;  // "apcn" (ProRes 422) or "avc1" (H.264)
    int width = 0;
    int height = 0;
    int pixelAspectH = 1;
    int pixelAspectV = 1;
    std::string primaries;  // "SMPTE_C", "EBU_3213", "ITU_R_709_2"
    std::string transfer;   // "ITU_R_709_2"
    std::string matrix;     // "ITU_R_601_4", "ITU_R_709_2"
};

struct AudioEncodeSettings {
    int sampleRate = 48000;
    int channels = 2;
    int bitRate = 262144;
};

class MovieWriter {
public:
    enum class Status { Unknown = 0, Writing = 1, Completed = 2, Failed = 3, Cancelled = 4 };
    enum class Input { Video, Audio, Timecode };

    // A writer for a QuickTime movie at `url`; null when the file cannot be
    // made (the reason goes to `error`).
    static std::unique_ptr<MovieWriter> create(const std::filesystem::path& url, std::string* error);
    virtual ~MovieWriter() = default;

    // Whether the settings can be applied (a known codec, a size > 0).
    virtual bool canApply(const VideoEncodeSettings& settings) const = 0;
    virtual bool canApply(const AudioEncodeSettings& settings) const = 0;
    // nullopt passes samples through unchanged.
    virtual bool addVideoInput(const std::optional<VideoEncodeSettings>& settings, int mediaTimeScale) = 0;
    virtual bool addAudioInput(const std::optional<AudioEncodeSettings>& settings) = 0;
    virtual bool addTimecodeInput() = 0;
    virtual bool hasInput(Input input) const = 0;

    virtual bool startWriting() = 0;
    virtual void startSession(double sourceTime) = 0;
    virtual bool isReadyForMoreMediaData(Input input) const = 0;
    virtual bool append(Input input, const MediaSample& sample) = 0;
    virtual void markAsFinished(Input input) = 0;
    virtual void endSession(double sourceTime) = 0;
    // Finishes the file; `completion` runs on a thread of the writer.
    virtual void finishWriting(std::function<void()> completion) = 0;
    virtual Status status() const = 0;
    virtual std::string errorText() const = 0;
};

// Decodes compressed frames to RGB images.
class FrameDecoder {
public:
    // Null when no decoder exists for the codec.
    static std::unique_ptr<FrameDecoder> create(const CompressedFrame& format, std::string* error);
    virtual ~FrameDecoder() = default;
    // Field and deinterlace modes the decoder supports (none here).
    virtual bool supportsFieldMode() const = 0;
    virtual bool supportsDeinterlaceMode() const = 0;
    // Decodes one frame; every finished picture goes to `onImage`
    // (status 0 and an image, or a negative status and none).
    virtual int decode(
        const CompressedFrame& frame, double pts, double duration,
        const std::function<void(int status, std::optional<RgbImage>, double pts, double duration)>& onImage) = 0;
    // Emits frames held back by the decoder.
    virtual int finishDelayedFrames(
        const std::function<void(int status, std::optional<RgbImage>, double pts, double duration)>& onImage) = 0;
};

}  // namespace pm::devices
