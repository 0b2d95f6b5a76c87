#pragma once
// The view model of the floating desktop controller: the popover's view model
// (record, camera and microphone switches) plus when the controller shows,
// which layout it has, and the camera-option menu of its camera drop-down.
// The controller is its view for the record controls too; it has no
// `delegate` of the popover's kind, so what only the popover shows (account
// content, its window, the level meter, the device lists) goes nowhere.
//
// The controller shows while the user is signed in and either the popover is
// open with the camera on, or a recording is starting, running or stopping;
// without a tray it shows during a recording also signed out.
// Plain C++; main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/desktop_controller_mode.h"
#include "app/status/status_view_model.h"
#include "recording/camera/camera_view_model.h"  // CameraViewModelDelegate

namespace pm {

// The options of the camera drop-down, with their identifiers' values.
enum class CameraDropDownOptions { Mirrored = 0, Natural = 1, CicularCamera = 2, FullScreenCamera = 3, Oval = 4 };
// The case of a raw value; none outside 0...4.
std::optional<CameraDropDownOptions> cameraDropDownOptionFromRawValue(long long raw);

// One entry of the camera-option menu.
struct CameraOptions {
    std::string identifier;  // "0" ... "4"
    std::string title;       // localised
    bool operator==(const CameraOptions&) const = default;
};

// The desktop controller, as its view model sees it: the record controls it
// shares with the popover, and its own window and camera options.
class DesktopViewModelToView : public RecordControlsView {
public:
    // Shows the controller window in `mode`, at the level that follows from
    // the camera frame ("cameraFrame": 1 full screen, else a small camera).
    virtual void showController(long long cameraFrame, DesktopControllerMode mode) = 0;
    // Orders the controller window out.
    virtual void orderOut() = 0;
    // Fills the camera drop-down's menu and the identifiers it marks.
    virtual void setCameraOptions(const std::vector<CameraOptions>& items,
                                  const std::vector<std::string>& selected) = 0;
};

// What the desktop controller asks of its view model beyond the popover's
// operations (StatusViewToViewModel, which the view model also answers).
class DesktopViewToViewModel {
public:
    virtual ~DesktopViewToViewModel() = default;
    virtual DesktopControllerMode mode() const = 0;
    virtual void setMode(DesktopControllerMode mode) = 0;
    virtual DesktopControllerMode previousMode() const = 0;
    virtual void setPreviousMode(DesktopControllerMode mode) = 0;
    virtual void toggleCompact() = 0;
    virtual void updateControllerWindow() = 0;
    virtual void updateCameraMenu() = 0;
    virtual void selectCameraOption(const std::string& identifier) = 0;
};

class DesktopViewModel : public StatusViewModel, public DesktopViewToViewModel, public CameraViewModelDelegate {
public:
    // `localize` turns the options' title keys into texts (none: the keys).
    static std::shared_ptr<DesktopViewModel> make(Environment env,
                                                  std::shared_ptr<RecordedVideoState> recordedVideoState,
                                                  std::function<std::string(const std::string&)> localize = {});

    // Links, set once at start-up.
    void setDesktopViewModelDelegate(std::weak_ptr<DesktopViewModelToView> view) { desktopDelegate_ = std::move(view); }
    std::shared_ptr<DesktopViewModelToView> desktopViewModelDelegate() const { return desktopDelegate_.lock(); }
    // Whether the popover is open (none: taken as closed).
    void setStatusViewState(std::function<bool()> isShown) { statusViewIsShown_ = std::move(isShown); }
    // Whether no tray shows the program's state (none: a tray shows it).
    // Then the controller shows during a recording also signed out: it is
    // what says that the screen is recorded, and Stop.
    void setWithoutTray(std::function<bool()> withoutTray) { withoutTray_ = std::move(withoutTray); }

    // DesktopViewToViewModel.
    DesktopControllerMode mode() const override { return mode_; }
    void setMode(DesktopControllerMode mode) override { mode_ = mode; }
    DesktopControllerMode previousMode() const override { return previousMode_; }
    void setPreviousMode(DesktopControllerMode mode) override { previousMode_ = mode; }
    void toggleCompact() override;
    void updateControllerWindow() override;
    void updateCameraMenu() override;
    void selectCameraOption(const std::string& identifier) override;

    // The expand buttons: remembers the current mode and changes to `to`.
    void changeMode(DesktopControllerMode to);

    // The recording state's effect on the layout.
    virtual void adjustModeForRecordState();

    // StatusModelToViewModel.
    void didUpdateRecordState() override;
    void didUpdateUserState() override;

    // A tap on record or stop while a start or stop is under way is ignored.
    void record() override;
    void stopRecord() override;

    // Both the view's camera switch and the camera window's close button.
    void stopCamera() override { StatusViewModel::stopCamera(); }

    // The five options in case order, and the two identifiers to mark (the
    // shape, then the picture) for the stored settings.
    std::vector<CameraOptions> cameraOptions() const;
    std::vector<std::string> selectedCameraOptions() const;

protected:
    DesktopViewModel(Environment env, std::shared_ptr<RecordedVideoState> recordedVideoState,
                     std::function<std::string(const std::string&)> localize);
    // The level meter belongs to the popover.
    bool drivesMicLevel() const override { return false; }
    std::shared_ptr<RecordControlsView> controlsView() const override { return desktopDelegate_.lock(); }

private:
    void observeControllerNotifications();
    bool recordingUnderWay() const;
    bool transitionUnderWay() const;

    std::weak_ptr<DesktopViewModelToView> desktopDelegate_;
    std::function<bool()> statusViewIsShown_;
    std::function<bool()> withoutTray_;
    DesktopControllerMode mode_ = DesktopControllerMode::compact();
    DesktopControllerMode previousMode_ = DesktopControllerMode::large(LargeControllerType::OnlyRecord);
    std::function<std::string(const std::string&)> localize_;
};

}  // namespace pm
