#pragma once
// The Dropbox account: linked in the browser with OAuth 2 (PKCE) and its
// "db-" redirect, its credentials kept in the keyring.
#include <functional>
#include <optional>
#include <string>

#include "platform/defaults.h"
#include "platform/http/http_client.h"
#include "share/share_destination.h"

namespace pm {

class KeyStore;

// User-defaults keys of the Dropbox client's settings (the tests and the local
// backend's stand-in point them elsewhere), and their defaults.
namespace DropboxSettings {
inline constexpr const char* kAuthorizeURL = "DropboxAuthorizeURL";
inline constexpr const char* kAPIURL = "DropboxAPIURL";
inline constexpr const char* kContentURL = "DropboxContentURL";
inline constexpr const char* kAppKey = "DropboxAppKey";
inline constexpr const char* kDefaultAuthorizeURL = "https://www.dropbox.com/oauth2/authorize";
inline constexpr const char* kDefaultAPIURL = "https://api.dropboxapi.com";
inline constexpr const char* kDefaultContentURL = "https://content.dropboxapi.com";
inline constexpr const char* kDefaultAppKey = "q7wmz2kd5rx9tbn";
}  // namespace DropboxSettings

// The app key set in `settings`, or the built-in one.
std::string dropboxAppKey(const UserDefaults& settings);

// The stored Dropbox credentials of this user.
struct DropboxCredentials {
    std::string accessToken;
    std::string refreshToken;
    double expiresAt = 0;  // seconds since 1970; 0 when unknown
};

// The Dropbox client: browser authorisation with PKCE, the redirect, the
// token exchange and the stored credentials (in the keyring it is handed).
class DropboxClient {
public:
    enum class RedirectOutcome { success, error, cancelled, none };

    // `settings`: its app key and where Dropbox's pages and services are.
    DropboxClient(KeyStore& keys, const UserDefaults& settings) : keys_(keys), settings_(settings) {}
    const UserDefaults& settings() const { return settings_; }

    void setup(const std::string& appKey);
    bool isSetUp() const { return !appKey_.empty(); }
    const std::string& appKey() const { return appKey_; }
    std::string redirectURI() const;

    std::optional<DropboxCredentials> authorizedClient() const;
    // Makes a fresh verifier and state and returns the authorisation page.
    std::string beginAuthorization();
    // Answers through `done` (on the main queue, or at once for `none`).
    void handleRedirect(const std::string& url,
                        std::function<void(RedirectOutcome, const std::string& errorDescription)> done);
    void unlinkAll();
    // The session of its requests (the token exchange, the uploads): they go
    // to Dropbox, not to the backend, through a session of the client's own
    // that lives as long as it does.
    http::Session& session() const { return session_; }

private:
    bool storeCredentials(const DropboxCredentials& credentials);
    KeyStore& keys_;
    const UserDefaults& settings_;
    mutable http::Session session_;
    std::string appKey_;
    std::string verifier_;
    std::string state_;
};

class DropboxAuthenticator final : public Authenticator {
public:
    // Over `client`: its app key, its sign-in under way, its stored link.
    explicit DropboxAuthenticator(DropboxClient& client) : client_(client) {}
    void setup() override;
    // "db-" + the app key + "://".
    bool isRedirect(const std::string& url) const override;
    void handleRedirect(const std::string& url) override;
    void logIn(QObject* from, std::function<void()> didLogin) override;
    void unlink(std::function<void()> completion) override;
    int state() const override;
    PelmarotError notConnectedError() const override {
        return PelmarotError::known(ServerErrorCode::DropboxinvalidAccessToken);
    }

    std::function<void()> loginFinished;
    bool didInititiateSignIn = false;
    // Opens the sign-in page (unset: the desktop's browser).
    std::function<bool(const std::string& url)> openURL;

private:
    DropboxClient& client_;
};

}  // namespace pm
