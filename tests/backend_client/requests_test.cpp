// Reply classification, the error vocabulary and the common reaction to a
// failed reply.
#include <gtest/gtest.h>

#include "backend_client/errors.h"
#include "backend_client/requests.h"
#include "backend_fixture.h"

namespace pm {
namespace {

// An absent status means no HTTP reply arrived, and transportError carries the transport's text.
// The URL is not under the fixture's backend base; backendReply replaces it when a reply must
// count as the backend's.
http::Response reply(std::optional<int> status, const std::string& body, const std::string& transportError = {}) {
    http::Response r;
    r.url = "http://127.0.0.1:1/v1/x";
    r.status = status;
    r.body.assign(body.begin(), body.end());
    r.transportError = transportError;
    return r;
}

// The table encodes these rules. With no status, the result is noInternetConnection whatever the
// body. Any 2xx succeeds even if its body is not JSON. Outside 2xx, a JSON object with an integer
// errorCode gives known() for codes in the vocabulary and unknown(code) for others. Everything
// else gives httpError(status, body), including 1xx and 3xx replies that carry an errorCode.
TEST(ValidateResponseTest, StatusAndBodyTable) {
    struct Case {
        std::optional<int> status;
        std::string body;
        std::string transport;
        std::optional<PelmarotError> expected;
    } cases[] = {
        {std::nullopt, "", "Connection refused", PelmarotError::noInternetConnection()},
        {std::nullopt, R"({"errorCode":1001})", "", PelmarotError::noInternetConnection()},
        {200, "", "", std::nullopt},
        {200, "not json at all", "", std::nullopt},
        {204, "", "", std::nullopt},
        // Only 2xx is a success; a redirect's code is not the backend's error.
        {399, R"({"errorCode":1001})", "", PelmarotError::httpError(399, R"({"errorCode":1001})")},
        {302, R"({"email":"m@example.com","firstName":"M","lastName":"M"})", "",
         PelmarotError::httpError(302, R"({"email":"m@example.com","firstName":"M","lastName":"M"})")},
        {302, "", "", PelmarotError::httpError(302, "")},
        {304, "", "", PelmarotError::httpError(304, "")},
        {101, "", "", PelmarotError::httpError(101, "")},
        {400, R"({"errorCode":1001})", "", PelmarotError::known(ServerErrorCode::FirebaseTokenExpired)},
        {401, R"({"errorCode":1013})", "", PelmarotError::known(ServerErrorCode::Userblocked)},
        {409, R"({"errorCode":3006,"x":1})", "", PelmarotError::known(ServerErrorCode::DropboxInsufficientSpace)},
        {400, R"({"errorCode":1009})", "", PelmarotError::unknown(1009)},
        {400, R"({"errorCode":1012})", "", PelmarotError::unknown(1012)},
        {400, R"({"errorCode":"1001"})", "", PelmarotError::httpError(400, R"({"errorCode":"1001"})")},
        {400, R"({"errorCode":1001.5})", "", PelmarotError::httpError(400, R"({"errorCode":1001.5})")},
        {400, R"([{"errorCode":1001}])", "", PelmarotError::httpError(400, R"([{"errorCode":1001}])")},
        {503, "<html>down</html>", "", PelmarotError::httpError(503, "<html>down</html>")},
        {503, R"({"errorCode":1000})", "", PelmarotError::known(ServerErrorCode::UnknownServerError)},
        {404, "", "", PelmarotError::httpError(404, "")},
        {404, "", "timed out", PelmarotError::httpError(404, "timed out")},
        {500, "\xff\xfe", "", PelmarotError::httpError(500, "")},
    };
    for (const auto& c : cases) {
        // classifyResponse returns nothing on success and the error otherwise. validateResponse,
        // checked below, throws that error instead.
        const auto got = classifyResponse(reply(c.status, c.body, c.transport));
        // ASSERT stops at the first case whose success or failure is wrong; -1 in the message
        // means no status.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.status.value_or(-1) << " " << c.body;
        if (got) {
            EXPECT_EQ(*got, *c.expected) << c.status.value_or(-1) << " " << c.body;
        }
    }
    EXPECT_THROW(validateResponse(reply(400, R"({"errorCode":1003})")), PelmarotError);
    EXPECT_NO_THROW(validateResponse(reply(204, "")));
}

TEST(ErrorVocabularyTest, CodesKeysAndDescriptions) {
    EXPECT_EQ(serverErrorCodeFromRaw(1009), std::nullopt);
    EXPECT_EQ(serverErrorCodeFromRaw(1013), ServerErrorCode::Userblocked);
    EXPECT_EQ(localizationKey(ServerErrorCode::Userblocked), "UserBlocked");
    int invalid = 0;
    // Scans raw values 0 to 3999. Each known code must give back its raw value, and exactly five
    // must count as invalid-session codes. Each bool adds 0 or 1, so adding or removing such a
    // code changes the count of 5.
    for (int raw = 0; raw < 4000; ++raw)
        if (auto c = serverErrorCodeFromRaw(raw)) {
            EXPECT_EQ(rawValue(*c), raw);
            invalid += isInvalidSessionCode(*c);
        }
    EXPECT_EQ(invalid, 5);

    EXPECT_EQ(PelmarotError::known(ServerErrorCode::ShareNotFound).description(), localizedString("ShareNotFound"));
    EXPECT_EQ(PelmarotError::unknown(1009).description(), "Unknown error (1009)");
    // The description carries only the status plus a newline, never the reply's body.
    EXPECT_EQ(PelmarotError::httpError(503, "<html>").description(), "HTTP error 503\n");
    // A backend out of room says so, whatever its reply's body.
    EXPECT_EQ(PelmarotError::httpError(507, R"({"error":"insufficient space"})").description(),
              "The backend's disk is full, so it could not keep what was sent. When it has room again, try once more.");
    EXPECT_EQ(PelmarotError::underlying("boom").description(), "Underlying Server Error, boom");
    EXPECT_EQ(PelmarotError::exportError("Disk full").description(), "Disk full");
    EXPECT_EQ(PelmarotError::playback(PlaybackFailure::forbidden).description(), localizedString("Playbackforbidden"));
    EXPECT_EQ(PelmarotError::noInternetConnection().description(), localizedString("NoInternet"));
    EXPECT_EQ(ProcessType::Support().titleKey(), "MessagFailed");
    EXPECT_EQ(ProcessType::Pulse().titleKey(), "InvalidSession");
    EXPECT_EQ(ProcessType::VideoUpload("dropbox").titleKey(), "FailedVideoUpload");
}

// Texts the backend client and the export code show to the user: each key
// has words of its own (a missing one would show the key itself, as the quit
// approval once did).
TEST(LocalizedStringTest, KeysShownToTheUserHaveText) {
    // As the comment above says, a key with no text would come back as the key itself, so each key
    // must give non-empty text that differs from the key.
    for (const char* key :
         {"ExportInProgressMessageOnQuit", "ExportKeptForNextStartOnQuit", "ExportDiskFullDescription", "NoInternet",
          "ReadOnlyVolume", "Playbackunavailable", "HTTPError", "Unknown error", "BackendDiskFull"}) {
        const std::string text = localizedString(key);
        EXPECT_FALSE(text.empty()) << key;
        EXPECT_NE(text, key) << "no text for " << key;
    }
    // Every process listed must have a title that differs from its titleKey.
    for (const auto& process : {ProcessType::Support(), ProcessType::Pulse(), ProcessType::VideoUpload("pelmarot"),
                                ProcessType::WebAppOpen(), ProcessType::Delete(), ProcessType::FileList(),
                                ProcessType::VideoPlayback(), ProcessType::Login(), ProcessType::SharedEmail(),
                                ProcessType::RemoveAccess(), ProcessType::InviteByEmail(), ProcessType::AppUpdate()})
        EXPECT_NE(process.title(), process.titleKey()) << "no title for " << process.titleKey();
}

// Drives the common reply completion on top of the fixture, whose presenter, signOuts, relaunches
// and analytics record what each reply caused.
class FrameTest : public test::BackendFixture {
protected:
    // Runs one reply through the common completion and records the outcome.
    struct Outcome {
        int successes = 0;
        std::vector<PelmarotError> failures;
    };
    // The callbacks capture o by reference, and the main loop runs for 5 ms before o is read, so
    // only outcomes delivered within that window are counted.
    Outcome complete(const ProcessType& process, bool showAlert, http::Response r) {
        Outcome o;
        afValidateReply<EmptyReply>(
            accountSession(), process, showAlert, r, [&o](const EmptyReply&) { ++o.successes; },
            [&o](const ProcessType&, const PelmarotError& e) { o.failures.push_back(e); });
        test::runMainLoopFor(std::chrono::milliseconds(5));
        return o;
    }
    // Puts the reply's URL under the session's backend base so it counts as the backend's.
    // AStorageHostCannotEndTheSession uses another host to show the difference.
    http::Response backendReply(int status, const std::string& body) {
        auto r = reply(status, body);
        r.url = backendBaseURL(accountSession().settings()) + "videos";
        return r;
    }
};

// With nobody signed in, the token is empty and the header is "Bearer " followed by nothing.
// Authorization comes first, which is why index 0 is read.
TEST_F(FrameTest, HeadersUseTheGivenTokenElseTheSessionsElseNothing) {
    EXPECT_EQ(authorizationHeaders(accountSession()),
              (http::Headers{{"Authorization", "Bearer "}, {"Accept", "application/json"}}));
    EXPECT_EQ(authorizationHeaders("abc")[0].value, "Bearer abc");
    ASSERT_TRUE(signIn());
    const auto token = *accountSession().deviceToken();
    EXPECT_EQ(authorizationHeaders(accountSession())[0].value, "Bearer " + token);
}

TEST_F(FrameTest, IdentifiersArePercentEncodedIntoTheirSegment) {
    const UserDefaults& settings = accountSession().settings();
    const std::string base = backendBaseURL(settings);
    EXPECT_EQ(base, server.baseURL() + "/v1/");
    EXPECT_EQ(customTokenURL(settings, "abc"), base + "devices/abc/customToken");
    EXPECT_EQ(shareInfoURL(settings, "s1"), base + "shares/s1/info");
    EXPECT_EQ(videoUploadURL(settings, "v1"), base + "videos/v1/upload/video_url");
    EXPECT_EQ(thumbnailUploadURL(settings, "v1"), base + "videos/v1/upload/thumbnail_url");
    EXPECT_EQ(videoDownloadURL(settings, "v1"), base + "videos/v1/download_url");
    // Reserved characters are escaped inside the one segment: '/' becomes %2F, '?' %3F, '=' %3D
    // and '#' %23. The identifier therefore cannot add segments, a query or a fragment, while the
    // dots stay as they are.
    EXPECT_EQ(videoURL(settings, "../../user?x=1#", ""), base + "videos/..%2F..%2Fuser%3Fx%3D1%23");
    // Share links hang off the server's root, not the versioned /v1/ base.
    EXPECT_EQ(shareLinkURL(settings, "0f3a9c"), server.baseURL() + "/share/0f3a9c");
    EXPECT_EQ(shareLinkURL(settings, "../s?x=1#"), server.baseURL() + "/share/..%2Fs%3Fx%3D1%23");
}

// In these cases identifiers take letters, digits, '-' and '_', up to 128 characters. Tokens also
// take '.', so the JWT-like text passes, and 129 characters pass while 1025 do not. Empty text,
// spaces, percent escapes, CR/LF, NUL and non-ASCII fail both checks.
TEST(BackendShapesTest, TokensAndIdentifiersAsTheBackendIssuesThem) {
    struct Case {
        std::string text;
        bool token, id;
    } cases[] = {
        {"3f9a0c1be27d48a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0", true, true},  // the backend's own form
        {"eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl", true, false},                 // a JWT
        {"a-b_C9", true, true},
        {"../s?x=1#", false, false},
        {"abc\r\nX-Injected: 1", false, false},
        {std::string("abc\0d", 5), false, false},
        {"a b", false, false},
        {"a%0A", false, false},
        {"caf\xc3\xa9", false, false},
        {"", false, false},
        {std::string(128, 'a'), true, true},
        {std::string(129, 'a'), true, false},
        {std::string(1025, 'a'), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isBackendTokenShape(c.text), c.token);
        EXPECT_EQ(isBackendIdShape(c.text), c.id);
    }
}

TEST_F(FrameTest, AlertsFollowTheOperationAndTheFlag) {
    // This code maps to the AccessForbidden message and is not an invalid-session code, so the
    // fixture's session stays signed in.
    auto o = complete(ProcessType::Support(), true, backendReply(400, R"({"errorCode":1004})"));
    ASSERT_EQ(o.failures.size(), 1u);
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].style, AlertStyle::informational);
    EXPECT_EQ(presenter->alerts[0].title, ProcessType::Support().title());
    EXPECT_EQ(presenter->alerts[0].message, localizedString("AccessForbidden"));

