#pragma once
// The account session of this computer: sign-in through the web application,
// device registration, the device token and the user's record.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend_client/account_session.h"
#include "backend_client/errors.h"
#include "backend_client/requests.h"
#include "backend_client/secure_preferences.h"
#include "platform/http/http_client.h"
#include "support/account_state.h"

namespace pm {

class SecurePreferences;

class UserInfo {
public:
    std::string email;
    std::string firstName;
    std::string lastName;

    // From a JSON object; none unless all three keys hold text.
    static std::optional<UserInfo> fromJSON(const nlohmann::json& json);
    static std::optional<UserInfo> decode(const http::Bytes& body);
    bool operator==(const UserInfo&) const = default;
};

// Whether a text has the form of a token the backend issues (sign-in and
// device tokens): 1 to 1024 characters, each an ASCII letter, a digit, '.',
// '_' or '-'. The backend's own tokens are lower-case hexadecimal; the wider
// URL-safe alphabet admits base64url and JWT forms too. A token goes into an
// "Authorization" header, so nothing else (no blank, line break, NUL or
// percent sign) may pass.
bool isBackendTokenShape(const std::string& token);

struct ActivationResult {
    std::string token;
    static std::optional<ActivationResult> decode(const http::Bytes& body);
};

// This computer as the backend sees it; values taken once, at creation (the
// application makes one at its start and hands it on).
class DeviceInfo {
public:
    // Takes the values now (the system name through the shell's release-name hook).
    static DeviceInfo current(const BackendHooks& hooks);

    std::string deviceModel = "Unknown";
    std::string deviceName = "Unknown";
    std::string osVersion;
    std::string osName = "Unknown";

    nlohmann::ordered_json toJSON() const;
};

class LicensingManager : public AccountSession {
public:
    enum class State { None, Signing, Activating, Querying, Checked };

    // Reads the sign-in kept in `store`; its failed replies go to `errors`,
    // which also holds the hooks that open the sign-in page; `device` is the
    // computer it registers; the requests made for it go through `session`.
    LicensingManager(SecurePreferences& store, PelmarotAppErrorState& errors, const DeviceInfo& device,
                     http::Session& session);

    const std::string kPMDeviceTokenKey = "kPMDeviceTokenKey";
    const std::string kPMUserInfoKey = "LicensingManager.userinfo";

    // Readable from any thread (the recorder reads it on its own queue).
    std::optional<std::string> deviceToken() const override;
    const std::optional<UserInfo>& userInfo() const { return userInfo_; }
    const std::string& deviceUUID() const { return deviceUUID_; }
    State state() const { return state_; }
    // The shell marks a sign-in it opened itself; Signing makes one pending.
    void setState(State s);
    bool isSignedIn() const override { return deviceToken().has_value(); }
    PelmarotAppErrorState& errorState() const override { return errors_; }
    http::Session& httpSession() const override { return httpSession_; }
    // The settings of its secure store: where the backend lives.
    const UserDefaults& settings() const override;
    // The application's hooks (the browser the web application opens in).
    const BackendHooks& hooks() const { return errors_.hooks(); }
    // True between login() and the sign-in token that answers it.
    bool isSignInPending() const { return signInPending_; }
    // Why the sign-in kept from an earlier run could not be read when this
    // manager was made (none: there was none, or it was read).
    SecureReadProblem savedSignInProblem() const override { return savedSignInProblem_; }

    std::shared_ptr<LicensingManagerListener> listener() const override { return listener_.lock(); }
    void setListener(std::weak_ptr<LicensingManagerListener> listener) override { listener_ = std::move(listener); }

    // Opens the web application's login page and waits for its token.
    void login() override;
    // Registers this computer with the sign-in token handed back by the web
    // application. Ignored unless a sign-in started by login() is pending,
    // and refused (the sign-in stays pending) unless the token has the
    // backend's form.
    void activate(const std::string& loginToken) override;
    void queryUserDetails(const std::string& deviceToken);
    void clearSession() override;
    void logout() override;
    // Sign-out's first step: the backend ends this device's token (and the
    // browser's web session) before the token is forgotten here, so that a
    // copy taken meanwhile stops working. The token leaves memory at once
    // (nothing sent from now on carries it, and no refusal signs out twice);
    // `done` runs on the main queue once the backend answered, or could not
    // be reached within a few seconds. The stored copy goes with clearSession().
    void endSession(std::function<void()> done) override;
    static constexpr double kEndSessionSeconds = 5.0;

private:
    SecurePreferences& store() { return store_; }
    // Its own calls (sign-in, user details, sign-out) go through a session
    // of its own, which ends with it: their replies reach this manager.
    http::Session& ownSession();
    void setDeviceToken(std::optional<std::string> token);
    SecurePreferences& store_;
    PelmarotAppErrorState& errors_;
    const DeviceInfo& device_;
    http::Session& httpSession_;
    mutable std::mutex tokenMutex_;
    std::optional<std::string> deviceToken_;
    std::weak_ptr<LicensingManagerListener> listener_;
    // Held while this manager lives: what answers it later checks it first.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::string deviceUUID_;
    std::optional<UserInfo> userInfo_;
    State state_ = State::None;
    bool signInPending_ = false;
    SecureReadProblem savedSignInProblem_ = SecureReadProblem::none;
    std::unique_ptr<http::Session> session_;
};

}  // namespace pm
