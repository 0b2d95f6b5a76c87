#include "platform/net/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

namespace pm::net {

namespace {

// The kernel's TCP states (include/net/tcp_states.h).
constexpr int kTimeWait = 6;
constexpr int kListen = 10;

// Every address as 16 bytes: an IPv4 address as its IPv4-mapped IPv6 form,
// so that a dual-stack socket's view of a connection compares equal.
using Address = std::array<unsigned char, 16>;

std::optional<Address> parseAddress(const std::string& text) {
    Address a{};
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        a[10] = a[11] = 0xff;
        std::memcpy(a.data() + 12, &v4, 4);
        return a;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::memcpy(a.data(), &v6, 16);
        return a;
    }
    return std::nullopt;
}

bool isMappedIPv4(const Address& a) {
    return std::all_of(a.begin(), a.begin() + 10, [](unsigned char c) { return c == 0; }) && a[10] == 0xff &&
           a[11] == 0xff;
}

Address fromWords(const std::uint32_t* words, bool v4) {
    Address a{};
    if (v4) {
        a[10] = a[11] = 0xff;
        std::memcpy(a.data() + 12, words, 4);
    } else {
        std::memcpy(a.data(), words, 16);
    }
    return a;
}

struct Row {
    Address local{}, remote{};
    std::uint16_t localPort = 0, remotePort = 0;
    int state = 0;
    uid_t uid = 0;
    bool held = false;
};

std::atomic<bool> gProcOnly{false};

// --- The kernel's socket diagnostics ------------------------------------------

class DiagSocket {
public:
    DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        if (fd_ >= 0) {
            timeval wait{2, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        }
    }
    ~DiagSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;
    bool ok() const { return fd_ >= 0; }

    // Sends one request; false when the kernel would not take it.
    bool send(const inet_diag_req_v2& request, bool dump) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
        message.header.nlmsg_seq = ++sequence_;
        message.request = request;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        ssize_t n;
        do n = ::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(sizeof message);
    }

    // The sockets of the answer, one call of `each` per socket, until the
    // answer ends. 0 when it ended well, else the error (ENOENT: no such socket).
    template <class Each>
    int receive(Each each) {
        alignas(nlmsghdr) char buffer[32768];
        while (true) {
            ssize_t n;
            do n = ::recv(fd_, buffer, sizeof buffer, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return n == 0 ? EIO : errno;
            auto left = static_cast<int>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_seq != sequence_) continue;
                if (h->nlmsg_type == NLMSG_DONE) return 0;
                if (h->nlmsg_type == NLMSG_ERROR) {
                    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                    return e->error == 0 ? 0 : -e->error;
                }
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                // A single answer (not a dump) ends with its one socket.
                if (each(rowOf(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h))))) return 0;
            }
        }
    }

    // Sends `count` requests for one socket each in one message to the
    // kernel, numbered from the returned sequence number on; 0 when the
    // kernel would not take them.
    std::uint32_t sendMany(const inet_diag_req_v2* requests, std::size_t count) {
        struct Message {
            nlmsghdr header;
            inet_diag_req_v2 request;
        };
        std::vector<Message> messages(count);
        const std::uint32_t first = sequence_ + 1;
        for (std::size_t i = 0; i < count; ++i) {
            messages[i].header.nlmsg_len = sizeof(Message);
            messages[i].header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
            messages[i].header.nlmsg_flags = NLM_F_REQUEST;
            messages[i].header.nlmsg_seq = ++sequence_;
            messages[i].request = requests[i];
        }
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        const auto size = static_cast<ssize_t>(count * sizeof(Message));
        const auto* to = reinterpret_cast<sockaddr*>(&kernel);
        ssize_t n;
        do n = ::sendto(fd_, messages.data(), static_cast<std::size_t>(size), 0, to, sizeof kernel);
        while (n < 0 && errno == EINTR);
        return n == size ? first : 0;
    }

    // The answers to the `count` requests numbered from `first`, one call of
    // `each(index, error, row)` per request (the row is valid when the error
    // is 0), in the order they come; false when they stopped coming (the
    // requests not answered then got no call).
    template <class Each>
    bool receiveMany(std::uint32_t first, std::size_t count, Each each) {
        alignas(nlmsghdr) char buffer[32768];
        std::size_t answered = 0;
        while (answered < count) {
            ssize_t n;
            do n = ::recv(fd_, buffer, sizeof buffer, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return false;
            auto left = static_cast<int>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                const std::uint32_t index = h->nlmsg_seq - first;
                if (index >= count) continue;
                if (h->nlmsg_type == NLMSG_ERROR) {
                    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                    each(index, e->error == 0 ? ENOENT : -e->error, Row{});
                    ++answered;
                    continue;
                }
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                each(index, 0, rowOf(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h))));
                ++answered;
            }
        }
        return true;
    }

