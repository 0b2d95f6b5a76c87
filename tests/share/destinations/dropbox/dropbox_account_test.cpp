// Share destinations and the Dropbox sign-in through the browser (PKCE).
#include <gtest/gtest.h>

#include <QUrl>
#include <QUrlQuery>

#include <mutex>

#include "backend_client/backend_fixture.h"
#include "backend_client/shared_account.h"
#include "platform/keychain/crypto.h"
#include "share/destinations/backend/backend_destination.h"
#include "share/destinations/backend/cloud_share.h"
#include "share/destinations/dropbox/dropbox_account.h"
#include "share/destinations/dropbox/dropbox_destination.h"
#include "share/destinations/dropbox/dropbox_share.h"
#include "share/share_accounts.h"
#include "support/scratch_settings.h"

namespace pm {
namespace {

using test::runMainLoopUntil;

class DropboxTest : public test::BackendFixture {
protected:
    void SetUp() override {
        server.addRoute(
            "POST", "/oauth2/token", [this](const localbackend::LocalBackend::Call& c, httplib::Response& res) {
                httplib::Params p;
                httplib::detail::parse_query_text(c.body, p);
                std::string expected;
                {
                    // The route runs on a server worker thread, the test on the main thread.
                    std::lock_guard lock(mutex);
                    tokenRequests_.push_back(p);
                    expected = expectedChallenge_;
                }
                const std::string verifier = p.count("code_verifier") ? p.find("code_verifier")->second : "";
                std::string challenge = crypto::base64Encode(crypto::sha256(crypto::toBytes(verifier)));
                for (auto& ch : challenge) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
                while (!challenge.empty() && challenge.back() == '=') challenge.pop_back();
                if (p.find("code")->second != "good-code" || challenge != expected) {
                    res.status = 400;
                    res.set_content(R"({"error":"invalid_grant","error_description":"bad code"})", "application/json");
                    return;
                }
                res.set_content(
                    R"({"access_token":"sl.abc","refresh_token":"r1","expires_in":14400,"token_type":"bearer"})",
                    "application/json");
            });
        BackendFixture::SetUp();
        dropboxSettings.set(DropboxSettings::kAPIURL, server.baseURL());
        dropboxSettings.set(DropboxSettings::kAuthorizeURL, server.baseURL() + "/oauth2/authorize");
        auth.openURL = hooks.openURL;
        auth.setup();
        auth.unlink(nullptr);
    }

    // Starts a sign-in and returns the query of the page opened in the browser.
    QUrlQuery beginSignIn() {
        auth.logIn(nullptr, [this] { ++finished; });
        EXPECT_EQ(openedURLs.size(), 1u);
        const QUrl page(QString::fromStdString(openedURLs.back()));
        QUrlQuery q(page);
        std::lock_guard lock(mutex);
        expectedChallenge_ = q.queryItemValue("code_challenge").toStdString();
        return q;
    }
    std::string redirect(const QUrlQuery& page, const std::string& extra) {
        return "db-q7wmz2kd5rx9tbn://2/token?state=" + page.queryItemValue("state").toStdString() + "&" + extra;
    }

    // The token requests the server had so far.
    std::vector<httplib::Params> tokenRequests() {
        std::lock_guard lock(mutex);
        return tokenRequests_;
    }

