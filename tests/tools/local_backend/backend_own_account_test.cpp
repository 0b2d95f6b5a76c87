// The real `pelmarot-backend` belongs to the account that runs it: another
// account of the machine (uid 65534, where the test runs as root) gets
// nothing from either port, not even with the user's own token; the user's
// browser serves no other site with it (Host, Origin, the pages' headers);
// tokens that travel on command lines are used once and shortly, and a
// device's token ends at sign-out, with the browser's web session.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>

#include "backend_process.h"
#include "platform/net/socket_owner.h"
#include "support/other_account.h"
#include "support/test_util.h"
#include "tools/local_backend/local_backend.h"
#include "tools/local_backend/own_account.h"
#include "tools/local_backend/storage_routes.h"

namespace pm {
namespace {

using namespace test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BackendOwnAccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = makeTempDir("backend-own-account");
        bool started = false;
        for (int attempt = 0; attempt < 5 && !started; ++attempt)
            started = backend.start(folder / "backend.sqlite", freePort());
        ASSERT_TRUE(started) << backend.text();
        port = backend.port;
        user = BackendUser::signIn(port, "me@example.org");
        ASSERT_FALSE(user.token.empty());
        const std::string text = backend.text();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(storage http://127\.0\.0\.1:(\d+))"))) << text;
        storage = std::stoi(m[1]);
    }
    void TearDown() override {
        backend.kill();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    // A video of the user with these bytes stored.
    std::string uploaded(const std::string& data) {
        const std::string video = user.createVideo();
        const Reply session = openSession(user.uploadAddress(video).second);
        EXPECT_EQ(session.status, 201);
        EXPECT_EQ(putPiece(session.location, 0, data, data.size()).status, 200);
        return video;
    }
    // A web sign-in link token of the user's device, as "Open web app" asks for it.
    std::string webSignInToken() {
        auto r =
            user.client().Post("/v1/devices/device-me@example.org/customToken", user.auth(), "", "application/json");
        return r && r->status == 200 ? nlohmann::json::parse(r->body).value("token", "") : "";
    }
    // The application's hand-over page posting the token: the reply.
    httplib::Result postWebSignIn(const std::string& token, const std::string& origin = "null") {
        httplib::Client browser("127.0.0.1", port);
        return browser.Post("/web/session", {{"Origin", origin}, {"Sec-Fetch-Site", "cross-site"}},
                            "customToken=" + token, "application/x-www-form-urlencoded");
    }
    std::string webPage(const std::string& cookie) {
        httplib::Client browser("127.0.0.1", port);
        auto page = browser.Get("/web", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
        return page ? page->body : "";
    }
    fs::path folder;
    int port = 0, storage = 0;
    BackendProcess backend;
    BackendUser user;
};

// As the stranger of the report did it: the user's e-mail at the sign-in
// form, the user's videos, their bytes, their deletion; and even a request
// with the user's own device token. Each connection ends with nothing.
TEST_F(BackendOwnAccountTest, AnotherAccountGetsNothingFromEitherPort) {
    if (const auto why = otherAccountUnavailable()) GTEST_SKIP() << *why;
    const std::string data = randomBytes(200000, 31);
    const std::string video = uploaded(data);
    const std::string bearer = "Authorization: Bearer " + user.token + "\r\n";
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::vector<std::string> api{
        "POST /login HTTP/1.1\r\n" + host +
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 22\r\n\r\nemail=me%40example.org",
        "GET /v1/videos HTTP/1.1\r\n" + host + bearer + "\r\n",
        "GET /v1/videos/" + video + "/download_url HTTP/1.1\r\n" + host + bearer + "\r\n",
        "DELETE /v1/videos/" + video + " HTTP/1.1\r\n" + host + bearer + "\r\n",
        "POST /v1/devices/stranger HTTP/1.1\r\n" + host + bearer + "Content-Length: 2\r\n\r\n{}",
        "GET /login HTTP/1.1\r\n" + host + "\r\n",
    };
    const std::vector<std::string> storageRequests{
        "GET /videos/" + video + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(storage) + "\r\n\r\n",
        "PUT /objects/x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
    };
    const auto fromApi = otherAccountAsks(port, api);
    const auto fromStorage = otherAccountAsks(storage, storageRequests);
    EXPECT_EQ(fromApi, std::vector<std::size_t>(api.size(), 0)) << "bytes of each answer on the API port";
    EXPECT_EQ(fromStorage, std::vector<std::size_t>(storageRequests.size(), 0))
        << "bytes of each answer on the storage port";
    EXPECT_NE(backend.text().find("refused a connection from another account (uid 65534)"), std::string::npos)
        << backend.text();

    // Nothing changed: the video is there with its bytes, no account, device
    // or token was made for the stranger, and the user is served as before.
    EXPECT_EQ(sha256Hex(readVideo(port, video).value_or("")), sha256Hex(data));
    auto list = user.client().Get("/v1/videos", user.auth());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    EXPECT_NE(list->body.find(video), std::string::npos);
    localbackend::LocalBackend::Options options;
    options.database = folder / "backend.sqlite";
    backend.kill(SIGTERM);
    localbackend::LocalBackend reader(options);
    ASSERT_TRUE(reader.prepareDatabase());
    EXPECT_EQ(reader.count("accounts"), 1);
    EXPECT_EQ(reader.count("devices"), 1);
    EXPECT_EQ(reader.count("signin_tokens"), 1) << "the user's own, used";
}

// Pages of other sites in the user's own browser: a form that posts to
// "/login" from elsewhere, a name that points at 127.0.0.1 (DNS rebinding).
TEST_F(BackendOwnAccountTest, ACrossOriginPostAndAWrongHostAreRefused) {
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        int port;
        std::string method, path;
        httplib::Headers headers;
        int status;
    };
    const std::string p = std::to_string(port), s = std::to_string(storage);
    const std::vector<Case> cases{
        {port, "POST", "/login", {{"Origin", "http://evil.example"}}, 403},
        {port, "POST", "/login", {{"Origin", "http://127.0.0.1:" + s}}, 403},  // another port is another origin
        {port, "POST", "/login", {{"Origin", "null"}}, 403},
        {port, "POST", "/login", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {port, "POST", "/login", {{"Sec-Fetch-Site", "same-site"}}, 403},
        {port, "POST", "/web/session", {{"Origin", "http://evil.example"}}, 403},
        {port, "DELETE", "/v1/devices/device-me@example.org", {{"Origin", "http://evil.example"}}, 403},
        {port, "GET", "/login", {{"Host", "evil.example:" + p}}, 421},
        {port, "GET", "/web", {{"Host", "evil.example"}}, 421},
        {port, "GET", "/login", {{"Host", "127.0.0.1:" + s}}, 421},
        {storage, "GET", "/videos/x", {{"Host", "evil.example:" + s}}, 421},
        {storage, "PUT", "/objects/x", {{"Origin", "http://evil.example"}}, 403},
        // The backend's own pages and names.
        {port, "POST", "/login", {{"Origin", own}}, 303},
        {port, "POST", "/login", {{"Origin", "http://localhost:" + p}, {"Sec-Fetch-Site", "same-origin"}}, 303},
        {port, "GET", "/login", {{"Host", "localhost:" + p}}, 200},
        {port, "GET", "/login", {{"Origin", "http://evil.example"}}, 200},  // reading a page changes nothing
    };
    const auto before = user.client().Get("/v1/user", user.auth());
    for (const auto& c : cases) {
        httplib::Client client("127.0.0.1", c.port);
        httplib::Headers headers = c.headers;
        httplib::Result r = c.method == "GET"      ? client.Get(c.path, headers)
                            : c.method == "DELETE" ? client.Delete(c.path, headers)
                            : c.method == "PUT"    ? client.Put(c.path, headers, "x", "application/octet-stream")
                                                   : client.Post(c.path, headers, "email=evil%40example.org",
                                                                 "application/x-www-form-urlencoded");
        ASSERT_TRUE(r) << c.method << " " << c.path;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.headers.begin()->first << ": "
                                       << c.headers.begin()->second;
    }
    // The refused posts made no account and ended no device.
    auto still = user.client().Get("/v1/user", user.auth());
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200);
    httplib::Client web("127.0.0.1", port);
    auto signIn =
        web.Post("/login", {{"Origin", own}}, "email=evil%40example.org", "application/x-www-form-urlencoded");
    ASSERT_TRUE(signIn);
    const std::string location = signIn->get_header_value("Location");
    EXPECT_EQ(location.rfind("pelmarot://app/login?token=", 0), 0u) << location;
    EXPECT_EQ(signIn->get_header_value("Cache-Control"), "no-store") << "the browser's cache keeps the token";
}

TEST_F(BackendOwnAccountTest, PagesAreNeitherFramedNorSniffedAndLoadNothingOfOthers) {
    const std::string video = uploaded(randomBytes(1000, 32));
    struct Case {
        int port;
        std::string path;
        bool page;
    };
    const std::vector<Case> cases{
        {port, "/login?client=mac", true}, {port, "/web", true},      {port, "/faqs", true},
        {port, "/share/none", true},       {port, "/v1/user", false}, {storage, "/videos/" + video, false},
        {port, "/nowhere", false},
    };
    for (const auto& c : cases) {
        httplib::Client client("127.0.0.1", c.port);
        auto r = client.Get(c.path, user.auth());
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << c.path;
        EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << c.path;
        // Not "no-referrer": a browser then posts the pages' own forms from
        // origin "null", which the backend refuses.
        EXPECT_EQ(r->get_header_value("Referrer-Policy"), "same-origin") << c.path;
        const std::string policy = r->get_header_value("Content-Security-Policy");
        if (!c.page) continue;
        EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << c.path << ": " << policy;
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << c.path;
        EXPECT_EQ(policy.find("script-src"), std::string::npos) << "no script at all: " << policy;
    }
}

// Sign-out: the application calls the route before it forgets its copy of
// the token. A copy taken meanwhile, the browser's session and a web
// sign-in link not used yet end with it.
TEST_F(BackendOwnAccountTest, ADeviceTokenEndsAtSignOutAndTheBrowsersSessionWithIt) {
    const std::string signedIn = webSignInToken();
    ASSERT_FALSE(signedIn.empty());
    auto posted = postWebSignIn(signedIn);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);
    const std::string cookie = posted->get_header_value("Set-Cookie");
    EXPECT_NE(webPage(cookie).find("Signed in as me@example.org"), std::string::npos);
    const std::string pending = webSignInToken();
    ASSERT_FALSE(pending.empty());
    const BackendUser other = BackendUser::signIn(port, "other@example.org");

