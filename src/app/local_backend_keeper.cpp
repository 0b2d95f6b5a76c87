/*
 * Starts and watches the user's local pelmarot-backend on loopback and turns its state into
 * messages for the user. localBackendPort decides whether the configured backend is the local one.
 * start() then checks, in order: starting turned off, a port held by another account, a backend
 * already answering, a start still under way; only after that does it find the program and spawn
 * it detached, with output appended to a private log. The shared State remembers the start under
 * way, so repeated calls do not spawn twice. Timers in whenAnswering and ensureRunningThen poll
 * every 100 ms until an answer, an exit or the deadline, and gStartFailure keeps the last failure
 * for unstartableMessage.
 */
#include "app/local_backend_keeper.h"

#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <utility>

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
// Guards gStartFailure, which is written by noteStart (also from the timer callbacks) and read by
// unstartableMessage.
std::mutex gStartMutex;
// Why the last start of the backend program failed; none once one worked.
std::optional<std::string> gStartFailure;

// Passing none clears the recorded failure; this is done after a successful spawn or when the
// backend already answers.
void noteStart(std::optional<std::string> failure) {
    std::lock_guard lock(gStartMutex);
    gStartFailure = std::move(failure);
}

// A filesystem error counts as not executable. access() checks execute permission for the real
// user.
bool isExecutable(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Always the IPv4 loopback literal, the same address answers() connects to.
std::string localURL(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// What the user is told when another account holds the port; none when no
// other account listens there.
std::optional<std::string> portTakenMessage(int port) {
    const auto holder = http::foreignListener(localURL(port));
    if (!holder) return std::nullopt;
    return PelmarotError::portTaken(*holder).description();
}

// Accepts the setting as an integer or a numeric string. Values outside 1..65535, or text atoi
// reads as 0, fall back to the default: "9000" gives 9000, while "70000" or "abc" give the
// default.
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
    // Compiled once. Up to five digits are accepted, so 99999 can match here, but it then fails
    // the comparison with the configured port, which is always below 65536.
    static const std::regex local(R"(http://(127\.0\.0\.1|localhost):(\d{1,5})(/.*)?)");
    std::smatch m;
    if (!std::regex_match(url, m, local)) return std::nullopt;
    const int port = std::atoi(m[2].str().c_str());
    if (port != configuredLocalPort(defaults_)) return std::nullopt;
    return port;
}

// A configured program that is not executable only logs a warning; the search goes on through the
// other places rather than failing.
std::optional<fs::path> LocalBackendKeeper::findProgram() const {
    const std::string configured = BackendSettings::string(defaults_, kProgramKey, "");
    if (!configured.empty()) {
        if (isExecutable(configured)) return fs::path(configured);
        spdlog::warn("[LocalBackend] the configured backend program is not executable");
    }
    std::error_code ec;
    // On Linux this link names the running binary. If it cannot be read, both sibling candidates
    // are skipped and only the PATH is searched.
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
    // Returns none on success. Any text is the reason, and the caller then logs it and spawns the
    // backend without output.
    if (!folders::makePrivateDirectory(file.parent_path())) return "cannot be made: " + errnoText(errno);
    // The log holds ports, paths and the requests that failed: the user's
    // alone. Made 0600; one an earlier version left readable is narrowed.
    // A link or another account's file in its place is not written.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                          folders::kPrivateFileMode);
    if (fd < 0) return "cannot be opened: " + errnoText(errno);
    // Checks run on the opened descriptor rather than the path, so the file inspected and chmodded
    // is the one actually opened. The mask 07777 also compares the setuid, setgid and sticky bits.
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

// Drops everything in the Start except its outcome.
LocalBackendKeeper::Outcome LocalBackendKeeper::ensureRunning() const { return start().outcome; }

// An untouched Start has outcome notLocal, which is what a non-local backend gets.
LocalBackendKeeper::Start LocalBackendKeeper::start() const {
    Start out;
    const auto port = localBackendPort();
    if (!port) return out;
    const std::string notOpened = ", so the page was not opened.";
    // Only emptiness is tested, so any non-empty value turns starting off, "0" included.
    if (const char* off = std::getenv("PELMAROT_NO_LOCAL_BACKEND"); off && *off) {
        out.outcome = Outcome::disabled;
        out.why =
            "The Pelmarot service on this computer does not answer, and this copy of Pelmarot does not start it "
            "(PELMAROT_NO_LOCAL_BACKEND is set)" +
            notOpened;
        return out;
    }
    // Checked before answers(): a port answering because another account holds it must not count
    // as the user's backend running.
    if (const auto holder = http::foreignListener(localURL(*port))) {
        spdlog::error("[LocalBackend] the local backend is not started: {}", http::foreignListenerError(*holder));
        out.outcome = Outcome::heldByAnother;
        out.why = PelmarotError::portTaken(*holder).description();
        return out;
    }
    // The port answers now, so both the recorded failure and any start under way are cleared.
    if (answers(*port)) {
        spdlog::info("[LocalBackend] the local backend answers on port {}", *port);
        noteStart(std::nullopt);
        state_->underWay.reset();
        out.outcome = Outcome::alreadyRunning;
        return out;
    }
    // One started a moment ago (at the launch) that is still coming up is
    // waited for: a second one would find the port taken and end.
    auto& underWay = state_->underWay;
    // Returns the earlier Start unchanged (outcome started, same pid and deadline), so callers
    // wait on that process instead of spawning another.
    if (underWay && !process::endedWith(underWay->pid) && std::chrono::steady_clock::now() < underWay->deadline) {
        spdlog::info("[LocalBackend] the local backend started on port {} (process {}) is not answering yet", *port,
                     underWay->pid);
        return *underWay;
    }
    // Reached when nothing is under way, or the previous process ended, or its deadline passed;
    // that record is dropped before a fresh search and spawn.
    underWay.reset();
    const auto program = findProgram();
    if (!program) {
        spdlog::error("[LocalBackend] nothing answers on port {} and no pelmarot-backend is installed", *port);
        out.outcome = Outcome::noProgram;
        out.why =
            "The Pelmarot service on this computer does not answer, and it cannot be started: pelmarot-backend "
            "is not installed" +
            notOpened;
        return out;
    }
    // Beside the program's own logs, not among them (the contact form sends
    // the newest of those).
    const fs::path logFile = folders::logDirectory().parent_path() / "local-backend.log";
    // Output defaults to logFile. It is reset below when the log cannot be prepared, and the
    // program then runs without it.
    process::DetachedProgram backend{*program, {"--port", std::to_string(*port)}, logFile};
    if (const auto why = preparePrivateLog(logFile)) {
        spdlog::error("[LocalBackend] the local backend's output is not kept: {} {}", logFile.string(), *why);
        backend.output.reset();
    } else {
        std::error_code ec;
        out.output = logFile;
        // The log's size before this start lets lastWords read only what this run appends. If the
        // size cannot be read, reading starts at 0.
        out.outputFrom = fs::file_size(logFile, ec);
        if (ec) out.outputFrom = 0;
    }
    // The backend is started in a session of its own, so neither a relaunch
    // nor a closed terminal ends it.
    const auto started = process::spawnDetached(backend);
    // spawnDetached yields either a reason string or the pid.
    if (const auto* why = std::get_if<std::string>(&started)) {
        spdlog::error("[LocalBackend] the local backend {} could not be started: {}", program->string(), *why);
        // Kept so that unstartableMessage can tell a later Retry why.
        noteStart(*why);
        out.outcome = Outcome::failed;
        out.why = "The Pelmarot service on this computer could not be started (" + *why + ")" + notOpened;
        return out;
    }
    noteStart(std::nullopt);
    out.pid = std::get<pid_t>(started);
    spdlog::info("[LocalBackend] started the local backend {} on port {} (process {})", program->string(), *port,
                 out.pid);
    out.outcome = Outcome::started;
    // patienceSeconds converted to a steady_clock duration: with 20, the deadline is 20 s from
    // now.
    out.deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(patienceSeconds));
    // Remembered so that later calls within the patience wait on this process.
    underWay = out;
    return out;
}

// Static over the shared State, so the timer callbacks, which hold their own reference to State,
// can call it without the keeper.
void LocalBackendKeeper::answered(State& state) {
    state.underWay.reset();
    if (state.returnListener) state.returnListener->backendAnswersAgain();
}

namespace {

// The last line a program wrote to `file` after `from` (its own words on why
// it ended), without control characters and cut to a sentence's length.
std::string lastWords(const fs::path& file, std::uintmax_t from) {
    // Empty when no output was kept (empty path) or the file cannot be opened.
    if (file.empty()) return {};
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    in.seekg(static_cast<std::streamoff>(from));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string last;
    std::size_t at = 0;
    // Keeps the last line that is still non-empty after control characters are removed. For
    // "a\nb\n\n" the last line read is empty and skipped, so the result is "b".
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        std::erase_if(line, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
        if (!line.empty()) last = line;
        at = nl + 1;
    }
    // Drops the program's own name prefix so the sentence does not repeat it.
    if (const std::string self = "pelmarot-backend: "; last.rfind(self, 0) == 0) last.erase(0, self.size());
    if (last.size() > 300) last = last.substr(0, 300) + "…";
    return last;
}

// How a started backend program ended, with its own last words:
// " (exit status 5): cannot open the database ...".
std::string howItEnded(int status, const fs::path& output, std::uintmax_t outputFrom) {
    const std::string words = lastWords(output, outputFrom);
    // Uses the exit code after a normal exit, else the terminating signal. exit(5) with last words
    // "x" gives " (exit status 5): x".
    const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                              : "signal " + std::to_string(WTERMSIG(status));
    return " (" + how + ")" + (words.empty() ? std::string() : ": " + words);
}

int urlPort(const std::string& url) {
    const QUrl u(QString::fromStdString(url));
    return u.port(u.scheme().compare("https", Qt::CaseInsensitive) == 0 ? 443 : 80);
}

}  // namespace

void LocalBackendKeeper::whenAnswering(const std::string& url,
                                       std::function<void(const std::optional<std::string>& why)> done) {
    // No trouble means the user's own server already answers, and done then gets none at once.
    auto trouble = ownServiceTrouble(url);
    const auto port = localBackendPort();
    // Only the local backend's own address is started here, and only where
    // nothing listens: another account on the port is said as it is.
    if (!trouble || !port || urlPort(url) != *port || http::foreignListener(url)) return done(trouble);
    // If a start is already under way, start() returns that one, and it is waited on here.
    const Start start = this->start();
    // Something answers now, so the own-service check is asked again rather than reusing the first
    // verdict.
    if (start.outcome == Outcome::alreadyRunning) return done(ownServiceTrouble(url));
    // Other outcomes carry their reason in the user's words. notLocal carries none, so the first
    // trouble is passed on.
    if (start.outcome != Outcome::started) return done(start.why.empty() ? trouble : start.why);
    const double patience = patienceSeconds;
    // The timer has no parent and removes itself with deleteLater once it is over. The lambda
    // holds state_ and copies of url, start and done.
    auto* timer = new QTimer();
    timer->setInterval(100);
    QObject::connect(timer, &QTimer::timeout, timer, [state = state_, timer, url, start, patience, done] {
        std::optional<std::string> why = ownServiceTrouble(url);
        // The wait is over once the own-service check passes, or once another account is found at
        // the URL; in that case why keeps the check's text.
        bool over = !why || http::foreignListener(url);
        if (!over) {
            // The exit is checked before the deadline, so an early crash reports its last words
            // instead of waiting out the patience.
            if (const auto status = process::endedWith(start.pid)) {
                why = "The Pelmarot service on this computer ended as it started" +
                      howItEnded(*status, start.output, start.outputFrom) + ". So the page was not opened.";
                over = true;
            } else if (std::chrono::steady_clock::now() >= start.deadline) {
                // %.0f prints the patience without decimals: 20 gives "20".
                char seconds[16];
                std::snprintf(seconds, sizeof seconds, "%.0f", patience);
                why = std::string("The Pelmarot service on this computer was started but did not answer within ") +
                      seconds + " seconds, so the page was not opened.";
                over = true;
            }
        }
        if (!over) return;
        // Only a success informs the return listener; a failure is logged and passed to done.
        if (why)
            spdlog::error("[LocalBackend] {}", *why);
        else
            answered(*state);
        timer->stop();
        timer->deleteLater();
        done(why);
    });
    timer->start();
}

// Only outcome started is waited for, whether it is a fresh spawn or one under way. Every other
// outcome, alreadyRunning included, runs then at once.
void LocalBackendKeeper::ensureRunningThen(std::function<void()> then) const {
    const Start start = this->start();
    if (start.outcome != Outcome::started) {
        then();
        return;
    }
    // start() reaches started only after localBackendPort gave a port.
    const int port = *localBackendPort();
    const double patience = patienceSeconds;
    auto* timer = new QTimer();
    timer->setInterval(100);
    QObject::connect(timer, &QTimer::timeout, timer, [state = state_, timer, port, start, patience, then] {
        // Polls every 100 ms with a plain connect, not the own-service check whenAnswering uses.
        if (answers(port)) {
            answered(*state);
        } else {
            // A program that ended, or that does not answer in time, did not
            // start: what the user is told then says why (unstartableMessage).
            std::string failure;
            if (const auto status = process::endedWith(start.pid)) {
                failure = "it ended at once" + howItEnded(*status, start.output, start.outputFrom);
            } else if (std::chrono::steady_clock::now() >= start.deadline) {
                char seconds[16];
                std::snprintf(seconds, sizeof seconds, "%.0f", patience);
                failure = std::string("it did not answer within ") + seconds + " seconds";
            } else {
                return;
            }
            spdlog::error("[LocalBackend] the local backend does not answer on port {}: {}", port, failure);
            // Recorded so that unstartableMessage gives the reason on the next Retry.
            noteStart(failure);
        }
        timer->stop();
        timer->deleteLater();
        // then runs whether the backend answered or failed; the recorded failure is what tells the
        // two apart later.
        then();
    });
    timer->start();
}

bool LocalBackendKeeper::localBackendStopped() const {
    const auto port = localBackendPort();
    return port && !answers(*port);
}

// Checks in order: not local gives none, a port held by another account gives that message, and no
// answer gives the stopped or unstartable text.
std::optional<std::string> LocalBackendKeeper::trouble() const {
    const auto port = localBackendPort();
    if (!port) return std::nullopt;
    if (auto taken = portTakenMessage(*port)) return taken;
    // The plain stopped text is used when starting is not off, the program is found and no failure
    // is recorded.
    if (!answers(*port)) return unstartableMessage().value_or(stoppedMessage());
    return std::nullopt;
}

// Neither connects nor asks foreignListener: any local configuration yields a message.
std::optional<std::string> LocalBackendKeeper::unansweredMessage() const {
    if (!localBackendPort()) return std::nullopt;
    return unstartableMessage().value_or(stoppedMessage());
}

std::string LocalBackendKeeper::stoppedMessage() {
    return "The Pelmarot service on this computer (the local backend) is not answering, so the clip could not be "
           "uploaded. Retry starts it and uploads the clip.";
}

// Reasons are checked in order: turned off by the environment, program missing, then the recorded
// start failure.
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
    // The lock is held only to read gStartFailure.
    std::lock_guard lock(gStartMutex);
    if (gStartFailure)
        return stopped + "Pelmarot could not start its program: " + *gStartFailure +
               ". Retry tries once more; the log says more.";
    return std::nullopt;
}

// Unlike trouble(), it starts the backend itself. Started (including a start under way) and
// alreadyRunning both give the "open once more" text; noProgram, failed and the other outcomes
// give the "could not start" text.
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

}  // namespace pm
