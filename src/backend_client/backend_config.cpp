/*
 * Reads the backend's and the web application's addresses from the user defaults, tells whether a
 * request address points at that backend, and supplies the backend client's texts and hook
 * helpers. Addresses come through BackendSettings::string with their trailing slashes stripped.
 * isBackendURL rebuilds the base address on each call, so a changed setting counts at once. Texts
 * go first through an optional provider, installed under a shared mutex, then through the built-in
 * English table, and last fall back to the key itself.
 */
#include "backend_client/backend_config.h"

#include <QUrl>

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>

#include "platform/defaults.h"

namespace pm {

// Only a stored non-empty string is used; an absent key, a value of another type or "" all give
// fallback.
std::string BackendSettings::string(const UserDefaults& defaults, const char* key, const std::string& fallback) {
    const auto v = defaults.object(key);
    if (v) {
        if (const auto* s = std::get_if<std::string>(&*v); s && !s->empty()) return *s;
    }
    return fallback;
}

namespace {

std::string withoutTrailingSlash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Guards gStrings, so a provider can be installed on one thread while another thread looks up a
// text.
std::mutex gMutex;
std::function<std::optional<std::string>(const std::string&)> gStrings;

// Built on first use and kept for the run. Some texts hold placeholders such as %d or %@, which
// localizedString returns unfilled.
const std::map<std::string, std::string>& englishStrings() {
    static const std::map<std::string, std::string> table{
        {"UnknownServerError", "An unknown server error occurred."},
        {"FirebaseTokenExpired", "Your session has expired. Please sign in again."},
        {"FirebaseTokenInvalid", "Your session is not valid. Please sign in again."},
        {"DeviceIdTokenInvalid", "This computer is no longer signed in. Please sign in again."},
        {"AccessForbidden", "Access is forbidden."},
        {"AdminAccessRequired", "This needs administrator access."},
        {"InvalidUser", "This account is not valid."},
        {"InvalidVideo", "This video is not valid."},
        {"EmailNotVerified", "Your e-mail address has not been verified."},
        {"EmailParameterIsRequired", "An e-mail address is required."},
        {"ShareNotFound", "The share could not be found."},
        {"UserBlocked", "This account has been blocked."},
        {"UnknownClientError", "An unknown error occurred."},
        {"DropboxinvalidAccessToken", "The Dropbox sign-in is not valid."},
        {"DropboxinvalidSelectUser", "The Dropbox account could not be selected."},
        {"DropboxinvalidSelectAdmin", "The Dropbox administrator could not be selected."},
        {"DropboxuserSuspended", "The Dropbox account is suspended."},
        {"DropboxexpiredAccessToken", "The Dropbox sign-in has expired."},
        {"DropboxNoWritePermission", "Dropbox does not allow writing there."},
        {"DropboxInsufficientSpace", "There is not enough space in Dropbox."},
        {"DropboxDisallowedName", "Dropbox does not allow this file name."},
        {"Unknown error", "Unknown error (%d)"},
        {"HTTPError", "HTTP error %d"},
        {"NoInternet", "There is no Internet connection."},
        {"VideoLimitReached",
         "Your account holds as many videos as Pelmarot keeps (10,000), so the clip could not be saved. Delete "
         "videos you no longer need, then try again."},
        {"ShareLimitReached",
         "This video has as many share links as Pelmarot keeps (100), so no new link could be made. Delete the "
         "video and save the clip again to share it anew."},
        {"PictureLimitReached",
         "This video has as many pictures as Pelmarot keeps, so its picture could not be saved. Delete the video "
         "and save the clip again."},
        {"BackendDiskFull",
         "The backend's disk is full, so it could not keep what was sent. When it has room again, try once more."},
        {"PortTaken",
         "Another account on this computer (%@) is using port %d, where your Pelmarot service belongs, so nothing "
         "was sent to it. When that account's program has stopped (restarting the computer stops it), try again."},
        {"PortOwnerUnknown",
         "Pelmarot cannot tell which account is using port %d, where your Pelmarot service belongs, so nothing was "
         "sent to it."},
        {"ReadOnlyVolume", "The destination cannot be written."},
        {"ExportDiskFullDescription", "The disk is full. Free some space and save the clip again."},
        {"ExportInProgressMessageOnQuit", "A clip is still being saved or shared. Quitting stops it."},
        {"ExportKeptForNextStartOnQuit",
         "A clip is still being saved or shared. If you quit now, Pelmarot finishes it the next time it starts."},
        {"PlaybackFileNotFound", "The video could not be found."},
        {"PlaybackUnauthorized", "You are not allowed to play this video."},
        {"PlaybackauthenticationError", "The video could not be played: sign-in failed."},
        {"Playbackforbidden", "Playing this video is forbidden."},
        {"Playbackunavailable", "The video is not available."},
        {"FailedVideoUpload", "Failed to upload the video"},
        {"FailedToOpenWebApp", "Failed to open the web application"},
        {"MessagFailed", "Failed to send the message"},
        {"InvalidSession", "Invalid session"},
        {"DeleteFailed", "Failed to delete"},
        {"FileListingFailed", "Failed to list the videos"},
        {"MediaInfoPlaybackErrorTitle", "Failed to play the video"},
        {"LoginFailed", "Sign-in failed"},
        {"SharedEmailFailed", "Failed to read the shares"},
        {"RevokeAccessFailed", "Failed to remove access"},
        {"InviteByEmailFailed", "Failed to invite by e-mail"},
        {"SendYourselfError", "You cannot invite yourself. Remove your own address and send again."},
        {"InvalidEmalSend", "One of the addresses is not a valid e-mail address. Correct it and send again."},
        {"CheckForUpdateFailed", "Failed to check for updates"},
        {"OK", "OK"},
    };
    return table;
}

}  // namespace

std::string backendBaseURL(const UserDefaults& defaults) {
    return withoutTrailingSlash(
               BackendSettings::string(defaults, BackendSettings::kBackendURL, BackendSettings::kDefaultBackendURL)) +
           "/v1/";
}

// When this setting is unset it falls back to the backend's built-in default address, not to the
// backend setting.
std::string webApplicationURL(const UserDefaults& defaults) {
    return withoutTrailingSlash(
        BackendSettings::string(defaults, BackendSettings::kWebApplicationURL, BackendSettings::kDefaultBackendURL));
}

bool isBackendURL(const UserDefaults& defaults, const std::string& url) {
    const QUrl base(QString::fromStdString(backendBaseURL(defaults)));
    const QUrl u(QString::fromStdString(url));
    if (!u.isValid() || !base.isValid()) return false;
    const int defaultPort = base.scheme() == "https" ? 443 : 80;
    return u.scheme().compare(base.scheme(), Qt::CaseInsensitive) == 0 &&
           u.host().compare(base.host(), Qt::CaseInsensitive) == 0 && u.port(defaultPort) == base.port(defaultPort);
}

// Lookup order is the installed provider, then the English table, then the key itself, so an
// unknown key like "Foo" comes back as "Foo".
std::string localizedString(const std::string& key) {
    {
        // The lock is held while the provider runs, so the provider must not call localizedString
        // or setLocalizedStringProvider; std::mutex is not recursive.
        std::lock_guard lock(gMutex);
        if (gStrings) {
            // When the provider answers none for a key, the key goes on to the English table.
            if (auto s = gStrings(key)) return *s;
        }
    }
    const auto& t = englishStrings();
    const auto it = t.find(key);
    return it == t.end() ? key : it->second;
}

// Installing an empty function removes the provider, and every lookup then goes to the English
// table.
void setLocalizedStringProvider(std::function<std::optional<std::string>(const std::string&)> provider) {
    std::lock_guard lock(gMutex);
    gStrings = std::move(provider);
}

void backendShowAlert(const BackendHooks& hooks, AlertStyle style, const std::string& title,
                      const std::string& message) {
    // Without a presenter the alert is dropped and nothing is shown.
    if (hooks.presenter) hooks.presenter->showAlert(style, title, message);
}

// The hook wins over the build's version; when PELMAROT_VERSION is not defined at build time, the
// fixed "1.0.0" is used.
std::string backendAppShortVersion(const BackendHooks& hooks) {
    if (hooks.appShortVersion) return hooks.appShortVersion();
#ifdef PELMAROT_VERSION
    return PELMAROT_VERSION;
#else
    return "1.0.0";
#endif
}

}  // namespace pm
