// The backend's own channel beside its port: a Unix socket in the user's
// runtime folder that the application's requests take, so that they never
// wait behind another account's connections to the port. Only the user
// reaches it: another account is refused even where the folders were opened
// to it, and a folder or socket that is not the user's own is not used (the
// port still serves). Another account: uid 65534, started where the test
// runs as root; elsewhere those cases skip.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/own_channel.h"
#include "support/other_account.h"
#include "support/runtime_folder.h"
#include "support/test_util.h"
#include "tools/local_backend/local_backend.h"
#include "tools/local_backend/storage_routes.h"

namespace pm {
namespace {

namespace fs = std::filesystem;

const std::string kGet = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// What the server at the Unix socket `path` answers to `request` (all of
// it, until it closes); none when no connection could be made.
std::optional<std::string> askOver(const fs::path& path, const std::string& request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string reply;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 10000) == 1;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class BackendOwnChannelTest : public ::testing::Test {
protected:
    void TearDown() override { backend.reset(); }
    bool start() {
        auto options = localbackend::LocalBackend::testOptions();
        options.ownChannel = true;
        backend = std::make_unique<localbackend::LocalBackend>(options);
        return backend->start();
    }
    // Whether the port serves the user (whatever the channel).
    bool portServes() const {
        httplib::Client client("127.0.0.1", backend->port());
        const auto reply = client.Get("/login");
        return reply && reply->status == 200;
    }
    test::RuntimeFolder runtimeFolder;
    const fs::path runtime = runtimeFolder.path();
    std::unique_ptr<localbackend::LocalBackend> backend;
};

TEST_F(BackendOwnChannelTest, TheUsersRequestIsServedOverItsChannelInAFolderOfTheUsersAlone) {
    ASSERT_TRUE(start());
    const auto channel = backend->ownChannel();
    ASSERT_TRUE(channel) << backend->ownChannelError();
    EXPECT_EQ(*channel, runtime / "pelmarot" / ("backend-" + std::to_string(backend->port()) + ".sock"));
    EXPECT_EQ(modeOf(runtime / "pelmarot"), 0700u);
    EXPECT_EQ(modeOf(*channel), 0600u);
    const auto reply = askOver(*channel, kGet);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *reply;
    EXPECT_NE(reply->find("<form"), std::string::npos) << *reply;
    // The same route answers the same on the port.
    EXPECT_TRUE(portServes());
    // The storage host (the upload pieces' way) has a channel of its own.
    auto storage = localbackend::StorageRoutes::install(*backend, runtime / "storage");
    const std::string storageURL = storage->storageURL();
    const auto storageChannel =
        net::ownChannelPath(runtime / "pelmarot", std::stoi(storageURL.substr(storageURL.rfind(':') + 1)));
    const auto stored =
        askOver(storageChannel, "GET /videos/none HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->rfind("HTTP/1.1 404 ", 0), 0u) << *stored;
    // The sockets go with their servers.
    storage.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(storageChannel)));
    backend.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(*channel)));
}

