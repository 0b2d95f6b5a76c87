// The HTTP client against the local backend: the address rule, retries with
// back-off, dropped connections, multipart bodies and the bulk upload path.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/dispatch.h"
#include "platform/http/http_client.h"
#include "platform/http/multipart.h"
#include "support/test_util.h"
#include "tools/local_backend/local_backend.h"

namespace pm {
namespace {

using test::runMainLoopUntil;

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.addRoute("GET", "/echo", [](const localbackend::LocalBackend::Call&, httplib::Response& res) {
            res.set_content("{\"ok\":true}", "application/json");
        });
        ASSERT_TRUE(server.start());
    }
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
    } cases[] = {{"https://api.example.com/v1/", true}, {"http://127.0.0.1:8765/v1/", true},
                 {"http://localhost/x", true},          {"http://[::1]:80/x", true},
                 {"http://127.0.0.2/x", true},          {"http://example.com/v1/", false},
                 {"http://10.0.0.1/v1/", false},        {"ftp://127.0.0.1/x", false},
                 {"file:///etc/passwd", false},         {"not a url", false}};
    for (const auto& c : cases) EXPECT_EQ(http::isPermittedURL(c.url), c.permitted) << c.url;
    EXPECT_EQ(http::percentEncode("a b/c?d#é~_.-"), "a%20b%2Fc%3Fd%23%C3%A9~_.-");
}

// What a log line shows of an address: no secret, no terminal control.
TEST(HttpAddressTest, LoggedAddressesLeaveOutSecretsAndEscapes) {
    const std::string secret(64, 'a');
    struct Case {
        std::string url, logged;
    } cases[] = {
        {"http://127.0.0.1:9/session/" + secret, "http://127.0.0.1:9/session/…"},
        {"https://s.example.com/up?upload_id=XYZ&part=2", "https://s.example.com/up?upload_id=…&part=…"},
        {"http://127.0.0.1:9/v1/videos/0123456789abcdef0123/download_url",
         "http://127.0.0.1:9/v1/videos/0123456789abcdef0123/download_url"},
        {"pelmarot://app/login?token=t1", "pelmarot://app/login?token=…"},
        {"pelmarot://app/\x1b]0;owned\x07\x1b[2J/x", "pelmarot://app/%1B]0;owned%07%1B[2J/x"},
        {"pelmarot://app/a b\r\nfake line", "pelmarot://app/a%20b%0D%0Afake%20line"},
        {"pelmarot://app/\xc2\x9b"
         "31m",
         "pelmarot://app/%C2%9B31m"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::loggableURL(c.url), c.logged) << c.url;
}

TEST_F(HttpClientTest, TheRetryLogLeavesOutTheSessionSecret) {
    localbackend::Fault f;
    f.status = 503;
    f.times = 1;
    const std::string secret = "5e55104a" + std::string(56, 'f');
    server.setFault("PUT", "/session/.*", f);
    auto log = std::make_shared<std::ostringstream>();
    auto capture = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(*log));
    capture->set_level(spdlog::level::debug);
    const auto previous = spdlog::default_logger();
    spdlog::set_default_logger(capture);
    http::RetryPolicy policy;
    policy.scale = 0.001;
    policy.methods.insert("PUT");
    http::Session session({policy});
    http::Request r;
    r.method = "PUT";
    r.url = server.baseURL() + "/session/" + secret + "?upload_id=" + secret;
    const auto reply = send(session, r);
    spdlog::set_default_logger(previous);
    EXPECT_EQ(reply.status, 404);  // retried once, then answered by no route
    EXPECT_NE(log->str().find("retrying PUT " + server.baseURL() + "/session/…?upload_id=…"), std::string::npos)
        << log->str();
    EXPECT_EQ(log->str().find("5e55104a"), std::string::npos) << log->str();
}

TEST_F(HttpClientTest, ARefusedAddressGetsNoReplyAndSendsNothing) {
    http::Session session;
    http::Request r;
    r.url = "http://example.invalid/v1/user";
    const auto reply = send(session, r);
    EXPECT_FALSE(reply.status);
    EXPECT_FALSE(reply.transportError.empty());
}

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
    EXPECT_EQ(server.journal("GET", "/echo").size(), 3u);

    // Beyond the limit the last outcome is delivered; 404 is never retried.
    policy.retryLimit = 2;
    http::Session limited({policy});
    f.times = -1;
    server.clearFaults();
    server.setFault("GET", "/echo", f);
    server.clearJournal();
    EXPECT_EQ(send(limited, r).status, 503);
    EXPECT_EQ(server.journal("GET", "/echo").size(), 3u);
    f.status = 404;
    server.clearFaults();
    server.setFault("GET", "/echo", f);
    server.clearJournal();
    EXPECT_EQ(send(limited, r).status, 404);
    EXPECT_EQ(server.journal("GET", "/echo").size(), 1u);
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
    r.timeoutSeconds = 0.05;
    const auto reply = send(session, r);
    EXPECT_FALSE(reply.status);
    EXPECT_FALSE(reply.transportError.empty());
}

