#pragma once
// The status window as the application delegate sees it: makes the status
// view model and the tray popover once, and passes the delegate's recording
// and account callbacks on to the view model.
#include <memory>

#include "app/presenters.h"
#include "app/status/status_popover.h"
#include "app/status/status_view_model.h"
#include "app/tips/tips.h"

namespace pm {

class DesktopShell;

class StatusWindow final : public StatusPresenter {
public:
    // `recordedVideoState`: the studio window, asked whether it is on screen;
    // `stack` and `windows`: our windows' stack and the window system, for
    // the popover; `shell`: the desktop's, which shows the notifications.
    StatusWindow(std::shared_ptr<RecordedVideoState> recordedVideoState, WindowStack& stack, WindowSystem& windows,
                 DesktopShell& shell, StatusViewModel::Environment env, TipsViewModel::Environment tips);
    ~StatusWindow() override;

    StatusViewModel& viewModel() { return *viewModel_; }
    std::shared_ptr<StatusViewModel> viewModelPtr() const { return viewModel_; }
    StatusPopoverView& popover() { return *popover_; }
    // The desktop controller's view model, told of the recording and the
    // account right after the popover's.
    void setDesktopViewModel(std::shared_ptr<StatusModelToViewModel> desktop) { desktop_ = std::move(desktop); }
    // The popover, for screens that ask whether it is shown.
    StatusViewState& statusViewState() { return *popover_; }

    // StatusPresenter.
    void updateRecordingViews() override;
    void updateUserViews() override;
    void refreshCameraPreview() override;
    // Through the desktop's notification service where one runs, else the
    // tray icon's message.
    void showNotification(const QString& title, const QString& message) override;
    bool showWithoutTray() override { return popover_->showWithoutTray(); }
    bool showWithoutTrayBeside(const QRect& other) override { return popover_->showWithoutTrayBeside(other); }

private:
    DesktopShell& shell_;
    std::shared_ptr<StatusViewModel> viewModel_;
    std::unique_ptr<StatusPopoverView> popover_;
    std::shared_ptr<StatusModelToViewModel> desktop_;
};

}  // namespace pm
