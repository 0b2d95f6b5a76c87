/*
 * Makes the status view model and its tray popover once, puts a tips view in the popover's
 * content, and passes the delegate's recording and account updates to the popover's view model,
 * then to the desktop controller's when one is set.
 */
#include "app/status/status_window.h"

#include "app/tips/tips_view.h"
#include "platform/desktop_shell.h"

namespace pm {

StatusWindow::StatusWindow(std::shared_ptr<RecordedVideoState> recordedVideoState, WindowStack& stack,
                           WindowSystem& windows, DesktopShell& shell, StatusViewModel::Environment env,
                           TipsViewModel::Environment tips)
    : shell_(shell),
      viewModel_(StatusViewModel::make(std::move(env), std::move(recordedVideoState))),
      popover_(std::make_unique<StatusPopoverView>(viewModel_, stack, windows)) {
    popover_->contentViewController()->setTipsArea(new TipsViewController(std::move(tips)));
}

StatusWindow::~StatusWindow() = default;

void StatusWindow::updateRecordingViews() {
    viewModel_->didUpdateRecordState();
    if (desktop_) desktop_->didUpdateRecordState();
}

void StatusWindow::updateUserViews() {
    viewModel_->didUpdateUserState();
    if (desktop_) desktop_->didUpdateUserState();
}

void StatusWindow::showNotification(const QString& title, const QString& message) {
    // A posted desktop notification ends here; only when posting fails does a visible tray icon
    // show the message instead, for 10000 ms.
    if (shell_.postNotification(title.toStdString(), message.toStdString())) return;
    if (auto* item = popover_->statusItem(); item && item->isVisible()) {
        item->showMessage(title, message, QSystemTrayIcon::Information, 10000);
    }
}

void StatusWindow::refreshCameraPreview() {
    // The camera window refreshes itself from "StatusViewStateChanged".
}

}  // namespace pm