    // Neither reply adds an alert: the first has the flag off, and the upload process shows none
    // of its own, so the count stays 1.
    complete(ProcessType::Support(), false, backendReply(400, R"({"errorCode":1004})"));
    complete(ProcessType::VideoUpload("pelmarot"), true, backendReply(400, R"({"errorCode":1004})"));
    EXPECT_EQ(presenter->alerts.size(), 1u);
    EXPECT_TRUE(signOuts.empty());
}

// A failed reply's alert shows in the shell handed in with the hooks of the
// account the request was made for, and in no other; an account whose hooks
// carry no alert shows none.
TEST_F(FrameTest, AlertsShowInTheShellHandedWithTheAccountsHooks) {
    // The presenter is left null when no alert is wanted, so those hooks carry none. errors is
    // built before account, which is given *errors, and the members are destroyed in reverse
    // order, account first.
    struct Shell {
        std::shared_ptr<test::RecordingPresenter> presenter;
        std::unique_ptr<PelmarotAppErrorState> errors;
        std::unique_ptr<test::HandedAccount> account;
    };
    const auto shellWith = [this](bool alert) {
        Shell s;
        BackendHooks h;
        if (alert) {
            s.presenter = std::make_shared<test::RecordingPresenter>();
            h.presenter = s.presenter;
        }
        s.errors = std::make_unique<PelmarotAppErrorState>(h);
        s.account =
            std::make_unique<test::HandedAccount>("token", *s.errors, httpSession(), accountSession().settings());
        return s;
    };
    Shell first = shellWith(true), second = shellWith(true), silent = shellWith(false);
    // The counts are cumulative. Each row adds one alert to the shell whose account it names, the
    // silent account adds none anywhere, and only the fixture's own session reaches the fixture's
    // presenter.
    struct Case {
        const char* what;
        RequestAccount& account;
        std::size_t first, second, fixture;
    } cases[] = {
        {"a reply for the first account", *first.account, 1, 0, 0},
        {"a reply for the second account", *second.account, 1, 1, 0},
        {"a reply for an account without an alert", *silent.account, 1, 1, 0},
        {"a reply for the fixture's session", accountSession(), 1, 1, 1},
    };
    for (const auto& c : cases) {
        afValidateReply<EmptyReply>(
            c.account, ProcessType::Support(), true, backendReply(400, R"({"errorCode":1004})"),
            [](const EmptyReply&) {}, [](const ProcessType&, const PelmarotError&) {});
        test::runMainLoopFor(std::chrono::milliseconds(5));
        EXPECT_EQ(first.presenter->alerts.size(), c.first) << c.what;
        EXPECT_EQ(second.presenter->alerts.size(), c.second) << c.what;
        EXPECT_EQ(presenter->alerts.size(), c.fixture) << c.what;
    }
    EXPECT_EQ(second.presenter->alerts.at(0).title, ProcessType::Support().title());
    EXPECT_EQ(second.presenter->alerts.at(0).message, localizedString("AccessForbidden"));
}

