#include "app/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/url_event.h"
#include "platform/errno_text.h"
#include "platform/folders.h"
#include "support/log.h"

namespace pm {
namespace {

constexpr std::size_t kMaxLine = std::size_t{16} * 1024;

std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace

SinglePelmarotTask::SinglePelmarotTask(Environment env) : env_(std::move(env)) {
    if (env_.serverName.empty()) {
        env_.serverName = defaultServerName();
        if (env_.lockPath.empty()) env_.lockPath = defaultLockPath();
        if (env_.lockPath.empty())
            notes_.push_back("The state folder " + folders::logDirectory().parent_path().string() +
                             " cannot be made this account's own: no lock keeps a second copy on this profile out, "
                             "only the running copy's socket");
    } else if (env_.lockPath.empty()) {
        env_.lockPath = lockFileName(env_.serverName);
    }
}

SinglePelmarotTask::SinglePelmarotTask(Environment env, const std::vector<std::string>& arguments)
    : SinglePelmarotTask(std::move(env)) {
    env_.urls = applicationURLs(arguments);
    quietHandOver_ = isHandOver(arguments);
}

SinglePelmarotTask::~SinglePelmarotTask() {
    if (server_) server_->close();
    if (lockFd_ >= 0) {
        // Removed while still held: a copy that opened it before waits on
        // this file, sees that the name no longer leads to it and tries again.
        ::unlink(lockPath_.c_str());
        ::close(lockFd_);
    }
}

namespace {
std::string profileHash() {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(fnv1a(folders::configDirectory().string())));
    return hash;
}

// The account of the program at the other end of a local socket.
std::optional<uid_t> peerAccount(qintptr fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (fd < 0 || ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::nullopt;
    return credentials.uid;
}
}  // namespace

std::string SinglePelmarotTask::defaultServerName() {
    // An abstract name is no file: any account may take one, so both ends
    // check the account at the other end (SO_PEERCRED).
    return "pelmarot-" + std::to_string(::getuid()) + "-" + profileHash();
}

std::string SinglePelmarotTask::defaultLockPath() {
    // In the profile's own settings folder (the folder the profile is: its
    // name is the lock's too), whatever the environment says of a runtime or
    // state folder: copies started from a desktop session, su, ssh, a
    // launcher or a service all meet on the same lock.
    const std::filesystem::path folder = folders::configDirectory() / "run";
    if (!folders::makePrivateDirectory(folder)) return {};
    return (folder / ("pelmarot-" + profileHash() + ".lock")).string();
}

void SinglePelmarotTask::logNotes() const {
    for (const auto& note : notes_) spdlog::warn("[Core] {}", note);
}

std::string SinglePelmarotTask::lockFileName(const std::string& serverName) {
    // QLocalServer puts a name without a folder into the temporary folder.
    if (!serverName.empty() && serverName.front() == '/') return serverName + ".lock";
    return (QDir::tempPath() + QLatin1Char('/')).toStdString() + serverName + ".lock";
}

namespace {

// The argument with its scheme in lower case when it is one of the
// application's URLs; nothing otherwise.
std::optional<std::string> canonicalApplicationURL(const std::string& argument) {
    const auto colon = argument.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string url = argument;
    for (std::size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        url[i] = static_cast<char>(std::tolower(c));
    }
    if (!isApplicationURL(url)) return std::nullopt;
    return url;
}

}  // namespace

std::vector<std::string> SinglePelmarotTask::applicationURLs(const std::vector<std::string>& arguments) {
    std::vector<std::string> out;
    for (const auto& a : arguments) {
        if (auto url = canonicalApplicationURL(a)) out.push_back(*url);
    }
    return out;
}

bool SinglePelmarotTask::isHandOver(const std::vector<std::string>& arguments) {
    for (const auto& a : arguments) {
        if (a.empty() || canonicalApplicationURL(a)) return true;
    }
    return false;
}

bool SinglePelmarotTask::isPrimary() const { return server_ && server_->isListening(); }

bool SinglePelmarotTask::claim() {
    if (claimed_) return !secondary_;
    claimed_ = true;
    std::vector<std::string> lines;
    for (const auto& url : env_.urls) lines.push_back("url " + url);
    if (lines.empty() && !quietHandOver_) lines.push_back("activate");
    // The lock decides which copy runs; the socket only carries messages.
    // Without the lock, two copies started together could both find no
    // socket, and the second would take the first one's place.
    const Lock lock = takeLock();
    if (lock == Lock::taken) {
        listen();
        return true;
    }
    QLocalSocket socket;
    if (!connectToRunningCopy(socket, lock == Lock::heldByAnother)) {
        if (lock == Lock::unavailable) {
            // No lock to be had here: the socket alone keeps copies apart.
            listen();
            return true;
        }
        secondary_ = true;
        holder_ = lockHolder();
        if (env_.willReport) env_.willReport();
        logNotes();
        spdlog::warn("[Core] Another Pelmarot{} holds this profile ({}) but does not answer: this copy ends",
                     holder_ ? " (process " + std::to_string(*holder_) + ")" : std::string(), lockPath_);
        return false;
    }
    secondary_ = true;
    handedOver_ = handOver(socket, lines);
    if (!handedOver_) holder_ = lockHolder();
    if (env_.willReport) env_.willReport();
    logNotes();
    if (!handedOver_) {
        spdlog::warn("[Core] The running Pelmarot{} did not take this copy's messages: this copy ends",
                     holder_ ? " (process " + std::to_string(*holder_) + ")" : std::string());
        return false;
    }
    if (!env_.urls.empty()) {
        spdlog::info("[Core] Handed {} URL(s) to the running Pelmarot", env_.urls.size());
    } else if (quietHandOver_) {
        spdlog::info("[Core] Started as a URL handler without a URL: the running Pelmarot goes on");
    }
    // Nothing waits on the user here: a launcher or script that started this
    // copy gets its exit at once; the running copy comes forward and says
    // that it runs.
    if (env_.urls.empty() && !quietHandOver_) spdlog::info("[Core] Another Pelmarot is running: it comes forward");
    return false;
}

void SinglePelmarotTask::execute() {
    if (!claim()) {
        if (env_.terminate) env_.terminate();
        return;
    }
    for (const auto& url : env_.urls) {
        if (env_.openURL) env_.openURL(url);
    }
}

void SinglePelmarotTask::setHandlers(std::function<void(const std::string&)> openURL, std::function<void()> activate,
                                     std::function<void()> terminate) {
    env_.openURL = std::move(openURL);
    env_.activate = std::move(activate);
    env_.terminate = std::move(terminate);
    handlersSet_ = true;
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (const auto& line : waiting) handleLine(line);
}

SinglePelmarotTask::Lock SinglePelmarotTask::takeLock() {
    lockPath_ = env_.lockPath;
    if (lockPath_.empty()) return Lock::unavailable;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            spdlog::warn("[Core] The lock {} cannot be opened: {}", lockPath_, errnoText(errno));
            return Lock::unavailable;
        }
        // Only a lock file of the user's own counts: one that another
        // account made first (in a shared folder) could be held by it for
        // ever.
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
            ::close(fd);
            spdlog::warn("[Core] The lock {} is not a file of this account's own: it is not used", lockPath_);
            return Lock::unavailable;
        }
        if ((opened.st_mode & 077) != 0) ::fchmod(fd, folders::kPrivateFileMode);
        lockId_ = std::make_pair(opened.st_dev, opened.st_ino);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) return Lock::heldByAnother;
            spdlog::warn("[Core] The lock {} cannot be taken: {}", lockPath_, errnoText(err));
            return Lock::unavailable;
        }
        // The copy that held it may have removed the file as it ended: the
        // lock counts only on the file the name still leads to.
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && ::lstat(lockPath_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            lockFd_ = fd;
            return Lock::taken;
        }
        ::close(fd);
    }
    return Lock::unavailable;
}

