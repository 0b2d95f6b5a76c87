#pragma once
// The view model behind the status popover (and, through its subclass, the
// desktop controller's record controls): turns the recording state, the account and permission
// state and the camera/microphone settings into calls on its view, and carries
// the user's actions to the action executor, the settings store and the
// device picker. Plain C++; main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/launch_tasks.h"  // GatekeeperStatus
#include "platform/notifications.h"
#include "recording/record_manager.h"
#include "support/account_state.h"

namespace pm {

class Clock;
class DevicePicker;
class Gatekeeper;
class MicStrengthObserver;
class PelmarotActionType;
class UserPreference;

// One entry of the camera and microphone lists.
struct Device {
    std::string identifier;  // the capture device's unique identifier
    std::string title;       // its name
    bool operator==(const Device&) const = default;
};

// The record button and the camera and microphone switches, which both the
// popover and the desktop controller show, as the view model sees them.
class RecordControlsView {
public:
    virtual ~RecordControlsView() = default;
    // A camera is connected: the camera switch shows the setting.
    virtual void showCameraOn() = 0;
    virtual void showCameraOff() = 0;
    // No camera is connected: the switch shows off and takes no click,
    // whatever the setting says.
    virtual void showNoCamera() = 0;
    virtual void showMicOn() = 0;
    virtual void showMicOff() = 0;
    // No microphone is connected: the switch shows off and takes no click,
    // whatever the setting says (a recording then has no sound).
    virtual void showNoMic() = 0;
    virtual void enableDeviceMenus() = 0;
    virtual void showRecordStarting() = 0;
    virtual void showRecordStopped() = 0;
    virtual void showRecording() = 0;
    // The recording under way began `elapsedSeconds` ago (its first
    // picture), said after showRecording(). Only a view that counts the
    // time shows it.
    virtual void showRecordingFor(double /*elapsedSeconds*/) {}
    virtual void disableRecordButton() = 0;
    virtual void showStartRecordError() = 0;
    // A start or stop is under way, and has ended: neither view shows more
    // of it than its record button ignoring taps.
    virtual void beginRecordTransition() {}
    virtual void endRecordTransition() {}
    // The record button was pressed where the screen cannot be recorded:
    // tells the user why, instead of starting.
    virtual void explainCaptureProblem(const std::string& problem) = 0;
};

// The popover, as the view model sees it: the record controls, and what only
// the popover shows (its content for the account state, its window, the
// level meter, the device lists and the capture notice).
class StatusViewModelToView : public RecordControlsView {
public:
    virtual void showLoggedIn() = 0;
    virtual void showLoggedOut() = 0;
    virtual void showPermissionRequest() = 0;
    virtual void updateMicLevel(float level) = 0;
    virtual void showWindow() = 0;
    virtual void hideWindow() = 0;
    virtual void setCameras(const std::vector<Device>& devices, const std::string& selected) = 0;
    virtual void setMics(const std::vector<Device>& devices, const std::string& selected) = 0;
    // Why the screen cannot be recorded in this session, shown beside the
    // record button before it is pressed; empty: it can be (no notice).
    virtual void showCaptureProblem(const std::string& problem) = 0;
    // Resuming while the editor shows closes it: asks the user (true: go on).
    virtual bool confirmResumeClosingEditor() = 0;
};

// The view model side, as the view sees it.
class StatusViewToViewModel {
public:
    virtual ~StatusViewToViewModel() = default;
    virtual void viewWillAppear() = 0;
    virtual void viewWillDisappear() = 0;
    virtual void signin() = 0;
    virtual void preferences() = 0;
    virtual void help() = 0;
    virtual void quit() = 0;
    virtual void snooze30Minutes() = 0;
    virtual void snoozeNextHour() = 0;
    virtual void snoozeNext24Hours() = 0;
    virtual void editTimeline() = 0;
    virtual void record() = 0;
    virtual void stopRecord() = 0;
    virtual void startCamera() = 0;
    virtual void stopCamera() = 0;
    virtual void startMic() = 0;
    virtual void stopMic() = 0;
    virtual void loadCameras() = 0;
    virtual void loadMics() = 0;
    virtual void selectVideoDevice(const std::string& identifier) = 0;
    virtual void selectMic(const std::string& identifier) = 0;
    // While the user's pause lasts: "Paused until" its end; none otherwise.
    virtual std::optional<std::string> pauseText() const { return std::nullopt; }
    // Ends the pause and records, as the record button does; while the
    // editor shows, after the user agreed to close it.
    virtual void resumeRecording() { record(); }
    // The view, held weakly.
    virtual std::shared_ptr<StatusViewModelToView> delegate() const = 0;
    virtual void setDelegate(std::weak_ptr<StatusViewModelToView> delegate) = 0;
};

// What the application delegate tells the view model.
class StatusModelToViewModel {
public:
    virtual ~StatusModelToViewModel() = default;
    virtual void didUpdateRecordState() = 0;
    virtual void didUpdateUserState() = 0;
};

class StatusViewModelType : public StatusModelToViewModel, public StatusViewToViewModel {};

// The studio window, asked whether it is on screen.
class RecordedVideoState {
public:
    virtual ~RecordedVideoState() = default;
    virtual bool hasVisibleWindow() const = 0;
    // Closes it without asking (its recordings stay on disk).
    virtual void closeWindow() = 0;
};

// The shared microphone level observer, as the view model uses it.
class MicLevelSource {
public:
    virtual ~MicLevelSource() = default;
    virtual void setDidChange(std::function<void(float)> didChange) = 0;
    virtual void startObserving() = 0;
    virtual void stopObserving() = 0;
};

// The permission state and the camera and microphone lists and choices, as
// the view model reads and sets them: the program's gatekeeper and device
// picker, with a capture manager of the view model's own for the lists.
class StatusDevices {
public:
    virtual ~StatusDevices() = default;
    virtual GatekeeperStatus permissionStatus() const = 0;
    // The connected cameras and microphones (arrays of device records);
    // none: the list cannot be read, which counts as a device present.
    virtual std::optional<nlohmann::json> videoDeviceInfoList() const = 0;
    virtual std::optional<nlohmann::json> audioDeviceInfoList() const = 0;
    // The device picker's camera choice over its own video devices with the
    // saved "camera" (none: no camera).
    virtual std::optional<std::string> pickedCamera() const = 0;
    virtual std::string micID() const = 0;
    virtual void setUserChosenCamera(const std::string& identifier) = 0;
    virtual void setUserChosenMic(const std::string& identifier) = 0;
};

class StatusViewModel : public StatusViewModelType, public std::enable_shared_from_this<StatusViewModel> {
public:
    struct Environment {
        // The recording: its state, when the one under way began (its file's
        // first picture), when the user's pause ends. It outlives the view
        // model.
        RecordingControl* recording = nullptr;
        std::shared_ptr<const AccountState> account;  // signed in: a device token is present
        // The permission state, the device lists and the device choices
        // (required; the default environment hands the program's).
        std::shared_ptr<StatusDevices> devices;
        std::shared_ptr<PelmarotActionType> actionExecutor;
        std::shared_ptr<MicLevelSource> micLevel;
        // true: no dock entry, no menu bar of its own (accessory); false: regular.
        std::function<void(bool accessory)> setActivationPolicy;
        // The program's notification centre, where the settings post (required).
        std::shared_ptr<NotificationCenter> center;
        // The user's settings: the camera and microphone switches, the chosen
        // devices, the recording flag (required; it outlives the view model).
        UserPreference* preferences = nullptr;
        // Opens the studio over the recordings of the last hour ("Edit timeline").
        std::function<void()> editTimeline;
        // The program's clock (required; it outlives the view model).
        const Clock* clock = nullptr;
        // Why the screen cannot be recorded in this session (empty, or no
        // function: it can be).
        std::function<std::string()> screenCaptureProblem;
        // Asks the desktop portal again when it did not answer in time; true
        // when it asks (none: never asked again).
        std::function<bool()> askPortalAgain;
        // Why the desktop's screen sharing failed the last time (empty, or no
        // function: it did not). Shown, but a recording is still tried.
        std::function<std::string()> screenShareProblem;
    };

