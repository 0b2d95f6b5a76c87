#pragma once
// Connects the backend client to the application shell: its alert, and the
// hooks (the sign-out after an invalid session, the relaunch, the analytics
// error event and the system's release name) that main hands to the objects
// that use them.
#include <functional>
#include <string>

#include "backend_client/backend_config.h"
#include "support/alert_style.h"

namespace pm {

class DesktopShell;
class PelmarotActionExecutor;

// The application's hooks of the backend client: the sign-out after an
// invalid session goes through `executor` (which signs out the account
// session), the relaunch through the shell, the HTTP errors to the usage
// analytics, the release name from the system, and its alerts to
// `showAlert(style, title, message)`, the application's modal alert; the
// addresses it opens go to the desktop's `shell`.
BackendHooks applicationBackendHooks(
    PelmarotActionExecutor& executor, DesktopShell& shell,
    std::function<void(AlertStyle style, const std::string& title, const std::string& message)> showAlert);

}  // namespace pm
