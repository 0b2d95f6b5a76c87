// Who holds the sockets of a loopback connection, read from the kernel's
// socket table, through the socket diagnostics and through /proc alike: the
// test's own sockets, another account's (uid 65534, where the test runs as
// root) and a connection whose other end has closed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net/socket_owner.h"
#include "support/other_account.h"

namespace pm::net {
namespace {

using namespace std::chrono_literals;

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

Fd listenOnLoopback(int& port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    socklen_t size = sizeof a;
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.fd, 16) != 0 ||
        ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        return Fd();
    port = ntohs(a.sin_port);
    return s;
}

Fd connectTo(int port) {
    Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(port);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    return c;
}

Fd acceptFrom(const Fd& server, std::chrono::milliseconds within = 10s) {
    pollfd p{server.fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return Fd();
    return Fd(::accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC));
}

Endpoint localEnd(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return {text, ntohs(a.sin_port)};
}

Endpoint remoteEnd(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &size);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return {text, ntohs(a.sin_port)};
}

// Every case runs twice: through the socket diagnostics, and from /proc as
// where those are missing.
class SocketOwnerTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { useProcTablesOnlyForTesting(GetParam()); }
    void TearDown() override { useProcTablesOnlyForTesting(false); }
};

TEST_P(SocketOwnerTest, BothEndsOfAConnectionOfOurOwnAreOursAndHeld) {
    int port = 0;
    const Fd server = listenOnLoopback(port);
    ASSERT_GE(server.fd, 0);
    const Fd client = connectTo(port);
    ASSERT_GE(client.fd, 0);
    // The server's end before accept() takes it: the listener's account, held by no file yet.
    const SocketOwner early = tcpSocketOwner(remoteEnd(client.fd), localEnd(client.fd));
    EXPECT_EQ(early.lookup, Lookup::found);
    EXPECT_EQ(early.uid, ::geteuid());
    const Fd accepted = acceptFrom(server);
    ASSERT_GE(accepted.fd, 0);

    const SocketOwner peer = peerSocketOwner(accepted.fd);
    EXPECT_EQ(peer.lookup, Lookup::found);
    EXPECT_EQ(peer.uid, ::geteuid());
    EXPECT_TRUE(peer.held);
    EXPECT_TRUE(peerIsHeldBy(accepted.fd, ::geteuid()));
    EXPECT_FALSE(peerIsHeldBy(accepted.fd, ::geteuid() + 1));
    const SocketOwner serverEnd = peerSocketOwner(client.fd);
    EXPECT_EQ(serverEnd.lookup, Lookup::found);
    EXPECT_EQ(serverEnd.uid, ::geteuid());
    EXPECT_TRUE(serverEnd.held);

    const PortCheck listening = checkLoopbackPort(static_cast<std::uint16_t>(port), ::geteuid());
    EXPECT_EQ(listening.holder, PortHolder::own);
    EXPECT_EQ(checkLoopbackPort(static_cast<std::uint16_t>(port), ::geteuid() + 1).holder, PortHolder::another);
}

TEST_P(SocketOwnerTest, APortWhereNothingListensIsNobodysAndAnUnknownConnectionIsNone) {
    int port = 0;
    { const Fd gone = listenOnLoopback(port); }
    EXPECT_EQ(checkLoopbackPort(static_cast<std::uint16_t>(port), ::geteuid()).holder, PortHolder::nobody);
    const SocketOwner none = tcpSocketOwner({"127.0.0.1", static_cast<std::uint16_t>(port)}, {"127.0.0.1", 1});
    EXPECT_EQ(none.lookup, Lookup::none);
    // A listener is no end of a connection, even when asked for its port.
    int listening = 0;
    const Fd server = listenOnLoopback(listening);
    const SocketOwner notAConnection =
        tcpSocketOwner({"127.0.0.1", static_cast<std::uint16_t>(listening)}, {"127.0.0.1", 40000});
    EXPECT_EQ(notAConnection.lookup, Lookup::none);
}

// A client that sent its request and closed at once leaves a socket no
// process holds: that is nobody's connection to serve.
TEST_P(SocketOwnerTest, AConnectionWhoseOtherEndClosedIsHeldByNoOne) {
    int port = 0;
    const Fd server = listenOnLoopback(port);
    {
        const Fd client = connectTo(port);
        ASSERT_GE(client.fd, 0);
        ASSERT_EQ(::send(client.fd, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL), 18);
    }
    const Fd accepted = acceptFrom(server);
    ASSERT_GE(accepted.fd, 0);
    EXPECT_FALSE(peerIsHeldBy(accepted.fd, ::geteuid()));
}

