#pragma once
// The frame of every backend call: the two request headers, the endpoint
// builders, the classification of a reply, and the one reaction to a failed
// reply (the caller's failure closure, one alert titled by the operation, the
// once-per-process invalid-session sign-out of the account the request was
// made for, analytics and a log line).
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend_client/backend_config.h"
#include "backend_client/errors.h"
#include "platform/http/http_client.h"
#include "support/account_state.h"

namespace pm {

class PelmarotAppErrorState;

// What the requests need of the account they are made for: the device token
// they carry, its sign-out when the backend says the session is no longer
// valid, the application's reaction to their failed replies, and the
// application's HTTP session they are sent through and the settings that
// say where the backend lives (the account session, LicensingManager, is
// one).
class RequestAccount : public AccountState {
public:
    virtual std::optional<std::string> deviceToken() const = 0;
    virtual void logout() = 0;
    virtual PelmarotAppErrorState& errorState() const = 0;
    virtual http::Session& httpSession() const = 0;
    virtual const UserDefaults& settings() const = 0;
};

// "Authorization": "Bearer " + the token, and "Accept": "application/json".
http::Headers authorizationHeaders(const std::string& token);
// The same headers for a request made for `account`: its device token, and
// no other (an empty bearer when it holds none).
http::Headers authorizationHeaders(const RequestAccount& account);

// Endpoint builders over the backend set in `settings` (identifiers are
// percent-encoded into their segment).
std::string customTokenURL(const UserDefaults& settings, const std::string& deviceId);
std::string shareInfoURL(const UserDefaults& settings, const std::string& shareId);
std::string videoURL(const UserDefaults& settings, const std::string& videoId, const std::string& suffix);
std::string videoUploadURL(const UserDefaults& settings, const std::string& videoId);
std::string thumbnailUploadURL(const UserDefaults& settings, const std::string& videoId);
std::string videoDownloadURL(const UserDefaults& settings, const std::string& videoId);
// The web application's page of a share, as set in `settings`: its address +
// "/share/" + the percent-encoded share identifier.
std::string shareLinkURL(const UserDefaults& settings, const std::string& shareId);
// The backend's base set in `settings` + path segments joined by "/", each
// percent-encoded.
std::string backendURL(const UserDefaults& settings, std::initializer_list<std::string> segments);
// Whether a text has the form of an identifier the backend issues (videos,
// shares): 1 to 128 characters, each an ASCII letter, a digit, '_' or '-'.
// The backend's own identifiers are lower-case hexadecimal.
bool isBackendIdShape(const std::string& id);

// The error a reply makes, or none when it counts as a success (a 2xx status).
std::optional<PelmarotError> classifyResponse(const http::Response& response);
// Throws the PelmarotError of a failed reply; returns for a success.
void validateResponse(const http::Response& response);

// A header of a reply looked up by its exact name.
std::optional<std::string> responseHeaderValue(const http::Response& response, const std::string& key);

// The application's one reaction to failed replies: one alert titled by the
// operation, and the once-per-process sign-out of the account a refused
// request was made for when the backend says its session is no longer valid.
// Made once by the application with its hooks.
class PelmarotAppErrorState {
public:
    explicit PelmarotAppErrorState(BackendHooks hooks);
    // `fromBackend`: whether the reply came from the backend's own host; the
    // invalid-session sign-out applies only to those replies.
    void handle(RequestAccount& account, const ProcessType& process, const PelmarotError& error, bool showAlert,
                bool fromBackend = true);
    bool invalidSessionAlertShown() const { return invalidSessionAlertShown_; }
    void resetForTesting() { invalidSessionAlertShown_ = false; }
    const BackendHooks& hooks() const { return hooks_; }

private:
    BackendHooks hooks_;
    bool invalidSessionAlertShown_ = false;
};

// The words a failure is logged with; `backendOnThisComputer`: it went to a
// backend on this computer, or to the storage of one (a missing answer is
// then not the Internet's).
std::string loggedDescription(const PelmarotError& error, bool backendOnThisComputer);
// Whether a request to `requestURL` went to the backend on this computer or
// its storage: the account's backend is a loopback one and the request went
// to it (`fromBackend`) or to another loopback address.
bool wentToBackendOnThisComputer(const RequestAccount& account, bool fromBackend, const std::string& requestURL);
// Logs a failed request; `backendOnThisComputer` as for loggedDescription.
void logFailure(const ProcessType& process, const PelmarotError& error, bool backendOnThisComputer = false);

using FailureHandler = std::function<void(const ProcessType&, const PelmarotError&)>;

// The common completion of a reply, after validation.
// `account`: the account the request was made for.
// `requestURL`: where the request went, when it may be elsewhere than the
// backend (a storage host); it words a missing answer in the log only.
template <class T>
void afValidate(RequestAccount& account, const ProcessType& process, const std::optional<T>& value, bool showAlert,
                const std::optional<PelmarotError>& error, const std::function<void(const T&)>& success,
                const FailureHandler& failure, bool fromBackend = true, const std::string& requestURL = {});

// A reply body that decodes into the record T (T::decode(bytes) -> optional<T>).
template <class T>
std::optional<T> decodeReply(const http::Response& response) {
    return T::decode(response.body);
}

// The message of the failure made for a success reply whose body does not
// decode into the record the caller needs.
inline constexpr const char* kUndecodableReplyMessage = "The reply could not be read";

// Validates the reply, decodes it into T and completes through afValidate. A
// reply that passes validation but does not decode is a failure.
template <class T>
void afValidateReply(RequestAccount& account, const ProcessType& process, bool showAlert,
                     const http::Response& response, const std::function<void(const T&)>& success,
                     const FailureHandler& failure) {
    std::optional<PelmarotError> error = classifyResponse(response);
    std::optional<T> value;
    if (!error) {
        value = decodeReply<T>(response);
        if (!value) error = PelmarotError::underlying(kUndecodableReplyMessage);
    }
    afValidate<T>(account, process, value, showAlert, error, success, failure,
                  isBackendURL(account.settings(), response.url));
}

// Completion of a failure (shared by every afValidate): the caller's closure,
// then the account's error state.
void completeFailure(RequestAccount& account, const ProcessType& process, bool showAlert, const PelmarotError& error,
                     const FailureHandler& failure, bool fromBackend, const std::string& requestURL = {});

template <class T>
void afValidate(RequestAccount& account, const ProcessType& process, const std::optional<T>& value, bool showAlert,
                const std::optional<PelmarotError>& error, const std::function<void(const T&)>& success,
                const FailureHandler& failure, bool fromBackend, const std::string& requestURL) {
    if (error) {
        completeFailure(account, process, showAlert, *error, failure, fromBackend, requestURL);
        return;
    }
    if (success && value) success(*value);
}

// A JSON request body: the record's JSON with the content type.
void setJSONBody(http::Request& request, const nlohmann::json& body);
void setJSONBody(http::Request& request, const nlohmann::ordered_json& body);

// A reply record with no field read: any reply body will do.
struct EmptyReply {
    static std::optional<EmptyReply> decode(const http::Bytes&) { return EmptyReply{}; }
};

// Parses a body as a JSON object; none otherwise.
std::optional<nlohmann::json> parseJSONObject(const http::Bytes& body);
// A required string member; none when missing or not a string.
std::optional<std::string> requiredString(const nlohmann::json& object, const char* key);

}  // namespace pm
