/*
 * Decides whom the local backend serves and where it may keep its data, judged by the kernel's own
 * view of sockets and files. fromOwnAccount passes each connection to the socket-owner lookup and
 * reports a verdict for each index. It logs refusals through one shared one-minute window.
 * canTellWhoConnects is a startup check: the socket diagnostics must answer, and the backend's own
 * listening port must show as held by its effective user. dataNotOwn walks the data folder and the
 * files the backend creates beside the database. It refuses links and another account's items, and
 * narrows the user's own items to owner-only permissions.
 */
#include "tools/local_backend/own_account.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/errno_text.h"
#include "platform/net/socket_owner.h"

namespace pm::localbackend {

namespace {
// Refusals are logged a few at a time: a stranger's flood of connections
// must not fill the disk.
bool mayLogRefusal() {
    // Both counters are shared by every caller and every thread. The window is counted in whole
    // seconds of the steady clock, so a change of the wall clock neither ends it nor stretches it.
    static std::atomic<std::int64_t> windowStart{0};
    static std::atomic<int> inWindow{0};
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    auto start = windowStart.load();
    // Only the thread whose compare-exchange moves the window start resets the count, so two
    // threads that cross the minute together reset it once. Example: start 0, now 75 → the window
    // moves to 75 and the count restarts; up to five refusals are logged until second 135.
    if (now - start >= 60 && windowStart.compare_exchange_strong(start, now)) inWindow = 0;
    // Every call counts, logged or not, so the sixth and later calls in a window return false.
    return ++inWindow <= 5;
}
}  // namespace

void fromOwnAccount(const std::vector<net::ConnectionEnds>& connections,
                    const std::function<void(std::size_t, bool)>& verdict) {
    // The effective user id, the same id that canTellWhoConnects and dataNotOwn compare against.
    const uid_t own = ::geteuid();
    net::peerSocketOwnersByDiagnostics(connections, [&](std::size_t i, const net::SocketOwner& owner) {
        // Admitted only when the lookup found the peer, some process holds that socket open, and
        // its owner is this uid. An unknown peer, a closed peer or a foreign peer is refused.
        const bool admitted = owner.lookup == net::Lookup::found && owner.held && owner.uid == own;
        verdict(i, admitted);
        // The verdict is given before any logging, so a refusal that is not logged is still a
        // refusal.
        if (admitted || !mayLogRefusal()) return;
        // A found peer with another uid is logged with that uid. Anything else, such as a peer not
        // found, or found but no longer held, gets the generic message.
        if (owner.lookup == net::Lookup::found && owner.uid != own)
            spdlog::warn("[LocalBackend] refused a connection from another account (uid {})", owner.uid);
        else
            spdlog::warn("[LocalBackend] refused a connection whose other end is unknown or closed");
    });
}

bool canTellWhoConnects(int port, std::string* why) {
    // Each connection is looked up in the kernel's socket diagnostics alone:
    // read from /proc/net/tcp instead, every lookup would cost as much as the
    // machine's socket table is long, and another account holding many
    // sockets and connecting over and over would stall the user's own
    // requests for seconds.
    if (!net::socketDiagnosticsAnswer()) {
        // `why` is optional: a null pointer leaves the reason unwritten.
        if (why)
            *why =
                "the kernel's socket diagnostics (NETLINK_SOCK_DIAG, the inet_diag and tcp_diag modules) cannot be "
                "used here, and reading /proc/net/tcp for every connection would let another account slow the "
                "backend down to a stop";
        return false;
    }
    // Needs the server bound already, because it asks the kernel which account holds this very
    // loopback port.
    const auto check = net::checkLoopbackPort(static_cast<std::uint16_t>(port), ::geteuid(), false);
    if (check.holder == net::PortHolder::own) return true;
    if (why) {
        switch (check.holder) {
            case net::PortHolder::unavailable:
                *why = "the kernel's socket table cannot be read (no socket diagnostics, no /proc/net/tcp)";
                break;
            case net::PortHolder::nobody: *why = "the socket table does not show the backend's own port"; break;
            case net::PortHolder::another:
                *why = "the socket table shows port " + std::to_string(port) + " held by another account (" +
                       net::accountName(check.other) + ")";
                break;
            // Listed so that the switch covers every holder; own has already returned above.
            case net::PortHolder::own: break;
        }
    }
    return false;
}

std::optional<std::string> dataNotOwn(const std::filesystem::path& database) {
    // A bare file name has an empty parent, so the current directory is the folder checked, and
    // the sibling paths below are formed from it.
    const auto folder = database.parent_path().empty() ? std::filesystem::path(".") : database.parent_path();
    struct Item {
        std::filesystem::path path;
        const char* what;
    };
    const std::string name = database.filename().string();
    // The folder comes first, so a foreign or linked folder is reported before any file inside it.
    const Item items[] = {
        {folder, "The data folder"},
        {database, "The database"},
        {folder / (name + "-journal"), "The database's journal"},
        {folder / (name + "-wal"), "The database's journal"},
        {folder / (name + "-shm"), "The database's journal"},
        {folder / "local-storage", "The stored videos' folder"},
        {folder / "space-reserve", "The disk reserve"},
    };
    for (const auto& item : items) {
        struct stat st {};
        // lstat does not follow a symbolic link, so the link check below sees the link itself and
        // not its target.
        if (::lstat(item.path.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;  // the database's opening says so
            return std::string(item.what) + " " + item.path.string() + " cannot be looked at: " + errnoText(errno);
        }
        const std::string where = std::string(item.what) + " " + item.path.string();
        if (S_ISLNK(st.st_mode)) return where + " is a link";
        if (st.st_uid != ::geteuid())
            return where + " belongs to another account (" + net::accountName(st.st_uid) + ")";
        // Any group or other bit is cleared by keeping only the owner bits and the special bits
        // (07700). Example: 0644 becomes 0600, and 0755 becomes 0700. A failed chmod is reported
        // and ends the walk.
        if ((st.st_mode & 077) != 0 && ::chmod(item.path.c_str(), st.st_mode & 07700) != 0)
            return where + " is open to other accounts and cannot be narrowed: " + errnoText(errno);
    }
    // Items that do not exist yet are skipped, so a first start with nothing created passes.
    return std::nullopt;
}

}  // namespace pm::localbackend
