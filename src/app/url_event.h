#pragma once
// The application's URL schemes: the web application's sign-in callback
// ("pelmarot://<any host>/login?token=...") and the redirects of the share
// destinations' browser sign-ins (each starts with its destination's
// `redirectScheme`). On Linux a URL arrives as an argument of a new process
// (the desktop entry's handler); the single-instance channel hands it to the
// running copy, whose URLEventDelegate passes it to its handlers.
#include <memory>
#include <string>
#include <vector>

namespace pm {

class URLEventHandlerType {
public:
    virtual ~URLEventHandlerType() = default;
    // True when the handler took the URL.
    virtual bool handle(const std::string& url) = 0;
};

// The outcome of reading a sign-in callback (for logging and tests).
// `badToken`: the token is not of the form the backend issues (it would
// reach a request header).
enum class LicenseURLResult { notMine, malformed, unrecognized, noToken, badToken, accepted };
struct LicenseURLParse {
    LicenseURLResult result = LicenseURLResult::notMine;
    std::string token;  // set when accepted
};
// Reads a sign-in callback: the exact scheme "pelmarot://", the path exactly
// "/login" and the first query item named "token" with a non-empty value of
// the backend's token form (isBackendTokenShape).
LicenseURLParse parseLicenseURL(const std::string& url);

class AccountSession;
class Authenticator;
class ShareAccounts;

class LicenseURLHandler final : public URLEventHandlerType {
public:
    // The sign-in token goes to the session's activate(); the session
    // outlives the handler.
    explicit LicenseURLHandler(AccountSession& session);
    bool handle(const std::string& url) override;

private:
    AccountSession& session_;
};

// The redirect of one destination account's browser sign-in: `isRedirect`
// tells its addresses, `handleRedirect` finishes the sign-in with one.
class AccountRedirectURLHandler final : public URLEventHandlerType {
public:
    // The account's own (Authenticator::isRedirect, handleRedirect); the
    // account outlives the handler.
    explicit AccountRedirectURLHandler(Authenticator& account);
    bool handle(const std::string& url) override;

private:
    Authenticator& account_;
};

// One handler for each share destination whose account signs in through the
// browser, in the order of the destinations: each finishes the sign-in of
// that destination's account among `accounts` (which outlive the handlers).
std::vector<std::shared_ptr<URLEventHandlerType>> accountRedirectHandlers(ShareAccounts& accounts);
// The sign-in callback's handler, then accountRedirectHandlers().
std::vector<std::shared_ptr<URLEventHandlerType>> applicationURLHandlers(
    std::shared_ptr<URLEventHandlerType> signInCallback, ShareAccounts& accounts);

// Whether a process argument is a URL meant for the application: the
// sign-in callback's scheme or a destination's redirect scheme, exact lower
// case.
bool isApplicationURL(const std::string& argument);

class URLEventDelegate {
public:
    // The handlers, fixed: sign-in callback first, then the destinations'
    // redirects (applicationURLHandlers).
    explicit URLEventDelegate(std::vector<std::shared_ptr<URLEventHandlerType>> handlers);

    const std::vector<std::shared_ptr<URLEventHandlerType>>& handlerList() const { return handlerList_; }
    // From now on URLs are delivered (before, they wait in order).
    void applicationWillFinishLaunching();
    // A URL that reached the application (a process argument, or one handed
    // over by a second copy). Queued until the application will finish launching.
    void handleURLEvent(const std::string& url);
    // Asks each handler in order; true when one took the URL.
    bool handle(const std::string& url);

private:
    std::vector<std::shared_ptr<URLEventHandlerType>> handlerList_;
    bool installed_ = false;
    std::vector<std::string> pending_;
};

}  // namespace pm
