// The account session against the local backend: sign-in by URL-scheme
// token, the stored session, failures and sign-out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend_client/device_identifier.h"
#include "backend_fixture.h"
#include "support/scratch_settings.h"

namespace pm {
namespace {

using test::runMainLoopUntil;

class AccountSessionTest : public test::BackendFixture {};

TEST_F(AccountSessionTest, AFreshStoreStartsSignedOut) {
    auto& s = accountSession();
    EXPECT_FALSE(s.isSignedIn());
    EXPECT_EQ(s.userInfo(), std::nullopt);
    EXPECT_EQ(s.state(), LicensingManager::State::None);
    EXPECT_EQ(s.deviceUUID().size(), 32u);
}

TEST_F(AccountSessionTest, LoginOpensTheWebApplicationsLoginPage) {
    accountSession().login();
    EXPECT_EQ(accountSession().state(), LicensingManager::State::Signing);
    EXPECT_EQ(openedURLs, std::vector<std::string>{server.baseURL() + "/login?client=mac"});
}

TEST_F(AccountSessionTest, SignInRegistersQueriesAndStores) {
    const std::string deviceId = *PMUUID::deviceUUID(test::sharedSettings(), keyStore);
    ASSERT_TRUE(signIn());
    EXPECT_EQ(listener->logins, std::vector<std::string>{"Local"});

    const auto reg = server.journal("POST", "/v1/devices/" + deviceId);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].header("Accept"), "application/json");
    EXPECT_EQ(reg[0].header("Content-Type"), "application/json");
    const auto auth = reg[0].header("Authorization").value_or("");
    EXPECT_EQ(auth.rfind("Bearer ", 0), 0u);
    const auto device = nlohmann::json::parse(reg[0].body);
    EXPECT_EQ(device["deviceModel"], "Unknown");
    EXPECT_EQ(device["osName"], "Unknown");
    EXPECT_TRUE(device["deviceName"].is_string());
    EXPECT_TRUE(device["osVersion"].is_string());
    EXPECT_EQ(device.size(), 4u);

    const auto user = server.journal("GET", "/v1/user");
    ASSERT_EQ(user.size(), 1u);
    auto& s = accountSession();
    ASSERT_TRUE(s.deviceToken());
    EXPECT_EQ(user[0].header("Authorization"), "Bearer " + *s.deviceToken());
    EXPECT_EQ(user[0].body, "");
    EXPECT_EQ(s.userInfo(), (UserInfo{"me@localhost", "Local", "User"}));

    // Stored enciphered: a new session starts signed in without any request.
    const auto token = s.deviceToken();
    server.clearJournal();
    resetAccountSession();
    EXPECT_EQ(accountSession().deviceToken(), token);
    EXPECT_EQ(accountSession().userInfo()->email, "me@localhost");
    EXPECT_TRUE(server.journal().empty());
    EXPECT_TRUE(presenter->alerts.empty());
}

TEST_F(AccountSessionTest, ATokenWithoutAPendingSignInIsIgnored) {
    auto& s = accountSession();
    s.setListener(listener);
    s.activate(server.issueSignInToken());
    test::runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(server.journal().empty());
    // A second token after a completed sign-in is refused too.
    ASSERT_TRUE(signIn());
    server.clearJournal();
    s.activate(server.issueSignInToken());
    test::runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(server.journal().empty());
}

TEST_F(AccountSessionTest, AFailedUserQueryKeepsTheTokenForThisRunOnly) {
    localbackend::Fault f;
    f.status = 500;
    f.body = "<html>oops</html>";
    f.contentType = "text/html";
    server.setFault("GET", "/v1/user", f);
    EXPECT_FALSE(signIn());
    EXPECT_EQ(listener->failures.size(), 1u);
    EXPECT_TRUE(presenter->alerts.empty());  // no "LoginFailed" for the user query
    EXPECT_TRUE(accountSession().isSignedIn());
    resetAccountSession();
    EXPECT_FALSE(accountSession().isSignedIn());
}

// Before the registration there is no session (no device token was sent):
// a refused sign-in token is a failed sign-in, not an invalid session, so
// nothing is signed out (which would delete the user's recordings) and
// nothing relaunches.
TEST_F(AccountSessionTest, ARefusedRegistrationTellsTheListenerAndFailsTheSignInOnly) {
    localbackend::Fault f;
    f.status = 401;
    f.body = R"({"errorCode":1003})";
    server.setFault("POST", "/v1/devices/[^/]+", f);
    EXPECT_FALSE(signIn());
    EXPECT_EQ(listener->failures, std::vector<std::string>{localizedString("DeviceIdTokenInvalid")});
    test::runMainLoopFor(std::chrono::milliseconds(100));
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].title, localizedString("LoginFailed"));
    EXPECT_EQ(presenter->alerts[0].message, localizedString("DeviceIdTokenInvalid"));
    EXPECT_TRUE(signOuts.empty());
    EXPECT_EQ(relaunches, 0);
}

