// What the HTTP client refuses to send or to take, on both of its transports
// (Qt Network, and libcurl for bulk uploads): header fields that would split
// a header, replies that never end in time and replies larger than the route
// takes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/http/http_client.h"
#include "raw_http_server.h"
#include "support/test_util.h"

namespace pm {
namespace {

using test::RawHttpServer;
using test::runMainLoopUntil;
using Send = std::function<bool(const std::string&)>;

// The bulk transport takes PUT and POST requests with a body in memory.
enum class Transport { qt, direct };

http::Response exchange(Transport transport, http::Request request, std::chrono::milliseconds* took = nullptr) {
    http::SessionConfiguration config;
    config.directUploads = transport == Transport::direct;
    http::Session session(config);
    if (transport == Transport::direct) {
        request.method = "PUT";
        request.body = {'p', 'i', 'e', 'c', 'e'};
    }
    std::optional<http::Response> out;
    const auto start = std::chrono::steady_clock::now();
    session.send(std::move(request), [&](const http::Response& r) { out = r; });
    EXPECT_TRUE(runMainLoopUntil([&] { return out.has_value(); }, std::chrono::seconds(60)));
    if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return out.value_or(http::Response{});
}

const char* name(Transport t) { return t == Transport::qt ? "Qt Network" : "libcurl"; }

TEST(HttpLimitsTest, AReplyTricklingPastTheDeadlineIsDropped) {
    // One byte every 100 ms: never silent long enough for the stall time-out.
    RawHttpServer server([](const Send& send) {
        if (!send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n")) return;
        for (int i = 0; i < 40; ++i) {
            if (!send(" ")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    for (auto transport : {Transport::qt, Transport::direct}) {
        SCOPED_TRACE(name(transport));
        http::Request request;
        request.url = server.url("/v1/user");
        request.timeoutSeconds = 2;
        request.deadlineSeconds = 0.5;
        std::chrono::milliseconds took{};
        const auto reply = exchange(transport, request, &took);
        EXPECT_EQ(reply.status, std::nullopt);
        EXPECT_EQ(reply.transportError, http::kDeadlineExceededError);
        EXPECT_TRUE(reply.body.empty());
        // The whole trickle takes 4 s; the deadline ends it long before.
        EXPECT_LT(took, std::chrono::milliseconds(3000));
    }
}

// Writes zeros until the client goes, or 64 MiB.
void oversend(const Send& send, bool chunked) {
    const std::string piece(64 * 1024, '0');
    const std::string framed = chunked ? "10000\r\n" + piece + "\r\n" : piece;
    for (int i = 0; i < 1024; ++i)
        if (!send(framed)) return;
}

TEST(HttpLimitsTest, AReplyLargerThanTheRouteTakesIsDroppedWithoutReadingIt) {
    struct Case {
        const char* what;
        bool chunked;
        std::string head;
    } cases[] = {
        {"announced 512 MiB", false,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 536870912\r\n\r\n"},
        {"streamed without a length", true,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    for (const auto& c : cases) {
        RawHttpServer server([&c](const Send& send) {
            if (send(c.head)) oversend(send, c.chunked);
        });
        for (auto transport : {Transport::qt, Transport::direct}) {
            SCOPED_TRACE(std::string(c.what) + " over " + name(transport));
            const auto before = server.bytesSent();
            http::Request request;  // a JSON route: the default limit
            request.url = server.url("/v1/videos/abc");
            const auto reply = exchange(transport, request);
            EXPECT_EQ(reply.status, std::nullopt);
            EXPECT_EQ(reply.transportError, http::kReplyTooLargeError);
            ASSERT_TRUE(runMainLoopUntil([&] { return !server.busy(); }));
            // Dropped near the limit (socket buffers aside), not read to the end.
            EXPECT_LT(server.bytesSent() - before, 16u * 1024 * 1024);
        }
    }
}

TEST(HttpLimitsTest, AReplyUpToTheLimitIsWhole) {
    const std::string body = R"({"ok":true})";  // 11 bytes
    RawHttpServer server([&body](const Send& send) {
        send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n" + body);
    });
    for (auto transport : {Transport::qt, Transport::direct}) {
        SCOPED_TRACE(name(transport));
        http::Request request;
        request.url = server.url("/v1/user");
        request.maxReplyBytes = body.size();
        const auto reply = exchange(transport, request);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.bodyText(), body);

        request.maxReplyBytes = body.size() - 1;
        const auto over = exchange(transport, request);
        EXPECT_EQ(over.status, std::nullopt);
        EXPECT_EQ(over.transportError, http::kReplyTooLargeError);
    }
}

TEST(HttpLimitsTest, TheDefaultDeadlineAllowsForTheBody) {
    http::Request json;
    EXPECT_DOUBLE_EQ(json.effectiveDeadlineSeconds(), 60.0);
    EXPECT_EQ(json.maxReplyBytes, 1024u * 1024u);
    http::Request piece;
    piece.body.resize(2 * 1024 * 1024);  // one upload piece: 128 s more at 16 KiB/s
    EXPECT_DOUBLE_EQ(piece.effectiveDeadlineSeconds(), 188.0);
    piece.deadlineSeconds = 5;
    EXPECT_DOUBLE_EQ(piece.effectiveDeadlineSeconds(), 5.0);
}

TEST(HttpLimitsTest, AHeaderFieldThatCouldSplitIntoTwoIsNeverSent) {
    RawHttpServer server([](const Send& send) { send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"); });
    const http::Header bad[] = {
        {"Authorization", "Bearer abc\r\nX-Injected: 1"},
        {"Authorization", "Bearer abc\nX-Injected: 1"},
        {"Authorization", std::string("Bearer abc\0def", 14)},
        {"X-Injected: 1\r\nAuthorization", "Bearer abc"},
        {"", "value"},
    };
    for (auto transport : {Transport::qt, Transport::direct}) {
        for (const auto& header : bad) {
            SCOPED_TRACE(std::string(name(transport)) + " " + header.name);
            http::Request request;
            request.url = server.url("/v1/devices/d");
            request.headers = {header, {"Accept", "application/json"}};
            const auto reply = exchange(transport, request);
            EXPECT_EQ(reply.status, std::nullopt);
            EXPECT_FALSE(reply.transportError.empty());
        }
    }
    test::runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(server.requestHeads().empty()) << server.requestHeads().front();

    // A tab inside a value is allowed, as HTTP allows it.
    http::Request fine;
    fine.url = server.url("/v1/devices/d");
    fine.headers = {{"Authorization", "Bearer abc\tdef"}};
    EXPECT_EQ(exchange(Transport::qt, fine).status, 200);
    ASSERT_EQ(server.requestHeads().size(), 1u);
    EXPECT_EQ(server.requestHeads()[0].find("X-Injected"), std::string::npos);
}

}  // namespace
}  // namespace pm
