#pragma once
// Where the backend lives, the built-in identities that are settings, the
// texts the backend client shows, and the hooks through which it reaches the
// user interface and the application shell.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend_client/own_service.h"
#include "platform/defaults.h"
#include "support/alert_style.h"

namespace pm {

// User-defaults keys of the backend client's settings.
namespace BackendSettings {
inline constexpr const char* kBackendURL = "BackendBaseURL";            // "http://127.0.0.1:8765"
inline constexpr const char* kWebApplicationURL = "WebApplicationURL";  // "http://127.0.0.1:8765"
inline constexpr const char* kSecureStoreKeychainName = "SecurePreferencesKeychainName";
inline constexpr const char* kDeviceIdentifierPassword = "DeviceIdentifierPassword";

inline constexpr int kDefaultLocalBackendPort = 8765;
inline constexpr const char* kDefaultBackendURL = "http://127.0.0.1:8765";
inline constexpr const char* kDefaultSecureStoreKeychainName = "ggj.kgglczcs.esw";

// A string setting of `defaults`, or its default when unset or empty.
std::string string(const UserDefaults& defaults, const char* key, const std::string& fallback);
}  // namespace BackendSettings

// The backend's base address set in `defaults`, ending in "/v1/".
std::string backendBaseURL(const UserDefaults& defaults);
// The web application's address set in `defaults`, without a trailing slash.
std::string webApplicationURL(const UserDefaults& defaults);
// True when the address has the scheme, host and port of the backend set in
// `defaults`.
bool isBackendURL(const UserDefaults& defaults, const std::string& url);

// The localised text of a key (English table of the backend client; the
// application may install its own lookup).
std::string localizedString(const std::string& key);
void setLocalizedStringProvider(std::function<std::optional<std::string>(const std::string&)> provider);

// How the backend client reaches the user: one modal alert with one default
// button, returning when it has been dismissed. The application hands its
// own in with the hooks below.
class BackendPresenter {
public:
    virtual ~BackendPresenter() = default;
    virtual void showAlert(AlertStyle style, const std::string& title, const std::string& message) = 0;
};

// What the backend client needs of the application shell and the analytics
// client: made once by the application and handed to the objects that use
// them. Unset hooks fall back to the simple behaviour named beside them.
struct BackendHooks {
    // Sign-out without terminating, then the completion (default: the account
    // session's logout(), then the completion).
    std::function<void(bool terminate, std::function<void()> completion)> signOut;
    // Relaunch of the application (the application's is Util::relaunchApp();
    // unset: none).
    std::function<void()> relaunchApp;
    // The usage-analytics event "httpError" (the application's is
    // UsageAnalytics; unset: none).
    std::function<void(int code, const std::string& message)> trackHTTPError;
    // The operating system's release name (default: none).
    std::function<std::optional<std::string>()> osReleaseName;
    // Opens an address in the default browser (the application's is the
    // desktop's shell; unset: nothing opens, and the log says so).
    std::function<bool(const std::string& url)> openURL;
    // The application's short version (default: the build's version).
    std::function<std::string()> appShortVersion;
    // Seconds between the invalid-session sign-out and the relaunch.
    double relaunchDelaySeconds = 1.0;
    // The shell's alert (unset: none is shown).
    std::shared_ptr<BackendPresenter> presenter;
    // Makes the user's own service answer before a page of it opens in the
    // browser (the application's is the local backend's keeper, which
    // starts it; it outlives every user of the hooks). Unset: a page opens
    // only where the user's own server answers already.
    OwnService* ownService = nullptr;
};

// Helpers over the hooks with their defaults.
void backendOpenURL(const BackendHooks& hooks, const std::string& url);
void backendShowAlert(const BackendHooks& hooks, AlertStyle style, const std::string& title,
                      const std::string& message);
std::string backendAppShortVersion(const BackendHooks& hooks);

}  // namespace pm
