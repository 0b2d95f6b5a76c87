// The local backend's web sign-in page: its button hands a fresh sign-in
// token back through the "pelmarot" URL scheme, which then registers a device.
#include <gtest/gtest.h>

#include <QUrl>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include "backend_client/backend_fixture.h"
#include "support/scratch_settings.h"

namespace pm {
namespace {

using test::runMainLoopUntil;

// Fixture over the running local server; send posts any request through a fresh session and waits
// on the main loop, returning an empty Response if no reply comes.
class LocalBackendTest : public test::BackendFixture {
protected:
    http::Response send(http::Request r) {
        http::Session session({std::nullopt, false});
        std::optional<http::Response> out;
        session.send(std::move(r), [&](const http::Response& x) { out = x; });
        EXPECT_TRUE(runMainLoopUntil([&] { return out.has_value(); }));
        return out.value_or(http::Response{});
    }
};

// The server's own address in a browser leads to the web application (it
// answered raw JSON, {"error":"not found"}); signed out, that page says how
// to sign in.
TEST_F(LocalBackendTest, TheServersAddressLeadsABrowserToTheWebApplication) {
    http::Request root;
    root.url = server.baseURL() + "/";
    const auto reply = send(root);
    // The bare address answers 303 to the web application rather than a JSON error.
    EXPECT_EQ(reply.status, 303);
    const auto location = http::headerValueIgnoringCase(reply.headers, "Location").value_or("");
    EXPECT_EQ(location, "/web");
    http::Request web;
    // Location is a path, so it is appended to the base URL to follow the redirect.
    web.url = server.baseURL() + location;
    const auto page = send(web);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(http::headerValueIgnoringCase(page.headers, "Content-Type").value_or(""), "text/html; charset=utf-8");
    // Without a signed-in account the page shows the signed-out heading; on failure the whole page
    // is printed.
    EXPECT_NE(page.bodyText().find("<h1>Not signed in</h1>"), std::string::npos) << page.bodyText();
    // Nothing else of the server changed: an unknown address is still unknown.
    http::Request other;
    other.url = server.baseURL() + "/nothing-here";
    EXPECT_EQ(send(other).status, 404);
}

TEST_F(LocalBackendTest, TheSignInPageHandsATokenToTheApplication) {
    http::Request page;
    // The sign-in page, opened as the application does with client=mac, holds a form that posts
    // back to /login.
    page.url = server.baseURL() + "/login?client=mac";
    const auto html = send(page);
    EXPECT_EQ(html.status, 200);
    EXPECT_NE(html.bodyText().find("<form method=\"post\" action=\"/login\">"), std::string::npos);
    EXPECT_NE(html.bodyText().find("<button"), std::string::npos);

    http::Request button;
    button.method = "POST";
    button.url = server.baseURL() + "/login";
    const std::string form = "email=ada%40example.org&firstName=Ada&lastName=L";
    button.body.assign(form.begin(), form.end());
    button.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    const auto reply = send(button);
    // The answer redirects to pelmarot:/login?token=...; QUrl splits out scheme, path and query.
    EXPECT_EQ(reply.status, 303);
    const auto location = http::headerValueIgnoringCase(reply.headers, "Location").value_or("");
    const QUrl url(QString::fromStdString(location));
    EXPECT_EQ(url.scheme().toStdString(), "pelmarot");
    EXPECT_EQ(url.path().toStdString(), "/login") << "the application takes exactly the path /login";
    const std::string token = QUrlQuery(url).queryItemValue("token").toStdString();
    ASSERT_FALSE(token.empty());

    // login() is called before activate(token), as the application does; the listener then records
    // the first name of the account that signed in.
    auto& session = accountSession();
    session.setListener(listener);
    session.login();
    session.activate(token);
    ASSERT_TRUE(runMainLoopUntil([&] { return !listener->logins.empty(); }));
    EXPECT_EQ(listener->logins[0], "Ada");
    EXPECT_EQ(session.userInfo()->email, "ada@example.org");
    // Activating the token registered exactly one device.
    EXPECT_EQ(server.count("devices"), 1);

    // A sign-in token works once only.
    session.login();
    // Activating the same token a second time reaches the listener as a failure, not a login.
    session.activate(token);
    ASSERT_TRUE(runMainLoopUntil([&] { return !listener->failures.empty(); }));
}

TEST_F(LocalBackendTest, RoutesNeedTheDeviceToken) {
    http::Request r;
    r.method = "POST";
    r.url = server.baseURL() + "/v1/heartbeat";
    // A token the server never issued gives 401, which classifyResponse maps to
    // DeviceIdTokenInvalid.
    r.headers = authorizationHeaders("made-up");
    const auto reply = send(r);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(classifyResponse(reply), PelmarotError::known(ServerErrorCode::DeviceIdTokenInvalid));
}

}  // namespace
}  // namespace pm