    // The settings the Dropbox client is handed: where its pages and services are.
    UserDefaults dropboxSettings{makeTempDir("dropbox-settings") / "defaults.json"};
    DropboxClient client{keyStore, dropboxSettings};  // the test's own: the authenticator uses the client it is handed
    DropboxAuthenticator auth{client};
    int finished = 0;
    std::mutex mutex;  // the two below
    std::string expectedChallenge_;
    std::vector<httplib::Params> tokenRequests_;
};

TEST(ShareDestinationsTest, TheBackendFirstThenDropbox) {
    const auto list = shareDestinations();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "pelmarot");
    EXPECT_EQ(list[0].name, "Pelmarot");
    EXPECT_EQ(list[0].analyticsEvent, "PelmarotExport");
    EXPECT_TRUE(list[0].keepsUnfinished);
    EXPECT_EQ(list[1].id, "dropbox");
    EXPECT_EQ(list[1].name, "Dropbox");
    EXPECT_EQ(list[1].analyticsEvent, "DropboxExport");
    EXPECT_FALSE(list[1].keepsUnfinished);
    EXPECT_EQ(findShareDestination("dropbox"), &list[1]);
    EXPECT_EQ(findShareDestination("Dropbox"), nullptr);
    EXPECT_EQ(uploadingMessage("pelmarot"), "Uploading to Pelmarot...");
    EXPECT_EQ(uploadingMessage("dropbox"), "Uploading to Dropbox...");
    // Dropbox's sign-in comes back through the browser; the backend's does not.
    EXPECT_EQ(list[1].redirectScheme, "db-");
    EXPECT_EQ(list[0].redirectScheme, "");
}

// Every destination of the list has its account and its uploads among the
// accounts the program makes; each set of accounts is its own (two are not
// one account of the process).
TEST(ShareDestinationsTest, EachHasItsAccountAndUploadAmongTheAccountsMade) {
    test::InMemoryKeyStore keys;
    UserDefaults settings(test::makeTempDir("settings") / "defaults.json");
    ShareAccounts accounts(keys, settings);
    ShareAccounts others(keys, settings);
    // The account the uploads are made for; none of them is sent here.
    PelmarotAppErrorState errors{BackendHooks{}};
    http::Session http;
    test::HandedAccount nobody("token", errors, http, settings);
    const auto upload = [&settings, &nobody](const char* file) {
        return UploadTarget{file, {}, nullptr, &nobody, &settings};
    };
    for (const auto& d : shareDestinations()) {
        SCOPED_TRACE(std::string(d.id));
        ASSERT_NE(accounts.account(d.id), nullptr);
        EXPECT_NE(accounts.account(d.id), others.account(d.id));
        EXPECT_NE(accounts.makeUpload(d.id, upload("/tmp/clip.mp4")), nullptr);
    }
    EXPECT_TRUE(std::dynamic_pointer_cast<PelmarotCloudShare>(
        accounts.makeUpload(kBackendDestination, upload("/tmp/clip.mp4"))));
    const auto dropbox =
        std::dynamic_pointer_cast<DropboxShare>(accounts.makeUpload(kDropboxDestination, upload("/tmp/clip.mp4")));
    ASSERT_TRUE(dropbox);
    EXPECT_EQ(dropbox->dropboxPath(), "/clip.mp4");
    // An id the list does not hold has neither.
    EXPECT_EQ(accounts.account("Dropbox"), nullptr);
    EXPECT_EQ(accounts.makeUpload("Dropbox", upload("/tmp/clip.mp4")), nullptr);
}

// A browser sign-in opens its page with the browser the accounts were handed.
TEST(ShareDestinationsTest, ASignInOpensItsPageWithTheBrowserTheAccountsWereHanded) {
    test::InMemoryKeyStore keys;
    std::vector<std::string> opened;
    ShareAccounts accounts(keys, test::scratchSettings(), [&opened](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    accounts.account(kDropboxDestination)->logIn(nullptr, [] {});
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].rfind(std::string(DropboxSettings::kDefaultAuthorizeURL) + "?", 0), 0u) << opened[0];
    EXPECT_EQ(accounts.account(kDropboxDestination)->state(), 1);
}

TEST(ShareDestinationsTest, TheBackendIsAlwaysSignedIn) {
    test::InMemoryKeyStore keys;
    ShareAccounts accounts(keys, test::scratchSettings());
    auto& pelmarot = *accounts.account(kBackendDestination);
    bool loggedIn = false;
    bool unlinked = false;
    pelmarot.logIn(nullptr, [&] { loggedIn = true; });
    pelmarot.unlink([&] { unlinked = true; });
    EXPECT_EQ(pelmarot.state(), 2);
    EXPECT_FALSE(loggedIn);
    EXPECT_TRUE(unlinked);  // a sign-out goes on to the next account
}

TEST_F(DropboxTest, SignInWithPKCEThroughTheRedirect) {
    EXPECT_EQ(auth.state(), 0);
    const auto page = beginSignIn();
    EXPECT_EQ(auth.state(), 1);
    EXPECT_EQ(page.queryItemValue("client_id").toStdString(), "q7wmz2kd5rx9tbn");
    EXPECT_EQ(page.queryItemValue("code_challenge_method").toStdString(), "S256");
    EXPECT_EQ(page.queryItemValue("redirect_uri", QUrl::FullyDecoded).toStdString(), "db-q7wmz2kd5rx9tbn://2/token");
    EXPECT_TRUE(auth.isRedirect(redirect(page, "code=good-code")));
    EXPECT_FALSE(auth.isRedirect("db-other://2/token"));

    auth.handleRedirect(redirect(page, "code=good-code"));
    ASSERT_TRUE(runMainLoopUntil([&] { return finished == 1; }));
    EXPECT_EQ(auth.state(), 2);
    const auto requests = tokenRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].find("grant_type")->second, "authorization_code");
    EXPECT_EQ(requests[0].find("client_id")->second, "q7wmz2kd5rx9tbn");
    ASSERT_TRUE(client.authorizedClient());
    EXPECT_EQ(client.authorizedClient()->accessToken, "sl.abc");

    // Linked: logIn keeps only the closure; a later redirect still calls it.
    int second = 0;
    auth.logIn(nullptr, [&] { ++second; });
    EXPECT_EQ(openedURLs.size(), 1u);
    EXPECT_EQ(second, 0);
    auth.handleRedirect("db-q7wmz2kd5rx9tbn://2/token?code=x");
    EXPECT_EQ(second, 1);
    EXPECT_EQ(auth.state(), 2);

    bool unlinked = false;
    auth.unlink([&] { unlinked = true; });
    EXPECT_TRUE(unlinked);
    EXPECT_EQ(auth.state(), 0);
}

