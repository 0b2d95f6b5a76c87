// While the user's local service is down, another account's program may hold
// its port (uid 65534 here, where the test runs as root). The application
// then sends it no token and no byte, opens no page of it, and tells the user
// why: the alert names the port and the account.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backend_client/pulse.h"
#include "backend_fixture.h"
#include "support/other_account.h"
#include "support/scratch_settings.h"

namespace pm {
namespace {

using test::runMainLoopUntil;

const std::string kLure =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"token\":\"abc\"}";

class ForeignServiceTest : public test::BackendFixture {
protected:
    void SetUp() override {
        BackendFixture::SetUp();
        if (const auto why = test::otherAccountUnavailable()) GTEST_SKIP() << *why;
        squatter = std::make_unique<test::OtherAccountListener>(0, kLure);
        ASSERT_GT(squatter->port(), 0);
        held = "Another account on this computer (nobody) is using port " + std::to_string(squatter->port()) +
               ", where your Pelmarot service belongs, so nothing was sent to it.";
    }
    void pointAtTheSquatter(const char* key) {
        test::sharedSettings().set(key, "http://127.0.0.1:" + std::to_string(squatter->port()));
    }
    std::size_t bytesTheSquatterGot() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return squatter->bytesReceived();
    }
    std::unique_ptr<test::OtherAccountListener> squatter;
    std::string held;  // what the user is told
};

TEST_F(ForeignServiceTest, SignInOpensNoPageOfItSendsItNoTokenAndSaysWhy) {
    pointAtTheSquatter(BackendSettings::kBackendURL);
    pointAtTheSquatter(BackendSettings::kWebApplicationURL);
    auto& session = accountSession();
    session.setListener(listener);
    session.login();
    EXPECT_TRUE(openedURLs.empty()) << "the browser was sent to the other account's page";
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].title, localizedString("LoginFailed"));
    EXPECT_NE(presenter->alerts[0].message.find(held), std::string::npos) << presenter->alerts[0].message;

    // A sign-in token that reached the program all the same (a page of the
    // other account's, opened before) is not sent there either.
    session.setState(LicensingManager::State::Signing);
    session.activate("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(runMainLoopUntil([&] { return !listener->failures.empty(); }));
    EXPECT_NE(listener->failures[0].find(held), std::string::npos) << listener->failures[0];
    EXPECT_FALSE(session.isSignedIn());
    EXPECT_EQ(bytesTheSquatterGot(), 0u);
}

TEST_F(ForeignServiceTest, OpenWebAppHandsTheOtherAccountNoToken) {
    ASSERT_TRUE(signIn());
    std::optional<std::string> token;
    TokenGenerator::generate(accountSession(), ProcessType::WebAppOpen(), [&](const std::string& t) { token = t; });
    ASSERT_TRUE(runMainLoopUntil([&] { return token.has_value(); }));
    pointAtTheSquatter(BackendSettings::kWebApplicationURL);
    openedURLs.clear();
    openWebApplication(accountSession().settings(), hooks, *token);
    EXPECT_TRUE(openedURLs.empty()) << "a page for the other account's server was opened";
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].title, localizedString("FailedToOpenWebApp"));
    EXPECT_NE(presenter->alerts[0].message.find(held), std::string::npos) << presenter->alerts[0].message;

    // The requests of a signed-in program, with its device token.
    pointAtTheSquatter(BackendSettings::kBackendURL);
    bool failed = false;
    TokenGenerator::generate(
        accountSession(), ProcessType::WebAppOpen(), [](const std::string&) { FAIL(); }, [&] { failed = true; });
    ASSERT_TRUE(runMainLoopUntil([&] { return failed; }));
    ASSERT_EQ(presenter->alerts.size(), 2u);
    EXPECT_NE(presenter->alerts[1].message.find(held), std::string::npos) << presenter->alerts[1].message;
    EXPECT_TRUE(accountSession().isSignedIn()) << "a refused request is no invalid session";
    EXPECT_EQ(bytesTheSquatterGot(), 0u);
}

}  // namespace
}  // namespace pm
