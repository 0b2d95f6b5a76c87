/*
 * Keeps a Dropbox sign-in for the program. DropboxClient runs an OAuth authorisation-code flow
 * with PKCE: beginAuthorization builds the browser address, and handleRedirect exchanges the
 * returned code for tokens, which are stored as JSON in the keychain under the app key.
 * DropboxAuthenticator wraps the client. Its logIn opens the browser unless credentials are
 * stored, its handleRedirect completes the flow and calls the saved login callback, and its
 * state() reports 1 while a sign-in is pending, 2 with credentials and 0 otherwise. The verifier
 * and state live only in memory, so the redirect must reach the process that began the sign-in.
 */
#include "share/destinations/dropbox/dropbox_account.h"

#include <QUrl>
#include <QUrlQuery>

#include <spdlog/spdlog.h>

#include <chrono>

#include "backend_client/backend_config.h"
#include "backend_client/requests.h"
#include "platform/dispatch.h"
#include "platform/keychain/crypto.h"
#include "platform/keychain/keychain.h"

namespace pm {

namespace {

const std::string kCredentialService = "com.pelmarot.dropbox";

// Turns standard base64 into the URL-safe form without padding, as the challenge and state need:
// "ab+/==" becomes "ab-_".
std::string base64url(const crypto::Bytes& bytes) {
    std::string s = crypto::base64Encode(bytes);
    for (auto& c : s) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

// Percent-encodes each key and value and joins the pairs with "&"; used both for the authorisation
// query and the token request body.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += "&";
        out += http::percentEncode(k) + "=" + http::percentEncode(v);
    }
    return out;
}

}  // namespace

std::string dropboxAppKey(const UserDefaults& settings) {
    return BackendSettings::string(settings, DropboxSettings::kAppKey, DropboxSettings::kDefaultAppKey);
}

void DropboxClient::setup(const std::string& appKey) { appKey_ = appKey; }

// The custom-scheme address the browser returns to; isRedirect matches its "db-<key>://" prefix.
std::string DropboxClient::redirectURI() const { return "db-" + appKey_ + "://2/token"; }

std::optional<DropboxCredentials> DropboxClient::authorizedClient() const {
    // With no app key there is no keychain entry to look up.
    if (appKey_.empty()) return std::nullopt;
    const auto lookup = keys_.password(kCredentialService, appKey_);
    if (lookup.status != KeyStoreStatus::Ok) return std::nullopt;
    auto j = nlohmann::json::parse(lookup.value, nullptr, false);
    // A stored value that is not a JSON object, or that lacks a non-empty access token, counts as
    // signed out; the refresh token and expiry are optional.
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto access = requiredString(j, "access_token");
    if (!access || access->empty()) return std::nullopt;
    DropboxCredentials c;
    c.accessToken = *access;
    c.refreshToken = requiredString(j, "refresh_token").value_or("");
    if (j.contains("expires_at") && j["expires_at"].is_number()) c.expiresAt = j["expires_at"].get<double>();
    return c;
}

bool DropboxClient::storeCredentials(const DropboxCredentials& c) {
    // Kept as one JSON string so authorizedClient can read all three fields back from a single
    // keychain entry.
    nlohmann::json j{{"access_token", c.accessToken}, {"refresh_token", c.refreshToken}, {"expires_at", c.expiresAt}};
    return keys_.setPassword(kCredentialService, appKey_, j.dump()) == KeyStoreStatus::Ok;
}

std::string DropboxClient::beginAuthorization() {
    // 48 random bytes give a 64-character verifier and 24 bytes give a 32-character state; the
    // browser sees only the SHA-256 challenge, and the verifier is revealed only in the token
    // exchange.
    verifier_ = base64url(crypto::randomBytes(48));
    state_ = base64url(crypto::randomBytes(24));
    const std::string challenge = base64url(crypto::sha256(crypto::toBytes(verifier_)));
    const std::string base =
        BackendSettings::string(settings_, DropboxSettings::kAuthorizeURL, DropboxSettings::kDefaultAuthorizeURL);
    return base + "?" +
           formEncode({{"client_id", appKey_},
                       {"response_type", "code"},
                       {"code_challenge", challenge},
                       {"code_challenge_method", "S256"},
                       {"redirect_uri", redirectURI()},
                       {"token_access_type", "offline"},
                       {"state", state_}});
}

