// The HTTP client against the local backend: the address rule, retries with
// back-off, dropped connections and multipart bodies.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/http/http_client.h"
#include "platform/http/multipart.h"
#include "support/test_util.h"
#include "tools/backend/local_backend.h"

namespace pm {
namespace {

using test::runMainLoopUntil;

// Each test gets its own local backend with an /echo route that answers a small JSON body.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.addRoute("GET", "/echo", [](const localbackend::LocalBackend::Call&, httplib::Response& res) {
            res.set_content("{\"ok\":true}", "application/json");
        });
        // An ASSERT in SetUp ends the test before its body runs if the server cannot start.
        ASSERT_TRUE(server.start());
    }
    // Turns the session's callback into a return value by running the main loop until the reply
    // arrives. If the wait gives up, it returns an empty Response, so the caller's checks fail on
    // the status instead of on an empty optional.
    http::Response send(http::Session& session, http::Request request) {
        std::optional<http::Response> out;
        session.send(std::move(request), [&](const http::Response& r) { out = r; });
        EXPECT_TRUE(runMainLoopUntil([&] { return out.has_value(); }));
        return out.value_or(http::Response{});
    }
    localbackend::LocalBackend server;
};

TEST(HttpAddressTest, PlainHttpOnlyOnLoopback) {
    struct Case {
        const char* url;
        bool permitted;
    } cases[] = {{"https://api.example.com/v1/", true},  {"http://127.0.0.1:8765/v1/", true},
                 {"http://localhost/x", true},           {"http://[::1]:80/x", true},
                 {"http://127.0.0.2/x", true},           {"http://example.com/v1/", false},
                 {"http://10.0.0.1/v1/", false},         {"ftp://127.0.0.1/x", false},
                 {"file:///etc/passwd", false},          {"not a url", false}};
    for (const auto& c : cases) EXPECT_EQ(http::isPermittedURL(c.url), c.permitted) << c.url;
    // The unreserved ~ _ . - pass through unchanged, and é becomes its two UTF-8 bytes.
    EXPECT_EQ(http::percentEncode("a b/c?d#é~_.-"), "a%20b%2Fc%3Fd%23%C3%A9~_.-");
}

// The address rule refuses this host, so the reply has no status and carries a transport error
// instead.
TEST_F(HttpClientTest, ARefusedAddressGetsNoReplyAndSendsNothing) {
    http::Session session;
    http::Request r;
    r.url = "http://example.invalid/v1/user";
    const auto reply = send(session, r);
    EXPECT_FALSE(reply.status);
    EXPECT_FALSE(reply.transportError.empty());
}

// The fault answers 503 on the first two calls, and scale 0.001 shrinks the back-off waits so the
// test stays fast.
TEST_F(HttpClientTest, RetriesRetryableStatusesWithBackOff) {
    localbackend::Fault f;
    f.status = 503;
    f.times = 2;
    server.setFault("GET", "/echo", f);
    http::RetryPolicy policy;
    policy.scale = 0.001;
    http::Session session({policy});
    http::Request r;
    r.url = server.baseURL() + "/echo";
    const auto reply = send(session, r);
    EXPECT_EQ(reply.status, 200);
    // Three calls are two faulted ones plus the successful retry.
    EXPECT_EQ(server.journal("GET", "/echo").size(), 3u);

    // Beyond the limit the last outcome is delivered; 404 is never retried.
    policy.retryLimit = 2;
    http::Session limited({policy});
    // With times set to -1 the fault stays on for every call, as the 503 after three calls shows.
    f.times = -1;
    server.clearFaults();
    server.setFault("GET", "/echo", f);
    server.clearJournal();
    EXPECT_EQ(send(limited, r).status, 503);
    // A retry limit of 2 gives one first attempt plus two retries, and the last 503 is what gets
    // delivered.
    EXPECT_EQ(server.journal("GET", "/echo").size(), 3u);
    f.status = 404;
    server.clearFaults();
    server.setFault("GET", "/echo", f);
    server.clearJournal();
    EXPECT_EQ(send(limited, r).status, 404);
    // The 404 is returned after a single call, with no retry.
    EXPECT_EQ(server.journal("GET", "/echo").size(), 1u);
    // This pins the default policy's unscaled delay for the third attempt.
    EXPECT_DOUBLE_EQ(http::RetryPolicy{}.delayForAttempt(3), 4.0);
}

