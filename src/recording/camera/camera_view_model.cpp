/*
 * Drives the camera window from the settings, the sign-in state and the recording state.
 * Notifications trigger refreshPreview or applyCameraSettings; refreshPreview asks wanted() and
 * then shows or hides the window. showPreview opens the camera through a CameraSession before
 * handing its preview layer to the window. previewShown_ decides whether a stream check, a reopen
 * or a hide applies, and the capture-backed session owns a capture manager of its own.
 */
#include "recording/camera/camera_view_model.h"

#include "recording/devices/device_picker.h"
#include "support/log.h"
#include "support/unwrap.h"
#include "support/util.h"

namespace pm {
namespace {

// Owns a capture manager made over the same backend as the picker's, rather than using the
// picker's manager itself.
class CaptureCameraSession final : public CameraSession {
public:
    CaptureCameraSession(DevicePicker& picker, const UserDefaults& defaults)
        : picker_(picker),
          defaults_(defaults),
          manager_(std::make_shared<AVCaptureManager>(picker.captureManager().backend())) {}
    // Closing on destruction releases the camera even when the view model never hid it.
    ~CaptureCameraSession() override { close(); }

    std::string pickedCameraID() override {
        // The picker's choice is made from the user's chosen camera, the stored camera setting and
        // the listed video devices; no pick gives the empty string.
        auto id = DevicePicker::pickDevice(picker_.userChosenCamera(), Util::string(defaults_, PreferenceKey::camera),
                                           picker_.captureManager().videoDeviceInfoList(), {});
        return id.value_or(std::string());
    }
    bool open(const std::string& cameraID) override {
        // Both a successful open and a flowing stream are required; a session that opens but
        // delivers nothing counts as failed.
        const bool opened = manager_->openSession(std::nullopt, cameraID, std::nullopt) && manager_->isDelivering();
        // A camera that is listed but cannot be read (taken by another
        // program, unplugged meanwhile) leaves no half-open session behind.
        if (!opened) close();
        return opened;
    }
    void close() override {
        if (manager_->hasSession()) manager_->closeSession();
    }
    bool delivering() override { return manager_->isDelivering(); }
    std::shared_ptr<CapturePreviewLayer> previewLayer() override { return manager_->previewVideoLayer(); }

private:
    DevicePicker& picker_;
    const UserDefaults& defaults_;
    std::shared_ptr<AVCaptureManager> manager_;
};

CameraMode storedMode(const UserDefaults& defaults) {
    const auto v = Util::integer(defaults, PreferenceKey::cameraFrame, PreferenceDefault::cameraFrame);
    // Stored values outside 0 to 2 fall back to the default, so a stored 5 gives the default
    // frame.
    return v >= 0 && v <= 2 ? CameraMode(v) : CameraMode(PreferenceDefault::cameraFrame);
}

long long storedDisplayMode(const UserDefaults& defaults) {
    // Any stored value other than 1 reads as 0.
    return Util::integer(defaults, PreferenceKey::videoDisplayMode, PreferenceDefault::videoDisplayMode) == 1 ? 1 : 0;
}

}  // namespace

std::shared_ptr<CameraSession> makeCaptureCameraSession(DevicePicker& picker, const UserDefaults& defaults) {
    return std::make_shared<CaptureCameraSession>(picker, defaults);
}

CameraViewModel::CameraViewModel(Environment env) : env_(std::move(env)) {
    if (!env_.center) fatalError("The camera view model was made without the notification centre");
    if (!env_.defaults) fatalError("The camera view model was made without the settings");
    auto& c = center();
    // State and camera changes force a fresh open, since the chosen camera may differ, and then
    // reapply the window settings.
    auto onState = [this](const std::string&) {
        refreshPreview(true);
        applyCameraSettings();
    };
    observers_.push_back(c.addObserver(PreferenceNotification::CameraStateChanged, onState));
    observers_.push_back(c.addObserver(PreferenceNotification::CameraChanged, onState));
    observers_.push_back(c.addObserver(PreferenceNotification::CameraSettingsChanged,
                                       [this](const std::string&) { applyCameraSettings(); }));
    observers_.push_back(c.addObserver(PreferenceNotification::CameraFrameSizeChanged,
                                       [this](const std::string&) { applyCameraSettings(); }));
    // The status popover opening or closing refreshes without forcing, and only once every
    // permission is granted.
    observers_.push_back(c.addObserver("StatusViewStateChanged", [this](const std::string&) {
        if (env_.allowRecording && env_.allowRecording()) refreshPreview(false);
    }));
}

CameraViewModel::~CameraViewModel() {
    // Observers go first, so no notification reaches the object during destruction; the camera
    // closes only if this view model showed it.
    observers_.clear();
    if (previewShown_ && env_.session) env_.session->close();
}

NotificationCenter& CameraViewModel::center() const { return *env_.center; }

bool CameraViewModel::wanted() const {
    // Being signed in and having the camera switched on are both required; then a starting or
    // running recording suffices, and otherwise the status popover must be shown.
    if (!env_.account || !env_.account->isSignedIn()) return false;
    if (!Util::boolean(*env_.defaults, PreferenceKey::cameraOn, PreferenceDefault::cameraOn)) return false;
    const auto state = env_.recording ? env_.recording->state() : RecordState::Idle;
    if (state == RecordState::Starting || state == RecordState::Recording) return true;
    return statusViewIsShown_ && statusViewIsShown_();
}

void CameraViewModel::refreshPreview(bool force) {
    if (wanted()) {
        showPreview(force);
    } else if (previewShown_) {
        hidePreview();
    }
}

void CameraViewModel::hidePreview() {
    if (env_.session) env_.session->close();
    if (auto view = delegate_.lock()) view->hideCamera();
    previewShown_ = false;
}

bool CameraViewModel::openCameraSession() {
    if (!env_.session) return false;
    const auto id = env_.session->pickedCameraID();
    if (id.empty()) return false;
    return env_.session->open(id);
}

void CameraViewModel::showPreview(bool force) {
    // A shown camera whose stream ended (a read error, a camera that went
    // away under the same name) is opened again rather than left frozen.
    if (previewShown_ && !force && (!env_.session || env_.session->delivering())) return;
    if (!openCameraSession()) {
        // A camera shown before is gone (unplugged, or another program holds
        // it): its window would keep a frozen picture, so it hides; the next
        // refresh tries again.
        if (previewShown_) {
            spdlog::warn("[CameraViewModel] The camera could not be opened again; its window hides");
            hidePreview();
        }
        return;
    }
    auto layer = env_.session->previewLayer();
    // With no preview layer nothing changes, and previewShown_ keeps its value.
    if (!layer) return;
    auto view = delegate_.lock();
    // Without a window the open camera still counts as shown, so unforced refreshes leave it open.
    if (!view) {
        previewShown_ = true;
        return;
    }
    // The window shows, takes the layer and attaches it before mode, size and mirroring are
    // applied to it.
    view->showCamera();
    view->setCaptureLayer(layer);
    view->attachCaptureLayer();
    applyModeAndSize(*view);
    view->applyDisplayMode(storedDisplayMode(*env_.defaults));
    previewShown_ = true;
}

void CameraViewModel::applyModeAndSize(CameraViewModelToView& view) {
    const auto mode = storedMode(*env_.defaults);
    const bool large = frameSize() == CameraFrameSize::Large;
    view.applyMode(mode, large);
    view.setLevel(WindowLevel::cameraPreview(mode));
    view.updateFrameSizeButtons(mode, large);
}

void CameraViewModel::applyCameraSettings() {
    // Nothing is applied while hidden; showPreview applies the settings itself when it shows the
    // window.
    if (!previewShown_) return;
    auto view = delegate_.lock();
    if (!view) return;
    view->applyDisplayMode(storedDisplayMode(*env_.defaults));
    applyModeAndSize(*view);
}

CameraFrameSize CameraViewModel::defaultCameraFrameSize() const {
    // Without a screen there is nothing to measure: the small size, which
    // fits any screen that is attached later.
    const auto width = env_.firstScreenWidth ? env_.firstScreenWidth() : std::nullopt;
    if (!width) return CameraFrameSize::Small;
    // A 1920-point-wide screen gets Large; a 1440-point one gets Small.
    return *width >= 1920 ? CameraFrameSize::Large : CameraFrameSize::Small;
}

CameraFrameSize CameraViewModel::frameSize() const {
    const auto stored = Util::optionalInteger(*env_.defaults, PreferenceKey::cameraFrameSize);
    if (stored && (*stored == 0 || *stored == 1)) return CameraFrameSize(*stored);
    return defaultCameraFrameSize();
}

void CameraViewModel::saveCameraFrameSize(CameraFrameSize size) {
    // Large is stored as 1 and Small as 0, matching frameSize(); the posted notification makes
    // applyCameraSettings resize the window.
    Util::set(*env_.defaults, DefaultsValue(static_cast<std::int64_t>(size == CameraFrameSize::Large ? 1 : 0)),
              PreferenceKey::cameraFrameSize);
    center().post(PreferenceNotification::CameraFrameSizeChanged);
}

void CameraViewModel::closeRequested() {
    if (auto d = cameraViewModelDelegate_.lock()) {
        d->stopCamera();
        return;
    }
    // Without a desktop controller the camera is switched off the same way,
    // so that the close button never does nothing.
    Util::set(*env_.defaults, DefaultsValue(false), PreferenceKey::cameraOn);
    // The state notification runs refreshPreview, which finds the camera off and hides the window.
    center().post(PreferenceNotification::CameraStateChanged);
}

}  // namespace pm