private:
    static Row rowOf(const inet_diag_msg& m) {
        Row row;
        const bool v4 = m.idiag_family == AF_INET;
        row.local = fromWords(m.id.idiag_src, v4);
        row.remote = fromWords(m.id.idiag_dst, v4);
        row.localPort = ntohs(m.id.idiag_sport);
        row.remotePort = ntohs(m.id.idiag_dport);
        row.state = m.idiag_state;
        row.uid = m.idiag_uid;
        row.held = m.idiag_inode != 0;
        return row;
    }

    int fd_;
    std::uint32_t sequence_ = 0;
};

void putAddress(const Address& a, std::uint32_t* words, bool v4) {
    if (v4)
        std::memcpy(words, a.data() + 12, 4);
    else
        std::memcpy(words, a.data(), 16);
}

inet_diag_req_v2 exactRequest(const Address& local, std::uint16_t localPort, const Address& remote,
                              std::uint16_t remotePort) {
    const bool v4 = isMappedIPv4(local) && isMappedIPv4(remote);
    inet_diag_req_v2 request{};
    request.sdiag_family = v4 ? AF_INET : AF_INET6;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0U;
    request.id.idiag_sport = htons(localPort);
    request.id.idiag_dport = htons(remotePort);
    putAddress(local, request.id.idiag_src, v4);
    putAddress(remote, request.id.idiag_dst, v4);
    request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// The owner the kernel's answer (`error`, else `found`) gives the socket
// looked for; none when the answer says nothing of it.
std::optional<SocketOwner> exactOwner(const Address& local, std::uint16_t localPort, const Address& remote,
                                      std::uint16_t remotePort, int error, const std::optional<Row>& found) {
    if (error == ENOENT) return SocketOwner{Lookup::none, 0, false};
    if (error != 0 || !found) return std::nullopt;
    // Without an established match the kernel answers with a listener on
    // the local end: that is no end of this connection.
    if (found->state == kListen || found->localPort != localPort || found->remotePort != remotePort ||
        found->local != local || found->remote != remote)
        return SocketOwner{Lookup::none, 0, false};
    return SocketOwner{Lookup::found, found->uid, found->held && found->state != kTimeWait};
}

std::optional<std::vector<Row>> diagListeners() {
    if (gProcOnly) return std::nullopt;
    DiagSocket diag;
    if (!diag.ok()) return std::nullopt;
    std::vector<Row> rows;
    for (const int family : {AF_INET, AF_INET6}) {
        inet_diag_req_v2 request{};
        request.sdiag_family = static_cast<std::uint8_t>(family);
        request.sdiag_protocol = IPPROTO_TCP;
        request.idiag_states = 1U << kListen;
        if (!diag.send(request, true)) return std::nullopt;
        const int error = diag.receive([&](const Row& row) {
            if (row.state == kListen) rows.push_back(row);
            return false;
        });
        // A kernel without IPv6 has no table of its sockets: none of them.
        if (error != 0 && !(family == AF_INET6 && (error == ENOENT || error == EAFNOSUPPORT))) return std::nullopt;
    }
    return rows;
}

// --- /proc/net/tcp and /proc/net/tcp6 -----------------------------------------

// "0100007F:1F90" as the kernel prints an address and a port.
bool parseProcEndpoint(const std::string& text, bool v4, Address& address, std::uint16_t& port) {
    const auto colon = text.find(':');
    const std::size_t hexDigits = v4 ? 8 : 32;
    if (colon != hexDigits || text.size() < colon + 2) return false;
    std::uint32_t words[4] = {};
    for (std::size_t i = 0; i < hexDigits / 8; ++i) {
        try {
            words[i] = static_cast<std::uint32_t>(std::stoul(text.substr(i * 8, 8), nullptr, 16));
        } catch (const std::exception&) {
            return false;
        }
    }
    address = fromWords(words, v4);
    try {
        port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Every row of the two tables, or none when neither can be read.
std::optional<std::vector<Row>> procRows() {
    std::vector<Row> rows;
    bool readAny = false;
    for (const auto& [file, v4] : {std::pair{"/proc/net/tcp", true}, std::pair{"/proc/net/tcp6", false}}) {
        std::ifstream in(file);
        if (!in) continue;
        readAny = true;
        std::string line;
        std::getline(in, line);  // the titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, timeout;
            unsigned long uid = 0, inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            Row row;
            if (!parseProcEndpoint(local, v4, row.local, row.localPort) ||
                !parseProcEndpoint(remote, v4, row.remote, row.remotePort))
                continue;
            try {
                row.state = static_cast<int>(std::stoul(state, nullptr, 16));
            } catch (const std::exception&) {
                continue;
            }
            row.uid = static_cast<uid_t>(uid);
            row.held = inode != 0;
            rows.push_back(row);
        }
    }
    if (!readAny) return std::nullopt;
    return rows;
}

// --- One connection's row, without reading the whole table ----------------------
// A connection accepted from another account's program may come while that
// account holds tens of thousands of sockets: the tables are read in large
// pieces, a row is taken apart only when its local port is one looked for,
// and the reading stops once every connection looked for is found.

// One socket looked for: its own end and its other end.
struct Wanted {
    Address local{}, remote{};
    std::uint16_t localPort = 0, remotePort = 0;
};

// An address and port as the tables print them ("0100007F:1F90", an IPv6
// address as four words): the words as the kernel holds them, in hex.
std::string procText(const Address& address, std::uint16_t port, bool v4) {
    std::uint32_t words[4];
    std::memcpy(words, address.data(), sizeof words);
    char text[48];
    if (v4)
        std::snprintf(text, sizeof text, "%08X:%04X", words[3], port);
    else
        std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3], port);
    return text;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The fields after the two ends: state, queues, timer, retransmits, uid,
// time-out, inode.
bool parseRest(const std::string& rest, Row& row) {
    std::istringstream fields(rest);
    std::string state, queues, timer, retransmits, timeout;
    unsigned long uid = 0, inode = 0;
    if (!(fields >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) return false;
    try {
        row.state = static_cast<int>(std::stoul(state, nullptr, 16));
    } catch (const std::exception&) {
        return false;
    }
    row.uid = static_cast<uid_t>(uid);
    row.held = inode != 0;
    return true;
}

// Looks for the rows of `keys` ("<local> <remote>" as the table prints them,
// each with the index of its socket among those looked for) in one table;
// `found` gets each one's row, and the key is taken out. False when the
// table cannot be read.
template <class Found>
bool scanProcTable(const char* path, bool v4, std::map<std::string, std::size_t>& keys, Found found) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<bool> ports(65536, false);
    for (const auto& [key, index] : keys) {
        std::uint16_t port = 0;
        for (std::size_t i = key.find(':') + 1; i < key.find(' '); ++i)
            port = static_cast<std::uint16_t>(port * 16 + hexDigit(key[i]));
        ports[port] = true;
    }
    const std::size_t endText = v4 ? 13 : 37;  // "<address>:<port>"
    std::string buffer;
    std::vector<char> piece(std::size_t{1} << 20);
    bool first = true;
    while (!keys.empty()) {
        ssize_t n;
        do n = ::read(fd, piece.data(), piece.size());
        while (n < 0 && errno == EINTR);
        if (n <= 0) break;
        buffer.append(piece.data(), static_cast<std::size_t>(n));
        std::size_t at = 0;
        for (auto nl = buffer.find('\n'); nl != std::string::npos && !keys.empty(); nl = buffer.find('\n', at)) {
            const std::string_view line(buffer.data() + at, nl - at);
            at = nl + 1;
            if (first) {  // the titles
                first = false;
                continue;
            }
            // "  12: <local> <remote> <state> ..."
            const auto slot = line.find(": ");
            if (slot == std::string_view::npos || line.size() < slot + 2 + 2 * endText + 1) continue;
            const std::string_view ends = line.substr(slot + 2, 2 * endText + 1);
            int port = 0;
            for (std::size_t i = endText - 4; i < endText; ++i) {
                const int d = hexDigit(ends[i]);
                port = d < 0 ? -1 : port * 16 + d;
                if (port < 0) break;
            }
            if (port < 0 || !ports[static_cast<std::size_t>(port)]) continue;
            const auto key = keys.find(std::string(ends));
            if (key == keys.end()) continue;
            Row row;
            if (!parseRest(std::string(line.substr(slot + 2 + ends.size())), row)) continue;
            found(key->second, row);
            keys.erase(key);
        }
        buffer.erase(0, at);
    }
    ::close(fd);
    return true;
}

// The owners of the sockets looked for, from the tables, each handed to
// `each` as soon as its row is read (the rest at the end); false when
// neither table can be read (nothing was handed then).
bool procOwners(const std::vector<Wanted>& wanted, const OwnerFound& each) {
    std::vector<SocketOwner> owners(wanted.size(), SocketOwner{Lookup::none, 0, false});
    auto take = [&](std::size_t index, const Row& row) {
        if (row.state == kListen) return;
        owners[index] = SocketOwner{Lookup::found, row.uid, row.held && row.state != kTimeWait};
        each(index, owners[index]);
    };
    bool readAny = false;
    // An IPv4 connection is in the first table, or, made by a socket of
    // both kinds, in the second with IPv4-mapped addresses.
    std::map<std::string, std::size_t> keys;
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (isMappedIPv4(wanted[i].local) && isMappedIPv4(wanted[i].remote))
            keys.emplace(procText(wanted[i].local, wanted[i].localPort, true) + " " +
                             procText(wanted[i].remote, wanted[i].remotePort, true),
                         i);
    if (!keys.empty()) readAny |= scanProcTable("/proc/net/tcp", true, keys, take);
    std::map<std::string, std::size_t> keys6;
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (owners[i].lookup != Lookup::found)
            keys6.emplace(procText(wanted[i].local, wanted[i].localPort, false) + " " +
                              procText(wanted[i].remote, wanted[i].remotePort, false),
                          i);
    if (!keys6.empty()) readAny |= scanProcTable("/proc/net/tcp6", false, keys6, take);
    if (!readAny) return false;
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (owners[i].lookup != Lookup::found) each(i, owners[i]);
    return true;
}

bool listensForLoopback(const Row& row, bool alsoIPv6Loopback) {
    static const Address any4 = *parseAddress("0.0.0.0");
    static const Address loop4 = *parseAddress("127.0.0.1");
    static const Address any6 = *parseAddress("::");
    static const Address loop6 = *parseAddress("::1");
    if (row.local == any4 || row.local == loop4 || row.local == any6) return true;
    return alsoIPv6Loopback && row.local == loop6;
}

bool endpoint(const sockaddr_storage& storage, Address& address, std::uint16_t& port) {
    if (storage.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
        std::uint32_t word = in->sin_addr.s_addr;
        address = fromWords(&word, true);
        port = ntohs(in->sin_port);
        return true;
    }
    if (storage.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&storage);
        std::memcpy(address.data(), &in->sin6_addr, 16);
        port = ntohs(in->sin6_port);
        return true;
    }
    return false;
}