    // The application's services, as main hands them over.
    struct Services {
        RecordingControl& recording;
        const AccountState& account;
        Gatekeeper& gatekeeper;
        DevicePicker& devicePicker;
        MicStrengthObserver& micLevel;
        std::shared_ptr<PelmarotActionType> actionExecutor;
        NotificationCenter& center;
        UserPreference& preferences;
        const Clock& clock;
    };
    // The environment over those services, with a capture manager of the
    // view model's own for the device lists.
    static Environment defaultEnvironment(const Services& services);
    static std::shared_ptr<StatusViewModel> make(Environment env,
                                                 std::shared_ptr<RecordedVideoState> recordedVideoState);
    ~StatusViewModel() override = default;

    bool isShown() const { return isShown_; }
    void setRecordedVideoState(std::shared_ptr<RecordedVideoState> state) { recordedVideoState_ = std::move(state); }

    // StatusViewToViewModel.
    void viewWillAppear() override;
    void viewWillDisappear() override;
    void signin() override;
    void preferences() override;
    void help() override;
    void quit() override;
    void snooze30Minutes() override;
    void snoozeNextHour() override;
    void snoozeNext24Hours() override;
    void editTimeline() override;
    // The record button's action: starts a recording unless the studio shows.
    void record() override;
    // The same action under its other name.
    void startRecord() { record(); }
    void stopRecord() override;
    void startCamera() override;
    void stopCamera() override;
    void startMic() override;
    void stopMic() override;
    void loadCameras() override;
    void loadMics() override;
    void selectVideoDevice(const std::string& identifier) override;
    void selectMic(const std::string& identifier) override;
    // "Paused until 14:30", or "Paused until tomorrow, 14:30" when the pause
    // ends on a later day (local time); none once the end has passed.
    std::optional<std::string> pauseText() const override;
    // "Resume recording": records at once; while the studio shows, asks
    // first, closes it and records (its recording stays in the timeline).
    void resumeRecording() override;
    std::shared_ptr<StatusViewModelToView> delegate() const override { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<StatusViewModelToView> delegate) override { delegate_ = std::move(delegate); }

