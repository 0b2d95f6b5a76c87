// The share sheet's model against the local backend: who a video is shared
// with, invitations by e-mail, the end of one address's access, the checks
// that refuse an invitation before any request, and the copy of the link.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend_client/backend_fixture.h"
#include "share/fake_pasteboard.h"
#include "share/share_services.h"
#include "share/sheet/email_parser.h"
#include "share/sheet/share_sheet_services.h"
#include "share/sheet/share_view_model.h"
#include "support/analytics.h"
#include "support/support_fakes.h"

namespace pm {
namespace {

using test::runMainLoopFor;
using test::runMainLoopUntil;

// Each case goes through both ways into EmailParser: the list form validEmails({text}), which
// returns the accepted addresses trimmed, and parse(text) followed by validEmails() with no
// argument. For a valid text both must yield exactly one address; for an invalid one both yield
// none.
TEST(EmailParser, AcceptsWholeAddressesAfterTrimmingSpacesAndTabs) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"ada@example.org", true},
        {"  ada@example.org\t", true},            // blanks and tabs around pass
        {"A.B_C%D+E-F@mail-1.example.co", true},  // every allowed sign
        {"ada@example.io", true},                 // two letters at the end
        {"ada@example.o", false},                 // one letter at the end
        {"ada@example", false},                   // no dot after the at sign
        {"ada lovelace@example.org", false},      // a space inside
        {"ada@exa mple.org", false},
        {"ada@@example.org", false},
        {"ada@example.org\n", false},  // line breaks are not trimmed
        {"x ada@example.org", false},  // the whole text must match
        {"ada@example.org y", false},
        {"ada@example.org1", false},
        {"", false},
        {"   ", false},
    };
    for (const auto& c : cases) {
        EmailParser parser;
        const auto result = parser.validEmails({c.text});
        if (c.valid) {
            ASSERT_EQ(result.size(), 1u) << '"' << c.text << '"';
            EXPECT_EQ(result[0], EmailParser::trimmed(c.text));
            EXPECT_EQ(result[0].find_first_of(" \t"), std::string::npos);
        } else {
            EXPECT_TRUE(result.empty()) << '"' << c.text << '"';
        }
        parser.parse(c.text);
        // After parse() the optional is engaged even when nothing passed: an invalid text gives an
        // empty list, not an empty optional, which is why the size check below may dereference it.
        ASSERT_TRUE(parser.validEmails());
        EXPECT_EQ(parser.validEmails()->size(), c.valid ? 1u : 0u) << '"' << c.text << '"';
    }
}

// The list form is all or nothing: every part trimmed and accepted, or an empty vector. An empty
// input list also gives an empty vector.
TEST(EmailParser, OneBadAddressRefusesTheWholeList) {
    const EmailParser parser;
    EXPECT_EQ(parser.validEmails({" a@example.org", "b@example.co "}),
              (std::vector<std::string>{"a@example.org", "b@example.co"}));
    EXPECT_TRUE(parser.validEmails({"a@example.org", "b@example"}).empty());
    EXPECT_TRUE(parser.validEmails({}).empty());

    EmailParser p;
    // Before the first parse() there is no list at all, only an empty optional.
    EXPECT_FALSE(p.validEmails());
    // parse() splits at commas and trims each part, so the blank after the comma does no harm and
    // both addresses come back in their order.
    p.parse("a@example.org, b@example.co");
    EXPECT_EQ(*p.validEmails(), (std::vector<std::string>{"a@example.org", "b@example.co"}));
    p.parse("a@example.org,");  // an empty part after the comma
    EXPECT_TRUE(p.validEmails()->empty());
    // A semicolon is not a separator, so the whole text is one part that fails, and the list is
    // empty.
    p.parse("a@example.org;b@example.co");
    EXPECT_TRUE(p.validEmails()->empty());
}

// ---- the model ----

struct ViewCall {
    // what names the callback; inserted and removed are filled only for "update". The defaulted ==
    // lets a whole recorded sequence be compared with an expected vector in one EXPECT_EQ.
    std::string what;
    ShareRowSet inserted, removed;
    bool operator==(const ViewCall&) const = default;
};