// A sign-out unlinks the accounts the program made, each in the list's
// order, and then goes on: the Dropbox link kept in the keyring is gone.
TEST_F(DropboxTest, ASignOutUnlinksTheDropboxAccountOfTheProgram) {
    const auto page = beginSignIn();
    auth.handleRedirect(redirect(page, "code=good-code"));
    ASSERT_TRUE(runMainLoopUntil([&] { return finished == 1; }));
    ShareAccounts accounts(keyStore, dropboxSettings);  // over the same keyring and app key
    ASSERT_EQ(accounts.account(kDropboxDestination)->state(), 2);
    int done = 0;
    accounts.unlinkAll([&] { ++done; });
    EXPECT_EQ(done, 1);
    EXPECT_EQ(accounts.account(kDropboxDestination)->state(), 0);
    EXPECT_FALSE(client.authorizedClient());
    EXPECT_EQ(accounts.account(kBackendDestination)->state(), 2);
}

// The Dropbox link is kept in the keyring the accounts were handed: accounts
// over another keyring find no link there, and their sign-out leaves this
// one linked.
TEST_F(DropboxTest, TheLinkIsKeptOnlyInTheKeyringTheAccountsWereHanded) {
    test::InMemoryKeyStore otherKeys;
    ShareAccounts others(otherKeys, dropboxSettings);
    Authenticator& otherDropbox = *others.account(kDropboxDestination);
    otherDropbox.setup();  // the same app key
    const auto page = beginSignIn();
    auth.handleRedirect(redirect(page, "code=good-code"));
    ASSERT_TRUE(runMainLoopUntil([&] { return finished == 1; }));

    const auto kept = keyStore.password("com.pelmarot.dropbox", dropboxAppKey(dropboxSettings));
    ASSERT_EQ(kept.status, KeyStoreStatus::Ok);
    EXPECT_NE(kept.value.find("sl.abc"), std::string::npos);
    EXPECT_EQ(otherKeys.size(), 0u);
    EXPECT_EQ(otherKeys.writes, 0);
    EXPECT_EQ(otherDropbox.state(), 0);

    int done = 0;
    others.unlinkAll([&] { ++done; });
    EXPECT_EQ(done, 1);
    EXPECT_EQ(auth.state(), 2);
    ASSERT_TRUE(client.authorizedClient());
    EXPECT_EQ(client.authorizedClient()->accessToken, "sl.abc");
}

TEST_F(DropboxTest, ForeignCancelledAndFailedRedirectsEndTheSignIn) {
    // A redirect with another state is not an answer: nothing is exchanged.
    auto page = beginSignIn();
    auth.handleRedirect("db-q7wmz2kd5rx9tbn://2/token?state=forged&code=good-code");
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(auth.state(), 0);
    EXPECT_TRUE(tokenRequests().empty());
    // ...and the real answer that follows no longer counts either.
    auth.handleRedirect(redirect(page, "code=good-code"));
    EXPECT_EQ(finished, 2);
    test::runMainLoopFor(std::chrono::milliseconds(30));
    EXPECT_TRUE(tokenRequests().empty());

    openedURLs.clear();
    page = beginSignIn();
    auth.handleRedirect(redirect(page, "error=access_denied"));
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(auth.state(), 0);

    openedURLs.clear();
    page = beginSignIn();
    auth.handleRedirect(redirect(page, "code=bad-code"));
    ASSERT_TRUE(runMainLoopUntil([&] { return finished == 4; }));
    EXPECT_EQ(auth.state(), 0);
}

}  // namespace
}  // namespace pm