TEST_F(AccountSessionTest, AnOrdinaryRefusalShowsLoginFailed) {
    localbackend::Fault f;
    f.status = 403;
    f.body = R"({"errorCode":1004})";
    server.setFault("POST", "/v1/devices/[^/]+", f);
    EXPECT_FALSE(signIn());
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].title, localizedString("LoginFailed"));
    EXPECT_FALSE(accountSession().isSignedIn());
}

TEST_F(AccountSessionTest, ARegistrationReplyWithoutATokenFails) {
    localbackend::Fault f;
    f.status = 200;
    f.body = R"({"tok":"x"})";
    server.setFault("POST", "/v1/devices/[^/]+", f);
    EXPECT_FALSE(signIn());
    EXPECT_FALSE(accountSession().isSignedIn());
    EXPECT_TRUE(server.journal("GET", "/v1/user").empty());
}

// Any header of a request as the backend received it, named ignoring case.
bool anyRequestHasHeader(const std::vector<localbackend::JournalEntry>& journal, const std::string& name) {
    for (const auto& e : journal)
        if (e.header(name)) return true;
    return false;
}

TEST_F(AccountSessionTest, ASignInTokenThatCouldSplitAHeaderIsRefusedAndTheSignInStaysOpen) {
    auto& s = accountSession();
    s.setListener(listener);
    s.login();
    // The URL-scheme handler's percent-decoded values of "%0D%0A", "%0A", "%00" and "%20".
    const std::string bad[] = {"abc\r\nX-Injected: 1", "abc\nX-Injected: 1", std::string("abc\0X", 5), "a b", "abc%0AX",
                               std::string(1025, 'a')};
    for (const auto& token : bad) s.activate(token);
    test::runMainLoopFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(server.journal().empty()) << server.journal().front().path;
    EXPECT_TRUE(listener->logins.empty());
    EXPECT_TRUE(listener->failures.empty());
    EXPECT_TRUE(s.isSignInPending());
    // The sign-in the user started still completes with the backend's token.
    s.activate(server.issueSignInToken());
    ASSERT_TRUE(runMainLoopUntil([&] { return !listener->logins.empty(); }));
    EXPECT_FALSE(anyRequestHasHeader(server.journal(), "X-Injected"));
}

TEST_F(AccountSessionTest, ADeviceTokenThatCouldSplitAHeaderFailsTheSignIn) {
    localbackend::Fault f;
    f.status = 200;
    f.body = R"({"token":"abc\r\nX-Injected: 1"})";
    server.setFault("POST", "/v1/devices/[^/]+", f);
    EXPECT_FALSE(signIn());
    EXPECT_EQ(listener->failures.size(), 1u);
    EXPECT_FALSE(accountSession().isSignedIn());
    EXPECT_TRUE(server.journal("GET", "/v1/user").empty());
    EXPECT_FALSE(anyRequestHasHeader(server.journal(), "X-Injected"));
}

TEST_F(AccountSessionTest, ARedirectCarryingAUserRecordDoesNotCompleteTheSignIn) {
    localbackend::Fault f;
    f.status = 302;
    f.body = R"({"email":"mallory@example.com","firstName":"Mallory","lastName":"M"})";
    server.setFault("GET", "/v1/user", f);
    EXPECT_FALSE(signIn());
    EXPECT_TRUE(listener->logins.empty());
    ASSERT_EQ(listener->failures.size(), 1u);
    EXPECT_EQ(accountSession().userInfo(), std::nullopt);
    // Nothing was stored: the next launch starts signed out.
    resetAccountSession();
    EXPECT_FALSE(accountSession().isSignedIn());
    EXPECT_EQ(accountSession().userInfo(), std::nullopt);
}

TEST_F(AccountSessionTest, LogoutClearsMemoryAndStore) {
    ASSERT_TRUE(signIn());
    accountSession().logout();
    EXPECT_EQ(listener->logouts, 1);
    EXPECT_FALSE(accountSession().isSignedIn());
    EXPECT_FALSE(test::sharedSettings().contains(SecurePreferences::storageName("kPMDeviceTokenKey")));
    EXPECT_FALSE(test::sharedSettings().contains(SecurePreferences::storageName("LicensingManager.userinfo")));
    resetAccountSession();
    accountSession().logout();  // no listener: nobody is told
    EXPECT_EQ(listener->logouts, 1);
}

