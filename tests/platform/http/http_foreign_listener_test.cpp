// A loopback port is every account's: while the user's own server is down,
// another account's program may hold its port. The client sends it nothing
// (no token, no byte), on both of its transports, through no redirect, and
// says where the request was refused. Another account: uid 65534, started
// where the test runs as root; elsewhere those cases skip.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http/direct_transport.h"
#include "platform/http/http_client.h"
#include "raw_http_server.h"
#include "support/other_account.h"
#include "support/test_util.h"

namespace pm {
namespace {

using test::RawHttpServer;
using test::runMainLoopUntil;
using Send = std::function<bool(const std::string&)>;

enum class Via { qt, direct };

http::Response sendVia(Via transport, http::Request request) {
    http::SessionConfiguration config;
    config.directUploads = transport == Via::direct;
    http::Session session(config);
    if (transport == Via::direct) {
        request.method = "PUT";
        request.body = {'p', 'i', 'e', 'c', 'e'};
    }
    std::optional<http::Response> out;
    session.send(std::move(request), [&](const http::Response& r) { out = r; });
    EXPECT_TRUE(runMainLoopUntil([&] { return out.has_value(); }, std::chrono::seconds(30)));
    return out.value_or(http::Response{});
}

// What another account's server would answer were it asked.
const std::string kForeignLure = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

TEST(HttpForeignListenerTest, NothingIsSentToAnotherAccountsServerOnEitherTransport) {
    if (const auto why = test::otherAccountUnavailable()) GTEST_SKIP() << *why;
    test::OtherAccountListener squatter(0, kForeignLure);
    ASSERT_GT(squatter.port(), 0);
    const std::string port = std::to_string(squatter.port());
    for (const auto transport : {Via::qt, Via::direct}) {
        for (const std::string host : {"127.0.0.1", "localhost"}) {
            SCOPED_TRACE((transport == Via::qt ? "Qt Network, " : "libcurl, ") + host);
            http::Request request;
            request.url = "http://" + host + ":" + port + "/v1/videos";
            request.headers = {{"Authorization", "Bearer the-users-device-token"}};
            const auto reply = sendVia(transport, request);
            EXPECT_EQ(reply.status, std::nullopt);
            ASSERT_TRUE(reply.foreignListener);
            EXPECT_EQ(reply.foreignListener->port, squatter.port());
            EXPECT_EQ(reply.foreignListener->uid, test::kOtherAccount);
            EXPECT_NE(reply.transportError.find("another account (uid 65534)"), std::string::npos)
                << reply.transportError;
        }
    }
    EXPECT_EQ(http::foreignListener("http://127.0.0.1:" + port + "/"),
              (http::ForeignListener{squatter.port(), test::kOtherAccount}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(squatter.bytesReceived(), 0u) << "the other account's server was sent bytes";
}

TEST(HttpForeignListenerTest, ARedirectToAnotherAccountsServerIsNotFollowed) {
    if (const auto why = test::otherAccountUnavailable()) GTEST_SKIP() << *why;
    test::OtherAccountListener squatter(0, kForeignLure);
    ASSERT_GT(squatter.port(), 0);
    const std::string target = "http://127.0.0.1:" + std::to_string(squatter.port()) + "/videos/abc";
    RawHttpServer own(
        [&](const Send& send) { send("HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n"); });
    http::Request request;
    request.url = own.url("/storage/videos/abc");
    const auto reply = sendVia(Via::qt, request);
    EXPECT_EQ(reply.status, std::nullopt);
    ASSERT_TRUE(reply.foreignListener);
    EXPECT_EQ(reply.foreignListener->uid, test::kOtherAccount);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(squatter.bytesReceived(), 0u);
}

// The bulk transport looks at each connection it has made, before the first
// byte of the request: a port taken over between the check of the address
// and the connection still gets nothing.
TEST(HttpForeignListenerTest, TheBulkTransportChecksEachConnectionBeforeSending) {
    if (const auto why = test::otherAccountUnavailable()) GTEST_SKIP() << *why;
    test::OtherAccountListener squatter(0, kForeignLure);
    ASSERT_GT(squatter.port(), 0);
    auto transport = http::DirectTransport::make(true);
    auto request = std::make_shared<http::Request>();
    request->method = "PUT";
    request->url = "http://127.0.0.1:" + std::to_string(squatter.port()) + "/session/secret";
    request->body.assign(3 * 1024 * 1024, 'm');
    std::optional<http::DirectOutcome> outcome;
    transport->perform(request, [&](http::DirectOutcome o) { outcome = std::move(o); });
    ASSERT_TRUE(runMainLoopUntil([&] { return outcome.has_value(); }, std::chrono::seconds(30)));
    EXPECT_EQ(outcome->response.status, std::nullopt);
    ASSERT_TRUE(outcome->response.foreignListener);
    EXPECT_EQ(outcome->response.foreignListener->uid, test::kOtherAccount);
    EXPECT_FALSE(outcome->retryableTransportError);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(squatter.bytesReceived(), 0u) << "bytes of the movie went to the other account";
}

// The user's own storage on a loopback port, keeping its connections
// between requests; a request may be held until released.
class OwnStorage {
public:
    OwnStorage() {
        // Its port free for another listener as soon as it stops listening,
        // though its side of a kept connection is still open.
        server_.set_socket_options([](socket_t s) {
            const int yes = 1;
            ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        server_.set_keep_alive_timeout(1);
        server_.Put("/session/secret", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !hold_; });
            res.status = 308;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        serving_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 1000 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~OwnStorage() {
        release();
        server_.stop();
        serving_.join();
    }
    int port() const { return server_.is_running() ? port_ : 0; }
    // Requests from now on wait in the storage until release().
    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
        held_ = 0;
    }
    bool holding() {
        std::lock_guard lock(mutex_);
        return held_ > 0;
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }
    // Stops listening: the port is free; a held request is still answered.
    void stopListening() { server_.stop(); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread serving_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_ = false;
    int held_ = 0;
};

// A piece of an upload, sent by `session` to the storage at `port`; the
// reply comes to `out`.
void sendPiece(http::Session& session, int port, std::optional<http::Response>& out) {
    http::Request request;
    request.method = "PUT";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/session/secret";
    request.body.assign(256 * 1024, 'm');
    session.send(std::move(request), [&out](const http::Response& r) { out = r; });
}

http::Response sendPiece(http::Session& session, int port) {
    std::optional<http::Response> out;
    sendPiece(session, port, out);
    EXPECT_TRUE(runMainLoopUntil([&] { return out.has_value(); }, std::chrono::seconds(30)));
    return out.value_or(http::Response{});
}

void expectRefusedForOtherAccount(const http::Response& reply, test::OtherAccountListener& squatter) {
    EXPECT_EQ(reply.status, std::nullopt);
    ASSERT_TRUE(reply.foreignListener);
    EXPECT_EQ(reply.foreignListener->uid, test::kOtherAccount);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(squatter.bytesReceived(), 0u) << "bytes of the movie went to the other account";
}

// A connection found to reach the user's own server is not looked at again
// while it stays open; that vouches for that connection alone. When the
// user's server goes and another account's takes its port, the next piece
// (the same session, the same port) gets a new connection, which is looked
// at: nothing goes out.
TEST(HttpForeignListenerTest, AKeptConnectionVouchesForNoLaterListenerOnItsPort) {
    if (const auto why = test::otherAccountUnavailable()) GTEST_SKIP() << *why;
    http::SessionConfiguration config;
    config.directUploads = true;
    http::Session session(config);
    int port = 0;
    {
        OwnStorage own;
        port = own.port();
        ASSERT_GT(port, 0);
        EXPECT_EQ(sendPiece(session, port).status, 308);
        EXPECT_EQ(sendPiece(session, port).status, 308);
    }
    test::OtherAccountListener squatter(port, kForeignLure);
    ASSERT_EQ(squatter.port(), port);
    expectRefusedForOtherAccount(sendPiece(session, port), squatter);
}

// Nor does a connection to the user's server that is still open vouch for
// another one the same session makes meanwhile to the same port.
TEST(HttpForeignListenerTest, AnOpenConnectionVouchesForNoOtherToItsPort) {
    if (const auto why = test::otherAccountUnavailable()) GTEST_SKIP() << *why;
    http::SessionConfiguration config;
    config.directUploads = true;
    http::Session session(config);
    OwnStorage own;
    const int port = own.port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(sendPiece(session, port).status, 308);
    // A piece held in the storage keeps the checked connection busy and open.
    own.hold();
    std::optional<http::Response> held;
    sendPiece(session, port, held);
    ASSERT_TRUE(runMainLoopUntil([&] { return own.holding(); }, std::chrono::seconds(30)));
    own.stopListening();
    test::OtherAccountListener squatter(port, kForeignLure);
    ASSERT_EQ(squatter.port(), port);
    expectRefusedForOtherAccount(sendPiece(session, port), squatter);
    own.release();
    EXPECT_TRUE(runMainLoopUntil([&] { return held.has_value(); }, std::chrono::seconds(30)));
}

// Another account's program that takes a free port for a millisecond at a
// time, over and over, as one that waits for the user's server to go down
// would: listening, closing, listening again. It reads all it is sent and
// says how much after every change ("<bytes>" lines; its first line is
// the port), and answers as the user's server would.
class PortSquatter {
public:
    PortSquatter() : program_(kCode, {}) {
        if (program_.waitForLines(1, std::chrono::seconds(10))) port_ = std::atoi(program_.lines()[0].c_str());
    }
    int port() const { return port_; }
    std::size_t bytesReceived() {
        const auto& lines = program_.lines();
        return lines.size() > 1 ? static_cast<std::size_t>(std::stoull(lines.back())) : 0;
    }

private:
    static constexpr const char* kCode = R"(
import select, socket, time
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
print(port)
conns, total = [], 0
def read(timeout, listener=None):
    global total
    until = time.monotonic() + timeout
    while True:
        left = until - time.monotonic()
        if left <= 0:
            return
        ready = select.select(([listener] if listener else []) + conns, [], [], left)[0]
        for c in ready:
            if c is listener:
                conns.append(listener.accept()[0])
                continue
            try:
                data = c.recv(65536)
            except OSError:
                data = b""
            if not data:
                conns.remove(c)
                c.close()
                continue
            total += len(data)
            print(total)
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
while True:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        s.listen(64)
        read(0.001, s)
    except OSError:
        pass
    s.close()
    read(0.001)
)";
    test::OtherAccountProgram program_;
    int port_ = 0;
};

// While the user's server is down another account may take its port, and
// leave it, a thousand times a second. A look at who listens and then a
// connection leaves a gap between them; every connection is looked at once
// made, before the request goes out on it, so the other account gets no
// token and no body whenever it holds the port.
TEST(HttpForeignListenerTest, AnAccountTakingThePortOnAndOffGetsNoByteOfAnyRequest) {
    if (const auto why = test::otherAccountUnavailable()) GTEST_SKIP() << *why;
    PortSquatter squatter;
    ASSERT_GT(squatter.port(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(squatter.port());
    struct Case {
        const char* method;
        const char* path;
        std::string body;
    };
    const Case cases[] = {
        {"GET", "/v1/videos", ""},
        {"POST", "/v1/share/invite", R"({"emails":["friend@example.com"],"name":"Holiday"})"},
        {"DELETE", "/v1/videos/abc", ""},
    };
    http::Session session;  // as the application's API requests go
    int refused = 0, answered = 0;
    for (int i = 0; i < 400; ++i) {
        const Case& c = cases[i % std::size(cases)];
        http::Request request;
        request.method = c.method;
        request.url = base + c.path;
        request.headers = {{"Authorization", "Bearer the-users-device-token"}};
        request.body.assign(c.body.begin(), c.body.end());
        std::optional<http::Response> reply;
        session.send(std::move(request), [&](const http::Response& r) { reply = r; });
        ASSERT_TRUE(runMainLoopUntil([&] { return reply.has_value(); }, std::chrono::seconds(30)));
        if (reply->foreignListener) {
            ++refused;
            EXPECT_EQ(reply->foreignListener->port, squatter.port());
        }
        if (reply->status) ++answered;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(squatter.bytesReceived(), 0u) << "the other account was sent device tokens or request bodies";
    EXPECT_EQ(answered, 0) << "a reply came from the other account's program";
    // The port was taken while requests were made (or the case shows nothing).
    EXPECT_GT(refused, 0);
}

TEST(HttpForeignListenerTest, TheUsersOwnServersAndOtherAddressesAreNoOnesElse) {
    RawHttpServer own([](const Send& send) { send(kForeignLure); });
    EXPECT_EQ(http::foreignListener(own.url("/v1/user")), std::nullopt);
    http::Request request;
    request.url = own.url("/v1/user");
    const auto reply = sendVia(Via::direct, request);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(http::foreignListener("https://api.example.com/v1/user"), std::nullopt);
    // Nothing listens: no one else's either (the request then fails as any).
    int free = 0;
    {
        RawHttpServer gone([](const Send&) {});
        free = std::stoi(gone.url().substr(std::string("http://127.0.0.1:").size()));
    }
    EXPECT_EQ(http::foreignListener("http://127.0.0.1:" + std::to_string(free) + "/"), std::nullopt);
}

}  // namespace
}  // namespace pm