TEST_F(BackendOwnChannelTest, AnotherAccountGetsNothingOverTheChannelEvenWhereItsFoldersAreOpen) {
    if (const auto why = test::otherAccountUnavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(start());
    const auto channel = backend->ownChannel();
    ASSERT_TRUE(channel) << backend->ownChannelError();
    // Connects to the socket as the other account and sends a GET: the
    // bytes of the answer, or "unreachable" when it cannot connect at all.
    static constexpr const char* kAsk = R"(
import socket, sys
c = socket.socket(socket.AF_UNIX)
c.settimeout(10)
try:
    c.connect(sys.argv[1])
except OSError:
    print("unreachable")
    sys.exit()
got = b""
try:
    c.sendall(sys.argv[2].encode())
    while True:
        data = c.recv(65536)
        if not data:
            break
        got += data
except OSError:
    pass
print(len(got))
)";
    const auto otherAsks = [&] {
        test::OtherAccountProgram program(kAsk, {channel->string(), kGet});
        EXPECT_TRUE(program.waitForLines(1, std::chrono::seconds(20)));
        return program.lines().empty() ? std::string("no answer") : program.lines()[0];
    };
    // As the backend leaves them: the other account cannot reach the socket.
    EXPECT_EQ(otherAsks(), "unreachable");
    // Folders and socket opened to every account (by a mistake of the
    // user's): the backend itself refuses the other account, unread.
    fs::permissions(runtime, fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(runtime / "pelmarot", fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(*channel, fs::perms::all);
    EXPECT_EQ(otherAsks(), "0");
    // The user is still served.
    const auto reply = askOver(*channel, kGet);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *reply;
}

TEST_F(BackendOwnChannelTest, AFolderOrSocketThatIsNotTheUsersOwnIsNotUsedAndThePortStillServes) {
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(const fs::path& runtime)> arrange;
        const char* why;  // in the reason the backend gives
    };
    const Case cases[] = {
        {"the runtime folder open to others", false,
         [](const fs::path& r) { fs::permissions(r, fs::perms::owner_all | fs::perms::group_exec); }, "not 0700"},
        {"the channels' folder a link", false,
         [](const fs::path& r) {
             fs::create_directory(r / "elsewhere");
             fs::permissions(r / "elsewhere", fs::perms::owner_all);
             fs::create_directory_symlink(r / "elsewhere", r / "pelmarot");
         },
         "is no folder"},
        {"the channels' folder another account's", true,
         [](const fs::path& r) {
             fs::create_directory(r / "pelmarot");
             fs::permissions(r / "pelmarot", fs::perms::owner_all);
             ASSERT_EQ(::chown((r / "pelmarot").c_str(), test::kOtherAccount, test::kOtherAccount), 0);
         },
         "belongs to another account"},
        {"XDG_RUNTIME_DIR another account's", true,
         [](const fs::path& r) { ASSERT_EQ(::chown(r.c_str(), test::kOtherAccount, test::kOtherAccount), 0); },
         "belongs to another account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) {
            std::printf("skipped \"%s\": changing a folder's owner needs root\n", c.what);
            continue;
        }
        std::error_code ec;
        fs::remove_all(runtime, ec);
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        c.arrange(runtime);
        ASSERT_TRUE(start());
        EXPECT_FALSE(backend->ownChannel());
        EXPECT_NE(backend->ownChannelError().find(c.why), std::string::npos) << backend->ownChannelError();
        // Nothing was made in a folder that is not the user's alone.
        EXPECT_FALSE(fs::exists(runtime / "pelmarot" / ("backend-" + std::to_string(backend->port()) + ".sock")));
        EXPECT_TRUE(portServes());
        backend.reset();
    }
}

TEST_F(BackendOwnChannelTest, AChannelLeftByABackendThatEndedIsReplacedOneALiveProgramHoldsIsLeftAlone) {
    const int port = test::freePort();
    const fs::path folder = runtime / "pelmarot";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path path = net::ownChannelPath(folder, port);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int live = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(live, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(live, 4), 0);
    auto options = localbackend::LocalBackend::testOptions();
    options.ownChannel = true;
    options.port = port;
    backend = std::make_unique<localbackend::LocalBackend>(options);
    ASSERT_TRUE(backend->start());
    EXPECT_FALSE(backend->ownChannel());
    EXPECT_NE(backend->ownChannelError().find("listening"), std::string::npos) << backend->ownChannelError();
    backend.reset();
    // Its program ends, the socket stays: the next backend takes its place.
    ::close(live);
    ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
    backend = std::make_unique<localbackend::LocalBackend>(options);
    ASSERT_TRUE(backend->start());
    ASSERT_EQ(backend->ownChannel(), path) << backend->ownChannelError();
    const auto reply = askOver(path, kGet);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *reply;
}

}  // namespace
}  // namespace pm
