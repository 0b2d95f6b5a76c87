/*
 * Keeps this computer's account session. login() opens the backend's sign-in page and, once it has
 * opened, marks a sign-in as pending. activate() accepts the token that answers it and exchanges
 * it for a device token. queryUserDetails() then fetches the user's record and writes the token
 * and record to the secure store. The device token sits in memory behind a mutex so other threads
 * can read it, and the constructor reloads both stored values at start. Sign-out is endSession(),
 * which tells the backend and drops the token from memory, followed by clearSession() or logout(),
 * which erase the stored copies.
 */
#include "backend_client/licensing_manager.h"

#include <QString>
#include <QSysInfo>

#include <spdlog/spdlog.h>

#include "backend_client/backend_config.h"
#include "backend_client/device_identifier.h"
#include "backend_client/requests.h"
#include "backend_client/secure_preferences.h"
#include "platform/dispatch.h"

namespace pm {

// None unless `json` is an object whose three keys all hold strings: {"email":"a","firstName":"b"}
// gives none because lastName is absent, and a number under firstName gives none because
// requiredString accepts only strings.
std::optional<UserInfo> UserInfo::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    auto email = requiredString(json, "email");
    auto first = requiredString(json, "firstName");
    auto last = requiredString(json, "lastName");
    if (!email || !first || !last) return std::nullopt;
    return UserInfo{*email, *first, *last};
}

// A body that is malformed JSON, or JSON that is not an object, gives none here, the same result
// as an object that lacks a field.
std::optional<UserInfo> UserInfo::decode(const http::Bytes& body) {
    auto j = parseJSONObject(body);
    return j ? fromJSON(*j) : std::nullopt;
}