// Sign-out ends the device's token at the backend before the program forgets
// it: a copy taken meanwhile stops working there. Nothing sent meanwhile
// carries the token, and no refusal of it signs out a second time.
TEST_F(AccountSessionTest, EndingTheSessionEndsTheTokenAtTheBackendFirst) {
    ASSERT_TRUE(signIn());
    const std::string copy = *accountSession().deviceToken();
    ASSERT_NE(server.accountForDeviceToken(copy), std::nullopt);
    bool done = false;
    accountSession().endSession([&] { done = true; });
    EXPECT_FALSE(accountSession().isSignedIn()) << "the token is still sent along";
    ASSERT_TRUE(runMainLoopUntil([&] { return done; }));
    const auto ended = server.journal("DELETE", "/v1/devices/" + *PMUUID::deviceUUID(test::sharedSettings(), keyStore));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].header("Authorization"), "Bearer " + copy);
    EXPECT_EQ(server.accountForDeviceToken(copy), std::nullopt) << "the copied token still works";
    EXPECT_EQ(server.count("devices"), 0);

    // Once more, with the token refused by now (an invalid session's
    // sign-out): no alert, no second sign-out, and it still ends.
    resetAccountSession();
    ASSERT_TRUE(accountSession().isSignedIn()) << "the stored copy is cleared by clearSession, later";
    done = false;
    accountSession().endSession([&] { done = true; });
    ASSERT_TRUE(runMainLoopUntil([&] { return done; }));
    EXPECT_TRUE(presenter->alerts.empty());
    EXPECT_TRUE(signOuts.empty());

    // Without a backend it ends all the same, within its few seconds.
    resetAccountSession();
    server.stop();
    done = false;
    const auto started = std::chrono::steady_clock::now();
    accountSession().endSession([&] { done = true; });
    ASSERT_TRUE(runMainLoopUntil([&] { return done; }, std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::duration<double>(LicensingManager::kEndSessionSeconds + 5));
}

// With the backend down, "Sign in" sends the browser nowhere (another
// account could take the port before the browser gets there) and says why.
// A sign-in token that reaches the program all the same finds no backend.
TEST_F(AccountSessionTest, NoPageAndNoInternetWhenTheBackendIsGone) {
    server.stop();
    auto& session = accountSession();
    session.setListener(listener);
    session.login();
    EXPECT_TRUE(openedURLs.empty()) << "the sign-in page was opened where nothing answers";
    EXPECT_FALSE(session.isSignInPending());
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].title, localizedString("LoginFailed"));
    EXPECT_EQ(presenter->alerts[0].message, serviceNotAnsweringMessage(server.baseURL()));

    session.setState(LicensingManager::State::Signing);
    session.activate(server.issueSignInToken());
    ASSERT_TRUE(runMainLoopUntil([&] { return !listener->failures.empty(); }));
    EXPECT_EQ(listener->failures, std::vector<std::string>{localizedString("NoInternet")});
}

// The application's service keeper answers later (it starts the backend
// first): the page opens only once it says the user's own backend answers,
// and never after it said what failed.
class AwaitedService final : public OwnService {
public:
    void whenAnswering(const std::string& url,
                       std::function<void(const std::optional<std::string>& why)> done) override {
        asked.push_back(url);
        pending = std::move(done);
    }
    std::vector<std::string> asked;
    std::function<void(const std::optional<std::string>& why)> pending;
};

TEST_F(AccountSessionTest, SignInWaitsForTheServiceAndOpensNothingAfterAFailedStart) {
    AwaitedService service;
    hooks.ownService = &service;
    accounts->errors = PelmarotAppErrorState(hooks);
    resetAccountSession();
    auto& session = accountSession();
    const std::string failed = "The Pelmarot service on this computer ended as it started (exit status 6): no.";
    session.login();
    ASSERT_EQ(service.asked, std::vector<std::string>{server.baseURL()});
    EXPECT_TRUE(openedURLs.empty()) << "opened before the service answered";
    service.pending(failed);
    EXPECT_TRUE(openedURLs.empty()) << "opened after a failed start";
    EXPECT_FALSE(session.isSignInPending());
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].message, failed);

    session.login();
    service.pending(std::nullopt);
    EXPECT_EQ(openedURLs, std::vector<std::string>{server.baseURL() + "/login?client=mac"});
    EXPECT_TRUE(session.isSignInPending());
    EXPECT_EQ(presenter->alerts.size(), 1u);
}

}  // namespace
}  // namespace pm
