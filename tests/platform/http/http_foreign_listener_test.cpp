// A loopback port is every account's: while the user's own server is down,
// another account's program may hold its port. The client sends it nothing
// (no token, no byte), on both of its transports, through no redirect, and
// says where the request was refused. Another account: uid 65534, started
// where the test runs as root; elsewhere those cases skip.
#include <gtest/gtest.h>

#include <chrono>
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

TEST(HttpForeignListenerTest, TheUsersOwnServersAndOtherAddressesAreNoOnesElse) {
    RawHttpServer own([](const Send& send) { send(kForeignLure); });
    EXPECT_EQ(http::foreignListener(own.url("/v1/user")), std::nullopt);
    const auto reply = sendVia(Via::direct, http::Request{"GET", own.url("/v1/user")});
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
