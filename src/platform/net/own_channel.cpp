/*
 * Finds or makes a private folder under $XDG_RUNTIME_DIR and listens on, or looks up, a Unix
 * socket there named after a TCP port. ownChannelFolder checks the runtime folder and then its
 * "pelmarot" child with lstat, so a symbolic link is never taken for a folder. listenOnOwnChannel
 * and ownChannelFor both build on it and on ownChannelPath. Every failure returns an empty result,
 * with the text in `why` when one is given.
 */
#include "platform/net/own_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pm::net {

namespace {

namespace fs = std::filesystem;

// The text of an errno value, for any thread (the GNU strerror_r).
std::string errorText(int error) {
    char buffer[256];
    // The GNU form returns a pointer that is either into `buffer` or to a fixed string, so it is
    // copied into the result before `buffer` goes out of scope.
    return ::strerror_r(error, buffer, sizeof buffer);
}

std::string modeText(mode_t mode) {
    char text[8];
    // Only the permission, set-id and sticky bits are kept, printed as four octal digits (0755
    // gives "0755"), which always fits in `text`.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why `dir` (not followed if a link) is not a folder of the user's alone, or
// empty when it is.
std::string notPrivate(const fs::path& dir, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return dir.string() + " is no folder";
    if (st.st_uid != ::geteuid())
        return dir.string() + " belongs to another account (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & 07777) != 0700) return dir.string() + " is " + modeText(st.st_mode) + ", not 0700";
    return {};
}

// Sets the reason and returns false, so callers can write `return fail(...), -1`.
bool fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

bool unixAddress(const fs::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The path must fit with its terminating NUL, so one exactly as long as sun_path is refused.
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

std::optional<fs::path> ownChannelFolder(bool make, std::string* why) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') {
        // An unset or empty variable and a relative path get different reasons.
        fail(why, runtime && *runtime ? "XDG_RUNTIME_DIR is no absolute path" : "XDG_RUNTIME_DIR is not set");
        return std::nullopt;
    }
    struct stat st {};
    if (::lstat(runtime, &st) != 0) {
        fail(why, std::string(runtime) + " cannot be reached: " + errorText(errno));
        return std::nullopt;
    }
    if (auto bad = notPrivate(runtime, st); !bad.empty()) {
        fail(why, std::move(bad));
        return std::nullopt;
    }
    const fs::path folder = fs::path(runtime) / "pelmarot";
    // mkdir runs only when lstat reported ENOENT and `make` is set; EEXIST is accepted because
    // another process may have made it in between, and the lstat below checks whatever is there
    // now.
    if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT && make && ::mkdir(folder.c_str(), 0700) != 0 &&
        errno != EEXIST) {
        fail(why, folder.string() + " cannot be made: " + errorText(errno));
        return std::nullopt;
    }
    if (::lstat(folder.c_str(), &st) != 0) {
        fail(why, folder.string() + " cannot be reached: " + errorText(errno));
        return std::nullopt;
    }
    // One of the user's own left open to others by an earlier program is narrowed.
    if (make && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700 &&
        ::chmod(folder.c_str(), 0700) == 0)
        st.st_mode = (st.st_mode & ~07777) | 0700;
    // After a successful chmod, st_mode was updated to match, so this check passes without another
    // lstat.
    if (auto bad = notPrivate(folder, st); !bad.empty()) {
        fail(why, std::move(bad));
        return std::nullopt;
    }
    return folder;
}

fs::path ownChannelPath(const fs::path& folder, int port) {
    return folder / ("backend-" + std::to_string(port) + ".sock");
}

int listenOnOwnChannel(int port, fs::path* path, std::string* why) {
    const auto folder = ownChannelFolder(true, why);
    if (!folder) return -1;
    const fs::path where = ownChannelPath(*folder, port);
    if (path) *path = where;
    sockaddr_un address{};
    if (!unixAddress(where, address)) return fail(why, where.string() + " is too long for a socket's name"), -1;
    struct stat st {};
    // Anything already at the path must be a socket owned by this user, or binding is refused.
    if (::lstat(where.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
            return fail(why, where.string() + " is there already and is no socket of the user's own"), -1;
        // A socket that a live program listens on stays; one whose backend
        // ended is replaced.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // A non-blocking connect succeeds, or fails with EAGAIN when the listener's queue is full,
        // only if something listens; any other failure is taken as a stale socket.
        const bool live =
            probe >= 0 &&
            (::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN);
        if (probe >= 0) ::close(probe);
        if (live) return fail(why, where.string() + " is another program's, listening"), -1;
        // ENOENT is accepted since the stale socket may have been removed meanwhile.
        if (::unlink(where.c_str()) != 0 && errno != ENOENT)
            return fail(why, where.string() + " cannot be replaced: " + errorText(errno)), -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(why, std::string("no Unix socket: ") + errorText(errno)), -1;
    // The mode is narrowed to 0600 before listen, so no connection is accepted on a wider file;
    // errno is saved because close may change it.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(where.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(why, where.string() + ": " + errorText(error)), -1;
    }
    return fd;
}

std::optional<fs::path> ownChannelFor(int port) {
    const auto folder = ownChannelFolder(false);
    if (!folder) return std::nullopt;
    fs::path where = ownChannelPath(*folder, port);
    sockaddr_un address{};
    struct stat st {};
    // The same length, socket-type and owner checks as on the listening side, without following
    // links.
    if (!unixAddress(where, address) || ::lstat(where.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        st.st_uid != ::geteuid())
        return std::nullopt;
    return where;
}

std::optional<uid_t> unixPeerAccount(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // A short answer is treated like a failure, since the uid would not be filled.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

}  // namespace pm::net
