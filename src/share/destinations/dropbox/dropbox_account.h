#pragma once
// The account connection of each share destination: the backend's, which is
// always signed in, and Dropbox's, linked in the browser with OAuth 2 (PKCE)
// and its "db-" redirect.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "backend_client/share_service.h"

class QObject;

namespace pm {

enum class AuthenticatorType { Dropbox, Pelmarot };
inline AuthenticatorType authenticatorType(ShareService s) {
    return s == ShareService::Dropbox ? AuthenticatorType::Dropbox : AuthenticatorType::Pelmarot;
}

class Authenticator {
public:
    virtual ~Authenticator() = default;
    virtual void setup() = 0;
    virtual void handleRedirect(const std::string& url) = 0;
    // `from`: the view the sign-in starts from (unused by the browser flow).
    virtual void logIn(QObject* from, std::function<void()> didLogin) = 0;
    virtual void unlink(std::function<void()> completion) = 0;
    // 0 signed out, 1 sign-in under way, 2 signed in.
    virtual int state() const = 0;
};

// The stored Dropbox credentials of this user.
struct DropboxCredentials {
    std::string accessToken;
    std::string refreshToken;
    double expiresAt = 0;  // seconds since 1970; 0 when unknown
};

// The Dropbox client: browser authorisation with PKCE, the redirect, the
// token exchange and the stored credentials (in the keyring).
class DropboxClient {
public:
    enum class RedirectOutcome { success, error, cancelled, none };
    static DropboxClient& shared();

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

private:
    bool storeCredentials(const DropboxCredentials& credentials);
    std::string appKey_;
    std::string verifier_;
    std::string state_;
};

class DropboxAuthenticator final : public Authenticator {
public:
    // Over `client`: its app key, its sign-in under way, its stored link.
    explicit DropboxAuthenticator(DropboxClient& client) : client_(client) {}
    void setup() override;
    void handleRedirect(const std::string& url) override;
    void logIn(QObject* from, std::function<void()> didLogin) override;
    void unlink(std::function<void()> completion) override;
    int state() const override;

    std::function<void()> loginFinished;
    bool didInititiateSignIn = false;

private:
    DropboxClient& client_;
};

class PelemarotAuthenticator final : public Authenticator {
public:
    void setup() override {}
    void handleRedirect(const std::string&) override {}
    void logIn(QObject*, std::function<void()>) override {}
    void unlink(std::function<void()>) override {}
    int state() const override { return 2; }
};

// The registry: one authenticator per destination for the whole process (the
// Dropbox one over the shared Dropbox client).
std::map<AuthenticatorType, std::shared_ptr<Authenticator>>& authenticators();
Authenticator& authenticator(AuthenticatorType type);
DropboxAuthenticator& dropboxAuthenticator();

// True when the text is a Dropbox redirect: "db-" + app key + "://".
bool isDropboxRedirect(const std::string& url);

}  // namespace pm
