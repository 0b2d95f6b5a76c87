/*
 * Runs one camera session at a time. openSession records the requested IDs, then prepareSession
 * builds a fresh Session, resolves the device against the backend's current list, picks a format
 * and builds the preview layer and connection. startSession then opens the camera stream. The
 * stream's reader thread hands each picture to the attached sample output, then, mirrored if the
 * connection says so, to the preview layer through the main queue, with at most one picture in
 * flight. stopSession and closeSession drop the stream, which ends the reader thread, before the
 * fields it reads are cleared; error lines go through one process-wide printer guarded by a mutex.
 */
#include "recording/devices/av_capture_manager.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/dispatch.h"
#include "support/console.h"

namespace pm {
namespace {

// Guards the printer slot, so replacing it and printing from other threads never overlap.
std::mutex gPrinterMutex;
// A function-local static, built on first use; while it holds no function, printError falls back
// to the console.
std::function<void(const std::string&)>& printer() {
    static std::function<void(const std::string&)> p;
    return p;
}

// Used only as labels in printDeviceCounts' output.
const char* mediaTypeName(devices::MediaType t) {
    switch (t) {
        case devices::MediaType::Muxed: return "AVMediaTypeMuxed";
        case devices::MediaType::Video: return "AVMediaTypeVideo";
        case devices::MediaType::Audio: return "AVMediaTypeAudio";
    }
    return "";
}

}  // namespace

// The manager's capture session: the camera input and its running stream.
struct AVCaptureManager::Session {
    // startSession sets this even when no camera stream could be opened; isDelivering tells the
    // two cases apart.
    bool running = false;
    // Raised and lowered in pairs around configuration in prepareSession and addPreviewVideoLayer,
    // so it is back at 0 once preparation ends.
    int configurationDepth = 0;
    std::vector<std::string> inputs;  // unique IDs of the device inputs
    std::unique_ptr<devices::CameraStream> stream;
};

// Runs on the main thread from the task queued in startSession; the handler gets a reference to
// latest_, which stays valid until the next delivery replaces it.
void CapturePreviewLayer::deliver(devices::RgbImage&& image) {
    latest_ = std::move(image);
    ++frames_;
    if (handler_) handler_(latest_);
}

// The backend is held by reference, so it must outlive the manager.
AVCaptureManager::AVCaptureManager(devices::DeviceBackend& backend) : backend_(backend) {}

AVCaptureManager::~AVCaptureManager() {
    // session_ is declared before sampleOutput_, so it would be destroyed after it; dropping the
    // stream here stops the reader thread, which loads sampleOutput_ through this, while every
    // member is still alive.
    if (session_) {
        session_->stream.reset();  // joins the reader thread
    }
}

void AVCaptureManager::setErrorPrinter(std::function<void(const std::string&)> p) {
    std::lock_guard<std::mutex> g(gPrinterMutex);
    printer() = std::move(p);
}

// The lock stays held while the printer or the console writes, so error lines from different
// threads are written one after another.
void AVCaptureManager::printError(const std::string& line) {
    std::lock_guard<std::mutex> g(gPrinterMutex);
    if (printer()) {
        printer()(line);
        return;
    }
    consoleOut(line + "\n");
}

// Clamps to [0, 1]: 1.5 becomes 1 and -0.2 becomes 0. The value is only stored and reported by
// volume(), and closeSession sets it back to 1.
void AVCaptureManager::setVolume(float v) {
    if (v < 0) v = 0;
    if (v > 1) v = 1;
    volume_ = v;
    // No preview audio output exists in this port.
}

// Reports the device prepareSession resolved, which under useMuxed is the muxed device.
std::optional<std::string> AVCaptureManager::currentVideoDeviceID() const {
    if (!captureDeviceVideo_) return std::nullopt;
    return captureDeviceVideo_->uniqueID;
}

std::optional<std::string> AVCaptureManager::currentAudioDeviceID() const {
    if (!captureDeviceAudio_) return std::nullopt;
    return captureDeviceAudio_->uniqueID;
}

bool AVCaptureManager::isRunning() const { return session_ && session_->running; }

// A session whose device had no format or no input counts as running, but it has no stream and so
// is not delivering.
bool AVCaptureManager::isDelivering() const { return isRunning() && session_->stream && session_->stream->running(); }

// Passing no IDs makes prepareSession take the first listed device of the chosen type.
bool AVCaptureManager::openSession() { return openSession(std::nullopt, std::nullopt, std::nullopt); }

bool AVCaptureManager::openSession(const std::optional<std::string>& muxedID, const std::optional<std::string>& videoID,
                                   const std::optional<std::string>& audioID) {
    // Closing a running session also clears the stored IDs, so the three assignments below must
    // come after it.
    if (isRunning()) closeSession();
    uniqueIDmuxed = muxedID;
    uniqueIDvideo = videoID;
    uniqueIDaudio = audioID;
    // On failure no stream is opened, and the failure is reported twice: once by prepareSession's
    // own line and once by the line below.
    if (prepareSession()) {
        startSession();
        return true;
    }
    printError("ERROR: Failed to start session.");
    return false;
}

bool AVCaptureManager::prepareSession() {
    // The old Session's stream is dropped before the Session is replaced, so its reader thread
    // ends first.
    if (session_) session_->stream.reset();
    session_ = std::make_unique<Session>();
    session_->configurationDepth++;

    // Only a device that is listed right now can become the session's device:
    // an ID from the settings never opens anything else.
    auto find = [this](devices::MediaType type,
                       const std::optional<std::string>& id) -> std::optional<devices::DeviceInfo> {
        // The list is fetched anew on each call. For example, id "cam-2" against the list
        // ["cam-1"] gives no device rather than cam-1, while no id against the same list gives
        // cam-1.
        auto list = backend().devices(type);
        if (!id) {
            if (list.empty()) return std::nullopt;
            return list.front();
        }
        for (auto& d : list) {
            if (d.uniqueID == *id) return d;
        }
        return std::nullopt;
    };
    // Under useMuxed the muxed device fills the video slot and the audio device is cleared.
    if (useMuxed) {
        captureDeviceVideo_ = find(devices::MediaType::Muxed, uniqueIDmuxed);
        captureDeviceAudio_.reset();
    } else {
        captureDeviceVideo_ = find(devices::MediaType::Video, uniqueIDvideo);
    }

    // Cleared before selection, so a failed selection leaves no format from an earlier device and
    // startSession then opens no stream.
    activeFormat_.reset();
    activeMinFrameDuration_.reset();
    activeMaxFrameDuration_.reset();
    selectVideoFormat();
    // Only the input step's result decides success; a missing format does not fail preparation.
    bool inputOK = addCaptureDeviceInput();
    addPreviewVideoLayer();

    session_->configurationDepth--;
    if (!inputOK) {
        printError("ERROR: Failed to prepare Capture session.");
        return false;
    }
    return true;
}

void AVCaptureManager::startSession() {
    if (!session_) {
        printError("ERROR: Capture session is not ready.");
        return;
    }
    // A second call while running returns here and does nothing.
    if (session_->running) return;
    // The sample output hears of the change before running is set and before the stream opens, so
    // no reader-thread call can come before it.
    if (auto* output = sampleOutput_.load()) output->sessionRunningChanged();
    session_->running = true;
    // Without a device input or a chosen format, the session counts as running with no stream.
    if (!captureDeviceInputVideo_ || !activeFormat_) return;
    // The layer is held weakly, so a layer dropped by closeSession just stops receiving pictures;
    // the connection is held strongly because the reader thread reads it.
    std::weak_ptr<CapturePreviewLayer> weakLayer = previewVideoLayer_;
    std::shared_ptr<PreviewConnection> connection = previewVideoConnection_;
    // Shared between the reader thread and the main-queue task; it is true while one picture waits
    // for the preview.
    auto pending = std::make_shared<std::atomic<bool>>(false);
    // 0 when no sampleDurationVideo was requested.
    double frameDuration = activeMinFrameDuration_.value_or(0);
    // The frame length reported to the sample output. With no requested duration and a first range
    // of [1/60, 1/15], this gives 1/60 s while openCamera gets 0; with no ranges at all it falls
    // back to 1/30 s.
    double sampleDuration = frameDuration > 0 ? frameDuration
                            : !activeFormat_->frameRateRanges.empty()
                                ? activeFormat_->frameRateRanges.front().minFrameDuration
                                : 1.0 / 30;
    // The reader thread ends (and is joined) before the session or the
    // manager goes away, so it may hand samples to the manager directly.
    session_->stream =
        backend().openCamera(captureDeviceInputVideo_->uniqueID, *activeFormat_, frameDuration,
                             [this, weakLayer, connection, pending, sampleDuration](devices::RgbImage&& image) {
                                 // Loaded for each picture, so an output set or cleared between
                                 // sessions is seen without reopening the session.
                                 CaptureSampleOutput* output = sampleOutput_.load();
                                 // The sample output gets the picture before any mirroring, so
                                 // only the preview is mirrored.
                                 if (output && output->takesVideo()) output->cameraFrame(image, sampleDuration);
                                 // With the preview disabled, the picture has still reached the
                                 // sample output above.
                                 if (!connection || !connection->enabled) return;
                                 if (connection->videoMirrored) devices::mirrorHorizontally(image);
                                 // One picture in flight to the main thread at a time; a slow main
                                 // thread sees fewer pictures instead of a growing queue.
                                 if (pending->exchange(true)) return;
                                 // The picture moves into a shared_ptr, so the queued task carries
                                 // the pixels by pointer instead of copying them.
                                 auto shared = std::make_shared<devices::RgbImage>(std::move(image));
                                 mainQueue().async([weakLayer, pending, shared] {
                                     // The flag is cleared before delivery, so the reader thread
                                     // may queue the next picture while this one is being handled.
                                     pending->store(false);
                                     if (auto layer = weakLayer.lock()) layer->deliver(std::move(*shared));
                                 });
                             });
}

void AVCaptureManager::stopSession() {
    if (!session_) {
        printError("ERROR: Capture session is not ready.");
        return;
    }
    if (!session_->running) return;
    // The stream is dropped before running is cleared, so the reader thread has ended by the time
    // the sample output is told the session stopped.
    session_->stream.reset();
    session_->running = false;
    if (auto* output = sampleOutput_.load()) output->sessionRunningChanged();
}

// Picks the largest width×height among the device's formats. When sampleDurationVideo is set, only
// formats with a frame-rate range that contains it are considered.
bool AVCaptureManager::selectVideoFormat() {
    if (!captureDeviceVideo_) return false;
    auto formats = backend().formats(captureDeviceVideo_->uniqueID);
    const devices::VideoFormat* chosen = nullptr;
    long long bestArea = -1;
    for (const auto& f : formats) {
        bool qualifies = true;
        if (sampleDurationVideo) {
            qualifies = false;
            double d = *sampleDurationVideo;
            for (const auto& r : f.frameRateRanges) {
                // The bounds are inclusive: a request of 1/30 s fits the range [1/60, 1/30].
                if (r.minFrameDuration <= d && d <= r.maxFrameDuration) qualifies = true;
            }
        }
        if (!qualifies) continue;
        long long area = (long long)f.width * (long long)f.height;
        // Starting bestArea at -1 lets even a 0×0 format be chosen. For example, 1280×720 (921600)
        // loses to 1920×1080 (2073600).
        if (area >= bestArea) {  // the later of equal areas wins
            bestArea = area;
            chosen = &f;
        }
    }
    if (!chosen) {
        printError("ERROR: No such video format is available.");
        return false;
    }
    // The format is copied because chosen points into the local formats vector.
    activeFormat_ = *chosen;
    // Both bounds get the requested duration, which pins the frame rate; without a request they
    // stay empty.
    if (sampleDurationVideo) {
        activeMinFrameDuration_ = *sampleDurationVideo;
        activeMaxFrameDuration_ = *sampleDurationVideo;
    }
    return true;
}

bool AVCaptureManager::addCaptureDeviceInput() {
    if (!session_) {
        printError("ERROR: Failed to addCaptureDeviceInput().");
        return false;
    }
    // Cleared first, so a session without a video device ends with no input and startSession opens
    // no stream.
    captureDeviceInputVideo_.reset();
    if (captureDeviceVideo_) {
        captureDeviceInputVideo_ = captureDeviceVideo_;
        const std::string& id = captureDeviceInputVideo_->uniqueID;
        bool already = false;
        // Checks every recorded ID, so the same device can never be added twice.
        for (auto& i : session_->inputs) already = already || i == id;
        if (already) {
            printError("ERROR: Failed to captureSession.addInput(captureDeviceInputVideo).");
            return false;
        }
        session_->inputs.push_back(id);
    }
    // A session with no device at all fails here, for example useMuxed with no muxed device
    // listed.
    if (session_->inputs.empty()) {
        printError("ERROR: Failed to addCaptureDeviceInput().");
        return false;
    }
    return true;
}

bool AVCaptureManager::addPreviewVideoLayer() {
    if (!session_) {
        printError("ERROR: Failed to addPreviewVideoLayer().");
        return false;
    }
    // A new layer and connection are made each time, so a handler set on an earlier layer does not
    // carry over; fetch previewVideoLayer() again after opening a session.
    previewVideoLayer_ = std::make_shared<CapturePreviewLayer>();
    previewVideoLayer_->connection_ = std::make_shared<PreviewConnection>();
    previewVideoConnection_ = previewVideoLayer_->connection_;
    session_->configurationDepth++;
    if (previewVideoConnection_) {
        // Mirroring is fixed rather than automatic; with mirroring supported, which is the
        // default, the preview is mirrored.
        previewVideoConnection_->automaticallyAdjustsVideoMirroring = false;
        if (previewVideoConnection_->isVideoMirroringSupported) previewVideoConnection_->videoMirrored = true;
    }
    session_->configurationDepth--;
    if (previewVideoLayer_ && previewVideoConnection_) return true;
    printError("ERROR: Failed to addPreviewVideoLayer().");
    return false;
}

void AVCaptureManager::setPreviewEnabled(bool enabled) {
    // The reader thread checks enabled on each picture, so a change takes effect from the next
    // one.
    if (!previewVideoConnection_) return;
    if (previewVideoConnection_->enabled != enabled) previewVideoConnection_->enabled = enabled;
}

void AVCaptureManager::closeSession() {
    // Loaded once, so sessionClosing and sessionClosed go to the same output.
    CaptureSampleOutput* output = sampleOutput_.load();
    // Told before stopSession, while the reader thread can still deliver.
    if (output) output->sessionClosing();
    stopSession();  // ends the sample thread
    // The preview and the devices are cleared only after the stream is gone.
    previewVideoConnection_.reset();
    previewVideoLayer_.reset();
    captureDeviceInputVideo_.reset();
    captureDeviceVideo_.reset();
    captureDeviceAudio_.reset();
    activeFormat_.reset();
    activeMinFrameDuration_.reset();
    activeMaxFrameDuration_.reset();
    session_.reset();
    // Everything returns to its defaults, so the next openSession starts only from the IDs it is
    // given.
    volume_ = 1.0f;
    uniqueIDmuxed.reset();
    uniqueIDvideo.reset();
    uniqueIDaudio.reset();
    // Told last, after every session field has been cleared.
    if (output) output->sessionClosed();
}

// Each call asks the backend anew and keeps only the records isListedDevice accepts; an empty
// backend list gives an empty JSON array.
DeviceList AVCaptureManager::deviceInfoList(devices::MediaType type) {
    DeviceList list = nlohmann::json::array();
    for (const auto& d : backend().devices(type)) {
        DeviceRecord r = makeDeviceRecord(d);
        if (isListedDevice(r)) list.push_back(std::move(r));
    }
    return list;
}

DeviceList AVCaptureManager::muxedDeviceInfoList() { return deviceInfoList(devices::MediaType::Muxed); }
DeviceList AVCaptureManager::videoDeviceInfoList() { return deviceInfoList(devices::MediaType::Video); }
DeviceList AVCaptureManager::audioDeviceInfoList() { return deviceInfoList(devices::MediaType::Audio); }

// Searches video, then audio, then muxed devices and returns the first match. Unlike the lists, it
// does not apply isListedDevice.
std::optional<DeviceRecord> AVCaptureManager::deviceInfo(const std::string& uniqueID) {
    for (auto type : {devices::MediaType::Video, devices::MediaType::Audio, devices::MediaType::Muxed}) {
        for (const auto& d : backend().devices(type)) {
            if (d.uniqueID == uniqueID) return makeDeviceRecord(d);
        }
    }
    return std::nullopt;
}

// The counts come from the filtered lists, not the raw backend lists.
void AVCaptureManager::printDeviceCounts() {
    std::string out;
    for (auto type : {devices::MediaType::Muxed, devices::MediaType::Video, devices::MediaType::Audio}) {
        DeviceList l = deviceInfoList(type);
        out += std::string(mediaTypeName(type)) + " : count = " + std::to_string(l.size()) + "\n";
        out += l.dump() + "\n";
    }
    out += "\n";
    consoleOut(out);
}

// Lists every format of the current video device along with its frame-duration ranges in seconds.
void AVCaptureManager::printDebugInfo() {
    std::string out;
    if (captureDeviceVideo_) {
        out += "captureDeviceVideo: " + makeDeviceRecord(*captureDeviceVideo_).dump() + "\n";
        for (const auto& f : backend().formats(captureDeviceVideo_->uniqueID)) {
            out += "  format " + std::to_string(f.width) + "x" + std::to_string(f.height) + " " + f.pixelFormat;
            for (const auto& r : f.frameRateRanges) {
                out += " [" + std::to_string(r.minFrameDuration) + ", " + std::to_string(r.maxFrameDuration) + "]";
            }
            out += "\n";
        }
    } else {
        out += "captureDeviceVideo is not ready.\n";
    }
    if (captureDeviceAudio_)
        out += "captureDeviceAudio: " + makeDeviceRecord(*captureDeviceAudio_).dump() + "\n";
    else
        out += "captureDeviceAudio is not ready.\n";
    // A fixed line, since this manager holds no movie file output.
    out += "captureMovieFileOutput is not ready.\n";
    if (auto* output = sampleOutput_.load())
        out += output->debugInfo();
    else
        out += "captureVideoDataOutput is not ready.\ncaptureAudioDataOutput is not ready.\n";
    consoleOut(out);
}

}  // namespace pm
