// The program's requests to the user's backend on this computer take the
// backend's own channel (a Unix socket in the user's runtime folder) where
// there is one, byte for byte the request it would send to the port, so that
// they never wait behind another account's connections to the port. A
// channel whose folder or socket is not the user's own is not used (the
// port is, checked as ever), and one whose listening program is another
// account's is sent nothing. Another account: uid 65534, started where the
// test runs as root; elsewhere those cases skip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/http/http_client.h"
#include "platform/net/own_channel.h"
#include "raw_http_server.h"
#include "support/other_account.h"
#include "support/runtime_folder.h"
#include "support/test_util.h"

namespace pm {
namespace {

namespace fs = std::filesystem;
using test::RawHttpServer;
using Send = std::function<bool(const std::string&)>;

RawHttpServer::Responder answering(const std::string& body) {
    return [body](const Send& send) {
        send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
             body);
    };
}

http::Response send(const std::string& url) {
    http::Session session;
    http::Request request;
    request.url = url;
    request.method = "POST";
    request.headers = {{"Authorization", "Bearer the-users-device-token"}, {"Content-Type", "application/json"}};
    const std::string body = R"({"name":"clip"})";
    request.body.assign(body.begin(), body.end());
    std::optional<http::Response> out;
    session.send(std::move(request), [&](const http::Response& r) { out = r; });
    EXPECT_TRUE(test::runMainLoopUntil([&] { return out.has_value(); }, std::chrono::seconds(30)));
    return out.value_or(http::Response{});
}

class HttpOwnChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    test::RuntimeFolder runtimeFolder;
    const fs::path runtime = runtimeFolder.path();
    const fs::path folder = runtime / "pelmarot";
};

TEST_F(HttpOwnChannelTest, ARequestToTheUsersBackendTakesItsChannelWithTheSameBytesAsToThePort) {
    RawHttpServer port(answering("by the port"));
    const std::string url = port.url("/v1/videos?limit=2");
    const auto path = net::ownChannelPath(folder, port.port());
    {
        RawHttpServer channel(answering("by the channel"), path.string());
        const auto reply = send(url);
        EXPECT_EQ(reply.status, 200) << reply.transportError;
        EXPECT_EQ(reply.bodyText(), "by the channel");
        ASSERT_EQ(channel.requestHeads().size(), 1u);
        EXPECT_TRUE(port.requestHeads().empty());
        // Without the channel the same request goes to the port: the same bytes.
        fs::remove(path);
        const auto again = send(url);
        EXPECT_EQ(again.bodyText(), "by the port");
        ASSERT_EQ(port.requestHeads().size(), 1u);
        EXPECT_EQ(channel.requestHeads()[0], port.requestHeads()[0]);
        EXPECT_EQ(channel.requestHeads()[0].rfind(
                      "POST /v1/videos?limit=2 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port.port()) + "\r\n", 0),
                  0u)
            << channel.requestHeads()[0];
    }
    // "localhost" names the same backend.
    RawHttpServer channel(answering("by the channel"), path.string());
    EXPECT_EQ(send("http://localhost:" + std::to_string(port.port()) + "/v1/videos").bodyText(), "by the channel");
}

TEST_F(HttpOwnChannelTest, AChannelWhoseFolderOrSocketIsNotTheUsersAloneIsNotUsed) {
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(const fs::path& runtime, const fs::path& folder, const fs::path& socket)> arrange;
    };
    const Case cases[] = {
        {"the socket another account's", true,
         [](const fs::path&, const fs::path&, const fs::path& socket) {
             ASSERT_EQ(::lchown(socket.c_str(), test::kOtherAccount, test::kOtherAccount), 0);
         }},
        {"the channels' folder open to others", false,
         [](const fs::path&, const fs::path& folder, const fs::path&) {
             fs::permissions(folder, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
         }},
        {"the runtime folder open to others", false,
         [](const fs::path& runtime, const fs::path&, const fs::path&) {
             fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_exec, fs::perm_options::replace);
         }},
        {"the channels' folder a link to a folder of the user's alone", false,
         [](const fs::path& runtime, const fs::path& folder, const fs::path&) {
             fs::rename(folder, runtime / "elsewhere");
             fs::create_directory_symlink(runtime / "elsewhere", folder);
         }},
    };
    RawHttpServer port(answering("by the port"));
    const auto path = net::ownChannelPath(folder, port.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) {
            std::printf("skipped \"%s\": changing a socket's owner needs root\n", c.what);
            continue;
        }
        RawHttpServer channel(answering("by the channel"), path.string());
        c.arrange(runtime, folder, path);
        const auto reply = send(port.url("/v1/videos"));
        EXPECT_EQ(reply.bodyText(), "by the port") << reply.transportError;
        EXPECT_TRUE(channel.requestHeads().empty());
        // As it was, for the next case.
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        if (fs::is_symlink(folder)) {
            fs::remove(folder);
            fs::rename(runtime / "elsewhere", folder);
        }
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        fs::remove(path);
    }
}

TEST_F(HttpOwnChannelTest, AChannelLeftByABackendThatEndedGivesWayToThePort) {
    RawHttpServer port(answering("by the port"));
    const auto path = net::ownChannelPath(folder, port.port());
    { RawHttpServer ended(answering("by the channel"), path.string()); }
    ASSERT_EQ(net::ownChannelFor(port.port()), path);
    const auto reply = send(port.url("/v1/videos"));
    EXPECT_EQ(reply.bodyText(), "by the port") << reply.transportError;
    ASSERT_EQ(port.requestHeads().size(), 1u);
    EXPECT_EQ(port.requestHeads()[0].rfind("POST /v1/videos HTTP/1.1\r\n", 0), 0u) << port.requestHeads()[0];
}

TEST_F(HttpOwnChannelTest, AChannelThatAnotherAccountsProgramListensOnIsSentNothing) {
    if (const auto why = test::otherAccountUnavailable()) GTEST_SKIP() << *why;
    RawHttpServer port(answering("by the port"));
    const auto path = net::ownChannelPath(folder, port.port());
    // The other account's program listens there (the folder opened to it a
    // moment), and the socket's file is then made to look the user's own:
    // only the kernel's word on the listening program tells.
    fs::permissions(runtime, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
    fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
    test::OtherAccountProgram squatter(std::string(R"(
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(8)
print("listening")
total = 0
while True:
    c, _ = s.accept()
    while True:
        data = c.recv(65536)
        if not data:
            break
        total += len(data)
        print(total)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")
    c.close()
)"),
                                       {path.string()});
    ASSERT_TRUE(squatter.waitForLines(1, std::chrono::seconds(20)));
    ASSERT_EQ(::lchown(path.c_str(), ::geteuid(), ::getegid()), 0);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(net::ownChannelFor(port.port()), path);

    const auto reply = send(port.url("/v1/videos"));
    EXPECT_EQ(reply.status, std::nullopt);
    ASSERT_TRUE(reply.foreignListener);
    EXPECT_EQ(reply.foreignListener->uid, test::kOtherAccount);
    EXPECT_TRUE(port.requestHeads().empty());
    test::runMainLoopFor(std::chrono::milliseconds(200));
    EXPECT_EQ(squatter.lines().size(), 1u) << "the other account's program got bytes";
}

}  // namespace
}  // namespace pm
