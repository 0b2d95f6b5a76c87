#include "app/local_backend_keeper.h"

#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <utility>
#include <vector>

#include "backend_client/backend_config.h"
#include "backend_client/errors.h"
#include "platform/defaults.h"
#include "platform/errno_text.h"
#include "platform/folders.h"
#include "platform/http/http_client.h"
#include "platform/spawn.h"

namespace pm {

namespace fs = std::filesystem;

namespace {
std::mutex gReportMutex;
std::vector<std::pair<bool, std::string>> gReport;  // (is an error, text)
// Why the last start of the backend program failed; none once one worked.
std::optional<std::string> gStartFailure;

void noteStart(std::optional<std::string> failure) {
    std::lock_guard lock(gReportMutex);
    gStartFailure = std::move(failure);
}

// Logged now and kept for logReport(): the keeper runs before the log files
// are open.
void report(bool error, const std::string& text) {
    if (error)
        spdlog::error("{}", text);
    else
        spdlog::info("{}", text);
    std::lock_guard lock(gReportMutex);
    gReport.emplace_back(error, text);
}

bool isExecutable(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::string localURL(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// What the user is told when another account holds the port; none when no
// other account listens there.
std::optional<std::string> portTakenMessage(int port) {
    const auto holder = http::foreignListener(localURL(port));
    if (!holder) return std::nullopt;
    return PelmarotError::portTaken(*holder).description();
}

int configuredLocalPort(const UserDefaults& defaults) {
    const auto v = defaults.object(LocalBackendKeeper::kPortKey);
    if (v) {
        if (const auto* i = std::get_if<std::int64_t>(&*v); i && *i > 0 && *i < 65536) return static_cast<int>(*i);
        if (const auto* s = std::get_if<std::string>(&*v)) {
            const int n = std::atoi(s->c_str());
            if (n > 0 && n < 65536) return n;
        }
    }
    return BackendSettings::kDefaultLocalBackendPort;
}
}  // namespace

std::optional<int> LocalBackendKeeper::localBackendPort() const {
    const std::string url =
        BackendSettings::string(defaults_, BackendSettings::kBackendURL, BackendSettings::kDefaultBackendURL);
    static const std::regex local(R"(http://(127\.0\.0\.1|localhost):(\d{1,5})(/.*)?)");
    std::smatch m;
    if (!std::regex_match(url, m, local)) return std::nullopt;
    const int port = std::atoi(m[2].str().c_str());
    if (port != configuredLocalPort(defaults_)) return std::nullopt;
    return port;
}

std::optional<fs::path> LocalBackendKeeper::findProgram() const {
    const std::string configured = BackendSettings::string(defaults_, kProgramKey, "");
    if (!configured.empty()) {
        if (isExecutable(configured)) return fs::path(configured);
        spdlog::warn("[LocalBackend] the configured backend program is not executable");
    }
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        for (const fs::path& candidate :
             {self.parent_path() / "pelmarot-backend", self.parent_path() / "tools" / "pelmarot-backend"})
            if (isExecutable(candidate)) return candidate;
    }
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("pelmarot-backend"));
    if (!onPath.isEmpty()) return fs::path(onPath.toStdString());
    return std::nullopt;
}

namespace {
// Opens (or makes) the backend's log as the user's private file; why not
// when it cannot be.
std::optional<std::string> preparePrivateLog(const fs::path& file) {
    if (!folders::makePrivateDirectory(file.parent_path())) return "cannot be made: " + errnoText(errno);
    // The log holds ports, paths and the requests that failed: the user's
    // alone. Made 0600; one an earlier version left readable is narrowed.
    // A link or another account's file in its place is not written.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                          folders::kPrivateFileMode);
    if (fd < 0) return "cannot be opened: " + errnoText(errno);
    struct stat st {};
    std::optional<std::string> why;
    if (::fstat(fd, &st) != 0)
        why = "cannot be read: " + errnoText(errno);
    else if (!S_ISREG(st.st_mode))
        why = "is not a file";
    else if (st.st_uid != ::geteuid())
        why = "belongs to another account";
    else if ((st.st_mode & 07777) != folders::kPrivateFileMode && ::fchmod(fd, folders::kPrivateFileMode) != 0)
        why = "cannot be made private: " + errnoText(errno);
    ::close(fd);
    return why;
}

}  // namespace

bool LocalBackendKeeper::answers(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On the loopback address a refusal or an acceptance is immediate.
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

LocalBackendKeeper::Outcome LocalBackendKeeper::ensureRunning() const {
    const auto port = localBackendPort();
    if (!port) return Outcome::notLocal;
    if (const char* off = std::getenv("PELMAROT_NO_LOCAL_BACKEND"); off && *off) return Outcome::disabled;
    if (const auto holder = http::foreignListener(localURL(*port))) {
        report(true, "[LocalBackend] the local backend is not started: " + http::foreignListenerError(*holder));
        return Outcome::heldByAnother;
    }
    if (answers(*port)) {
        report(false, "[LocalBackend] the local backend answers on port " + std::to_string(*port));
        noteStart(std::nullopt);
        return Outcome::alreadyRunning;
    }
    const auto program = findProgram();
    if (!program) {
        report(true, "[LocalBackend] nothing answers on port " + std::to_string(*port) +
                         " and no pelmarot-backend is installed");
        return Outcome::noProgram;
    }
    // Beside the program's own logs, not among them (the contact form sends
    // the newest of those).
    const fs::path logFile = folders::logDirectory().parent_path() / "local-backend.log";
    process::DetachedProgram backend{*program, {"--port", std::to_string(*port)}, logFile};
    if (const auto why = preparePrivateLog(logFile)) {
        report(true, "[LocalBackend] the local backend's output is not kept: " + logFile.string() + " " + *why);
        backend.output.reset();
    }
    // The backend is started in a session of its own, so neither a relaunch
    // nor a closed terminal ends it.
    const auto started = process::spawnDetached(backend);
    if (const auto* why = std::get_if<std::string>(&started)) {
        report(true, "[LocalBackend] the local backend " + program->string() + " could not be started: " + *why);
        noteStart(*why);
        return Outcome::failed;
    }
    noteStart(std::nullopt);
    const pid_t pid = std::get<pid_t>(started);
    report(false, "[LocalBackend] started the local backend " + program->string() + " on port " +
                      std::to_string(*port) + " (process " + std::to_string(pid) + ")");
    return Outcome::started;
}

void LocalBackendKeeper::ensureRunningThen(std::function<void()> then, double patienceSeconds) const {
    if (ensureRunning() != Outcome::started) {
        then();
        return;
    }
    const int port = *localBackendPort();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(patienceSeconds);
    auto* timer = new QTimer();
    timer->setInterval(100);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, port, deadline, then] {
        const bool up = answers(port);
        if (!up && std::chrono::steady_clock::now() < deadline) return;
        if (!up) spdlog::error("[LocalBackend] the local backend does not answer on port {}", port);
        timer->stop();
        timer->deleteLater();
        then();
    });
    timer->start();
}

