#pragma once
// The account session in the shell's tests (AccountSession): signed in while
// it holds a token, it notes what it is asked in `calls` ("login",
// "activate <token>", "end session", "session" for the kept sign-in
// forgotten) and sends no request.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_client/account_session.h"
#include "backend_client/errors.h"
#include "platform/http/http_client.h"
#include "support/scratch_settings.h"

namespace pm::test {

class FakeAccountSession final : public AccountSession {
public:
    explicit FakeAccountSession(std::optional<std::string> token = std::nullopt) : token(std::move(token)) {}

    std::optional<std::string> deviceToken() const override { return token; }
    bool isSignedIn() const override { return token.has_value(); }
    void logout() override { token.reset(); }
    PelmarotAppErrorState& errorState() const override { return errors_; }
    http::Session& httpSession() const override {
        static http::Session* session = new http::Session;
        return *session;
    }
    const UserDefaults& settings() const override { return scratchSettings(); }

    void login() override { calls->push_back("login"); }
    void activate(const std::string& loginToken) override { calls->push_back("activate " + loginToken); }
    // Ends at once, unless the test holds the backend's answer (`holdEnd`):
    // then `endAnswer` finishes it.
    void endSession(std::function<void()> done) override {
        calls->push_back("end session");
        if (holdEnd) {
            endAnswer = std::move(done);
        } else if (done) {
            done();
        }
    }
    void clearSession() override { calls->push_back("session"); }
    std::shared_ptr<LicensingManagerListener> listener() const override { return listener_.lock(); }
    void setListener(std::weak_ptr<LicensingManagerListener> l) override { listener_ = std::move(l); }
    SecureReadProblem savedSignInProblem() const override { return savedProblem; }

    std::optional<std::string> token;
    SecureReadProblem savedProblem = SecureReadProblem::none;
    std::vector<std::string> ownCalls;
    // Where the calls are noted: its own list unless the test shares one.
    std::vector<std::string>* calls = &ownCalls;
    bool holdEnd = false;
    std::function<void()> endAnswer;

private:
    mutable PelmarotAppErrorState errors_{BackendHooks{}};
    std::weak_ptr<LicensingManagerListener> listener_;
};

// A session for the tests that hand one and look at none of it.
inline FakeAccountSession& unusedAccountSession() {
    static auto* session = new FakeAccountSession;
    return *session;
}

}  // namespace pm::test