TEST_P(SocketOwnerTest, AnotherAccountsSocketsAreTheirs) {
    if (const auto why = test::otherAccountUnavailable()) GTEST_SKIP() << *why;
    // Its listener, and the server end of our connection to it.
    test::OtherAccountListener theirs;
    ASSERT_GT(theirs.port(), 0);
    const PortCheck check = checkLoopbackPort(static_cast<std::uint16_t>(theirs.port()), ::geteuid());
    EXPECT_EQ(check.holder, PortHolder::another);
    EXPECT_EQ(check.other, test::kOtherAccount);
    EXPECT_EQ(accountName(check.other), "nobody");
    const Fd client = connectTo(theirs.port());
    ASSERT_GE(client.fd, 0);
    const SocketOwner serverEnd = tcpSocketOwner(remoteEnd(client.fd), localEnd(client.fd));
    EXPECT_EQ(serverEnd.lookup, Lookup::found);
    EXPECT_EQ(serverEnd.uid, test::kOtherAccount);

    // Its connection to our listener.
    int port = 0;
    const Fd server = listenOnLoopback(port);
    std::optional<SocketOwner> peer;
    std::thread accepting([&] {
        const Fd accepted = acceptFrom(server);
        if (accepted.fd >= 0) peer = peerSocketOwner(accepted.fd);
    });
    test::otherAccountAsks(port, {"x"});
    accepting.join();
    ASSERT_TRUE(peer.has_value()) << "the other account's connection did not arrive";
    EXPECT_EQ(peer->lookup, Lookup::found);
    EXPECT_EQ(peer->uid, test::kOtherAccount);
}

// Connections accepted together are looked up together (from /proc in one
// reading of the tables; of the diagnostics a few dozen in one message):
// each gets its own answer, in order, over IPv4 and IPv6 alike.
TEST_P(SocketOwnerTest, ConnectionsLookedUpTogetherEachGetTheirOwnAnswer) {
    int port = 0;
    const Fd server = listenOnLoopback(port);
    ASSERT_GE(server.fd, 0);
    // More than two messages' worth, and some whose client has gone.
    constexpr std::size_t kConnections = 70;
    const auto gone = [](std::size_t i) { return i % 7 == 1; };
    std::vector<Fd> clients, accepted;
    std::vector<int> fds;
    for (std::size_t i = 0; i < kConnections; ++i) {
        clients.push_back(connectTo(port));
        ASSERT_GE(clients.back().fd, 0);
        accepted.push_back(acceptFrom(server));
        ASSERT_GE(accepted.back().fd, 0);
        fds.push_back(accepted.back().fd);
    }
    for (std::size_t i = 0; i < kConnections; ++i)
        if (gone(i)) clients[i] = Fd();

    // One over IPv6, where the machine has ::1.
    Fd server6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    socklen_t size6 = sizeof a6;
    Fd client6, accepted6;
    if (::bind(server6.fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 && ::listen(server6.fd, 4) == 0 &&
        ::getsockname(server6.fd, reinterpret_cast<sockaddr*>(&a6), &size6) == 0) {
        client6 = Fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(client6.fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0) accepted6 = acceptFrom(server6);
    }
    if (accepted6.fd >= 0) fds.push_back(accepted6.fd);

    const auto owners = peerSocketOwners(fds);
    ASSERT_EQ(owners.size(), fds.size());
    for (std::size_t i = 0; i < owners.size(); ++i) {
        SCOPED_TRACE(i);
        if (i < kConnections && gone(i)) {
            EXPECT_FALSE(owners[i].lookup == Lookup::found && owners[i].held) << "a closed client's end is no one's";
            continue;
        }
        EXPECT_EQ(owners[i].lookup, Lookup::found);
        EXPECT_EQ(owners[i].uid, ::geteuid());
        EXPECT_TRUE(owners[i].held);
    }
    EXPECT_TRUE(peerSocketOwners({}).empty());
}

INSTANTIATE_TEST_SUITE_P(Tables, SocketOwnerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "FromProc" : "FromSocketDiagnostics";
                         });

}  // namespace
}  // namespace pm::net
