#pragma once
// The account session as the shell drives it: the web sign-in and the token
// the web application hands back for it, the sign-out's two steps, who is
// told of a sign-in or sign-out, and what the start could not read of an
// earlier sign-in. LicensingManager is the program's; the shell's tests hand
// a fake.
#include <functional>
#include <memory>
#include <string>

#include "backend_client/requests.h"
#include "backend_client/secure_preferences.h"

namespace pm {

class LicensingManagerListener {
public:
    virtual ~LicensingManagerListener() = default;
    virtual void didLogin(const std::string& firstName) = 0;
    virtual void didUpdateUser(const std::string& errorDescription) = 0;
    virtual void didLogout() = 0;
};

class AccountSession : public RequestAccount {
public:
    // Opens the web application's sign-in page and waits for its token.
    virtual void login() = 0;
    // The sign-in token of the sign-in callback: registers this computer with it.
    virtual void activate(const std::string& loginToken) = 0;
    // The backend ends this device's token; `done` runs on the main queue
    // once it answered or could not be reached.
    virtual void endSession(std::function<void()> done) = 0;
    // Forgets the kept sign-in here.
    virtual void clearSession() = 0;
    virtual std::shared_ptr<LicensingManagerListener> listener() const = 0;
    virtual void setListener(std::weak_ptr<LicensingManagerListener> listener) = 0;
    // Why the sign-in kept from an earlier run could not be read (none:
    // there was none, or it was read).
    virtual SecureReadProblem savedSignInProblem() const = 0;
};

}  // namespace pm
