#pragma once
// The capture port: a capture session with a screen input, an optional
// microphone input and a movie-file output, shaped like the session the
// recording engine drives. The Linux adapter (ffmpeg_capture_session.cpp)
// grabs the X11 screen (or the portal's stream) and a PulseAudio source and
// writes fragmented MP4 (H.264 + AAC); the program makes its factory once,
// handed what the desktop gives it (CaptureServices); tests substitute a fake
// factory.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pm {

class InputWatch;
class ScreenOverlay;

// Error codes of the capture layer. Callers compare the numbers.
namespace capture_codes {
inline constexpr int kUnknown = -11800;
inline constexpr int kDiskFull = -11807;
inline constexpr int kSessionConfigurationChanged = -11806;  // still a normal finish
inline constexpr int kMediaChanged = -11809;                 // still a normal finish
inline constexpr int kDeviceNotConnected = -11814;
inline constexpr int kNoDataCaptured = -11805;
inline constexpr int kFileWriteFailed = -11823;
// The desktop's screen sharing (Wayland's portal): the user cancelled its
// dialog; the portal could not share the screen (its own error is in the
// description); the desktop ended a share that was recording (the user
// stopped it there).
inline constexpr int kScreenShareCancelled = -11880;
inline constexpr int kScreenShareFailed = -11881;
inline constexpr int kScreenShareEnded = -11882;
}  // namespace capture_codes

// An error of the capture layer: a domain, a numeric code (compared by
// callers) and a human-readable description.
struct CaptureError {
    std::string domain = "com.pelmarot.capture";
    int code = capture_codes::kUnknown;
    std::string description;

    const std::string& localizedDescription() const { return description; }
};

// A capture device. Microphones are PulseAudio sources; their source name is
// the unique id. The empty unique id means "no device".
struct CaptureDevice {
    std::string uniqueID;
    std::string localizedName;
    bool operator==(const CaptureDevice& o) const { return uniqueID == o.uniqueID; }
};

// The microphone with this unique id (a PulseAudio source name), or none when
// the sound server has no such source (or cannot be reached).
std::optional<CaptureDevice> audioDeviceWithUniqueID(const std::string& uniqueID);

// A rectangle in display pixels; the zero rectangle means the whole display.
struct CaptureRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool isZero() const { return width <= 0 || height <= 0; }
    bool operator==(const CaptureRect&) const = default;
};

struct ScreenInputSettings {
    std::uint32_t displayId = 0;  // an XRandR output id (see display.h)
    int framesPerSecond = 30;
    CaptureRect cropRect;
    bool showCursor = true;
    bool highlightClicks = false;
};

struct MovieOutputSettings {
    std::string codec = "h264";
    int width = 1920;
    int height = 1080;
    // Seconds between movie fragments; <= 0 writes a plain (unfragmented) file.
    double fragmentInterval = 1.0;
    std::string x264Preset = "ultrafast";
};

// Counters of one session (for logs and benchmarks).
struct CaptureStatistics {
    std::int64_t framesGrabbed = 0;
    std::int64_t framesDropped = 0;  // refused by the encoder's full queue (one cause of lost frames)
    std::int64_t framesEncoded = 0;
    std::int64_t framesUnchanged = 0;  // identical to the previous picture: not encoded again
    std::int64_t audioSamplesWritten = 0;
    // Of the files finished so far: the frame slots of the asked rate over
    // their recorded time, the pictures written into them, the slots that
    // got neither a picture nor an unchanged screen (lost), and the longest
    // stretch of a file's time with no picture taken.
    std::int64_t frameSlots = 0;
    std::int64_t framesWritten = 0;
    std::int64_t framesLost = 0;
    std::int64_t longestGapUs = 0;
};

// Reports of the movie-file output. They come on the session's own threads;
// for one session they never overlap and come in this order per file:
// started, (paused, resumed)*, finished. After a file switch the old file's
// finish comes before the new file's start.
struct CaptureOutputCallbacks {
    std::function<void(const std::filesystem::path&)> didStartRecording;
    std::function<void(const std::filesystem::path&)> didPauseRecording;
    std::function<void(const std::filesystem::path&)> didResumeRecording;
    std::function<void(const std::filesystem::path&, const std::optional<CaptureError>&)> didFinishRecording;
    // A failure of the running capture that ends no file by itself.
    std::function<void(const CaptureError&)> runtimeError;
};

