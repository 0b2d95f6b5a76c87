#pragma once
// The camera view model: decides when the camera window is on screen, opens
// and closes the camera through a capture session of its own, and applies the
// camera settings (shape, size, mirroring, window level) to the window.
//
// The camera shows while the user is signed in, "cameraOn" is true, and a
// recording is starting or running or the status popover is open.
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "platform/notifications.h"
#include "recording/devices/av_capture_manager.h"
#include "recording/record_manager.h"
#include "support/account_state.h"
#include "support/preference_keys.h"
#include "support/window_level.h"

namespace pm {

class DevicePicker;

// The desktop controller's view model: switches the camera off ("cameraOn"
// false, "CameraStateChanged" posted) when the user closes the camera window.
class CameraViewModelDelegate {
public:
    virtual ~CameraViewModelDelegate() = default;
    virtual void stopCamera() = 0;
};

// The camera window as the view model drives it.
class CameraViewModelToView {
public:
    virtual ~CameraViewModelToView() = default;
    virtual void showCamera() = 0;
    virtual void hideCamera() = 0;
    // The picture the window shows (the capture session's preview).
    virtual void setCaptureLayer(std::shared_ptr<CapturePreviewLayer> layer) = 0;
    virtual void attachCaptureLayer() = 0;
    virtual void applyMode(CameraMode mode, bool large) = 0;
    virtual void setLevel(WindowLevel level) = 0;
    virtual void updateFrameSizeButtons(CameraMode mode, bool large) = 0;
    // 0: the natural picture (the preview's mirror image flipped back);
    // 1: the preview as delivered, a mirror image.
    virtual void applyDisplayMode(long long displayMode) = 0;
};

// The camera session the view model opens: the picked camera, opened alone.
class CameraSession {
public:
    virtual ~CameraSession() = default;
    // The device picker's camera choice; the empty string when there is none.
    virtual std::string pickedCameraID() = 0;
    // Opens the camera alone; true when its pictures are flowing.
    virtual bool open(const std::string& cameraID) = 0;
    virtual void close() = 0;
    // Whether the open session still reads pictures (false once its camera
    // went away or failed).
    virtual bool delivering() = 0;
    // The preview of the open session (none when closed).
    virtual std::shared_ptr<CapturePreviewLayer> previewLayer() = 0;
};

// The session over a capture device manager of its own and the device picker;
// the camera the user chose last is read from `defaults`, which must outlive it.
std::shared_ptr<CameraSession> makeCaptureCameraSession(DevicePicker& picker, const UserDefaults& defaults);

class CameraViewModel {
public:
    struct Environment {
        std::shared_ptr<const AccountState> account;  // signed in: a device token is present
        // The recording (none: nothing records; it outlives the view model).
        const RecordingControl* recording = nullptr;
        std::function<bool()> allowRecording;  // every permission granted
        // The first screen's whole width in points; none without a screen.
        std::function<std::optional<double>()> firstScreenWidth;
        std::shared_ptr<CameraSession> session;
        NotificationCenter* center = nullptr;  // the program's (required)
        // The user's settings: the camera switch, its frame, size and display
        // mode. Required: the view model stops the start without them.
        UserDefaults* defaults = nullptr;
    };

    explicit CameraViewModel(Environment env);
    ~CameraViewModel();
    CameraViewModel(const CameraViewModel&) = delete;
    CameraViewModel& operator=(const CameraViewModel&) = delete;

    // Links, set once at start-up by the application delegate.
    void setDelegate(std::weak_ptr<CameraViewModelToView> view) { delegate_ = std::move(view); }
    void setStatusViewState(std::function<bool()> isShown) { statusViewIsShown_ = std::move(isShown); }
    void setCameraViewModelDelegate(std::weak_ptr<CameraViewModelDelegate> d) {
        cameraViewModelDelegate_ = std::move(d);
    }
    std::shared_ptr<CameraViewModelDelegate> cameraViewModelDelegate() const { return cameraViewModelDelegate_.lock(); }

    bool previewShown() const { return previewShown_; }

    void refreshPreview(bool force);
    void applyCameraSettings();
    bool openCameraSession();
    void showPreview(bool force);
    void saveCameraFrameSize(CameraFrameSize size);
    // The user closed the camera window: the desktop controller switches the
    // camera off, and the change hides the window.
    void closeRequested();

    CameraFrameSize defaultCameraFrameSize() const;
    // The stored "cameraFrameSize" when it is 0 or 1, else the default.
    CameraFrameSize frameSize() const;

private:
    bool wanted() const;
    void hidePreview();
    void applyModeAndSize(CameraViewModelToView& view);
    NotificationCenter& center() const;

    Environment env_;
    std::weak_ptr<CameraViewModelDelegate> cameraViewModelDelegate_;
    std::function<bool()> statusViewIsShown_;
    std::weak_ptr<CameraViewModelToView> delegate_;
    bool previewShown_ = false;
    std::vector<ObserverToken> observers_;
};

}  // namespace pm