bool isBackendTokenShape(const std::string& token) {
    // The length check comes before the loop, so at most 1024 bytes are scanned; an empty text
    // fails at once.
    if (token.empty() || token.size() > 1024) return false;
    // Reading each byte as unsigned keeps bytes of 0x80 and above out of every allowed range, so
    // any non-ASCII byte fails: "ab.C-9_x" passes, and "ab c" stops at the blank.
    for (unsigned char c : token) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<ActivationResult> ActivationResult::decode(const http::Bytes& body) {
    auto j = parseJSONObject(body);
    if (!j) return std::nullopt;
    // A missing key and a non-string value both give none, as does a string that fails the shape
    // check below.
    auto token = requiredString(*j, "token");
    // The device token goes into every later request's header.
    if (!token || !isBackendTokenShape(*token)) return std::nullopt;
    return ActivationResult{*token};
}

DeviceInfo DeviceInfo::current(const BackendHooks& hooks) {
    DeviceInfo info;
    const std::string host = QSysInfo::machineHostName().toStdString();
    // An empty host name becomes "Unknown", the same value the header gives as the default.
    info.deviceName = host.empty() ? "Unknown" : host;
    // Joins the product name and the kernel version in the form "<product> (kernel <version>)".
    info.osVersion =
        QSysInfo::prettyProductName().toStdString() + " (kernel " + QSysInfo::kernelVersion().toStdString() + ")";
    std::optional<std::string> release;
    // With no hook, a hook that returns none, or a hook that returns an empty string, osName ends
    // up "Unknown"; deviceModel is never set here and keeps its default.
    if (hooks.osReleaseName) release = hooks.osReleaseName();
    info.osName = release && !release->empty() ? *release : "Unknown";
    return info;
}

nlohmann::ordered_json DeviceInfo::toJSON() const {
    // ordered_json keeps insertion order, so the request body lists the keys in exactly this
    // order.
    nlohmann::ordered_json j;
    j["deviceModel"] = deviceModel;
    j["deviceName"] = deviceName;
    j["osVersion"] = osVersion;
    j["osName"] = osName;
    return j;
}

const UserDefaults& LicensingManager::settings() const { return store_.defaults(); }

std::optional<std::string> LicensingManager::deviceToken() const {
    // Returns a copy taken under the lock, so a reader on another thread never sees a token that
    // is only half assigned.
    std::lock_guard lock(tokenMutex_);
    return deviceToken_;
}

void LicensingManager::setDeviceToken(std::optional<std::string> token) {
    std::lock_guard lock(tokenMutex_);
    deviceToken_ = std::move(token);
}

void LicensingManager::setState(State s) {
    state_ = s;
    // Only Signing arms the pending flag; any other state leaves it as it was, so setting None
    // does not cancel a pending sign-in.
    if (s == State::Signing) signInPending_ = true;
}

LicensingManager::LicensingManager(SecurePreferences& store, PelmarotAppErrorState& errors, const DeviceInfo& device,
                                   http::Session& session)
    : store_(store), errors_(errors), device_(device), httpSession_(session) {
    // With no UUID the identifier stays empty, and the device URLs are then built from an empty
    // segment.
    deviceUUID_ = PMUUID::deviceUUID(store.defaults(), store.keyStore()).value_or("");
    // The read reports through savedSignInProblem_ why the stored token could not be had, and the
    // switch below acts on that.
    setDeviceToken(this->store().string(kPMDeviceTokenKey, &savedSignInProblem_));
    userInfo_ = this->store().userInfo(kPMUserInfoKey);
    switch (savedSignInProblem_) {
        case SecureReadProblem::none: break;
        // The stored entries are left in place here, so only the log and savedSignInProblem()
        // record this case.
        case SecureReadProblem::keyringUnavailable:
            spdlog::error("[Auth] The saved sign-in cannot be read while the keyring is locked or absent: signed out");
            break;
        case SecureReadProblem::damaged:
            // Nothing reads it again: the next sign-in writes anew, and the
            // next start does not say it again.
            spdlog::error("[Auth] The saved sign-in cannot be read (the secure store is damaged): signed out");
            // Both stored entries are erased along with the in-memory record; the token in memory
            // is already none because the read failed.
            this->store().set(std::optional<std::string>(), kPMDeviceTokenKey);
            this->store().set(std::optional<std::string>(), kPMUserInfoKey);
            userInfo_.reset();
            break;
    }
}

http::Session& LicensingManager::ownSession() {
    // Made on first use and owned through the unique_ptr, so a manager that never sends anything
    // creates no session.
    if (!session_) session_ = std::make_unique<http::Session>();
    return *session_;
}

void LicensingManager::login() {
    // The sign-in page must be the user's own service's: another account's
    // server at that address would serve its own page (and hand the browser
    // its own token). It opens once the user's own backend answers there,
    // started first when it is down; else the user is told why.
    const std::string web = webApplicationURL(settings());
    // A weak copy of alive_: once this manager is destroyed it expires, and the callback returns
    // before touching `this`.
    std::weak_ptr<int> alive = alive_;
    openOwnServicePage(hooks(), web, web + "/login?client=mac", ProcessType::Login().title(),
                       [this, alive](bool opened) {
                           // When the page did not open, nothing is marked pending, so a token
                           // that arrives later is ignored by activate().
                           if (!opened || alive.expired()) return;
                           state_ = State::Signing;
                           signInPending_ = true;
                       });
}

void LicensingManager::activate(const std::string& loginToken) {
    if (!signInPending_) {
        // The URL scheme is open to every program: only a sign-in that this
        // process started may be completed.
        spdlog::warn("[Auth] ignoring a sign-in token: no sign-in is pending");
        return;
    }
    if (!isBackendTokenShape(loginToken)) {
        // Never logged: even a damaged token may be most of a real one.
        spdlog::warn("[Auth] refused a sign-in token that is not of the backend's form ({} characters)",
                     loginToken.size());
        return;
    }
    // Cleared only after both checks pass: the same sign-in cannot be completed twice, and a
    // failed exchange needs a new login(). A refused token returns earlier and leaves the sign-in
    // pending.
    signInPending_ = false;
    const auto& device = device_;
    spdlog::info("[Auth] activate device {} ({})", device.deviceModel, device.deviceName);

    http::Request request;
    request.method = "POST";
    request.url = backendURL(settings(), {"devices", deviceUUID_});
    // The request is authorized by the sign-in token, since no device token exists yet.
    request.headers = {{"Authorization", "Bearer " + loginToken}, {"Accept", "application/json"}};
    setJSONBody(request, device.toJSON());
    ownSession().send(std::move(request), [this](const http::Response& response) {
        afValidateReply<ActivationResult>(
            *this, ProcessType::Login(), true, response,
            [this](const ActivationResult& result) {
                // The device token is held in memory only at this point; it is written to the
                // store in queryUserDetails(), after the user's record decodes.
                setDeviceToken(result.token);
                queryUserDetails(result.token);
            },
            [this](const ProcessType&, const PelmarotError& error) {
                // A failed exchange reaches the listener as an updated-user message that carries
                // the error's description.
                if (auto l = listener()) l->didUpdateUser(error.description());
            });
    });
}

void LicensingManager::queryUserDetails(const std::string& deviceToken) {
    http::Request request;
    request.method = "GET";
    request.url = backendURL(settings(), {"user"});
    request.headers = {{"Authorization", "Bearer " + deviceToken}, {"Accept", "application/json"}};
    ownSession().send(std::move(request), [this](const http::Response& response) {
        // The client's own check: a 2xx status and a JSON content type.
        const bool accepted =
            response.status && *response.status >= 200 && *response.status < 300 &&
            http::headerValueIgnoringCase(response.headers, "Content-Type").value_or("").rfind("application/json", 0) ==
                0;
        if (!accepted)
            spdlog::error("[Auth] getUserDetails failed!");
        else
            store().set(std::optional<std::string>(response.bodyText()), kPMUserInfoKey);

        afValidateReply<UserInfo>(
            *this, ProcessType::Login(), false, response,
            [this, response](const UserInfo& user) {
                // The exchange without its bearer token or the user's address.
                spdlog::debug("[Auth] User detail: GET {} -> {}", response.url, response.status.value_or(0));
                // After a successful write, the token and record are read back from the store, so
                // memory holds exactly what the next start will load.
                if (store().set(this->deviceToken(), kPMDeviceTokenKey) == SecureStoreResult::stored) {
                    setDeviceToken(store().string(kPMDeviceTokenKey));
                    userInfo_ = store().userInfo(kPMUserInfoKey);
                } else {
                    // The keyring refused: stay signed in for this run only.
                    spdlog::error(
                        "[Auth] the device token could not be stored; the sign-in lasts until the application ends");
                    // The decoded reply becomes the record, and the token stays in memory only, so
                    // the sign-in ends when the process ends.
                    userInfo_ = user;
                }
                if (auto l = listener()) l->didLogin(user.firstName);
            },
            [this](const ProcessType&, const PelmarotError& error) {
                if (auto l = listener()) l->didUpdateUser(error.description());
            });
    });
}

void LicensingManager::clearSession() {
    // Memory is cleared before the store, so isSignedIn() turns false before any store write
    // happens.
    setDeviceToken(std::nullopt);
    userInfo_.reset();
    store().set(std::optional<std::string>(), kPMDeviceTokenKey);
    store().set(std::optional<std::string>(), kPMUserInfoKey);
    // Unfinished uploads belong to the account that made them.
    if (store().get(kInterruptedUploadsKey)) store().set(std::optional<std::string>(), kInterruptedUploadsKey);
    if (store().get(kUnansweredDeletionsKey)) store().set(std::optional<std::string>(), kUnansweredDeletionsKey);
}

void LicensingManager::endSession(std::function<void()> done) {
    // The token is read and dropped in two separate locked steps; if no token was held, only
    // `done` is queued.
    const auto token = deviceToken();
    setDeviceToken(std::nullopt);
    if (!token) {
        // Even without a token, `done` is queued on the main queue rather than called here, so it
        // never runs inside the caller's stack.
        if (done) mainQueue().async(std::move(done));
        return;
    }
    http::Request request;
    request.method = "DELETE";
    request.url = backendURL(settings(), {"devices", deviceUUID_});
    request.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
    // The same limit applies to both timeout and deadline, so an unreachable backend holds up
    // `done` for about that long at most.
    request.timeoutSeconds = kEndSessionSeconds;
    request.deadlineSeconds = kEndSessionSeconds;
    // Outside the usual reply handling: a refusal here is no invalid session
    // to sign out of, and a failure no reason to keep the user signed in.
    ownSession().send(std::move(request), [done = std::move(done)](const http::Response& response) {
        if (response.status && *response.status >= 200 && *response.status < 300)
            spdlog::info("[Auth] the backend ended this device's session");
        else
            spdlog::warn("[Auth] the backend did not end this device's session ({}); signing out here all the same",
                         response.status ? std::to_string(*response.status) : response.transportError);
        if (done) done();
    });
}

void LicensingManager::logout() {
    // Clears only what this computer holds; telling the backend is endSession()'s separate step.
    clearSession();
    if (auto l = listener()) l->didLogout();
}

}  // namespace pm
