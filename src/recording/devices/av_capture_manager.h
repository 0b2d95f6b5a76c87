#pragma once
// The capture device manager: lists capture devices as device records, opens
// a camera session with the camera's largest format and a mirrored preview,
// and closes it again. It also carries a capture to file (an asset writer with
// video, audio and timecode, and decoding of compressed camera frames) that
// the application does not start.
//
// Failures are written as single "ERROR: ..." lines on standard output.
// Not shared: every owner makes its own. Sessions are opened and closed on the
// main thread; the device lists may be read on any thread.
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
#include "recording/devices/device_record.h"
#include "recording/devices/video_style.h"

namespace pm {

// The connection between a session and its preview.
struct PreviewConnection {
    bool enabled = true;
    bool automaticallyAdjustsVideoMirroring = true;
    bool videoMirrored = false;
    bool isVideoMirroringSupported = true;
};

// The preview of a camera session: the latest picture, handed to an optional
// frame handler on the main thread (mirrored when the connection says so).
class CapturePreviewLayer {
public:
    using FrameHandler = std::function<void(const devices::RgbImage&)>;

    const std::shared_ptr<PreviewConnection>& connection() const { return connection_; }
    // Main thread.
    void setFrameHandler(FrameHandler handler) { handler_ = std::move(handler); }
    const devices::RgbImage& latestFrame() const { return latest_; }
    std::int64_t frameCount() const { return frames_; }

    // Called on the main thread with each new picture.
    void deliver(devices::RgbImage&& image);

private:
    friend class AVCaptureManager;
    std::shared_ptr<PreviewConnection> connection_;
    FrameHandler handler_;
    devices::RgbImage latest_;
    std::int64_t frames_ = 0;
};

// A decoder of compressed camera frames for the capture to file.
class AVCaptureManager;
class VideoDecompressor {
public:
    VideoDecompressor(const devices::MediaSample& sample, bool deinterlace);
    ~VideoDecompressor();

    AVCaptureManager* manager = nullptr;  // the owner; receives decoded frames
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

class AVCaptureManager : public std::enable_shared_from_this<AVCaptureManager> {
public:
    using SettingsUpdate = std::function<nlohmann::json(const nlohmann::json&)>;

    AVCaptureManager();
    explicit AVCaptureManager(devices::DeviceBackend& backend);
    ~AVCaptureManager();
    AVCaptureManager(const AVCaptureManager&) = delete;
    AVCaptureManager& operator=(const AVCaptureManager&) = delete;

    // Where "ERROR: ..." lines go (standard output unless replaced; tests).
    static void setErrorPrinter(std::function<void(const std::string&)> printer);

    // --- Configuration.
    bool useMuxed = false;
    bool usePreset = false;
    std::string exportPreset = "High";
    std::optional<double> sampleDurationVideo;  // seconds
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

    // --- Session (main thread).
    std::shared_ptr<CapturePreviewLayer> previewVideoLayer() const { return previewVideoLayer_; }
    float volume() const { return volume_; }
    void setVolume(float v);
    double duration() const { return duration_; }
    std::optional<std::string> currentVideoDeviceID() const;
    std::optional<std::string> currentAudioDeviceID() const;
    std::optional<devices::VideoFormat> activeFormat() const { return activeFormat_; }
    std::optional<double> activeVideoMinFrameDuration() const { return activeMinFrameDuration_; }
    std::optional<double> activeVideoMaxFrameDuration() const { return activeMaxFrameDuration_; }
    std::optional<std::pair<int, int>> videoSize() const;
    std::optional<std::string> uniqueIDmuxed, uniqueIDvideo, uniqueIDaudio;

    bool isRunning() const;
    // Whether the running session's camera stream opened and still reads.
    bool isDelivering() const;
    bool hasSession() const { return session_ != nullptr; }
    bool openSession();
    bool openSession(const std::optional<std::string>& muxedID, const std::optional<std::string>& videoID,
                     const std::optional<std::string>& audioID);
    void closeSession();
    void setPreviewEnabled(bool enabled);

    // --- Capture to file.
    bool isRecording() const { return isWriting_; }
    void startRecording(const std::filesystem::path& url);
    void stopRecording();
    bool startAssetWriter(const std::filesystem::path& url);
    void finishAssetWriter();
    nlohmann::json videoOutputSettings() const;
    nlohmann::json audioOutputSettings() const;
    // Makes the session deliver its samples to the capture to file (nothing in
    // the application calls these).
    void addVideoDataOutput();
    void addAudioDataOutput();
    // A sample from the session's video or audio data output.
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

    // --- Device lists (any thread).
    void printDeviceCounts();
    DeviceList muxedDeviceInfoList();
    DeviceList videoDeviceInfoList();
    DeviceList audioDeviceInfoList();
    std::optional<DeviceRecord> deviceInfo(const std::string& uniqueID);
    void printDebugInfo();

    // --- Steps (internal).
    bool prepareSession();
    void startSession();
    void stopSession();
    bool selectVideoFormat();
    bool addCaptureDeviceInput();
    bool addPreviewVideoLayer();

private:
    struct Session;
    DeviceList deviceInfoList(devices::MediaType type);
    static void printError(const std::string& line);

    devices::DeviceBackend* backend_;  // null = the system's
    devices::DeviceBackend& backend() const;

    std::unique_ptr<Session> session_;
    std::optional<devices::DeviceInfo> captureDeviceVideo_;
    std::optional<devices::DeviceInfo> captureDeviceAudio_;
    std::optional<devices::DeviceInfo> captureDeviceInputVideo_;
    std::optional<devices::VideoFormat> activeFormat_;
    std::optional<double> activeMinFrameDuration_, activeMaxFrameDuration_;
    std::shared_ptr<CapturePreviewLayer> previewVideoLayer_;
    std::shared_ptr<PreviewConnection> previewVideoConnection_;

    // Capture to file.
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
    float volume_ = 1.0f;
    bool smpteReady_ = false;
    bool isWriting_ = false;
    std::optional<std::pair<int, int>> videoSize_;
    nlohmann::json audioDeviceDecompressedFormat_ = nlohmann::json::object();
    nlohmann::json audioDeviceCompressedFormat_ = nlohmann::json::object();
    friend class VideoDecompressor;
};

}  // namespace pm