// The owners of the sockets looked for, each handed to `each` once: asked
// of the socket diagnostics, the rest found in one reading of the tables
// (with `orTables`; else the rest are unavailable).
void ownersOf(const std::vector<Wanted>& wanted, const OwnerFound& each, bool orTables = true) {
    // Asked a few dozen at a time in one message (their answers wait in the
    // socket's receive buffer until read): a flood of connections costs the
    // kernel's look at each, not two calls and a socket of the kernel's each.
    constexpr std::size_t kAskedAtOnce = 32;
    std::vector<bool> known(wanted.size(), false);
    if (!gProcOnly) {
        // A thread that looks connections up without the tables (a server's
        // accepting thread, over and over) keeps its socket of the kernel's,
        // opened again after a failure (answers to requests before are told
        // apart by their numbers).
        thread_local std::optional<DiagSocket> kept;
        std::optional<DiagSocket> once;
        if (!orTables && (!kept || !kept->ok())) kept.emplace();
        DiagSocket& diag = orTables ? once.emplace() : *kept;
        std::vector<inet_diag_req_v2> requests;
        for (std::size_t from = 0; diag.ok() && from < wanted.size(); from += kAskedAtOnce) {
            const std::size_t count = std::min(kAskedAtOnce, wanted.size() - from);
            requests.clear();
            for (std::size_t i = from; i < from + count; ++i)
                requests.push_back(
                    exactRequest(wanted[i].local, wanted[i].localPort, wanted[i].remote, wanted[i].remotePort));
            const std::uint32_t first = diag.sendMany(requests.data(), count);
            if (first == 0) {
                if (!orTables) kept.reset();
                break;
            }
            const bool whole = diag.receiveMany(first, count, [&](std::size_t k, int error, const Row& row) {
                const std::size_t i = from + k;
                const auto& w = wanted[i];
                const auto owner = exactOwner(w.local, w.localPort, w.remote, w.remotePort, error,
                                              error == 0 ? std::optional<Row>(row) : std::nullopt);
                if (!owner || known[i]) return;
                known[i] = true;
                each(i, *owner);
            });
            if (!whole) {
                if (!orTables) kept.reset();
                break;
            }
        }
    }
    std::vector<Wanted> rest;
    std::vector<std::size_t> restAt;
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (!known[i]) {
            rest.push_back(wanted[i]);
            restAt.push_back(i);
        }
    if (rest.empty()) return;
    if (!orTables || !procOwners(rest, [&](std::size_t i, const SocketOwner& owner) { each(restAt[i], owner); }))
        for (const std::size_t i : restAt) each(i, SocketOwner{});
}

