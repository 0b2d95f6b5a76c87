/*
 * Checks how URLs handed to the app are sorted out. parseLicenseURL and LicenseURLHandler deal
 * with the sign-in callback. AccountRedirectURLHandler deals with a share destination's browser
 * sign-in redirect. URLEventDelegate asks its handlers in list order and holds URLs that arrive
 * before applicationWillFinishLaunching, handing them over only once it is called.
 * FakeAccountSession and NotingAuthenticator record each call as a string, so a test can compare
 * the exact calls made and their order.
 */
#include <gtest/gtest.h>

#include "app/url_event.h"
#include "backend_client/fake_account_session.h"
#include "backend_client/fake_keystore.h"
#include "share/destinations/dropbox/dropbox_account.h"
#include "share/destinations/dropbox/dropbox_destination.h"
#include "share/noting_authenticator.h"
#include "share/share_accounts.h"
#include "support/scratch_settings.h"

namespace pm {
namespace {

// One row of the sign-in table: the URL, the result parseLicenseURL must give, and the token it
// must return, which is empty for every result but accepted.
struct LicenseCase {
    const char* url;
    LicenseURLResult result;
    const char* token;
};

TEST(LicenseURLHandlerTest, AcceptsOnlyTheExactSignInForm) {
    // The table pins the accepted shape: a lowercase scheme followed by "://", any host or none, a
    // path of exactly /login, a first query item named token in that case, and any fragment
    // ignored. A percent-encoded odd byte gives badToken, while the same byte left raw, or a raw
    // space, gives malformed, so the URL's own syntax is checked before the token.
    const LicenseCase cases[] = {
        {"pelmarot://app/login?token=abc", LicenseURLResult::accepted, "abc"},
        {"pelmarot://any.host.example/login?token=abc&client=mac", LicenseURLResult::accepted, "abc"},
        {"pelmarot:///login?token=3f9a0c1be27d48a6", LicenseURLResult::accepted, "3f9a0c1be27d48a6"},
        // A token that would reach a header as more than a token.
        {"pelmarot:///login?token=a%20b", LicenseURLResult::badToken, ""},
        {"pelmarot://app/login?token=abc%0D%0AX-Injected:%201", LicenseURLResult::badToken, ""},
        {"pelmarot://app/login?token=abc%0AX-Injected:%201", LicenseURLResult::badToken, ""},
        {"pelmarot://app/login?token=abc%00def", LicenseURLResult::badToken, ""},
        {"pelmarot://app/login?token=abc%25", LicenseURLResult::badToken, ""},
        {"pelmarot://app/login?token=abc%09", LicenseURLResult::badToken, ""},
        {"pelmarot://app/login?token=abc%7F", LicenseURLResult::badToken, ""},
        {"pelmarot://app/login?token=%C3%A9", LicenseURLResult::badToken, ""},
        // Control characters as they are, not encoded.
        {"pelmarot://app/login?token=abc\r\nX-Injected: 1", LicenseURLResult::malformed, ""},
        {"pelmarot://app/login?token=abc\x01", LicenseURLResult::malformed, ""},
        {"pelmarot://app/login?token=abc\x7f", LicenseURLResult::malformed, ""},
        {"pelmarot://x/login?token=abc#frag", LicenseURLResult::accepted, "abc"},
        // Only the first query item counts.
        {"pelmarot://x/login?client=mac&token=abc", LicenseURLResult::unrecognized, ""},
        {"pelmarot://x/login", LicenseURLResult::unrecognized, ""},
        {"pelmarot://x/login?", LicenseURLResult::unrecognized, ""},
        {"pelmarot://x/login?Token=abc", LicenseURLResult::unrecognized, ""},
        {"pelmarot://x/login?token", LicenseURLResult::noToken, ""},
        {"pelmarot://x/login?token=", LicenseURLResult::noToken, ""},
        {"pelmarot://x/logout?token=abc", LicenseURLResult::malformed, ""},
        {"pelmarot://x/login/?token=abc", LicenseURLResult::malformed, ""},
        {"pelmarot://x/Login?token=abc", LicenseURLResult::malformed, ""},
        {"pelmarot://x?token=abc", LicenseURLResult::malformed, ""},
        {"pelmarot://x/login?token=abc def", LicenseURLResult::malformed, ""},
        {"pelmarot://[bad/login?token=abc", LicenseURLResult::malformed, ""},
        // Not this handler's.
        {"PELMAROT://x/login?token=abc", LicenseURLResult::notMine, ""},
        {"pelmarot:/x/login?token=abc", LicenseURLResult::notMine, ""},
        {"https://x/login?token=abc", LicenseURLResult::notMine, ""},
        {"pelmarot-evil://x/login?token=abc", LicenseURLResult::notMine, ""},
        {"javascript:alert(1)//pelmarot://x/login?token=abc", LicenseURLResult::notMine, ""},
        {"file:///x/login?token=abc", LicenseURLResult::notMine, ""},
        {" pelmarot://x/login?token=abc", LicenseURLResult::notMine, ""},
        {"", LicenseURLResult::notMine, ""},
    };
    // Each row is checked twice: once through the bare parse, then through the handler with a
    // fresh session, so calls from an earlier row cannot leak into this one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parsed = parseLicenseURL(c.url);
        EXPECT_EQ(parsed.result, c.result);
        EXPECT_EQ(parsed.token, c.token);

        test::FakeAccountSession session;
        LicenseURLHandler handler(session);
        const bool taken = handler.handle(c.url);
        // handle returns true only for accepted; every other result, badToken and noToken
        // included, returns false and makes no call.
        EXPECT_EQ(taken, c.result == LicenseURLResult::accepted);
        if (taken) {
            // An accepted URL turns into exactly one activate call carrying the token, for example
            // "activate abc" for the first row.
            EXPECT_EQ(session.ownCalls, std::vector<std::string>{std::string("activate ") + c.token});
        } else {
            EXPECT_TRUE(session.ownCalls.empty());
        }
    }
}

TEST(LicenseURLHandlerTest, OddInputNeverCrashes) {
    test::FakeAccountSession session;
    LicenseURLHandler handler(session);
    // Built with an explicit length so the NUL byte stays inside the string instead of ending the
    // literal early.
    const std::string odd[] = {std::string("pelmarot://x/login?token=a\0b", 29),
                               "pelmarot://",
                               "pelmarot://%%%/login?token=%zz",
                               std::string(20000, 'a'),
                               "pelmarot://x/login?" + std::string(10000, '&'),
                               "pelmarot://x/login?=abc"};
    // None of these activates anything, whether the input is empty after the scheme, badly
    // percent-encoded, very long, or a query of ten thousand separators.
    for (const auto& url : odd) EXPECT_FALSE(handler.handle(url));
    // A token of the backend's alphabet but a megabyte long.
    EXPECT_EQ(parseLicenseURL("pelmarot://x/login?token=" + std::string(1u << 20, 'a')).result,
              LicenseURLResult::badToken);
    EXPECT_EQ(parseLicenseURL("pelmarot://x/login?token=" + std::string(1024, 'a')).token, std::string(1024, 'a'));
}

TEST(AccountRedirectURLHandlerTest, TakesItsRedirectOnly) {
    std::vector<std::string> redirects;
    test::InMemoryKeyStore keys;
    DropboxClient client(keys, test::scratchSettings());
    DropboxAuthenticator account(client);  // the default app key's redirects
    // The redirect check is delegated to the real Dropbox account, while NotingAuthenticator
    // appends each URL it is handed to redirects.
    test::NotingAuthenticator noting([&](const std::string& url) { return account.isRedirect(url); }, redirects);
    AccountRedirectURLHandler handler(noting);
    struct Case {
        const char* url;
        bool taken;
        bool handed;
    } cases[] = {
        {"db-q7wmz2kd5rx9tbn://2/token?code=x&state=y", true, true},
        {"db-q7wmz2kd5rx9tbn://anything", true, true},
        {"db-q7wmz2kd5rx9tbn://bad url with spaces", true, false},  // taken, but dropped
        {"db-otherkey://2/token", false, false},
        {"DB-q7wmz2kd5rx9tbn://2/token", false, false},
        {"db-q7wmz2kd5rx9tbn:/2/token", false, false},
        {"pelmarot://x/login?token=a", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        redirects.clear();
        // taken and handed differ: a URL with the redirect's scheme is claimed even when it is not
        // passed on, so no later handler sees it. The scheme match is case-sensitive and needs
        // both slashes.
        EXPECT_EQ(handler.handle(c.url), c.taken);
        EXPECT_EQ(redirects.size(), c.handed ? 1u : 0u);
    }
}

// A browser sign-in's redirect reaches the destination's account among the
// accounts handed in (the one whose sign-in is under way), never another
// one; the backend's account signs in otherwise and has no handler.
TEST(AccountRedirectURLHandlerTest, RedirectsReachTheAccountsHandedIn) {
    test::InMemoryKeyStore keys;
    ShareAccounts accounts(keys, test::scratchSettings());
    // Both account sets share one key store, yet reachedOther stays zero: the redirect goes by the
    // accounts object handed in, not by anything shared through the keys.
    ShareAccounts others(keys, test::scratchSettings());
    auto* dropbox = dynamic_cast<DropboxAuthenticator*>(accounts.account(kDropboxDestination));
    auto* other = dynamic_cast<DropboxAuthenticator*>(others.account(kDropboxDestination));
    ASSERT_TRUE(dropbox && other);
    int reached = 0;
    int reachedOther = 0;
    dropbox->loginFinished = [&] { ++reached; };
    other->loginFinished = [&] { ++reachedOther; };
    const std::string redirect = "db-q7wmz2kd5rx9tbn://2/token?state=s&code=c";

    const auto handlers = accountRedirectHandlers(accounts);
    // One handler comes back for these accounts, and calling it reaches dropbox's loginFinished.
    ASSERT_EQ(handlers.size(), 1u);
    EXPECT_TRUE(handlers[0]->handle(redirect));
    EXPECT_EQ(reached, 1);

    // The application's list: the sign-in callback's handler, then these.
    test::FakeAccountSession session;
    URLEventDelegate delegate(applicationURLHandlers(std::make_shared<LicenseURLHandler>(session), accounts));
    // Reported before handle, so the redirect is handled at once rather than queued; reached then
    // goes from 1 to 2.
    delegate.applicationWillFinishLaunching();
    EXPECT_TRUE(delegate.handle(redirect));
    EXPECT_EQ(reached, 2);
    EXPECT_EQ(reachedOther, 0);
}

TEST(URLEventDelegateTest, AsksHandlersInOrderAndQueuesUntilLaunching) {
    std::vector<std::string> log;
    test::FakeAccountSession session;
    // The session and the authenticator write into the same log, which makes their relative order
    // visible.
    session.calls = &log;
    // A destination's account whose redirects start with "db-key://".
    test::NotingAuthenticator account([](const std::string& u) { return u.rfind("db-key://", 0) == 0; }, log,
                                      "dropbox ");
    URLEventDelegate delegate(
        {std::make_shared<LicenseURLHandler>(session), std::make_shared<AccountRedirectURLHandler>(account)});
    delegate.handleURLEvent("pelmarot://x/login?token=t1");
    delegate.handleURLEvent("db-key://r");
    // Nothing has run yet: both URL events are held until launching finishes.
    EXPECT_TRUE(log.empty());
    delegate.applicationWillFinishLaunching();
    // The queued URLs are replayed in arrival order, each reaching the handler that takes it.
    EXPECT_EQ(log, (std::vector<std::string>{"activate t1", "dropbox db-key://r"}));
    // A URL that no handler takes makes handle return false.
    EXPECT_FALSE(delegate.handle("mailto:someone@example.com"));
}

TEST(URLEventDelegateTest, ApplicationURLArguments) {
    // The sign-in scheme and a db-key redirect count as app URLs. A command-line flag, a web link
    // or a capitalised scheme do not.
    EXPECT_TRUE(isApplicationURL("pelmarot://x/login?token=a"));
    EXPECT_TRUE(isApplicationURL("db-key://r"));
    EXPECT_FALSE(isApplicationURL("--wait-for-pid"));
    EXPECT_FALSE(isApplicationURL("https://example.com"));
    EXPECT_FALSE(isApplicationURL("Pelmarot://x"));
}

}  // namespace
}  // namespace pm
