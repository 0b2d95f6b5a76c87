/*
 * Shared helpers for backend requests and their replies. They build URLs from percent-encoded
 * segments, set bearer and JSON headers, and parse JSON objects. classifyResponse() turns a reply
 * into none or a PelmarotError. completeFailure() is the common failure path: it calls the
 * caller's handler, then the error state (which may sign out and relaunch after an invalid
 * session), reports 5xx statuses and logs. The error state stops handling errors after its first
 * invalid-session alert.
 */
#include "backend_client/requests.h"

#include <spdlog/spdlog.h>

#include "backend_client/backend_config.h"
#include "platform/dispatch.h"

namespace pm {
http::Headers authorizationHeaders(const std::string& token) {
    return {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
}

http::Headers authorizationHeaders(const RequestAccount& account) {
    // When signed out, the header is "Bearer " followed by nothing.
    return authorizationHeaders(account.deviceToken().value_or(std::string()));
}

std::string backendURL(const UserDefaults& settings, std::initializer_list<std::string> segments) {
    // No slash is added between the base and the first segment, so the base must end in one for
    // the URL to be well formed; an empty segment list returns the base unchanged.
    std::string url = backendBaseURL(settings);
    bool first = true;
    for (const auto& s : segments) {
        if (!first) url += "/";
        url += http::percentEncode(s);
        first = false;
    }
    return url;
}

std::string shareLinkURL(const UserDefaults& settings, const std::string& shareId) {
    return webApplicationURL(settings) + "/share/" + http::percentEncode(shareId);
}

// Uses the same scheme as the token check, but limited to 128 characters and without '.'.
bool isBackendIdShape(const std::string& id) {
    if (id.empty() || id.size() > 128) return false;
    for (unsigned char c : id) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string customTokenURL(const UserDefaults& settings, const std::string& deviceId) {
    return backendURL(settings, {"devices", deviceId, "customToken"});
}
std::string shareInfoURL(const UserDefaults& settings, const std::string& shareId) {
    return backendURL(settings, {"shares", shareId, "info"});
}
std::string videoURL(const UserDefaults& settings, const std::string& videoId, const std::string& suffix) {
    // The suffix is appended as given, without percent-encoding.
    return backendURL(settings, {"videos", videoId}) + suffix;
}
std::string videoUploadURL(const UserDefaults& settings, const std::string& videoId) {
    return videoURL(settings, videoId, "/upload/video_url");
}
std::string thumbnailUploadURL(const UserDefaults& settings, const std::string& videoId) {
    return videoURL(settings, videoId, "/upload/thumbnail_url");
}
std::string videoDownloadURL(const UserDefaults& settings, const std::string& videoId) {
    return backendURL(settings, {"videos", videoId, "download_url"});
}

std::optional<nlohmann::json> parseJSONObject(const http::Bytes& body) {
    // With exceptions turned off, malformed input gives a discarded value instead of throwing.
    auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

std::optional<std::string> requiredString(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

namespace {

bool isValidUTF8(const http::Bytes& b) {
    std::size_t i = 0;
    while (i < b.size()) {
        const unsigned c = b[i];
        int n = 0;
        // The lead byte sets n, the number of continuation bytes that must follow: 0xC0 and 0xC1
        // are refused as two-byte leads, and leads above 0xF4 as four-byte ones.
        if (c < 0x80)
            n = 0;
        else if ((c >> 5) == 6 && c >= 0xC2)
            n = 1;
        else if ((c >> 4) == 14)
            n = 2;
        else if ((c >> 3) == 30 && c <= 0xF4)
            n = 3;
        else
            return false;
        // Refuses a sequence cut off by the end of the buffer: with three bytes, a lead at 0 with
        // n = 2 needs positions 1 and 2, and 0 + 2 < 3 passes.
        if (n > 0 && i + n >= b.size()) return false;
        for (int k = 1; k <= n; ++k)
            if ((b[i + k] >> 6) != 2) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

std::optional<PelmarotError> classifyResponse(const http::Response& response) {
    // The checks run in order: a foreign listener on the port, no status at all (reported as no
    // connection), a 2xx status, a reply with no body, a status below 400, and finally an
    // errorCode in the JSON.
    if (const auto& holder = response.foreignListener) return PelmarotError::portTaken(*holder);
    if (!response.status) return PelmarotError::noInternetConnection();
    const int status = *response.status;
    // Only a 2xx reply carries what was asked for: a redirect that was not
    // followed, or any other status, is a failure.
    if (status >= 200 && status < 300) return std::nullopt;
    if (!response.hasBody()) return PelmarotError::httpError(status, response.transportError);
    // A body that is not valid UTF-8 becomes empty text, so it never reaches the error message.
    const std::string text = isValidUTF8(response.body) ? response.bodyText() : std::string();
    // The backend states its error codes in error replies only.
    if (status < 400) return PelmarotError::httpError(status, text);
    auto j = nlohmann::json::parse(response.body.begin(), response.body.end(), nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
        const auto it = j.find("errorCode");
        if (it != j.end() && it->is_number_integer()) {
            const long long raw = it->get<long long>();
            // The range check comes before narrowing to int, so a 64-bit code outside int32 falls
            // through to the plain HTTP error.
            if (raw >= INT32_MIN && raw <= INT32_MAX) {
                // A code the client knows becomes known(code); any other code in range becomes
                // unknown(raw), so a 404 whose body is {"errorCode":7} gives one of these two.
                if (auto code = serverErrorCodeFromRaw(static_cast<int>(raw))) return PelmarotError::known(*code);
                return PelmarotError::unknown(static_cast<int>(raw));
            }
        }
    }
    return PelmarotError::httpError(status, text);
}

void validateResponse(const http::Response& response) {
    if (auto e = classifyResponse(response)) throw *e;
}

std::optional<std::string> responseHeaderValue(const http::Response& response, const std::string& key) {
    // Without a status, no header is looked up at all.
    if (!response.status) return std::nullopt;
    return response.header(key);
}

PelmarotAppErrorState::PelmarotAppErrorState(BackendHooks hooks) : hooks_(std::move(hooks)) {}

void PelmarotAppErrorState::handle(RequestAccount& account, const ProcessType& process, const PelmarotError& error,
                                   bool showAlert, bool fromBackend) {
    // After the first invalid-session alert, every later error is dropped here, including the
    // alerts that would follow it.
    if (invalidSessionAlertShown_) return;
    const auto code = error.code();
    // Only a session can turn out invalid: a request sent without a device
    // token (nobody signed in yet, or a sign-in token being exchanged) that
    // is refused has nothing to sign out of, and the sign-out would delete
    // the user's recordings.
    const bool sessionTokenSent = account.isSignedIn();
    // All three conditions must hold: a recognised invalid-session code, a reply from the backend,
    // and a device token held when the error is handled.
    if (code && isInvalidSessionCode(*code) && fromBackend && sessionTokenSent) {
        invalidSessionAlertShown_ = true;
        backendShowAlert(hooks_, AlertStyle::critical, localizedString("InvalidSession"), error.description());
        // The delay and the relaunch hook are copied into the closure, so it does not depend on
        // this object when the timer fires.
        auto relaunch = [delay = hooks_.relaunchDelaySeconds, relaunchApp = hooks_.relaunchApp] {
            mainQueue().asyncAfter(delay, [relaunchApp] {
                if (relaunchApp) relaunchApp();
            });
        };
        if (hooks_.signOut) {
            hooks_.signOut(false, relaunch);
        } else {
            account.logout();
            relaunch();
        }
        return;
    }
    // Video uploads never alert here, whatever showAlert says.
    if (process.value != ProcessType::Case::VideoUpload && showAlert)
        backendShowAlert(hooks_, AlertStyle::informational, process.title(), error.description());
}

std::string loggedDescription(const PelmarotError& error, bool backendOnThisComputer) {
    // No answer from a backend on this computer: the network is not what
    // is missing, whatever the user is told about it.
    if (backendOnThisComputer && error.kind() == PelmarotError::Kind::noInternetConnection)
        return "the backend on this computer did not answer";
    return error.description();
}

bool wentToBackendOnThisComputer(const RequestAccount& account, bool fromBackend, const std::string& requestURL) {
    // When the configured backend is not on loopback the answer is always false; otherwise the
    // reply came from the backend or the request went to a loopback address.
    if (!http::isLoopbackURL(backendURL(account.settings(), {}))) return false;
    return fromBackend || http::isLoopbackURL(requestURL);
}

void logFailure(const ProcessType& process, const PelmarotError& error, bool backendOnThisComputer) {
    spdlog::info("[afValidate] Title: {}, Description: {}", process.title(),
                 loggedDescription(error, backendOnThisComputer));
}

void completeFailure(RequestAccount& account, const ProcessType& process, bool showAlert, const PelmarotError& error,
                     const FailureHandler& failure, bool fromBackend, const std::string& requestURL) {
    // The caller's handler runs first, before the error state, which may sign out; then 5xx
    // tracking and logging follow.
    if (failure) failure(process, error);
    auto& errors = account.errorState();
    errors.handle(account, process, error, showAlert, fromBackend);
    const auto& track = errors.hooks().trackHTTPError;
    // Only httpError kinds with a status of 500 or more are tracked, and only when a tracking hook
    // was given.
    if (error.kind() == PelmarotError::Kind::httpError && error.intValue() >= 500 && track)
        track(error.intValue(), error.message());
    logFailure(process, error, wentToBackendOnThisComputer(account, fromBackend, requestURL));
}

void setJSONBody(http::Request& request, const nlohmann::ordered_json& body) {
    const std::string text = body.dump();
    request.body.assign(text.begin(), text.end());
    // The header is appended rather than replaced, so calling this twice on the same request
    // leaves two Content-Type headers.
    request.headers.push_back({"Content-Type", "application/json"});
}

void setJSONBody(http::Request& request, const nlohmann::json& body) {
    const std::string text = body.dump();
    request.body.assign(text.begin(), text.end());
    request.headers.push_back({"Content-Type", "application/json"});
}

}  // namespace pm