void DropboxClient::handleRedirect(const std::string& url,
                                   std::function<void(RedirectOutcome, const std::string&)> done) {
    const QUrl u(QString::fromStdString(url));
    const QUrlQuery query(u);
    const std::string state = query.queryItemValue("state", QUrl::FullyDecoded).toStdString();
    // Only the answer to the authorisation this process began counts, and
    // any redirect ends that authorisation.
    const std::string expected = state_;
    const std::string verifier = verifier_;
    state_.clear();
    verifier_.clear();
    // An invalid URL, no pending authorisation or a mismatched state is ignored; because the state
    // was just cleared, a repeated redirect is also ignored.
    if (!u.isValid() || expected.empty() || verifier.empty() || state != expected) {
        done(RedirectOutcome::none, {});
        return;
    }
    if (query.hasQueryItem("error")) {
        const std::string error = query.queryItemValue("error", QUrl::FullyDecoded).toStdString();
        const std::string description = query.queryItemValue("error_description", QUrl::FullyDecoded).toStdString();
        // A user refusing access is reported as a cancellation, not an error.
        if (error == "access_denied")
            done(RedirectOutcome::cancelled, {});
        else
            done(RedirectOutcome::error, description.empty() ? error : error + ": " + description);
        return;
    }
    const std::string code = query.queryItemValue("code", QUrl::FullyDecoded).toStdString();
    if (code.empty()) {
        done(RedirectOutcome::none, {});
        return;
    }
    http::Request request;
    request.method = "POST";
    request.url =
        BackendSettings::string(settings_, DropboxSettings::kAPIURL, DropboxSettings::kDefaultAPIURL) + "/oauth2/token";
    const std::string body = formEncode({{"grant_type", "authorization_code"},
                                         {"code", code},
                                         {"code_verifier", verifier},
                                         {"client_id", appKey_},
                                         {"redirect_uri", redirectURI()}});
    request.body.assign(body.begin(), body.end());
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    // this is captured raw, so the client must outlive the token exchange.
    session_.send(std::move(request), [this, done](const http::Response& r) {
        if (!r.status) {
            done(RedirectOutcome::error, r.transportError);
            return;
        }
        auto j = parseJSONObject(r.body);
        auto access = j ? requiredString(*j, "access_token") : std::nullopt;
        // Any non-2xx status, or a body without an access token, fails; the server's
        // error_description replaces the generic message when present.
        if (*r.status < 200 || *r.status >= 300 || !access || access->empty()) {
            std::string description = "token exchange failed (HTTP " + std::to_string(*r.status) + ")";
            if (j && j->contains("error_description") && (*j)["error_description"].is_string())
                description = (*j)["error_description"].get<std::string>();
            done(RedirectOutcome::error, description);
            return;
        }
        DropboxCredentials c;
        c.accessToken = *access;
        c.refreshToken = requiredString(*j, "refresh_token").value_or("");
        if (j->contains("expires_in") && (*j)["expires_in"].is_number()) {
            const double now =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            // expires_in is relative, so it is stored as an absolute wall-clock time that stays
            // meaningful across runs: now 1000 and expires_in 14400 store 15400.
            c.expiresAt = now + (*j)["expires_in"].get<double>();
        }
        // Only credentials that reached the keychain count as success, because authorizedClient
        // reads them from there.
        if (!storeCredentials(c)) {
            done(RedirectOutcome::error, "the keyring refused the Dropbox sign-in");
            return;
        }
        done(RedirectOutcome::success, {});
    });
}

void DropboxClient::unlinkAll() {
    // Clearing the pending state makes a late redirect from an unfinished sign-in be ignored.
    state_.clear();
    verifier_.clear();
    if (!appKey_.empty()) keys_.deletePassword(kCredentialService, appKey_);
}

void DropboxAuthenticator::setup() { client_.setup(dropboxAppKey(client_.settings())); }

void DropboxAuthenticator::logIn(QObject*, std::function<void()> didLogin) {
    loginFinished = std::move(didLogin);
    if (!client_.isSetUp()) setup();
    // Already signed in: the browser is not opened and loginFinished is not called here.
    if (client_.authorizedClient()) return;
    spdlog::info("[DropboxAuthenticator] User started Dropbox configuration");
    BackendHooks browser;
    browser.openURL = openURL;
    backendOpenURL(browser, client_.beginAuthorization());
    // Marks the sign-in as pending, so state() reports 1 until a redirect arrives.
    didInititiateSignIn = true;
}

void DropboxAuthenticator::handleRedirect(const std::string& url) {
    if (!client_.isSetUp()) setup();
    client_.handleRedirect(url, [this](DropboxClient::RedirectOutcome outcome, const std::string& description) {
        switch (outcome) {
            case DropboxClient::RedirectOutcome::success:
                spdlog::info("[DropboxAuthenticator] User completed Dropbox configuration");
                break;
            case DropboxClient::RedirectOutcome::error:
                spdlog::info("[DropboxAuthenticator] Error: {}", description);
                break;
            case DropboxClient::RedirectOutcome::cancelled:
                spdlog::info("[DropboxAuthenticator] Authorization flow was manually canceled by user!");
                break;
            case DropboxClient::RedirectOutcome::none: break;
        }
        // Every outcome, including an ignored redirect, ends the pending sign-in and calls the
        // login callback.
        didInititiateSignIn = false;
        if (loginFinished) loginFinished();
    });
}

void DropboxAuthenticator::unlink(std::function<void()> completion) {
    if (!client_.isSetUp()) setup();
    client_.unlinkAll();
    if (completion) completion();
}

int DropboxAuthenticator::state() const {
    if (didInititiateSignIn) return 1;
    // state() is const but may first need the app key loaded, so it runs setup through const_cast.
    if (!client_.isSetUp()) const_cast<DropboxAuthenticator*>(this)->setup();
    return client_.authorizedClient() ? 2 : 0;
}

bool DropboxAuthenticator::isRedirect(const std::string& url) const {
    // Reads the app key from the settings rather than the client, so it works before setup.
    const std::string prefix = "db-" + dropboxAppKey(client_.settings()) + "://";
    return url.rfind(prefix, 0) == 0;
}

}  // namespace pm