    // Only the device itself ends its session.
    auto wrong = user.client().Delete("/v1/devices/device-other@example.org", user.auth());
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);
    auto end = user.client().Delete("/v1/devices/device-me@example.org", user.auth());
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 200);

    auto copied = user.client().Get("/v1/videos", user.auth());
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->status, 401) << "the copied token still works";
    const std::string page = webPage(cookie);
    EXPECT_NE(page.find("Not signed in"), std::string::npos) << page;
    auto late = postWebSignIn(pending);
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->get_header_value("Set-Cookie").empty()) << "a link from before the sign-out signed in";
    // Another account's device is untouched.
    auto theirs = other.client().Get("/v1/user", other.auth());
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->status, 200);
}

// "Open web app": the token arrives in a posted form (the application's
// hand-over page, a file without an origin of its own), once, shortly; no
// address signs a browser in. The cookie is for this browser's own pages only.
TEST_F(BackendOwnAccountTest, TheWebSignInTokenIsPostedOnceAndNoAddressSignsIn) {
    ASSERT_FALSE(user.createVideo().empty());
    const std::string token = webSignInToken();
    ASSERT_FALSE(token.empty());
    httplib::Client browser("127.0.0.1", port);
    auto address = browser.Get("/login?customToken=" + token);
    ASSERT_TRUE(address);
    EXPECT_TRUE(address->get_header_value("Set-Cookie").empty()) << "an address signed the browser in";

    auto first = postWebSignIn(token);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_NE(first->body.find("url=/web\""), std::string::npos) << first->body;
    EXPECT_EQ(first->get_header_value("Cache-Control"), "no-store");
    const std::string cookie = first->get_header_value("Set-Cookie");
    ASSERT_EQ(cookie.rfind("pelmarot_web=", 0), 0u) << cookie;
    for (const std::string attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/", "; Max-Age=3600"})
        EXPECT_NE(cookie.find(attribute), std::string::npos) << cookie;
    const std::string page = webPage(cookie);
    EXPECT_NE(page.find("Signed in as me@example.org"), std::string::npos) << page;
    EXPECT_NE(page.find("<li>clip</li>"), std::string::npos) << page;

    auto again = postWebSignIn(token, "http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->get_header_value("Set-Cookie").empty());
    EXPECT_NE(again->body.find("url=/web?link=expired"), std::string::npos) << again->body;
    auto expired = browser.Get("/web?link=expired");
    ASSERT_TRUE(expired);
    EXPECT_NE(expired->body.find("This link has expired"), std::string::npos) << expired->body;
    auto stranger = browser.Get("/web", {{"Cookie", "pelmarot_web=" + token}});
    ASSERT_TRUE(stranger);
    EXPECT_EQ(stranger->body.find("Signed in"), std::string::npos) << stranger->body;
}

// Tokens that travel on command lines ("pelmarot <address>", the browser's
// hand-over) are used once and expire within a minute.
TEST(BackendTokenLifetime, TokensOnCommandLinesAreUsedOnceAndExpireWithinAMinute) {
    const localbackend::LocalBackend::Options defaults;
    EXPECT_LE(defaults.signInTokenLifetime.count(), 60);
    EXPECT_LE(defaults.webSignInLinkLifetime.count(), 60);

    auto options = localbackend::LocalBackend::testOptions();
    options.signInTokenLifetime = 1s;
    options.webSignInLinkLifetime = 1s;
    localbackend::LocalBackend server(options);
    ASSERT_TRUE(server.start());
    httplib::Client app("127.0.0.1", server.port());
    // The device token a sign-in token registers, or the status that refused it.
    auto registerDevice = [&](const std::string& token, const std::string& device) -> std::pair<int, std::string> {
        auto r = app.Post("/v1/devices/" + device, {{"Authorization", "Bearer " + token}}, "{}", "application/json");
        if (!r) return {0, ""};
        return {r->status, r->status == 200 ? nlohmann::json::parse(r->body).value("token", "") : ""};
    };
    const std::string once = server.issueSignInToken();
    const auto [status, deviceToken] = registerDevice(once, "a");
    ASSERT_EQ(status, 200);
    EXPECT_EQ(registerDevice(once, "b").first, 403) << "a sign-in token worked twice";
    const std::string late = server.issueSignInToken();
    auto link =
        app.Post("/v1/devices/a/customToken", {{"Authorization", "Bearer " + deviceToken}}, "", "application/json");
    ASSERT_TRUE(link);
    ASSERT_EQ(link->status, 200);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(registerDevice(late, "c").first, 403) << "a sign-in token worked after its time";
    auto stale = app.Post("/web/session", "customToken=" + nlohmann::json::parse(link->body).value("token", ""),
                          "application/x-www-form-urlencoded");
    ASSERT_TRUE(stale);
    EXPECT_TRUE(stale->get_header_value("Set-Cookie").empty()) << "a web sign-in link worked after its time";
    EXPECT_EQ(server.count("devices"), 1);
    server.stop();
}

// Where the kernel's socket diagnostics cannot be used, looking up each
// connection would mean reading the whole /proc/net/tcp table, whose length
// another account chooses: the backend then serves no one and says why,
// rather than letting a flood of connections stall the user's requests.
TEST(BackendWhoConnects, WithoutTheSocketDiagnosticsNoOneIsServedAndTheReasonIsGiven) {
    localbackend::LocalBackend server(localbackend::LocalBackend::testOptions());
    ASSERT_TRUE(server.start());
    struct Case {
        bool tablesOnly;
        bool served;
    };
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.tablesOnly ? "the /proc tables alone" : "the socket diagnostics");
        net::useProcTablesOnlyForTesting(c.tablesOnly);
        std::string why;
        EXPECT_EQ(localbackend::canTellWhoConnects(server.port(), &why), c.served);
        if (!c.served) {
            EXPECT_NE(why.find("socket diagnostics (NETLINK_SOCK_DIAG"), std::string::npos) << why;
        }
        httplib::Client app("127.0.0.1", server.port());
        app.set_read_timeout(5s);
        const auto reply = app.Get("/");
        EXPECT_EQ(static_cast<bool>(reply), c.served);
    }
    net::useProcTablesOnlyForTesting(false);
    server.stop();
}