namespace pm {
namespace {

// The video's whole course for one signed-in account: create, thumbnails, upload URL, marking it
// uploaded, sharing, revoking and deleting.
TEST_F(LocalBackendTest, VideosAndSharesOfTheSignedInUser) {
    ASSERT_TRUE(signIn());
    // call signs each request with the session's token, adds a JSON body when one is given,
    // expects a status below 400 and parses the reply; an empty body parses as null.
    auto call = [&](const std::string& method, const std::string& url, const nlohmann::json* body) {
        http::Request r;
        r.method = method;
        r.url = url;
        r.headers = authorizationHeaders(accountSession());
        if (body) setJSONBody(r, *body);
        auto reply = send(r);
        EXPECT_TRUE(reply.status && *reply.status < 400) << method << " " << url << " " << reply.bodyText();
        // With exceptions off, a reply that is not JSON gives a discarded value instead of
        // throwing, so the checks that follow fail on their own.
        return nlohmann::json::parse(reply.bodyText().empty() ? "null" : reply.bodyText(), nullptr, false);
    };
    // Creating a video answers with its videoId and strings for bucket, path and token.
    const nlohmann::json create{{"deviceName", "box"}, {"name", "clip"}, {"storageMode", "pelmarot"}};
    const auto created = call("POST", backendURL(pm::test::sharedSettings(), {"videos"}), &create);
    const std::string id = created.value("videoId", "");
    ASSERT_FALSE(id.empty());
    for (const char* k : {"bucket", "path", "token"}) EXPECT_TRUE(created[k].is_string()) << k;
    const auto thumbs = call("GET", thumbnailUploadURL(pm::test::sharedSettings(), id), nullptr);
    for (const char* k : {"thumbnailId", "originalUrl", "resizedUrl"}) EXPECT_TRUE(thumbs[k].is_string()) << k;
    EXPECT_TRUE(call("GET", videoUploadURL(pm::test::sharedSettings(), id), nullptr)["url"].is_string());
    // The thumbnailId handed out by the thumbnail call is passed back when the video is marked
    // uploaded.
    const nlohmann::json patch{{"status", "uploaded"}, {"duration", 12.5}, {"thumbnailId", thumbs["thumbnailId"]}};
    call("PATCH", videoURL(pm::test::sharedSettings(), id, ""), &patch);
    // An email share for the video; its answer carries the shareId checked below.
    const nlohmann::json share{
        {"videoId", id}, {"name", "Shared"}, {"type", "email"}, {"data", {"a@b.c"}}, {"deviceName", "box"}};
    const std::string shareId =
        call("POST", backendURL(pm::test::sharedSettings(), {"shares"}), &share).value("shareId", "");
    ASSERT_FALSE(shareId.empty());

    // Reading the video back shows the patched status, a duration, a creation time and the share
    // it now belongs to.
    const auto video = call("GET", videoURL(pm::test::sharedSettings(), id, ""), nullptr);
    EXPECT_EQ(video["status"], "uploaded");
    EXPECT_EQ(video["shareId"], shareId);
    EXPECT_TRUE(video["createdAt"].is_string());
    EXPECT_TRUE(video["duration"].is_number());
    EXPECT_EQ(call("GET", shareInfoURL(pm::test::sharedSettings(), shareId), nullptr)["sharedEmails"],
              nlohmann::json::array({"a@b.c"}));
    const nlohmann::json revoke{{"email", "a@b.c"}, {"deviceName", "box"}};
    // The DELETE carries a body naming the one address whose access ends; afterwards the share
    // lists no emails.
    call("DELETE", backendURL(pm::test::sharedSettings(), {"shares", shareId}), &revoke);
    EXPECT_TRUE(call("GET", shareInfoURL(pm::test::sharedSettings(), shareId), nullptr)["sharedEmails"].empty());
    // The account's video list is a JSON array holding only the one video made here.
    EXPECT_EQ(call("GET", backendURL(pm::test::sharedSettings(), {"videos"}), nullptr).size(), 1u);
    call("DELETE", videoURL(pm::test::sharedSettings(), id, ""), nullptr);
    // Deleting the video leaves no videos on the server.
    EXPECT_EQ(server.count("videos"), 0);
}

}  // namespace
}  // namespace pm