// Appends one ViewCall per callback in the order the model makes them, so tests can assert the
// exact sequence, such as show, update, hide.
class RecordingShareView final : public ShareViewModelToView {
public:
    std::vector<ViewCall> calls;
    void showProgress() override { calls.push_back({"show", {}, {}}); }
    void hideProgress() override { calls.push_back({"hide", {}, {}}); }
    void updateEmailList(const ShareRowSet& inserted, const ShareRowSet& removed) override {
        calls.push_back({"update", inserted, removed});
    }
    void didSendInvitations() override { calls.push_back({"sent", {}, {}}); }
};

const ViewCall kShow{"show", {}, {}};
const ViewCall kHide{"hide", {}, {}};
const ViewCall kSent{"sent", {}, {}};
// inserted({2}) builds an update that inserts row 2 and removes nothing; removed is the mirror
// image.
ViewCall inserted(ShareRowSet rows) { return {"update", std::move(rows), {}}; }
ViewCall removed(ShareRowSet rows) { return {"update", {}, std::move(rows)}; }

class ShareViewModelTest : public test::BackendFixture {
protected:
    void SetUp() override {
        BackendFixture::SetUp();
        analyticsSpy = std::make_shared<test::RecordingAnalytics>();
        // The spy is installed globally; TearDown puts nullptr back so no later test records into
        // it.
        setAnalyticsClient(analyticsSpy);
        clipboard = std::make_shared<test::FakePasteboard>();

        account = server.ensureAccount("ada@example.org", "Ada", "Lovelace");
        auto& session = accountSession();
        session.setListener(listener);
        session.login();
        session.activate(server.issueSignInToken(account));
        // Sign-in completes on the main loop. The share POST below carries the session's
        // authorization headers, so it must wait until the listener has seen the login.
        ASSERT_TRUE(runMainLoopUntil([&] { return !listener->logins.empty(); }));
        server.addVideos(account, {nlohmann::json{{"videoId", "v1"}, {"name", "clip"}, {"status", "uploaded"}}});
        const nlohmann::json share{{"videoId", "v1"},
                                   {"name", "Shared"},
                                   {"type", "email"},
                                   {"data", {"b@example.org", "c@example.org"}},
                                   {"deviceName", "box"}};
        const auto reply = send("POST", backendURL(test::sharedSettings(), {"shares"}), share.dump());
        shareId = nlohmann::json::parse(reply.bodyText(), nullptr, false).value("shareId", "");
        // An empty identifier stops the setup here rather than letting every test fail later on a
        // missing share.
        ASSERT_FALSE(shareId.empty());
        server.clearJournal();
    }
    void TearDown() override {
        setAnalyticsClient(nullptr);
        BackendFixture::TearDown();
    }

    // Sends one request with the signed-in session's headers and spins the main loop until the
    // callback stores the reply. On a timeout the EXPECT fails and a default Response is returned,
    // so callers still get a value.
    http::Response send(const std::string& method, const std::string& url, const std::string& body = {}) {
        http::Session session({std::nullopt, false});
        http::Request r;
        r.method = method;
        r.url = url;
        r.headers = authorizationHeaders(accountSession());
        // Only a non-empty body is parsed and attached, so GET requests go out without one.
        if (!body.empty()) setJSONBody(r, nlohmann::json::parse(body));
        std::optional<http::Response> out;
        session.send(std::move(r), [&](const http::Response& x) { out = x; });
        EXPECT_TRUE(runMainLoopUntil([&] { return out.has_value(); }));
        return out.value_or(http::Response{});
    }

    // Builds the model's services with the shared helper: the fixture's account session, its fake
    // clipboard and the common device name.
    ShareSheetServices sheetServices() { return test::shareSheetServices(accountSession(), clipboard); }
    // Mirrors the device name in the services, so request bodies can be compared with the
    // deviceName the model sends.
    static constexpr const char* kDeviceName = test::kShareSheetDeviceName;
    std::shared_ptr<ShareViewModel> makeModel(ShareMediaInfo media) {
        auto m = std::make_shared<ShareViewModel>(std::move(media), sheetServices());
        m->setView(view);
        return m;
    }
    std::shared_ptr<ShareViewModel> makeModel() {
        // The default media is the link for the SetUp share, its identifier and the video "v1".
        return makeModel({shareLinkURL(test::sharedSettings(), shareId), shareId, std::string("v1")});
    }
    // Runs the main loop until the model's request has been answered.
    bool settle(const ShareViewModel& m) {
        // The model reports busy from the moment a request starts until its answer is handled;
        // settle is false if that state does not end before the loop gives up.
        return runMainLoopUntil([&] { return !m.operationInProgress(); });
    }
    std::vector<std::string> sharedEmailsAtBackend() {
        // Reads the share straight from the backend, bypassing the model; an undecodable reply
        // counts as no addresses.
        const auto info = ShareVideoInfo::decode(send("GET", shareInfoURL(test::sharedSettings(), shareId)).body);
        return info ? info->sharedEmails : std::vector<std::string>{};
    }
    // The JSON bodies the backend received for a method and path.
    std::vector<nlohmann::json> bodies(const std::string& method, const std::string& path) {
        std::vector<nlohmann::json> out;
        // Parsing without exceptions turns a non-JSON body into a discarded value, which then
        // simply fails to equal any expected body.
        for (const auto& e : server.journal(method, path)) out.push_back(nlohmann::json::parse(e.body, nullptr, false));
        return out;
    }
    std::string sharePath() const { return "/v1/shares/" + shareId; }