// The backend keeps the user's e-mail, devices' tokens and videos in its
// data folder: one that another account owns (or a link to one, or to
// anything) is not used. It does not start, says which one and why, and ends
// with its own status; what lies there is left as it was. A folder of the
// user's own that others may enter is narrowed to the user alone.
TEST(BackendDataFolder, OneNotOfTheUsersOwnIsRefusedWithAClearWord) {
    const bool root = !otherAccountUnavailable();
    struct Case {
        const char* what;
        bool needsRoot;
        // Makes the case in `top`; returns the database to start with and the
        // text its refusal names.
        std::function<std::pair<fs::path, std::string>(const fs::path& top)> make;
    };
    auto give = [](const fs::path& p) { return ::lchown(p.c_str(), kOtherAccount, kOtherAccount) == 0; };
    const Case cases[] = {
        {"another account's data folder", true,
         [&](const fs::path& top) {
             fs::create_directories(top / "shared");
             EXPECT_TRUE(give(top / "shared"));
             return std::make_pair(top / "shared" / "backend.sqlite", "The data folder " + (top / "shared").string() +
                                                                          " belongs to another account (" +
                                                                          net::accountName(kOtherAccount) + ")");
         }},
        {"another account's database", true,
         [&](const fs::path& top) {
             fs::create_directories(top / "mine");
             std::ofstream(top / "mine" / "backend.sqlite") << "theirs";
             EXPECT_TRUE(give(top / "mine" / "backend.sqlite"));
             return std::make_pair(top / "mine" / "backend.sqlite",
                                   "The database " + (top / "mine" / "backend.sqlite").string() +
                                       " belongs to another account (" + net::accountName(kOtherAccount) + ")");
         }},
        {"a link in the data folder's place", false,
         [&](const fs::path& top) {
             fs::create_directories(top / "elsewhere");
             fs::create_directory_symlink(top / "elsewhere", top / "data");
             return std::make_pair(top / "data" / "backend.sqlite",
                                   "The data folder " + (top / "data").string() + " is a link");
         }},
        {"a link in the database's place", false,
         [&](const fs::path& top) {
             fs::create_directories(top / "mine");
             std::ofstream(top / "theirs.sqlite") << "theirs";
             fs::create_symlink(top / "theirs.sqlite", top / "mine" / "backend.sqlite");
             return std::make_pair(top / "mine" / "backend.sqlite",
                                   "The database " + (top / "mine" / "backend.sqlite").string() + " is a link");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) {
            std::fprintf(stderr, "not tried (%s): %s\n", c.what, otherAccountUnavailable()->c_str());
            continue;
        }
        const fs::path top = makeTempDir("backend-data");
        const auto [database, named] = c.make(top);
        BackendProcess backend;
        ASSERT_FALSE(backend.start(database, freePort()));
        ASSERT_TRUE(backend.exited(10s));
        EXPECT_EQ(backend.exitStatus, 6);
        const std::string said = backend.text();
        EXPECT_NE(
            said.find("pelmarot-backend: " + named + ": the backend keeps its data only where it is the user's own"),
            std::string::npos)
            << said;
        // Nothing of the backend's was made there.
        std::error_code ec;
        for (const char* made : {"local-storage", "space-reserve"})
            EXPECT_FALSE(fs::exists(fs::weakly_canonical(database, ec).parent_path() / made)) << made;
        if (fs::is_regular_file(database)) {
            EXPECT_EQ(readFile(database), "theirs");
        }
        fs::remove_all(top, ec);
    }

    // The user's own folder, left open to everyone, becomes the user's alone.
    const fs::path open = makeTempDir("backend-open") / "data";
    fs::create_directories(open);
    fs::permissions(open, fs::perms::all);
    BackendProcess backend;
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt)
        started = backend.start(open / "backend.sqlite", freePort());
    ASSERT_TRUE(started) << backend.text();
    EXPECT_EQ(fs::status(open).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace pm
