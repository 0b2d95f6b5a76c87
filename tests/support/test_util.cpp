/*
 * Keeps each test process inside a private sandbox folder and provides waits and diagnostics for
 * tests. isolateEnvironment() either reuses the folder named by PM_TEST_SANDBOX or makes one with
 * mkdtemp. It then points the XDG variables and the shared settings into that folder. Only the
 * process that made the folder removes it, either through removeSandbox() or at exit. The
 * main-loop helpers pump Qt events until a condition holds or a deadline passes.
 */
#include "support/test_util.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/defaults.h"
#include "support/scratch_settings.h"

namespace pm::test {
namespace fs = std::filesystem;
namespace {
fs::path gRoot;
// The process that made gRoot and removes it; 0 when the folder was handed
// down by a parent test process (a death test's child).
pid_t gOwner = 0;
std::atomic<int> gCounter{0};

// Names the sandbox for child test processes (death tests run the test
// program again): they share the parent's folder instead of making one that
// nobody would remove when they die.
constexpr const char* kSandboxVariable = "PM_TEST_SANDBOX";

void removeOwnedSandbox() {
    // A child that inherited the folder has a different pid, so it never deletes the sandbox its
    // parent is still using. Errors from the removal are ignored.
    if (gRoot.empty() || gOwner != ::getpid()) return;
    std::error_code ec;
    fs::remove_all(gRoot, ec);
}
}  // namespace

void isolateEnvironment() {
    if (!gRoot.empty()) return;
    // An inherited folder counts only if it still exists as a directory; otherwise a new one is
    // made.
    if (const char* inherited = std::getenv(kSandboxVariable); inherited && *inherited) {
        std::error_code ec;
        if (fs::is_directory(inherited, ec)) gRoot = inherited;
    }
    if (gRoot.empty()) {
        const char* base = std::getenv("TMPDIR");
        fs::path tmp = base && *base ? fs::path(base) : fs::path("/tmp");
        std::string templ = (tmp / "pelmarot-test-XXXXXX").string();
        // Without a sandbox no test could run safely, so failure ends the process.
        if (!::mkdtemp(templ.data())) std::abort();
        gRoot = templ;
        gOwner = ::getpid();
        // Exported so that child processes started later inherit this folder instead of making
        // their own.
        setenv(kSandboxVariable, gRoot.c_str(), 1);
        // Also when a test ends the process with exit().
        std::atexit(removeOwnedSandbox);
    }
    // Runs for an inherited folder too, and create_directories does nothing for folders that
    // already exist.
    for (const char* sub : {"data", "config", "state", "cache", "videos"}) fs::create_directories(gRoot / sub);
    setenv("XDG_DATA_HOME", (gRoot / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (gRoot / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (gRoot / "state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (gRoot / "cache").c_str(), 1);
    setenv("XDG_VIDEOS_DIR", (gRoot / "videos").c_str(), 1);
    test::resetSharedSettings(gRoot / "config" / "Pelmarot" / "defaults.json");
}

const fs::path& sandboxRoot() { return gRoot; }

void removeSandbox() { removeOwnedSandbox(); }

int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. If
    // either call fails, 0 is returned.
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(s);
    return port;
}

fs::path makeTempDir(const std::string& prefix) {
    // The pid keeps a death-test child that shares the sandbox from taking its parent's names. For
    // example, the first call with "util" in pid 4321 gives tmp/util-4321-0.
    fs::path p = gRoot / "tmp" / (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(gCounter++));
    fs::create_directories(p);
    return p;
}

namespace {

// PM_TEST_WAIT_SCALE (a whole number, 1 by default) lengthens the waits for
// something to happen: under ThreadSanitizer (scripts/sanitize.sh tsan) the
// code runs many times slower than the waits were made for.
int waitScale() {
    // Read once per process. A missing, non-numeric or sub-1 value gives 1; "3" turns the default
    // 10 s wait into 30 s.
    static const int scale = [] {
        const char* v = std::getenv("PM_TEST_WAIT_SCALE");
        const int n = v ? std::atoi(v) : 1;
        return n > 1 ? n : 1;
    }();
    return scale;
}

bool runMainLoopUntilDeadline(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // One last check at the deadline, so a condition that became true during the final slice
        // still counts as met.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, 0);
        // Keeps the loop from spinning at full speed when there are no events to handle.
        QThread::msleep(1);
    }
    return true;
}

}  // namespace

bool runMainLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return runMainLoopUntilDeadline(done, timeout * waitScale());
}

void runMainLoopFor(std::chrono::milliseconds duration) {
    // The condition is never met, so this runs for the whole duration, and the duration is not
    // multiplied by the wait scale.
    runMainLoopUntilDeadline([] { return false; }, duration);
}

QProcessEnvironment programEnvironment(const fs::path& root) {
    auto e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString((root / "data").string()));
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString((root / "config").string()));
    e.insert(QStringLiteral("XDG_STATE_HOME"), QString::fromStdString((root / "state").string()));
    e.insert(QStringLiteral("XDG_CACHE_HOME"), QString::fromStdString((root / "cache").string()));
    e.insert(QStringLiteral("XDG_VIDEOS_DIR"), QString::fromStdString((root / "videos").string()));
    return e;
}

std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string programLog(const fs::path& root) {
    std::string all;
    std::error_code ec;
    // The error_code form makes a missing logs folder yield an empty string. Files are joined in
    // directory iteration order, which is unspecified.
    for (const auto& e : fs::directory_iterator(root / "state" / "Pelmarot" / "logs", ec)) {
        if (e.path().extension() != ".log") continue;
        all += fileText(e.path());
    }
    return all;
}

std::string threadStacks(long long pid) {
    QProcess gdb;
    gdb.start(QStringLiteral("gdb"), {QStringLiteral("-p"), QString::number(pid), QStringLiteral("-batch"),
                                      QStringLiteral("-ex"), QStringLiteral("thread apply all bt")});
    if (!gdb.waitForStarted(5000)) return "(no stacks: gdb did not start)";
    // A gdb that hangs is killed so the failing test still gets its message.
    if (!gdb.waitForFinished(120000)) {
        gdb.kill();
        gdb.waitForFinished(5000);
        return "(no stacks: gdb did not finish)";
    }
    const std::string out = gdb.readAllStandardOutput().toStdString();
    // Empty standard output usually means gdb could not attach, so its standard error explains
    // why.
    return out.empty() ? "(no stacks: " + gdb.readAllStandardError().toStdString() + ")" : "stacks:\n" + out;
}

}  // namespace pm::test
