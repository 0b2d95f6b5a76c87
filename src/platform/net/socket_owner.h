#pragma once
// Who holds a TCP socket on this machine, from the kernel's socket table:
// the account (user id) that made the socket at the other end of a loopback
// connection, and the accounts whose sockets listen on a loopback port.
// Loopback is shared by every account of the machine; these tell a program
// of the user's own from another account's before a byte goes either way.
// Asked through the kernel's socket diagnostics (NETLINK_SOCK_DIAG), else
// read from /proc/net/tcp and /proc/net/tcp6. Plain C++, no Qt: the local
// backend's program uses it too. Any thread.
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pm::net {

// One end of a TCP connection: an IPv4 or IPv6 address (text) and a port.
struct Endpoint {
    std::string address;  // "127.0.0.1", "::1", ...
    std::uint16_t port = 0;
};

enum class Lookup {
    found,
    none,         // no such socket
    unavailable,  // neither the socket diagnostics nor /proc answered
};

struct SocketOwner {
    Lookup lookup = Lookup::unavailable;
    uid_t uid = 0;
    // The socket belongs to an open file of some process (false for a
    // connection in its time-wait, or one not taken by accept() yet).
    bool held = false;
};

// The owner of the socket whose own end is `local` and whose other end is
// `remote` (both as that socket sees them).
SocketOwner tcpSocketOwner(const Endpoint& local, const Endpoint& remote);

// The owner of the socket at the other end of the connected socket `fd`.
SocketOwner peerSocketOwner(int fd);
// The same for several connected sockets at once, in their order: where
// the socket diagnostics are missing, one reading of the kernel's tables
// answers them all (it costs as much as the tables are long, however many
// sockets are looked for).
std::vector<SocketOwner> peerSocketOwners(const std::vector<int>& fds);
// The same, each socket's owner handed over as soon as it is known (its
// index among `fds`, its owner), each once, before this returns.
using OwnerFound = std::function<void(std::size_t index, const SocketOwner& owner)>;
void peerSocketOwners(const std::vector<int>& fds, const OwnerFound& each);

// A connection as the socket that accepted it knows it: its own end (where
// the listening socket is bound to one address, that address) and the other
// end (as accept() gives it), so that looking it up costs no call per socket.
struct ConnectionEnds {
    sockaddr_storage own{}, peer{};
};
// The ends of the connected socket `fd`; none for one that is not connected.
std::optional<ConnectionEnds> connectionEnds(int fd);
// The owners of the sockets at the other ends of these connections, asked
// of the socket diagnostics alone: where they do not answer, the owner is
// `unavailable`, without reading the tables. Its cost does not grow with the
// number of sockets on the machine, so a server that looks up every
// connection it accepts can use it while another account holds tens of
// thousands of sockets.
void peerSocketOwnersByDiagnostics(const std::vector<ConnectionEnds>& connections, const OwnerFound& each);
// Whether the kernel's socket diagnostics answer here (the tables alone are
// left where they do not: in some sandboxes, or without the kernel's
// inet_diag).
bool socketDiagnosticsAnswer();

// Whether the connected socket `fd` comes from a socket that a process of
// the account `uid` holds open. A connection whose other end cannot be
// looked up, or is closed already, is no one's.
bool peerIsHeldBy(int fd, uid_t uid);

// Who listens where a connection to 127.0.0.1:`port` (and, with
// `alsoIPv6Loopback`, to [::1]:`port`, as "localhost" may go) could arrive:
// the owners of the listening sockets on that port at a loopback or
// wildcard address.
struct Listeners {
    Lookup lookup = Lookup::unavailable;  // none: nobody listens
    std::vector<uid_t> owners;
};
Listeners loopbackListeners(std::uint16_t port, bool alsoIPv6Loopback = true);

// What a program of the account `uid` may expect of a loopback port.
enum class PortHolder {
    nobody,       // nothing listens there
    own,          // every listener is the account's own
    another,      // another account listens there (see `other`)
    unavailable,  // who listens cannot be told
};
struct PortCheck {
    PortHolder holder = PortHolder::unavailable;
    uid_t other = 0;  // with `another`: that account
};
PortCheck checkLoopbackPort(std::uint16_t port, uid_t uid, bool alsoIPv6Loopback = true);

// The name of an account ("nobody"), or its number when it has none.
std::string accountName(uid_t uid);

// Tests: read only /proc/net/tcp and /proc/net/tcp6, as where the socket
// diagnostics are missing (true), or both as usual (false).
void useProcTablesOnlyForTesting(bool procOnly);

}  // namespace pm::net