SocketOwner ownerOf(const Address& local, std::uint16_t localPort, const Address& remote, std::uint16_t remotePort) {
    SocketOwner owner;
    ownersOf({Wanted{local, remote, localPort, remotePort}}, [&](std::size_t, const SocketOwner& o) { owner = o; });
    return owner;
}

// The socket at the other end of a connection, as it sees the connection
// (its own end first); none for ends that are not TCP's.
std::optional<Wanted> peerOf(const ConnectionEnds& ends) {
    Wanted w;
    if (!endpoint(ends.peer, w.local, w.localPort) || !endpoint(ends.own, w.remote, w.remotePort)) return std::nullopt;
    return w;
}

// The owners of the sockets at the other ends of `count` connections, the
// other end of each as `peerAt` gives it (see ownersOf); a connection whose
// ends are not known has none.
template <class PeerAt>
void peerOwners(std::size_t count, PeerAt peerAt, const OwnerFound& each, bool orTables) {
    std::vector<Wanted> wanted;
    std::vector<std::size_t> at;
    wanted.reserve(count);
    at.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (const std::optional<Wanted> peer = peerAt(i)) {
            wanted.push_back(*peer);
            at.push_back(i);
        } else {
            each(i, SocketOwner{Lookup::none, 0, false});
        }
    }
    ownersOf(
        wanted, [&](std::size_t i, const SocketOwner& owner) { each(at[i], owner); }, orTables);
}

}  // namespace