TEST_F(HttpClientTest, MultipartBodiesInMemoryAndThroughAFile) {
    const auto dir = test::makeTempDir("mp");
    const auto file = dir / "big.log";
    std::string content(5000, 'x');
    std::ofstream(file) << content;
    http::MultipartFormData form("BOUNDARY");
    form.append({"description", {'h', 'i'}, std::nullopt, std::nullopt, std::nullopt});
    form.append({"input", {}, file, "big.log", http::mimeTypeForPath(file)});
    const auto encoded = form.encode();
    ASSERT_TRUE(encoded);
    const std::string text(encoded->begin(), encoded->end());
    EXPECT_EQ(text.rfind("--BOUNDARY\r\nContent-Disposition: form-data; name=\"description\"\r\n\r\nhi\r\n"
                         "--BOUNDARY\r\nContent-Disposition: form-data; name=\"input\"; filename=\"big.log\"\r\n"
                         "Content-Type: text/plain\r\n\r\n",
                         0),
              0u);
    EXPECT_EQ(text.substr(text.size() - 14), "--BOUNDARY--\r\n");
    EXPECT_EQ(form.contentLength(), encoded->size());

    // Above the threshold the body goes through a temporary file.
    server.addRoute("POST", "/upload", [](const localbackend::LocalBackend::Call& c, httplib::Response& res) {
        res.set_content(std::to_string(c.form.size()) + ":" + std::to_string(c.form.back().content.size()),
                        "text/plain");
    });
    http::Request r;
    r.method = "POST";
    r.url = server.baseURL() + "/upload";
    ASSERT_TRUE(form.encodeInto(r, 100));
    ASSERT_TRUE(r.bodyFile);
    const auto tmp = *r.bodyFile;
    http::Session session;
    const auto reply = send(session, r);
    EXPECT_EQ(reply.bodyText(), "2:5000");
    EXPECT_FALSE(std::filesystem::exists(tmp));
}