    // StatusModelToViewModel.
    void didUpdateRecordState() override;
    void didUpdateUserState() override;

    // Notification bodies.
    void openWindow();
    void closeWindow();
    void deviceStateChanged();
    void cameraChanged();

    void refreshUserState();
    void refreshRecordState();
    void refreshToggles();
    // Whether a camera is connected (the view model's own device list; a
    // list it cannot read counts as one).
    bool hasCamera() const;
    // Whether a microphone is connected (the same rule).
    bool hasMicrophone() const;
    // The session's reason why the screen cannot be recorded; empty when it can.
    std::string captureProblem() const;
    // What the popover's notice says: the reason above, else why the last
    // screen sharing failed; empty when neither.
    std::string captureNotice() const;

    // The settings it was handed.
    UserPreference& settings() const { return *env_.preferences; }

    // The program's notification centre it was handed: the popover posts its
    // showing and closing there, and its call for the permission window.
    NotificationCenter& center() const;

protected:
    StatusViewModel(Environment env, std::shared_ptr<RecordedVideoState> recordedVideoState);
    void init();
    // Only the popover's own model drives the level meter.
    virtual bool drivesMicLevel() const { return true; }
    void startMicLevel();
    void stopMicLevel();
    // One of the executor's pause commands, with what a pause changes here.
    void pause(void (PelmarotActionType::*command)());
    void observeDeviceNotifications();

    // The view of the record button and the switches: the delegate here, the
    // desktop controller for the desktop's model.
    virtual std::shared_ptr<RecordControlsView> controlsView() const { return delegate(); }

    Environment env_;
    std::weak_ptr<StatusViewModelToView> delegate_;
    std::shared_ptr<RecordedVideoState> recordedVideoState_;
    bool isShown_ = false;
    std::vector<ObserverToken> observers_;
    bool observingDevices_ = false;
};

// Makes the device list of a device-information list: "uniqueID" and
// "localizedName" of each object (missing or not text: empty); other
// elements are skipped.
std::vector<Device> makeDeviceList(const nlohmann::json& infoList);

}  // namespace pm
