#pragma once
// Connects the backend client to the application shell: its alert, the
// account its requests carry, the sign-out after an invalid session, the
// relaunch, the analytics error event and the system's release name.
#include <functional>
#include <string>

#include "support/alert_style.h"

namespace pm {

class LicensingManager;
class PelmarotActionExecutor;

// `showAlert(style, title, message)` shows the application's modal alert;
// the sign-out after an invalid session goes through `executor`.
void wireBackendClient(
    std::function<void(AlertStyle style, const std::string& title, const std::string& message)> showAlert,
    PelmarotActionExecutor& executor, std::function<LicensingManager&()> account);

}  // namespace pm