    localbackend::Account account;
    std::string shareId;
    std::shared_ptr<RecordingShareView> view = std::make_shared<RecordingShareView>();
    std::shared_ptr<test::RecordingAnalytics> analyticsSpy;
    std::shared_ptr<test::FakePasteboard> clipboard;
};

TEST_F(ShareViewModelTest, ShareInformationAppendsTheAddressesOnce) {
    auto model = makeModel();
    model->fetchShareInfo();
    // The request starts at once, so the model is busy before the loop has run at all.
    EXPECT_TRUE(model->operationInProgress());
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(model->emails(), (std::vector<std::string>{"b@example.org", "c@example.org"}));
    // Two addresses give one update inserting rows 0 and 1, framed by show and hide.
    EXPECT_EQ(view->calls, (std::vector<ViewCall>{kShow, inserted({0, 1}), kHide}));
    ASSERT_EQ(server.journal("GET", sharePath() + "/info").size(), 1u);
    // The model authenticates with the session's device token as a bearer token.
    EXPECT_EQ(server.journal("GET", sharePath() + "/info")[0].header("Authorization"),
              "Bearer " + *accountSession().deviceToken());

    // Read again: nothing new, no rows reported.
    view->calls.clear();
    // The second read returns the same two addresses. Only addresses not yet listed are appended,
    // so no update call is made and the count stays at 2.
    model->fetchShareInfo();
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(model->emails().size(), 2u);
    EXPECT_EQ(view->calls, (std::vector<ViewCall>{kShow, kHide}));
}

TEST_F(ShareViewModelTest, AnInvitationSendsTheCheckedAddressesAndAppendsOnlyNewRows) {
    auto model = makeModel();
    model->fetchShareInfo();
    ASSERT_TRUE(settle(*model));
    view->calls.clear();

    // c is already listed and d carries blanks. Both go out trimmed in one POST, but only d is
    // new, so only row 2 is inserted.
    model->invite({"c@example.org", " d@example.org "});
    EXPECT_TRUE(model->operationInProgress());
    ASSERT_TRUE(settle(*model));
    const auto sent = bodies("POST", "/v1/shares");
    ASSERT_EQ(sent.size(), 1u);
    const nlohmann::json expected{{"videoId", "v1"},
                                  {"name", "Shared"},
                                  {"type", "email"},
                                  {"data", {"c@example.org", "d@example.org"}},
                                  {"deviceName", kDeviceName}};
    EXPECT_EQ(sent[0], expected);
    EXPECT_EQ(model->emails(), (std::vector<std::string>{"b@example.org", "c@example.org", "d@example.org"}));
    // The insertion is reported before the "sent" callback, and hiding the progress comes last.
    EXPECT_EQ(view->calls, (std::vector<ViewCall>{kShow, inserted({2}), kSent, kHide}));
    EXPECT_EQ(analyticsSpy->names(), std::vector<std::string>{"didSendToEmail"});
    EXPECT_TRUE(presenter->alerts.empty());
    // The invitation joined the video's share: a sheet opened later lists it.
    EXPECT_EQ(sharedEmailsAtBackend(), (std::vector<std::string>{"b@example.org", "c@example.org", "d@example.org"}));
}