class CaptureSession {
public:
    virtual ~CaptureSession() = default;

    // Configuration (before startRunning, except the microphone, which can
    // change at any time).
    virtual bool canCaptureDisplay(std::uint32_t displayId) const = 0;
    virtual bool addScreenInput(const ScreenInputSettings& settings) = 0;
    virtual bool hasScreenInput() const = 0;
    virtual void setFramesPerSecond(int fps) = 0;
    virtual int framesPerSecond() const = 0;
    // Adds (or replaces) the microphone. False when it cannot be opened.
    virtual bool addMicInput(const CaptureDevice& device) = 0;
    virtual void removeMicInput() = 0;
    virtual std::optional<CaptureDevice> micDevice() const = 0;
    virtual bool addMovieFileOutput(const MovieOutputSettings& settings) = 0;
    virtual void setOutputCallbacks(CaptureOutputCallbacks callbacks) = 0;

    // The video connection exists once a screen input and an output are in
    // the session; it is active while the screen grabber delivers frames,
    // from its first picture on.
    virtual bool hasVideoConnection() const = 0;
    virtual bool isVideoConnectionActive() const = 0;
    virtual std::string videoConnectionDescription() const = 0;
    // Reopens the screen grabber (after it went inactive).
    virtual void resetVideoConnection() = 0;

    virtual void startRunning() = 0;
    // Why the last startRunning got no screen, when asking again would not
    // change the answer: the user cancelled the desktop's screen sharing
    // dialog (kScreenShareCancelled) or its portal failed
    // (kScreenShareFailed). Such a session is not to be rebuilt: the user
    // is told once, and the next recording asks again.
    virtual std::optional<CaptureError> screenRefusal() const { return std::nullopt; }
    // Ends a startRunning that waits for the desktop (its screen sharing
    // dialog) without waiting for the session: the desktop's request and
    // session are closed, and the start gets no screen (screenRefusal).
    // Any thread; the session is not started again after it.
    virtual void cancelStart() {}
    // Ends the file being recorded (its finish is reported) and stops the
    // devices. Waits for the pipeline to drain.
    virtual void stopRunning() = 0;
    virtual bool isRunning() const = 0;

    // Starts recording into `file`; while recording, switches to `file`
    // without losing samples (the old file ends where the new one begins).
    // An error means the request was refused.
    virtual std::optional<CaptureError> startRecording(const std::filesystem::path& file) = 0;
    virtual void stopRecording() = 0;
    virtual void pauseRecording() = 0;
    virtual void resumeRecording() = 0;
    virtual bool isRecording() const = 0;
    // When the timeline of `file` began (seconds since 1970), once its start
    // was reported. The start report comes once the first samples are on
    // disk, a little after the timeline began.
    virtual std::optional<double> fileStartTime(const std::filesystem::path& file) const {
        (void)file;
        return std::nullopt;
    }
    virtual bool isRecordingPaused() const = 0;

    virtual CaptureStatistics statistics() const = 0;
};

class CaptureSessionFactory {
public:
    virtual ~CaptureSessionFactory() = default;
    virtual std::unique_ptr<CaptureSession> makeSession() = 0;
};

// What the Linux sessions are handed: where the program's own drawings are
// published for the pictures that come through the desktop portal, and the
// watch of the desktop's button presses their click rings are drawn from (the
// window system's). Both are required.
struct CaptureServices {
    std::shared_ptr<ScreenOverlay> overlay;
    std::shared_ptr<InputWatch> clicks;
};

// The Linux sessions: X11 screen or the ScreenCast portal, PulseAudio
// microphone, FFmpeg encoders. A missing service stops the program here
// (std::invalid_argument naming it).
std::unique_ptr<CaptureSessionFactory> makeFfmpegCaptureSessions(CaptureServices services);

// Holds off idle sleep while it lives (a logind "idle" inhibitor). Fails soft:
// without logind the token holds nothing.
class ProcessActivity {
public:
    virtual ~ProcessActivity() = default;
};
// Options as the engine passes them; 0x100000 = idle system sleep disabled.
inline constexpr std::uint64_t kActivityIdleSystemSleepDisabled = 0x100000;
std::unique_ptr<ProcessActivity> beginProcessActivity(std::uint64_t options, const std::string& reason);

}  // namespace pm
