/*
 * Builds the backend client's hooks and its services object out of the application shell, and
 * opens addresses on this computer only once the user's own service answers.
 * applicationBackendHooks captures executor and shell by reference inside its lambdas, so both
 * must outlive the hooks. BackendServices constructs its members in declaration order, each from
 * those declared before it, and then points the HTTP session's reply listener at presence.
 */
#include "app/backend_wiring.h"

#include <spdlog/spdlog.h>

#include "app/action_executor.h"
#include "app/alert_presenter.h"
#include "app/os_release.h"
#include "backend_client/backend_config.h"
#include "platform/desktop_shell.h"
#include "platform/http/http_client.h"
#include "support/analytics.h"
#include "support/util.h"

namespace pm {
namespace {

// Adapts the backend's alert interface to a plain callback.
class ShellBackendPresenter final : public BackendPresenter {
public:
    explicit ShellBackendPresenter(std::function<void(AlertStyle, const std::string&, const std::string&)> show)
        : show_(std::move(show)) {}
    void showAlert(AlertStyle style, const std::string& title, const std::string& message) override {
        // An empty callback makes alerts silent instead of throwing std::bad_function_call.
        if (show_) show_(style, title, message);
    }

private:
    std::function<void(AlertStyle, const std::string&, const std::string&)> show_;
};

}  // namespace

bool OwnServiceShell::openURL(const std::string& url) {
    // Addresses that are not loopback open at once. Loopback addresses wait until the service
    // reports whether it answers.
    if (!http::isLoopbackURL(url)) return shell_.openURL(url);
    // Captures this, so this object must outlive any check still pending. An empty reason means
    // the service answers; the result of the later open is dropped.
    service_.whenAnswering(url, [this, url](const std::optional<std::string>& why) {
        if (!why) {
            (void)shell_.openURL(url);
            return;
        }
        spdlog::error("[Desktop] {} is not opened: {}", http::loggableURL(url), *why);
        if (refused_) refused_(*why);
    });
    // Returns true before the outcome is known, because the open happens later in the callback.
    return true;
}

BackendHooks applicationBackendHooks(
    PelmarotActionExecutor& executor, DesktopShell& shell, OwnService& ownService,
    std::function<void(AlertStyle, const std::string&, const std::string&)> showAlert) {
    BackendHooks hooks;
    hooks.openURL = [&shell](const std::string& url) { return shell.openURL(url); };
    hooks.ownService = &ownService;
    hooks.presenter = std::make_shared<ShellBackendPresenter>(std::move(showAlert));
    hooks.signOut = [&executor](bool terminate, std::function<void()> completion) {
        executor.signOut(terminate, std::move(completion));
    };
    hooks.relaunchApp = [] { Util::relaunchApp(); };
    hooks.trackHTTPError = [](int code, const std::string& message) { UsageAnalytics::trackHTTPError(code, message); };
    hooks.osReleaseName = [] { return osReleaseName(); };
    return hooks;
}

}  // namespace pm

namespace pm {
std::string backendBaseURLForUpdates(const UserDefaults& settings) { return backendBaseURL(settings); }
// The initialiser order follows the declaration order in the struct. hooks feeds errors and
// device; accountSession uses secureStore, errors, device and httpSession, which are all declared
// before it. httpSession is default-constructed.
BackendServices::BackendServices(PelmarotActionExecutor& executor, DesktopShell& shell, OwnService& ownService,
                                 std::shared_ptr<AlertPresenter> alerts, UserDefaults& defaults, KeyStore& keyStore)
    : hooks(applicationBackendHooks(executor, shell, ownService,
                                    [alerts](AlertStyle style, const std::string& title, const std::string& message) {
                                        // The lambda holds a copy of the shared_ptr, so the alert
                                        // presenter lives as long as the hooks do.
                                        alerts->runModalAlert(style, QString::fromStdString(title),
                                                              QString::fromStdString(message));
                                    })),
      errors(hooks),
      device(DeviceInfo::current(hooks)),
      secureStore(defaults, keyStore),
      presence(defaults),
      accountSession(secureStore, errors, device, httpSession),
      eventLogger(device, accountSession, secureStore) {
    // A raw pointer to a member. Because presence is declared before httpSession, it is destroyed
    // after the session, so the listener outlives every reply the session delivers.
    httpSession.setReplyListener(&presence);
}

}  // namespace pm
