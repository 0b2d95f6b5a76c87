#pragma once
// The capture device manager: lists capture devices as device records, opens
// a camera session with the camera's largest format and a mirrored preview,
// and closes it again. A sample output may take the session's samples as
// well: the capture to file of recording/devices/unused/, which the
// application does not start.
//
// Failures are written as single "ERROR: ..." lines on standard output.
// Not shared: every owner makes its own. Sessions are opened and closed on the
// main thread; the device lists may be read on any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/devices/capture_devices.h"
#include "recording/devices/device_record.h"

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

// Where a session's samples go besides its preview (the capture to file).
// Attached and detached while no session runs.
class CaptureSampleOutput {
public:
    virtual ~CaptureSampleOutput() = default;
    // Whether it takes the camera's video samples now (any thread).
    virtual bool takesVideo() const = 0;
    // A picture of the running session's camera and the length of one frame,
    // on the camera's reader thread.
    virtual void cameraFrame(const devices::RgbImage& image, double frameDuration) = 0;
    // The session starts running, or stopped running (main thread; no reader
    // thread delivers).
    virtual void sessionRunningChanged() = 0;
    // The session closes: before its reader thread ends, and after.
    virtual void sessionClosing() = 0;
    virtual void sessionClosed() = 0;
    // Its lines of printDebugInfo().
    virtual std::string debugInfo() const = 0;
};

class AVCaptureManager : public std::enable_shared_from_this<AVCaptureManager> {
public:
    explicit AVCaptureManager(devices::DeviceBackend& backend);
    // The device layer it lists and opens devices through.
    devices::DeviceBackend& backend() const { return backend_; }
    ~AVCaptureManager();
    AVCaptureManager(const AVCaptureManager&) = delete;
    AVCaptureManager& operator=(const AVCaptureManager&) = delete;

    // Where "ERROR: ..." lines go (standard output unless replaced; tests).
    static void setErrorPrinter(std::function<void(const std::string&)> printer);
    // Writes one "ERROR: ..." line there.
    static void printError(const std::string& line);

    // --- Configuration.
    bool useMuxed = false;
    bool usePreset = false;
    std::string exportPreset = "High";
    std::optional<double> sampleDurationVideo;  // seconds

    // --- Session (main thread).
    std::shared_ptr<CapturePreviewLayer> previewVideoLayer() const { return previewVideoLayer_; }
    float volume() const { return volume_; }
    void setVolume(float v);
    std::optional<std::string> currentVideoDeviceID() const;
    std::optional<std::string> currentAudioDeviceID() const;
    std::optional<devices::VideoFormat> activeFormat() const { return activeFormat_; }
    std::optional<double> activeVideoMinFrameDuration() const { return activeMinFrameDuration_; }
    std::optional<double> activeVideoMaxFrameDuration() const { return activeMaxFrameDuration_; }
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

    // The sample output, or null (main thread, while no session runs).
    void setSampleOutput(CaptureSampleOutput* output) { sampleOutput_ = output; }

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

    devices::DeviceBackend& backend_;

    std::unique_ptr<Session> session_;
    std::optional<devices::DeviceInfo> captureDeviceVideo_;
    std::optional<devices::DeviceInfo> captureDeviceAudio_;
    std::optional<devices::DeviceInfo> captureDeviceInputVideo_;
    std::optional<devices::VideoFormat> activeFormat_;
    std::optional<double> activeMinFrameDuration_, activeMaxFrameDuration_;
    std::shared_ptr<CapturePreviewLayer> previewVideoLayer_;
    std::shared_ptr<PreviewConnection> previewVideoConnection_;

    std::atomic<CaptureSampleOutput*> sampleOutput_{nullptr};
    float volume_ = 1.0f;
};

}  // namespace pm