TEST_F(FrameTest, ServerFaultsWithoutACodeAreReportedToAnalytics) {
    // Only this reply is reported: a 503 whose body has no errorCode. The same status with a code,
    // and a 404, are not.
    complete(ProcessType::FileList(), true, backendReply(503, "<html>busy</html>"));
    complete(ProcessType::FileList(), true, backendReply(503, R"({"errorCode":1000})"));
    complete(ProcessType::FileList(), true, backendReply(404, "nope"));
    ASSERT_EQ(analytics.size(), 1u);
    EXPECT_EQ(analytics[0], (std::pair<int, std::string>{503, "<html>busy</html>"}));
}

TEST_F(FrameTest, OneInvalidSessionSignsOutOncePerProcess) {
    ASSERT_TRUE(signIn());
    // The process passes false for the alert, yet the invalid-session alert still appears later,
    // critical, and a single relaunch follows.
    auto first = complete(ProcessType::VideoUpload("pelmarot"), false, backendReply(401, R"({"errorCode":1003})"));
    EXPECT_EQ(first.failures.size(), 1u);
    test::runMainLoopUntil([&] { return relaunches == 1; });
    // These later failures, even one carrying an invalid-session code, add no second alert,
    // sign-out or relaunch.
    complete(ProcessType::Login(), true, backendReply(401, R"({"errorCode":1001})"));
    complete(ProcessType::Support(), true, backendReply(400, R"({"errorCode":1004})"));
    test::runMainLoopFor(std::chrono::milliseconds(20));

    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].style, AlertStyle::critical);
    EXPECT_EQ(presenter->alerts[0].title, localizedString("InvalidSession"));
    // signOuts records each sign-out's argument, and exactly one sign-out, with false, is
    // expected.
    EXPECT_EQ(signOuts, std::vector<bool>{false});
    EXPECT_EQ(relaunches, 1);
    EXPECT_FALSE(accountSession().isSignedIn());
}

