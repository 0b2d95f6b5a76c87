#pragma once
// The capture to file: a camera session's samples written into a movie by an
// asset writer with video, audio and timecode inputs, with the decoding of
// compressed camera frames. Nothing in the application starts it: it is built
// into a library of its own (pm_unused) that only its tests link.
//
// It is the sample output of one capture manager from its construction to its
// destruction; destroying it closes the manager's session. Failures are
// written as "ERROR: ..." lines where the capture manager writes its own.
// Configured and started on the main thread; samples come on the camera's
// reader thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/devices/capture_devices.h"
#include "platform/devices/unused/movie_writer.h"
#include "recording/devices/av_capture_manager.h"
#include "recording/devices/unused/video_style.h"

namespace pm {

class CaptureToFile;

// A decoder of compressed camera frames for the capture to file.
class VideoDecompressor {
public:
    VideoDecompressor(const devices::MediaSample& sample, bool deinterlace);
    ~VideoDecompressor();

    CaptureToFile* owner = nullptr;  // receives decoded frames
    std::unique_ptr<devices::FrameDecoder> session;
    bool ready = false;
    bool temporalProcessing = false;

    bool decode(const devices::MediaSample& sample);
    void finishDelayedFrames();
    void invalidate();

private:
    void output(int status, std::optional<devices::RgbImage> image, double pts, double duration);
    std::optional<std::array<std::uint8_t, 24>> attachments_;
};

// An SMPTE time as devices attach it to video frames.
struct SmpteTime {
    std::uint32_t type = 0;
    std::int16_t hours = 0;
    std::int16_t minutes = 0;  // bit 7 is the sign flag
    std::int16_t seconds = 0;
    std::int16_t frames = 0;
    static SmpteTime fromBytes(const std::array<std::uint8_t, 24>& bytes);
    std::array<std::uint8_t, 24> toBytes() const;
};

// Frame quanta and timecode flags of an SMPTE time type.
struct TimecodeQuanta {
    int quanta;
    std::uint32_t flags;
};
TimecodeQuanta timecodeQuanta(std::uint32_t smpteType);
// The timecode frame number of an SMPTE time (drop-frame aware, signed).
std::int64_t timecodeFrameNumber(const SmpteTime& time);
// The status names of a writer.
const char* writerStatusName(devices::MovieWriter::Status status);

class CaptureToFile final : public CaptureSampleOutput {
public:
    using SettingsUpdate = std::function<nlohmann::json(const nlohmann::json&)>;

    explicit CaptureToFile(AVCaptureManager& manager);
    ~CaptureToFile() override;
    CaptureToFile(const CaptureToFile&) = delete;
    CaptureToFile& operator=(const CaptureToFile&) = delete;

    // --- Configuration.
    bool encodeVideo = true;
    bool encodeAudio = true;
    bool encodeDeinterlace = true;
    bool encodeProRes422 = true;
    VideoStyle videoStyle = VideoStyle::SD_720_480_16_9;
    int clapHOffset = 0;
    int clapVOffset = 0;
    std::int32_t sampleTimescaleVideo = 0;
    std::optional<std::uint32_t> timeCodeFormatType;
    SettingsUpdate updateVideoSettings;
    SettingsUpdate updateAudioSettings;

    // --- Recording (main thread).
    bool isRecording() const { return isWriting_; }
    void startRecording(const std::filesystem::path& url);
    void stopRecording();
    bool startAssetWriter(const std::filesystem::path& url);
    void finishAssetWriter();
    nlohmann::json videoOutputSettings() const;
    nlohmann::json audioOutputSettings() const;
    // Makes the session deliver its samples here.
    void addVideoDataOutput();
    void addAudioDataOutput();
    // First sample to the end of the last of the recording.
    double duration() const { return duration_; }
    std::optional<std::pair<int, int>> videoSize() const { return videoSize_; }

    // --- Samples (the camera's reader thread, or the caller's).
    void captureOutput(const devices::MediaSample& sample, bool fromAudioOutput);
    void writeAudioSampleBuffer(const devices::MediaSample& sample);
    void writeVideoSampleBuffer(const devices::MediaSample& sample);
    void writeTimecodeSampleBuffer(const devices::MediaSample& sample);
    std::optional<devices::MediaSample> makeTimecodeSampleBuffer(const devices::MediaSample& videoSample);
    std::optional<SmpteTime> smpteTime(const devices::MediaSample& sample) const;
    void updateTimeStamps(const devices::MediaSample& sample);
    VideoDecompressor* prepareDecompressor(const devices::MediaSample& sample);
    bool smpteReady() const { return smpteReady_; }
    const nlohmann::json& audioDeviceCompressedFormat() const { return audioDeviceCompressedFormat_; }
    double startTime() const { return startTime_; }
    double endTime() const { return endTime_; }

    // --- The manager's session.
    bool takesVideo() const override { return hasVideoDataOutput_.load(); }
    void cameraFrame(const devices::RgbImage& image, double frameDuration) override;
    void sessionRunningChanged() override;
    void sessionClosing() override;
    void sessionClosed() override;
    std::string debugInfo() const override;

private:
    AVCaptureManager& manager_;
    std::atomic<bool> hasVideoDataOutput_{false};
    std::atomic<bool> hasAudioDataOutput_{false};
    // Serialises the writer between the sample thread and its owner.
    std::recursive_mutex writerMutex_;
    std::unique_ptr<devices::MovieWriter> avAssetWriter_;
    std::unique_ptr<VideoDecompressor> decompressor_;
    std::mutex monitor_;  // the time stamps of the writer's session
    double startTime_ = 0;
    double endTime_ = 0;
    bool isInitialTSReady_ = false;
    double duration_ = 0;
    bool smpteReady_ = false;
    bool isWriting_ = false;
    std::optional<std::pair<int, int>> videoSize_;
    nlohmann::json audioDeviceCompressedFormat_ = nlohmann::json::object();
};

}  // namespace pm
