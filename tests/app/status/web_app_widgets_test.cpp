// "Open web app" from the popover's menu against the local backend: signed
// out it opens the sign-in page (it opened the server's bare address, where
// the browser showed raw JSON), and the sign-in it starts is the one the
// page's answer completes.
#include <gtest/gtest.h>

#include "app/status/web_app.h"
#include "backend_client/backend_fixture.h"

namespace pm {
namespace {

class WebAppMenuTest : public test::BackendFixture {};

TEST_F(WebAppMenuTest, SignedOutItOpensTheSignInPage) {
    auto& account = accountSession();
    ASSERT_FALSE(account.isSignedIn());
    openWebAppFromMenu(account);
    EXPECT_EQ(openedURLs, std::vector<std::string>{server.baseURL() + "/login?client=mac"});
    EXPECT_EQ(account.state(), LicensingManager::State::Signing);
    EXPECT_TRUE(account.isSignInPending()) << "the page's answer would be refused";
}

}  // namespace
}  // namespace pm