// A request that carried no device token (nobody signed in) cannot end a
// session: its refusal is an ordinary failure, and nothing signs out.
TEST_F(FrameTest, AnInvalidSessionCodeWithoutASessionSignsNothingOut) {
    ASSERT_FALSE(accountSession().isSignedIn());
    // Without a device token the invalid-session code is an ordinary failure. The 50 ms wait gives
    // any sign-out time to appear before the checks.
    auto o = complete(ProcessType::VideoUpload("pelmarot"), false, backendReply(401, R"({"errorCode":1003})"));
    EXPECT_EQ(o.failures.size(), 1u);
    test::runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(signOuts.empty());
    EXPECT_EQ(relaunches, 0);
    EXPECT_TRUE(presenter->alerts.empty());  // uploads show no alert of their own
    EXPECT_FALSE(backendErrors().invalidSessionAlertShown());
}

TEST_F(FrameTest, AStorageHostCannotEndTheSession) {
    ASSERT_TRUE(signIn());
    auto r = reply(401, R"({"errorCode":1003})");
    // This host is not under the backend base, so the code cannot end the session. The reply fails
    // like any other, with the operation's informational alert.
    r.url = "https://storage.example.com/upload/1";
    auto o = complete(ProcessType::SharedEmail(), true, r);
    EXPECT_EQ(o.failures.size(), 1u);
    EXPECT_TRUE(signOuts.empty());
    EXPECT_TRUE(accountSession().isSignedIn());
    ASSERT_EQ(presenter->alerts.size(), 1u);  // the operation's ordinary alert
    EXPECT_EQ(presenter->alerts[0].style, AlertStyle::informational);
}

TEST_F(FrameTest, ASuccessThatDoesNotDecodeIsAFailure) {
    struct Needs {
        std::string token;
        // parseJSONObject and requiredString both yield optionals, so any failure along the chain
        // gives no Needs.
        static std::optional<Needs> decode(const http::Bytes& b) {
            auto j = parseJSONObject(b);
            auto t = j ? requiredString(*j, "token") : std::nullopt;
            return t ? std::optional<Needs>(Needs{*t}) : std::nullopt;
        }
    };
    int ok = 0, failed = 0;
    auto run = [&](const std::string& body) {
        afValidateReply<Needs>(
            accountSession(), ProcessType::WebAppOpen(), false, backendReply(200, body), [&](const Needs&) { ++ok; },
            [&](const ProcessType&, const PelmarotError& e) {
                ++failed;
                EXPECT_EQ(e, PelmarotError::underlying(kUndecodableReplyMessage));
            });
    };
    // Only the first body yields a token. The misspelled key and the HTML both reach the failure
    // callback as underlying(kUndecodableReplyMessage), even though the status is 200.
    run(R"({"token":"t"})");
    run(R"({"tokens":"t"})");
    run("<html>");
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(failed, 2);
}

}  // namespace
}  // namespace pm
