#pragma once
// A fixture with the local backend on loopback, private settings, an
// in-memory keyring and recording hooks in place of the user interface and
// the application shell.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend_client/backend_config.h"
#include "backend_client/licensing_manager.h"
#include "backend_client/requests.h"
#include "backend_client/secure_preferences.h"
#include "backend_client/shared_account.h"
#include "fake_keystore.h"
#include "platform/defaults.h"
#include "support/scratch_settings.h"
#include "support/test_util.h"
#include "tools/local_backend/local_backend.h"

namespace pm::test {

struct ShownAlert {
    AlertStyle style;
    std::string title;
    std::string message;
};

class RecordingPresenter final : public BackendPresenter {
public:
    std::vector<ShownAlert> alerts;
    void showAlert(AlertStyle style, const std::string& title, const std::string& message) override {
        alerts.push_back({style, title, message});
    }
};

class RecordingListener final : public LicensingManagerListener {
public:
    std::vector<std::string> logins, failures;
    int logouts = 0;
    void didLogin(const std::string& firstName) override { logins.push_back(firstName); }
    void didUpdateUser(const std::string& description) override { failures.push_back(description); }
    void didLogout() override { ++logouts; }
};

class BackendFixture : public ::testing::Test {
protected:
    void SetUp() override {
        test::resetSharedSettings(makeTempDir("defaults") / "defaults.json");
        keyStore.clear();
        ASSERT_TRUE(server.start());
        test::sharedSettings().set(BackendSettings::kBackendURL, server.baseURL());
        test::sharedSettings().set(BackendSettings::kWebApplicationURL, server.baseURL());
        presenter = std::make_shared<RecordingPresenter>();
        hooks = BackendHooks{};
        hooks.presenter = presenter;
        hooks.relaunchDelaySeconds = 0;
        hooks.signOut = [this](bool terminate, std::function<void()> completion) {
            signOuts.push_back(terminate);
            accountSession().logout();
            completion();
        };
        hooks.relaunchApp = [this] { ++relaunches; };
        hooks.trackHTTPError = [this](int code, const std::string& message) { analytics.emplace_back(code, message); };
        hooks.openURL = [this](const std::string& url) {
            openedURLs.push_back(url);
            return true;
        };
        hooks.appShortVersion = [] { return std::string("9.8.7"); };
        // The account session and its error state, as main.cpp makes them.
        accounts = std::make_unique<TestAccountSession>(hooks);
        listener = std::make_shared<RecordingListener>();
    }

    void TearDown() override {
        server.stop();
        TestAccountSession::retire(std::move(accounts));
    }

    // The account session (made afresh from the store by resetAccountSession).
    LicensingManager& accountSession() { return accounts->session(); }
    void resetAccountSession() { accounts->reset(); }
    RequestAccount& requestAccount() { return accounts->requestAccount(); }
    PelmarotAppErrorState& backendErrors() { return accounts->errors; }
    SecurePreferences& secureStore() { return accounts->store; }
    // The application's HTTP session, as the account session carries it.
    http::Session& httpSession() { return accounts->http; }

    // Signs in through the whole flow; true when the listener heard didLogin.
    bool signIn() {
        auto& session = accountSession();
        session.setListener(listener);
        session.login();
        session.activate(server.issueSignInToken());
        return runMainLoopUntil([&] { return !listener->logins.empty() || !listener->failures.empty(); }) &&
               !listener->logins.empty();
    }

    // Registers a device of `account` at the backend, as its own program would
    // have, and returns that device's token (none when refused).
    std::optional<std::string> deviceTokenOf(const localbackend::Account& account, const std::string& deviceId) {
        std::optional<http::Response> activated;
        http::Request request;
        request.method = "POST";
        request.url = backendURL(accountSession().settings(), {"devices", deviceId});
        request.headers = authorizationHeaders(server.issueSignInToken(account));
        setJSONBody(request, DeviceInfo{}.toJSON());
        accounts->http.send(std::move(request), [&](const http::Response& r) { activated = r; });
        if (!runMainLoopUntil([&] { return activated.has_value(); })) return std::nullopt;
        const auto result = ActivationResult::decode(activated->body);
        if (!result) return std::nullopt;
        return result->token;
    }

    // The test process's keyring, which the account session, its unfinished
    // saves and the share destinations' accounts are handed.
    InMemoryKeyStore& keyStore = sessionKeyStore();
    // The hooks in place of the application shell.
    BackendHooks hooks;
    std::unique_ptr<TestAccountSession> accounts;
    localbackend::LocalBackend server;
    std::shared_ptr<RecordingPresenter> presenter;
    std::shared_ptr<RecordingListener> listener;
    std::vector<bool> signOuts;
    int relaunches = 0;
    std::vector<std::pair<int, std::string>> analytics;
    std::vector<std::string> openedURLs;
};

}  // namespace pm::test