bool LocalBackendKeeper::localBackendStopped() const {
    const auto port = localBackendPort();
    return port && !answers(*port);
}

std::optional<std::string> LocalBackendKeeper::trouble() const {
    const auto port = localBackendPort();
    if (!port) return std::nullopt;
    if (auto taken = portTakenMessage(*port)) return taken;
    if (!answers(*port)) return unstartableMessage().value_or(stoppedMessage());
    return std::nullopt;
}

std::optional<std::string> LocalBackendKeeper::unansweredMessage() const {
    if (!localBackendPort()) return std::nullopt;
    return unstartableMessage().value_or(stoppedMessage());
}

std::string LocalBackendKeeper::stoppedMessage() {
    return "The Pelmarot service on this computer (the local backend) is not answering, so the clip could not be "
           "uploaded. Retry starts it and uploads the clip.";
}

std::optional<std::string> LocalBackendKeeper::unstartableMessage() const {
    const std::string stopped =
        "The Pelmarot service on this computer (the local backend) is not answering, so the clip could not be "
        "uploaded. ";
    if (const char* off = std::getenv("PELMAROT_NO_LOCAL_BACKEND"); off && *off)
        return stopped +
               "Pelmarot does not start it, because PELMAROT_NO_LOCAL_BACKEND is set: start it yourself, then Retry.";
    if (!findProgram())
        return stopped +
               "Pelmarot cannot start it: its program, pelmarot-backend, is not installed. Install it, then Retry.";
    std::lock_guard lock(gReportMutex);
    if (gStartFailure)
        return stopped + "Pelmarot could not start its program: " + *gStartFailure +
               ". Retry tries once more; the log says more.";
    return std::nullopt;
}

std::optional<std::string> LocalBackendKeeper::playbackTrouble() const {
    const auto port = localBackendPort();
    if (!port) return std::nullopt;
    if (auto taken = portTakenMessage(*port)) return taken;
    if (answers(*port)) return std::nullopt;
    const Outcome outcome = ensureRunning();
    if (outcome == Outcome::started || outcome == Outcome::alreadyRunning)
        return "The Pelmarot service on this computer stopped, so the video could not be played. It is starting "
               "again: open the video once more in a moment.";
    return "The Pelmarot service on this computer stopped, so the video could not be played, and Pelmarot could not "
           "start it again. The log says why.";
}

void LocalBackendKeeper::logReport() {
    std::vector<std::pair<bool, std::string>> lines;
    {
        std::lock_guard lock(gReportMutex);
        lines.swap(gReport);
    }
    for (const auto& [error, text] : lines) {
        if (error)
            spdlog::error("{}", text);
        else
            spdlog::info("{}", text);
    }
}

}  // namespace pm