namespace pm {
namespace {

// A share answers its owner only: another account can neither read who it
// is shared with, nor end an address's access, nor invite to the video.
TEST_F(LocalBackendTest, SharesAnswerTheirOwnerOnly) {
    ASSERT_TRUE(signIn());  // the owner, through the application's session
    // The token is passed explicitly so the same helper can speak for the owner and for the other
    // account; it returns the raw reply so statuses can be checked.
    auto call = [&](const std::string& method, const std::string& url, const std::string& token,
                    const std::optional<nlohmann::json>& body) {
        http::Request r;
        r.method = method;
        r.url = url;
        r.headers = authorizationHeaders(token);
        if (body) setJSONBody(r, *body);
        return send(r);
    };
    // signIn has succeeded, so the session has a device token to dereference.
    const std::string owner = *accountSession().deviceToken();
    const auto created =
        call("POST", backendURL(pm::test::sharedSettings(), {"videos"}), owner, nlohmann::json{{"name", "clip"}});
    const std::string videoId = nlohmann::json::parse(created.bodyText()).value("videoId", "");
    const nlohmann::json invite{
        {"videoId", videoId}, {"name", "Shared"}, {"type", "email"}, {"data", {"a@example.org"}}};
    const auto shared = call("POST", backendURL(pm::test::sharedSettings(), {"shares"}), owner, invite);
    const std::string shareId = nlohmann::json::parse(shared.bodyText()).value("shareId", "");
    ASSERT_FALSE(shareId.empty());

    // Another account's device.
    const auto other = server.ensureAccount("eve@example.org", "Eve", "E");
    const auto registered = call("POST", backendURL(pm::test::sharedSettings(), {"devices", "eve-box"}),
                                 server.issueSignInToken(other), nlohmann::json{{"deviceName", "eve-box"}});
    // Parsed without exceptions; a bad reply leaves eve empty and the assertion prints the body.
    const std::string eve = nlohmann::json::parse(registered.bodyText(), nullptr, false).value("token", "");
    ASSERT_FALSE(eve.empty()) << registered.bodyText();

    // Reading who a share reaches, ending an address's access and inviting to the video all answer
    // 404 for an account that does not own it.
    EXPECT_EQ(call("GET", shareInfoURL(pm::test::sharedSettings(), shareId), eve, std::nullopt).status, 404);
    EXPECT_EQ(call("DELETE", backendURL(pm::test::sharedSettings(), {"shares", shareId}), eve,
                   nlohmann::json{{"email", "a@example.org"}})
                  .status,
              404);
    const nlohmann::json intrude{
        {"videoId", videoId}, {"name", "Shared"}, {"type", "email"}, {"data", {"eve@example.org"}}};
    EXPECT_EQ(call("POST", backendURL(pm::test::sharedSettings(), {"shares"}), eve, intrude).status, 404);

    // The owner's view is unchanged, so none of Eve's requests added or removed an address.
    const auto info = nlohmann::json::parse(
        call("GET", shareInfoURL(pm::test::sharedSettings(), shareId), owner, std::nullopt).bodyText());
    EXPECT_EQ(info["sharedEmails"], nlohmann::json::array({"a@example.org"}));

    // The owner's further invitation joins the same share.
    const nlohmann::json more{
        {"videoId", videoId}, {"name", "Shared"}, {"type", "email"}, {"data", {"a@example.org", "b@example.org"}}};
    EXPECT_EQ(nlohmann::json::parse(
                  call("POST", backendURL(pm::test::sharedSettings(), {"shares"}), owner, more).bodyText())["shareId"],
              shareId);
    const auto after = nlohmann::json::parse(
        call("GET", shareInfoURL(pm::test::sharedSettings(), shareId), owner, std::nullopt).bodyText());
    EXPECT_EQ(after["sharedEmails"], nlohmann::json::array({"a@example.org", "b@example.org"}));
    EXPECT_EQ(server.count("shares"), 1);
}

}  // namespace
}  // namespace pm

