#pragma once
// The account session as the application makes it (its error state over the
// hooks it is given, this computer, the secure store of the test's keyring),
// for tests that sign in through it and hand it to saves, uploads and the
// library. The session is made when first reached and again after reset().
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_client/event_logger.h"
#include "backend_client/licensing_manager.h"
#include "backend_client/requests.h"
#include "backend_client/secure_preferences.h"
#include "fake_keystore.h"
#include "platform/defaults.h"
#include "support/scratch_settings.h"
#include "support/test_util.h"

namespace pm::test {

// An account other than the signed-in one, as a save, a library or a
// heartbeat is handed it: its device token, its sign-out, the application's
// error state and HTTP session, and the settings that say where its backend is.
class HandedAccount final : public RequestAccount {
public:
    HandedAccount(std::string token, PelmarotAppErrorState& errors, http::Session& session,
                  const UserDefaults& settings)
        : token_(std::move(token)), errors_(errors), session_(session), settings_(settings) {}
    std::optional<std::string> deviceToken() const override { return token_; }
    void logout() override { token_.reset(); }
    bool isSignedIn() const override { return token_.has_value(); }
    PelmarotAppErrorState& errorState() const override { return errors_; }
    http::Session& httpSession() const override { return session_; }
    const UserDefaults& settings() const override { return settings_; }

private:
    std::optional<std::string> token_;
    PelmarotAppErrorState& errors_;
    http::Session& session_;
    const UserDefaults& settings_;
};

class TestAccountSession {
public:
    explicit TestAccountSession(BackendHooks hooks = {}) : errors(std::move(hooks)) {}

    LicensingManager& session() {
        if (!session_) session_ = std::make_unique<LicensingManager>(store, errors, device, http);
        return *session_;
    }
    // The account the application's services work for: the session as it
    // is now (made again after reset()).
    RequestAccount& requestAccount() { return current_; }
    // The event logger of the session, as main makes it.
    PelmarotEventLogger& eventLogger() {
        if (!logger_) logger_ = std::make_unique<PelmarotEventLogger>(device, session(), store);
        return *logger_;
    }
    // The session is made afresh from the store when next reached.
    void reset() {
        logger_.reset();
        session_.reset();
    }

    // Once its test has ended: replies still in flight are handed the
    // session by reference and may yet arrive, so it stays, but what they do
    // reaches no hook of the ended test and no keyring or settings but these
    // of its own.
    static void retire(std::unique_ptr<TestAccountSession> ended) {
        if (!ended) return;
        ended->errors = PelmarotAppErrorState(BackendHooks{});
        ended->retiredDefaults_ = std::make_unique<UserDefaults>(makeTempDir("retired") / "defaults.json");
        ended->store = SecurePreferences(*ended->retiredDefaults_, ended->retiredKeys_);
        static std::vector<std::unique_ptr<TestAccountSession>> retired;
        retired.push_back(std::move(ended));
    }

    PelmarotAppErrorState errors;
    DeviceInfo device;
    SecurePreferences store{test::sharedSettings(), sessionKeyStore()};
    // The application's HTTP session, which the account session carries to
    // the requests made for it (and a retired test keeps for its replies).
    http::Session http;

private:
    // Each question goes to session().
    class CurrentSession final : public RequestAccount {
    public:
        explicit CurrentSession(TestAccountSession& owner) : owner_(owner) {}
        std::optional<std::string> deviceToken() const override { return owner_.session().deviceToken(); }
        void logout() override { owner_.session().logout(); }
        bool isSignedIn() const override { return owner_.session().isSignedIn(); }
        PelmarotAppErrorState& errorState() const override { return owner_.session().errorState(); }
        http::Session& httpSession() const override { return owner_.session().httpSession(); }
        const UserDefaults& settings() const override { return owner_.session().settings(); }

    private:
        TestAccountSession& owner_;
    };

    CurrentSession current_{*this};
    std::unique_ptr<LicensingManager> session_;
    std::unique_ptr<PelmarotEventLogger> logger_;
    InMemoryKeyStore retiredKeys_;
    std::unique_ptr<UserDefaults> retiredDefaults_;
};

}  // namespace pm::test