// Every refusal happens before any request; the list and the field stay.
TEST_F(ShareViewModelTest, RefusedInvitationsSendNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> emails;
        const char* message;  // none: refused without a word
    };
    const Case cases[] = {
        {"own address beside others", {"e@example.org", "ada@example.org"}, "SendYourselfError"},
        {"own address with blanks", {" ada@example.org"}, "SendYourselfError"},
        {"no dot after the at sign", {"e@example"}, "InvalidEmalSend"},
        {"one bad among several", {"e@example.org", "f@example.o", "g@example.org"}, "InvalidEmalSend"},
        {"a blank inside", {"e f@example.org"}, "InvalidEmalSend"},
        {"nobody", {}, nullptr},
    };
    // One model serves every case, since a refused invitation leaves its list and state untouched.
    auto model = makeModel();
    for (const auto& c : cases) {
        presenter->alerts.clear();
        view->calls.clear();
        model->invite(c.emails);
        // The loop runs briefly so that any request that had been started would reach the journal
        // before it is checked.
        runMainLoopFor(std::chrono::milliseconds(50));
        EXPECT_TRUE(server.journal("POST", "/v1/shares").empty()) << c.name;
        EXPECT_TRUE(view->calls.empty()) << c.name;
        EXPECT_FALSE(model->operationInProgress()) << c.name;
        if (c.message) {
            ASSERT_EQ(presenter->alerts.size(), 1u) << c.name;
            // Each refusal with a message raises one warning alert under a fixed title. Its
            // message is the localized text for the key, and the last check proves the key itself
            // was looked up rather than shown.
            EXPECT_EQ(presenter->alerts[0].style, AlertStyle::warning) << c.name;  // not the information icon
            EXPECT_EQ(presenter->alerts[0].title, "Failed to invite by e-mail");
            EXPECT_EQ(presenter->alerts[0].message, localizedString(c.message)) << c.name;
            EXPECT_NE(presenter->alerts[0].message, c.message) << "the text, not the key";
        } else {
            EXPECT_TRUE(presenter->alerts.empty()) << c.name;
        }
    }
    // No refused case records an analytics event.
    EXPECT_TRUE(analyticsSpy->names().empty());

    // Without a view the refusal is silent.
    model->setView({});
    model->invite({"e@example"});
    EXPECT_TRUE(presenter->alerts.empty());
}

// Without a user record the own address cannot be told, but the form of
// every address is still checked.
TEST_F(ShareViewModelTest, WithoutAUserRecordAddressesAreStillChecked) {
    // After logout the session has no user record, so the services' ownEmail returns nullopt and
    // the own-address check has nothing to compare against.
    accountSession().logout();
    ASSERT_FALSE(accountSession().userInfo());
    auto model = makeModel();
    // "e@example" has no dot after the at sign, so the form check alone refuses it.
    model->invite({"e@example"});
    runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(server.journal("POST", "/v1/shares").empty());
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].message, localizedString("InvalidEmalSend"));
}

TEST_F(ShareViewModelTest, AnInvitationWaitsForTheRunningRequest) {
    auto model = makeModel();
    model->fetchShareInfo();
    // An invitation made while the read runs is dropped, not queued: even after settling no POST
    // reaches the backend, and no alert is raised.
    model->invite({"d@example.org"});  // while the read runs: nothing
    ASSERT_TRUE(settle(*model));
    EXPECT_TRUE(server.journal("POST", "/v1/shares").empty());
    EXPECT_TRUE(presenter->alerts.empty());
}

TEST_F(ShareViewModelTest, RevokingRemovesTheRowOnlyWhenTheBackendAgrees) {
    auto model = makeModel();
    model->fetchShareInfo();
    ASSERT_TRUE(settle(*model));

    // Refused: the row stays, the busy state ends, the alert names the operation.
    localbackend::Fault fault;
    // A 500 answer for one DELETE on any share path; after that single use the route answers
    // normally.
    fault.status = 500;
    fault.times = 1;
    server.setFault("DELETE", "/v1/shares/.*", fault);
    view->calls.clear();
    // The first revoke meets the fault. The list keeps both rows, the view sees only show and
    // hide, and one alert is raised.
    model->revokeAccess("b@example.org");
    EXPECT_TRUE(model->operationInProgress());
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(model->emails(), (std::vector<std::string>{"b@example.org", "c@example.org"}));
    EXPECT_EQ(view->calls, (std::vector<ViewCall>{kShow, kHide}));
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].title, "Failed to remove access");

    // Accepted: row 0 goes, and the backend no longer lists the address.
    view->calls.clear();
    // The fault is used up, so this revoke succeeds and b, at row 0, is removed.
    model->revokeAccess("b@example.org");
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(model->emails(), std::vector<std::string>{"c@example.org"});
    EXPECT_EQ(view->calls, (std::vector<ViewCall>{kShow, removed({0}), kHide}));
    const auto sent = bodies("DELETE", sharePath());
    // The journal holds both DELETE bodies, the refused one and this one, so the body of the
    // accepted request is sent[1].
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], (nlohmann::json{{"email", "b@example.org"}, {"deviceName", kDeviceName}}));
    EXPECT_EQ(sharedEmailsAtBackend(), std::vector<std::string>{"c@example.org"});

    // An address no longer listed: the backend agrees, the list stays.
    view->calls.clear();
    // The backend accepts the revoke of an address it no longer lists, and since the model has no
    // such row no update is reported.
    model->revokeAccess("b@example.org");
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(model->emails(), std::vector<std::string>{"c@example.org"});
    EXPECT_EQ(view->calls, (std::vector<ViewCall>{kShow, kHide}));
}