std::optional<long> SinglePelmarotTask::lockHolder() const {
    // /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", the
    // holder's process and the file's device (major:minor) and inode.
    if (!lockId_) return std::nullopt;
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return std::nullopt;
    std::optional<long> holder;
    char line[512];
    while (!holder && std::fgets(line, sizeof line, locks)) {
        char kind[16], advisory[16], direction[16];
        long pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%llu", kind, advisory, direction, &pid, &major, &minor,
                        &inode) != 7)
            continue;
        if (std::string(kind) == "FLOCK" && makedev(major, minor) == lockId_->first && inode == lockId_->second &&
            pid > 0 && pid != ::getpid())
            holder = pid;
    }
    std::fclose(locks);
    return holder;
}

bool SinglePelmarotTask::connectToRunningCopy(QLocalSocket& socket, bool keepTrying) {
    const QString name = QString::fromStdString(env_.serverName);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(env_.timeoutMilliseconds);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
        socket.connectToServer(name);
        if (socket.waitForConnected(static_cast<int>(std::max<std::int64_t>(1, left.count())))) {
            // Only the user's own copy is handed the URLs (sign-in links).
            const auto peer = peerAccount(socket.socketDescriptor());
            if (peer == ::geteuid()) return true;
            // The running copy cannot listen there either: waiting is in vain.
            notes_.push_back("The running copy's socket " + env_.serverName + " is held by " +
                             (peer ? "another account (uid " + std::to_string(*peer) + ")"
                                   : std::string("a program whose account cannot be told")) +
                             ": nothing was handed to it");
            socket.abort();
            return false;
        }
        socket.abort();
        // The copy that holds the lock may not listen yet.
        if (!keepTrying || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool SinglePelmarotTask::handOver(QLocalSocket& socket, const std::vector<std::string>& lines) {
    for (const auto& line : lines) socket.write(QByteArray::fromStdString(line + "\n"));
    socket.flush();
    // Each line is answered with "ok"; wait for all of them so nothing is
    // lost when this copy quits.
    std::size_t answered = 0;
    QByteArray buffer;
    while (answered < lines.size()) {
        if (!socket.bytesAvailable() && !socket.waitForReadyRead(env_.timeoutMilliseconds)) break;
        buffer += socket.readAll();
        answered = static_cast<std::size_t>(buffer.count('\n'));
    }
    if (answered < lines.size()) {
        spdlog::warn("[Core] The running Pelmarot answered {} of {} messages", answered, lines.size());
    }
    socket.disconnectFromServer();
    return answered >= lines.size();
}

void SinglePelmarotTask::listen() {
    const QString name = QString::fromStdString(env_.serverName);
    server_ = std::make_unique<QLocalServer>();
    // In the abstract namespace: no file to leave behind or to lose to a
    // full, read-only or too deep folder, and a name short enough for any
    // profile.
    server_->setSocketOptions(QLocalServer::AbstractNamespaceOption);
    if (!server_->listen(name)) {
        const std::string why = server_->errorString().toStdString();
        notes_.push_back("The running copy cannot listen on " + env_.serverName + " (" + why +
                         "): later copies cannot hand it their sign-in links");
        spdlog::warn("[Core] Single-instance channel unavailable: {}", why);
        return;
    }
    QLocalServer* server = server_.get();
    QObject::connect(server, &QLocalServer::newConnection, server, [this, server] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            if (peerAccount(socket->socketDescriptor()) != ::geteuid()) {
                // Any account can reach an abstract name: only this user's
                // programs are heard.
                spdlog::warn("[Core] A program of another account reached the single-instance socket: refused");
                socket->abort();
                socket->deleteLater();
                continue;
            }
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer] {
                *buffer += socket->readAll();
                int nl;
                while ((nl = buffer->indexOf('\n')) >= 0) {
                    const std::string line = buffer->left(nl).toStdString();
                    buffer->remove(0, nl + 1);
                    socket->write("ok\n");
                    socket->flush();
                    handleLine(line);
                }
                if (static_cast<std::size_t>(buffer->size()) > kMaxLine) {
                    spdlog::warn("[Core] Single-instance message too long: dropped");
                    socket->abort();
                }
            });
        }
    });
}

void SinglePelmarotTask::handleLine(const std::string& line) {
    if (!handlersSet_ && !env_.openURL && !env_.activate) {
        waiting_.push_back(line);
        return;
    }
    if (line == "activate") {
        spdlog::info("[Core] A second Pelmarot asked this one to come forward");
        if (env_.activate) env_.activate();
    } else if (line.rfind("url ", 0) == 0) {
        const std::string url = line.substr(4);
        if (isApplicationURL(url) && env_.openURL) env_.openURL(url);
    }
}

}  // namespace pm