namespace pm {
namespace {

// Names and messages are kept and handed to others as they came, in JSON
// lists: a form whose text is not UTF-8 is refused and nothing of it kept.
// A file's bytes are no text.
TEST_F(LocalBackendTest, FormTextThatIsNotUTF8IsRefused) {
    ASSERT_TRUE(signIn());
    // Baseline count, so the checks below can show that refused forms make no account.
    const auto accounts = server.count("accounts");
    // login posts the form as given; a null type sends no Content-Type header at all.
    auto login = [&](const std::string& form, const char* type) {
        http::Request r;
        r.method = "POST";
        r.url = server.baseURL() + "/login";
        r.body.assign(form.begin(), form.end());
        if (type) r.headers = {{"Content-Type", type}};
        return send(r);
    };
    const char* urlEncoded = "application/x-www-form-urlencoded";
    // Latin-1, an overlong "@", a cut sequence; with and without the form's type.
    for (const char* email : {"caf%E9%40x.io", "me%C0%80x.io", "me%40x.io%E2%82"}) {
        for (const char* type : {urlEncoded, static_cast<const char*>(nullptr)}) {
            SCOPED_TRACE(std::string(email) + (type ? " (form)" : " (no type)"));
            const auto reply = login(std::string("email=") + email + "&firstName=N", type);
            EXPECT_EQ(reply.status, 400);
            EXPECT_FALSE(http::headerValueIgnoringCase(reply.headers, "Location"));
        }
    }
    // A non-UTF-8 byte in the first name is refused as well.
    EXPECT_EQ(login("email=me%40x.io&firstName=%FF", urlEncoded).status, 400);
    // None of the refused forms created an account.
    EXPECT_EQ(server.count("accounts"), accounts);
    // UTF-8 text is kept as it came.
    EXPECT_EQ(login("email=caf%C3%A9%40x.io&firstName=Zo%C3%AB", urlEncoded).status, 303);
    EXPECT_EQ(server.count("accounts"), accounts + 1);
    // Asking ensureAccount for the stored address with empty names returns the kept account, whose
    // first name still holds the bytes C3 AB.
    EXPECT_EQ(server.ensureAccount("caf\xC3\xA9@x.io", "", "").firstName, "Zo\xC3\xAB");

    // The contact form: its message must be text, its attached log need not.
    // A description sent as a file, or a log whose name is not UTF-8, is no
    // way round it.
    auto message = [&](const std::string& description, const std::string& log, const std::string& descriptionFile = {},
                       const std::string& logName = "p.log") {
        const std::string asFile = descriptionFile.empty() ? "" : "; filename=\"" + descriptionFile + "\"";
        const std::string form = "--b\r\nContent-Disposition: form-data; name=\"description\"" + asFile + "\r\n\r\n" +
                                 description +
                                 "\r\n--b\r\nContent-Disposition: form-data; name=\"input\"; filename=\"" + logName +
                                 "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + log + "\r\n--b--\r\n";
        http::Request r;
        r.method = "POST";
        r.url = backendURL(pm::test::sharedSettings(), {"usermessage"});
        r.headers = authorizationHeaders(accountSession());
        r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=b");
        r.body.assign(form.begin(), form.end());
        return send(r);
    };
    // A Latin-1 byte in the description is refused, whether the description is a field or is sent
    // as a file.
    EXPECT_EQ(message("It broke \xE9t\xE9", "log").status, 400);
    EXPECT_EQ(message("It broke \xE9t\xE9", "log", "d.txt").status, 400);
    // Even UTF-8 text is refused when the description comes as a file.
    EXPECT_EQ(message("It broke \xC3\xA9t\xC3\xA9", "log", "d.txt").status, 400);
    // A log whose filename is not UTF-8 is refused.
    EXPECT_EQ(message("It broke", "log", {}, "caf\xE9.log").status, 400);
    // None of the refused messages was stored.
    EXPECT_EQ(server.count("messages"), 0);
    // The length 4 keeps the NUL byte; a log of arbitrary bytes beside a UTF-8 description is
    // accepted and stored.
    EXPECT_EQ(message("It broke \xC3\xA9t\xC3\xA9", std::string("\xFF\xFE\x00\x80", 4)).status, 200);
    EXPECT_EQ(server.count("messages"), 1);
}

}  // namespace
}  // namespace pm
