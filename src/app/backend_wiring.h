#pragma once
// Connects the backend client to the application shell: its alert, and the
// hooks (the sign-out after an invalid session, the relaunch, the analytics
// error event and the system's release name) that main hands to the objects
// that use them.
#include <functional>
#include <memory>
#include <string>

#include "backend_client/backend_config.h"
#include "backend_client/backend_presence.h"
#include "backend_client/event_logger.h"
#include "backend_client/licensing_manager.h"
#include "backend_client/requests.h"
#include "backend_client/secure_preferences.h"
#include "platform/desktop_shell.h"
#include "platform/http/http_client.h"
#include "support/alert_style.h"

namespace pm {

class AlertPresenter;
class KeyStore;
class PelmarotActionExecutor;

// The desktop's shell as the program's parts use it: an address on this
// computer (a page of the user's own service: its web pages, a share link)
// opens only once the user's own server answers there (`service` starts the
// local backend when it is down); else nothing opens and `refused` tells the
// user why. Other addresses, files and notifications go to `shell` as they are.
class OwnServiceShell final : public DesktopShell {
public:
    OwnServiceShell(DesktopShell& shell, OwnService& service, std::function<void(const std::string& why)> refused)
        : shell_(shell), service_(service), refused_(std::move(refused)) {}
    // True when it opened, or opens once the service answers.
    bool openURL(const std::string& url) override;
    void showInFiles(const std::filesystem::path& path, bool folder,
                     std::function<void(const QString& message)> failed) override {
        shell_.showInFiles(path, folder, std::move(failed));
    }
    bool postNotification(const std::string& title, const std::string& message) override {
        return shell_.postNotification(title, message);
    }

private:
    DesktopShell& shell_;
    OwnService& service_;
    std::function<void(const std::string& why)> refused_;
};

// The application's hooks of the backend client: the sign-out after an
// invalid session goes through `executor` (which signs out the account
// session), the relaunch through the shell, the HTTP errors to the usage
// analytics, the release name from the system, and its alerts to
// `showAlert(style, title, message)`, the application's modal alert; the
// addresses it opens go to the desktop's `shell`, its pages once `ownService`
// made the user's own service answer.
BackendHooks applicationBackendHooks(
    PelmarotActionExecutor& executor, DesktopShell& shell, OwnService& ownService,
    std::function<void(AlertStyle style, const std::string& title, const std::string& message)> showAlert);

// The backend client's room, made once by main and ended in the reverse
// order: its hooks into the shell (its alert, `alerts`' modal one, among
// them), its one reaction to failed replies, this computer as the backend
// sees it, the secure store (in `keyStore`, the desktop's keyring) and the
// account session. The account session's requests (and the requests made for
// it: saves, library, heartbeat, share sheet) carry its device token and the
// one HTTP session of the program's requests; an invalid session signs it out
// through `executor`.
struct BackendServices {
    BackendServices(PelmarotActionExecutor& executor, DesktopShell& shell, OwnService& ownService,
                    std::shared_ptr<AlertPresenter> alerts, UserDefaults& defaults, KeyStore& keyStore);

    const BackendHooks hooks;
    PelmarotAppErrorState errors;
    const DeviceInfo device;
    SecurePreferences secureStore;
    // Whether the backend answers, as the HTTP session's requests and the
    // local backend's keeper see it: its listener (the saves' jobs, which ask
    // the deletions the backend did not answer again) hears when it answers
    // again.
    BackendPresence presence;
    // The update check and the library's pictures are handed it too.
    http::Session httpSession;
    LicensingManager accountSession;
    PelmarotEventLogger eventLogger;
};

}  // namespace pm