// The share identifier travels percent-encoded in its own path segment:
// the backend receives it exactly, and no other route is reached.
TEST_F(ShareViewModelTest, IdentifiersArePercentEncodedIntoThePath) {
    // The identifier holds a blank, a percent-encoded slash and a question mark. The journal shows
    // it arrived as one whole segment under the info route.
    auto model = makeModel({std::nullopt, std::string("x y%2F?"), std::string("v1")});
    model->fetchShareInfo();
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(server.journal("GET", "/v1/shares/x y%2F?/info").size(), 1u);
    EXPECT_TRUE(model->emails().empty());
    // The backend holds no share with this identifier, so the read fails with an alert and the
    // list stays empty.
    ASSERT_EQ(presenter->alerts.size(), 1u);  // the backend knows no such share
    EXPECT_EQ(presenter->alerts[0].title, "Failed to read the shares");

    model->revokeAccess("b@example.org");
    ASSERT_TRUE(settle(*model));
    // The DELETE reaches only that identifier's path, and the real share keeps both of its
    // addresses.
    EXPECT_EQ(server.journal("DELETE", "/v1/shares/x y%2F?").size(), 1u);
    EXPECT_EQ(sharedEmailsAtBackend().size(), 2u);

    // A dot segment would name another path once normalised: no request.
    server.clearJournal();
    // With ".." as the identifier neither call starts a request. The model is not busy immediately
    // afterwards, and the journal stays empty after the loop.
    auto dots = makeModel({std::nullopt, std::string(".."), std::string("v1")});
    dots->fetchShareInfo();
    dots->revokeAccess("b@example.org");
    EXPECT_FALSE(dots->operationInProgress());
    runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(server.journal().empty());
}

TEST_F(ShareViewModelTest, AVideoWithoutAShareAsksNothingAndCopiesNothing) {
    // No identifier and an empty one are treated alike: no request is sent, the view gets no
    // callbacks, and copyLink returns false.
    for (const auto& id : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        auto model = makeModel({std::nullopt, id, std::string("v1")});
        model->fetchShareInfo();
        model->revokeAccess("b@example.org");
        EXPECT_FALSE(model->operationInProgress());
        EXPECT_TRUE(view->calls.empty());
        EXPECT_FALSE(model->copyLink());
    }
    runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(server.journal().empty());
    // The clipboard was never cleared and no analytics event was recorded.
    EXPECT_EQ(clipboard->clears, 0);
    EXPECT_TRUE(analyticsSpy->names().empty());
}

TEST_F(ShareViewModelTest, CopyPutsTheLinkOnTheClipboard) {
    auto model = makeModel();
    // With "before" already on the clipboard, copyLink clears it once and leaves only the link,
    // made of the server's base URL, "/share/" and the identifier.
    clipboard->texts = {"before"};
    EXPECT_TRUE(model->copyLink());
    EXPECT_EQ(clipboard->clears, 1);
    EXPECT_EQ(clipboard->texts, std::vector<std::string>{server.baseURL() + "/share/" + shareId});
    EXPECT_EQ(analyticsSpy->names(), std::vector<std::string>{"didCopyUrl"});
}

// A reply that arrives after the sheet went still updates the model.
TEST_F(ShareViewModelTest, RepliesAfterTheViewWentUpdateTheModelOnly) {
    auto model = makeModel();
    model->fetchShareInfo();
    // The fixture drops its pointer to the view while the read is running. The answer still fills
    // the model's list with both addresses.
    view.reset();
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(model->emails().size(), 2u);
}

}  // namespace
}  // namespace pm