// Bulk uploads go through the direct transport: the body arrives whole with
// only the request's own header fields, replies come on the main thread,
// statuses below 400 (a 308 without "Location" too) are handed over as they
// are, and the retry and address rules are the Qt path's.
TEST_F(HttpClientTest, DirectUploadsKeepTheClientsRules) {
    server.addRoute("PUT", "/piece", [](const localbackend::LocalBackend::Call& c, httplib::Response& res) {
        res.status = 308;
        res.set_header("Range", "bytes=0-" + std::to_string(c.body.size() - 1));
    });
    http::RetryPolicy policy;
    policy.scale = 0.001;
    http::SessionConfiguration config{policy};
    config.directUploads = true;
    http::Session session(config);
    http::Request r;
    r.method = "PUT";
    r.url = server.baseURL() + "/piece";
    r.headers = {{"Content-Range", "bytes 0-2999999/6000000"}};
    for (int i = 0; i < 3000000; ++i) r.body.push_back(static_cast<std::uint8_t>(i * 7));

    bool onMain = false;
    std::optional<http::Response> out;
    session.send(r, [&](const http::Response& reply) {
        onMain = isMainThread();
        out = reply;
    });
    ASSERT_TRUE(runMainLoopUntil([&] { return out.has_value(); }));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(out->status, 308);
    EXPECT_EQ(http::headerValueIgnoringCase(out->headers, "Range"), "bytes=0-2999999");
    auto journal = server.journal("PUT", "/piece");
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].body, std::string(r.body.begin(), r.body.end()));
    EXPECT_EQ(journal[0].header("Content-Range"), "bytes 0-2999999/6000000");
    EXPECT_FALSE(journal[0].header("Expect"));
    EXPECT_FALSE(journal[0].header("Accept"));

    // 503 twice, then the piece goes through: sent three times, unchanged.
    localbackend::Fault f;
    f.status = 503;
    f.times = 2;
    server.setFault("PUT", "/piece", f);
    server.clearJournal();
    EXPECT_EQ(send(session, r).status, 308);
    journal = server.journal("PUT", "/piece");
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[2].body.size(), r.body.size());

    // A dropped connection is no reply; without a policy it is not sent again.
    server.clearFaults();
    f = {};
    f.dropConnection = true;
    server.setFault("PUT", "/piece", f);
    server.clearJournal();
    http::SessionConfiguration once;
    once.directUploads = true;
    http::Session single(once);
    const auto dropped = send(single, r);
    EXPECT_FALSE(dropped.status);
    EXPECT_FALSE(dropped.transportError.empty());
    EXPECT_EQ(server.journal("PUT", "/piece").size(), 1u);

    // Plain http beyond loopback is refused before anything is sent.
    http::Request far = r;
    far.url = "http://example.invalid/piece";
    const auto refused = send(single, far);
    EXPECT_FALSE(refused.status);
    EXPECT_FALSE(refused.transportError.empty());

    // The session may go while a request is in flight: a no-reply still
    // comes, once, and nothing more is sent. The server holds its reply, so
    // that the request is still in flight when the session goes, however
    // busy the machine.
    server.clearFaults();
    f = {};
    f.holdReply = true;
    f.delayMs = 30000;  // the backend's stop at the test's end sends it at once
    server.setFault("PUT", "/piece", f);
    server.clearJournal();
    int replies = 0;
    {
        http::Session shortLived(once);
        shortLived.send(r, [&](const http::Response& reply) {
            EXPECT_FALSE(reply.status);
            ++replies;
        });
        test::runMainLoopFor(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(runMainLoopUntil([&] { return replies == 1; }));
    test::runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(replies, 1);
    EXPECT_LE(server.journal("PUT", "/piece").size(), 1u);
}

// The bulk transport keeps its connection between requests (an upload's
// pieces go one after another to the same storage): each request still
// carries its own fields alone, so a token sent once does not ride along
// with the next request on that connection, nor one account's with
// another's.
TEST_F(HttpClientTest, AKeptConnectionCarriesEachRequestsOwnTokenOnly) {
    struct Seen {
        int port;
        std::string authorization;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    server.addRoute("PUT", "/kept", [&](const localbackend::LocalBackend::Call& c, httplib::Response& res) {
        std::lock_guard lock(mutex);
        seen.push_back({c.request.remote_port, c.request.get_header_value("Authorization")});
        res.status = 308;
    });
    http::SessionConfiguration config;
    config.directUploads = true;
    http::Session session(config);
    const std::vector<std::string> tokens{"Bearer first-account", "", "Bearer second-account", ""};
    for (const auto& token : tokens) {
        http::Request r;
        r.method = "PUT";
        r.url = server.baseURL() + "/kept";
        if (!token.empty()) r.headers = {{"Authorization", token}};
        r.body.assign(64 * 1024, 'p');
        EXPECT_EQ(send(session, r).status, 308);
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].authorization, tokens[i]);
        EXPECT_EQ(seen[i].port, seen[0].port) << "the requests went over more than one connection";
    }
}

// A piece of a file is sent as the body without being read into memory
// first: exactly its bytes arrive, through either transport; a file that
// turns out shorter than the piece gives no reply instead of a short body.
TEST_F(HttpClientTest, APieceOfAFileIsSentAsItsBody) {
    server.addRoute("PUT", "/piece", [](const localbackend::LocalBackend::Call& c, httplib::Response& res) {
        res.status = 308;
        res.set_header("Range", "bytes=0-" + std::to_string(c.body.size() - 1));
    });
    const auto file = test::makeTempDir("http-range") / "movie.mp4";
    std::string bytes;
    for (int i = 0; i < 5000000; ++i) bytes.push_back(static_cast<char>(i * 31 + i / 7));
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    struct Case {
        bool direct;
        std::uint64_t offset, length;
        bool whole;  // the range lies inside the file
    };
    for (const Case c : {Case{true, 2097152, 2097152, true}, Case{false, 4194304, 805696, true},
                         Case{true, 4194304, 2097152, false}, Case{false, 4194304, 2097152, false}}) {
        SCOPED_TRACE(std::to_string(c.direct) + " " + std::to_string(c.offset));
        http::SessionConfiguration config;
        config.directUploads = c.direct;
        http::Session session(config);
        http::Request r;
        r.method = "PUT";
        r.url = server.baseURL() + "/piece";
        r.bodyFile = file;
        r.bodyFileRange = http::Request::FileRange{c.offset, c.length};
        server.clearJournal();
        const auto reply = send(session, r);
        const auto journal = server.journal("PUT", "/piece");
        if (c.whole) {
            EXPECT_EQ(reply.status, 308);
            ASSERT_EQ(journal.size(), 1u);
            EXPECT_TRUE(journal[0].body == bytes.substr(c.offset, c.length)) << journal[0].body.size();
        } else {
            EXPECT_FALSE(reply.status);
            EXPECT_FALSE(reply.transportError.empty());
            for (const auto& received : journal)
                EXPECT_LT(received.body.size(), c.length) << "a body of the piece's length from a shorter file";
        }
        EXPECT_TRUE(std::filesystem::exists(file)) << "the file is the caller's";
    }
}

}  // namespace
}  // namespace pm
