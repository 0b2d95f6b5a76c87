#pragma once
// The recorder seen by the recording manager, the reports it sends back, and
// the small interfaces between the manager and the device change listener.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "media/capture/capture_session.h"

namespace pm {

// The recording quality; the recorder turns it into a frame rate.
enum class RecordQuality : std::int64_t { high = 0, low = 1 };
// 30 frames per second for high, 10 for low.
std::int64_t framesPerSecond(RecordQuality quality);

// Errors travel as the capture layer's error value (domain, code, text).
using RecorderError = CaptureError;
// The code of a full disk.
inline constexpr int kRecorderDiskFullCode = capture_codes::kDiskFull;

// The receiver of a recorder's reports. A recorder sends the first, fourth and
// fifth; the recording manager sends all five on to the application. The
// optional ones do nothing unless overridden.
class RecorderDelegate {
public:
    virtual ~RecorderDelegate() = default;
    virtual void recordDidStartWithVideo(const std::filesystem::path& url) = 0;
    // The start report with the moment the file's timeline began (seconds
    // since 1970), when the recorder knows it.
    virtual void recordDidStartWithVideo(const std::filesystem::path& url, double startTime) {
        (void)startTime;
        recordDidStartWithVideo(url);
    }
    virtual void recordWillStart() {}
    // `type` is the raw value of a ScreenRecordingType.
    virtual void recordDidStopWithVideo(const std::filesystem::path& url, std::int64_t type) {
        (void)url;
        (void)type;
    }
    virtual void recordDidFinishWithVideo(const std::filesystem::path& url) { (void)url; }
    virtual void recordDidErrorWithVideo(const std::filesystem::path& url, const RecorderError& error) {
        (void)url;
        (void)error;
    }
};

// A recorder: records into files and reports to its delegate (held weakly) on
// the main thread. Its commands come on the recording manager's queue.
class RecorderProtocol {
public:
    virtual ~RecorderProtocol() = default;
    virtual std::shared_ptr<RecorderDelegate> delegate() const = 0;
    virtual void setDelegate(std::weak_ptr<RecorderDelegate> delegate) = 0;
    virtual RecordQuality quality() const = 0;
    virtual void setQuality(RecordQuality quality) = 0;
    virtual std::optional<std::string> micID() const = 0;
    virtual void setMicID(std::optional<std::string> micID) = 0;
    // Records into the file (or switches a running capture to it).
    virtual void startRecord(const std::filesystem::path& url) = 0;
    virtual void stopRecord() = 0;
    // Ends a start that waits for the desktop (its screen sharing dialog
    // closes) without waiting for it, so that the stop behind it comes at
    // once; that start records nothing. Any thread, unlike the commands.
    virtual void cancelStart() {}
};

// Who may ask for a new movie file (the device change listener asks the
// recording manager after a microphone change).
class RecordInitiator {
public:
    virtual ~RecordInitiator() = default;
    virtual void restart(bool ignorePause) = 0;
};

// The device change listener as the recording manager keeps it.
class DeviceListener {
public:
    virtual ~DeviceListener() = default;
    virtual std::shared_ptr<RecordInitiator> recordInitiator() const = 0;
    virtual void setRecordInitiator(std::weak_ptr<RecordInitiator> initiator) = 0;
};

}  // namespace pm
