/*
 * Desktop services on Qt and POSIX: checking an address and handing it to a spawned xdg-open,
 * relaunching, a terminate hook run on the main queue, and the screen count. launchNewInstance
 * passes kWaitForPidArgument with its own pid; waitForPreviousInstance in the new copy reads that
 * pid and polls until the old process is gone or the timeout passes.
 */
#include "platform/system.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/dispatch.h"
#include "platform/spawn.h"

#include <spdlog/spdlog.h>

namespace pm::desktop {

bool isOpenableURL(const std::string& url) {
    const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    // Whitespace is refused even when the parsed URL is valid.
    if (!u.isValid() || url.find_first_of(" \t\r\n") != std::string::npos) return false;
    const QString scheme = u.scheme().toLower();
    if (scheme == "http" || scheme == "https") return !u.host().isEmpty();
    if (scheme == "file") {
        // Only a page of the user's own that no one else may read or change
        // (the web sign-in's hand-over page): a regular file, no link.
        struct stat st {};
        const QByteArray path = QFile::encodeName(u.toLocalFile());
        // lstat does not follow links, so a symbolic link fails S_ISREG. Mode & 077 being zero
        // means no group or other bit is set: 0600 passes, 0644 does not.
        return u.host().isEmpty() && path.endsWith(".html") && ::lstat(path.constData(), &st) == 0 &&
               S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
    }
    return scheme == "mailto";
}

bool openURL(const std::string& url) {
    if (!isOpenableURL(url)) return false;
    // Spawned, not forked: a fork of this program holds the main thread for
    // seconds on a busy machine, and the opener would inherit our files.
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        spdlog::warn("[Desktop] xdg-open is not installed: nothing can open the address");
        return false;
    }
    // No output file is given, so the opener's output and errors go to /dev/null.
    const auto started = process::spawnDetached({QFile::encodeName(opener).toStdString(), {url}, std::nullopt});
    if (const auto* why = std::get_if<std::string>(&started)) {
        spdlog::warn("[Desktop] xdg-open could not be started: {}", *why);
        return false;
    }
    return true;
}

bool launchNewInstance(const std::vector<std::string>& extraArguments) {
    QStringList args;
    args << kWaitForPidArgument << QString::number(::getpid());
    for (const auto& a : extraArguments) args << QString::fromStdString(a);
    char exe[4096];
    // readlink writes no NUL, hence the byte kept free and the assignment after it.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = 0;
    return QProcess::startDetached(QString::fromLocal8Bit(exe), args);
}

void waitForPreviousInstance(int argc, char** argv, double timeoutSeconds) {
    // i + 1 < argc makes sure a value follows the flag; only the first occurrence is acted on.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], kWaitForPidArgument) != 0) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(argv[i + 1]));
        // atol gives 0 for text that is not a number, which is refused here, as is our own pid.
        if (pid <= 0 || pid == ::getpid()) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        while (std::chrono::steady_clock::now() < deadline) {
            // Signal 0 only checks the process; ESRCH means it is gone, while any other failure,
            // such as EPERM, keeps the wait going.
            if (::kill(pid, 0) != 0 && errno == ESRCH) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return;
    }
}

namespace {
std::mutex gTerminateMutex;
std::function<void()> gTerminate;
}  // namespace

void setTerminateHandler(std::function<void()> handler) {
    std::lock_guard lock(gTerminateMutex);
    gTerminate = std::move(handler);
}

void requestTerminate() {
    std::function<void()> h;
    {
        std::lock_guard lock(gTerminateMutex);
        h = gTerminate;
    }
    mainQueue().async([h] {
        if (h) {
            h();
        } else if (auto* app = QCoreApplication::instance()) {
            app->quit();
        }
    });
}

int screenCount() {
    // QGuiApplication::screens needs a GUI application; qobject_cast tells it from a core one.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        return static_cast<int>(QGuiApplication::screens().size());
    }
    return 1;
}

}  // namespace pm::desktop