TEST_F(HttpClientTest, ADroppedConnectionIsNoReply) {
    localbackend::Fault f;
    f.dropConnection = true;
    server.setFault("GET", "/echo", f);
    http::Session session;
    http::Request r;
    r.url = server.baseURL() + "/echo";
    const auto reply = send(session, r);
    // A connection the server drops delivers a reply with no status rather than an HTTP error
    // code.
    EXPECT_FALSE(reply.status);
}

TEST_F(HttpClientTest, ASlowReplyTimesOutAsNoReply) {
    localbackend::Fault f;
    f.status = 200;
    f.delayMs = 300;
    server.setFault("GET", "/echo", f);
    http::Session session;
    http::Request r;
    r.url = server.baseURL() + "/echo";
    // The reply is held back for 300 ms against a 50 ms timeout, so the request times out first.
    r.timeoutSeconds = 0.05;
    const auto reply = send(session, r);
    EXPECT_FALSE(reply.status);
    EXPECT_FALSE(reply.transportError.empty());
}

TEST_F(HttpClientTest, MultipartBodiesInMemoryAndThroughAFile) {
    const auto dir = test::makeTempDir("mp");
    const auto file = dir / "big.log";
    // The 5000 bytes make the encoded body larger than the threshold of 100 used further down.
    std::string content(5000, 'x');
    std::ofstream(file) << content;
    http::MultipartFormData form("BOUNDARY");
    form.append({"description", {'h', 'i'}, std::nullopt, std::nullopt, std::nullopt});
    form.append({"input", {}, file, "big.log", http::mimeTypeForPath(file)});
    const auto encoded = form.encode();
    ASSERT_TRUE(encoded);
    const std::string text(encoded->begin(), encoded->end());
    // An rfind at position 0 checks that the encoded text starts with both part headers in order.
    EXPECT_EQ(text.rfind("--BOUNDARY\r\nContent-Disposition: form-data; name=\"description\"\r\n\r\nhi\r\n"
                         "--BOUNDARY\r\nContent-Disposition: form-data; name=\"input\"; filename=\"big.log\"\r\n"
                         "Content-Type: text/plain\r\n\r\n",
                         0),
              0u);
    // The closing delimiter is 14 bytes: two dashes, the 8-byte boundary, two dashes and CRLF.
    EXPECT_EQ(text.substr(text.size() - 14), "--BOUNDARY--\r\n");
    EXPECT_EQ(form.contentLength(), encoded->size());

    // Above the threshold the body goes through a temporary file.
    server.addRoute("POST", "/upload", [](const localbackend::LocalBackend::Call& c, httplib::Response& res) {
        // The route replies with the number of parts and the size of the last part, so "2:5000"
        // confirms the whole file arrived.
        res.set_content(std::to_string(c.form.size()) + ":" + std::to_string(c.form.back().content.size()), "text/plain");
    });
    http::Request r;
    r.method = "POST";
    r.url = server.baseURL() + "/upload";
    // The threshold of 100 is below the body's size, so the body is written to a temporary file
    // referenced by bodyFile.
    ASSERT_TRUE(form.encodeInto(r, 100));
    ASSERT_TRUE(r.bodyFile);
    // The path is copied before sending so the test can check afterwards that the file was
    // deleted.
    const auto tmp = *r.bodyFile;
    http::Session session;
    const auto reply = send(session, r);
    EXPECT_EQ(reply.bodyText(), "2:5000");
    // Once the request has been sent, the temporary body file is gone.
    EXPECT_FALSE(std::filesystem::exists(tmp));
}

}  // namespace
}  // namespace pm