std::optional<ConnectionEnds> connectionEnds(int fd) {
    ConnectionEnds ends;
    socklen_t ownSize = sizeof ends.own, peerSize = sizeof ends.peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.own), &ownSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &peerSize) != 0)
        return std::nullopt;
    return ends;
}

SocketOwner tcpSocketOwner(const Endpoint& local, const Endpoint& remote) {
    const auto localAddress = parseAddress(local.address);
    const auto remoteAddress = parseAddress(remote.address);
    if (!localAddress || !remoteAddress) return SocketOwner{Lookup::none, 0, false};
    return ownerOf(*localAddress, local.port, *remoteAddress, remote.port);
}

SocketOwner peerSocketOwner(int fd) { return peerSocketOwners({fd}).front(); }

void peerSocketOwners(const std::vector<int>& fds, const OwnerFound& each) {
    const auto peerAt = [&](std::size_t i) -> std::optional<Wanted> {
        const auto ends = connectionEnds(fds[i]);
        return ends ? peerOf(*ends) : std::nullopt;
    };
    peerOwners(fds.size(), peerAt, each, true);
}

void peerSocketOwnersByDiagnostics(const std::vector<ConnectionEnds>& connections, const OwnerFound& each) {
    peerOwners(
        connections.size(), [&](std::size_t i) { return peerOf(connections[i]); }, each, false);
}

bool socketDiagnosticsAnswer() { return diagListeners().has_value(); }

std::vector<SocketOwner> peerSocketOwners(const std::vector<int>& fds) {
    std::vector<SocketOwner> owners(fds.size());
    peerSocketOwners(fds, [&](std::size_t i, const SocketOwner& owner) { owners[i] = owner; });
    return owners;
}

bool peerIsHeldBy(int fd, uid_t uid) {
    const auto owner = peerSocketOwner(fd);
    return owner.lookup == Lookup::found && owner.held && owner.uid == uid;
}

Listeners loopbackListeners(std::uint16_t port, bool alsoIPv6Loopback) {
    auto rows = diagListeners();
    if (!rows) rows = procRows();
    if (!rows) return {};
    Listeners listeners;
    for (const auto& row : *rows)
        if (row.state == kListen && row.localPort == port && listensForLoopback(row, alsoIPv6Loopback))
            listeners.owners.push_back(row.uid);
    listeners.lookup = listeners.owners.empty() ? Lookup::none : Lookup::found;
    return listeners;
}

PortCheck checkLoopbackPort(std::uint16_t port, uid_t uid, bool alsoIPv6Loopback) {
    const auto listeners = loopbackListeners(port, alsoIPv6Loopback);
    if (listeners.lookup == Lookup::unavailable) return {};
    if (listeners.lookup == Lookup::none) return PortCheck{PortHolder::nobody, 0};
    for (const uid_t owner : listeners.owners)
        if (owner != uid) return PortCheck{PortHolder::another, owner};
    return PortCheck{PortHolder::own, 0};
}

void useProcTablesOnlyForTesting(bool procOnly) { gProcOnly = procOnly; }

std::string accountName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
        *found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

}  // namespace pm::net
