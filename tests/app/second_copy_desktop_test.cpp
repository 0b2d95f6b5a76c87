// A second start of the real program while one runs: it finds the running
// copy before it sets up a tray icon, sound or devices, hands over what it
// was started with, and ends with its exit status.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct CopyProfile {
    fs::path root;
    fs::path runtime;
    CopyProfile() {
        root = pm::test::makeTempDir("second");
        char tmpl[] = "/tmp/pmrt-XXXXXX";  // short: a socket path must stay under 108 bytes
        runtime = ::mkdtemp(tmpl);
    }
    ~CopyProfile() {
        std::error_code ec;
        fs::remove_all(runtime, ec);
        fs::remove_all(root, ec);
    }
    QProcessEnvironment env() const {
        auto e = pm::test::programEnvironment(root);
        e.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        e.insert("PELMAROT_TEST_DEVICES", "1");
        e.remove("QT_QPA_PLATFORM");
        return e;
    }
    std::string log() const { return pm::test::programLog(root); }
};

bool logContains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::unique_ptr<QProcess> startCopy(const CopyProfile& p, const QStringList& args = {}) {
    auto proc = std::make_unique<QProcess>();
    proc->setProcessEnvironment(p.env());
    proc->setProcessChannelMode(QProcess::ForwardedChannels);
    proc->start(PELMAROT_BINARY, args);
    EXPECT_TRUE(proc->waitForStarted(10000));
    return proc;
}

void stop(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    if (!p.waitForFinished(30000)) p.kill(), p.waitForFinished(5000);
}

QString run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(15000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The sizes of the program's windows on screen (Qt marks each with its
// process id); the tray icon is the small one the tray host embedded.
std::vector<QRect> windowsOf(qint64 pid) {
    std::vector<QRect> out;
    const QString ids = run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)});
    for (const QString& id : ids.split('\n', Qt::SkipEmptyParts)) {
        int x = 0, y = 0, w = 0, h = 0;
        for (const QString& line : run("xdotool", {"getwindowgeometry", "--shell", id.trimmed()}).split('\n')) {
            const auto eq = line.indexOf('=');
            if (eq < 0) continue;
            const int v = line.mid(eq + 1).toInt();
            if (line.startsWith("X=")) x = v;
            if (line.startsWith("Y=")) y = v;
            if (line.startsWith("WIDTH=")) w = v;
            if (line.startsWith("HEIGHT=")) h = v;
        }
        if (w > 0 && h > 0) out.emplace_back(x, y, w, h);
    }
    return out;
}

bool hasTrayIcon(qint64 pid) {
    for (const QRect& r : windowsOf(pid))
        if (r.width() <= 64 && r.height() <= 64 && r.topLeft() != QPoint(0, 0)) return true;
    return false;
}

bool launched(const CopyProfile& p) {
    return pm::test::runMainLoopUntil(
        [&] { return logContains(p.log(), "[AppDelegate] Application did Finish Launch"); }, 60s);
}

TEST(SecondCopyDesktopTest, AHandOverWithAnyCaseOrNoURLEndsAtOnceWithoutATrayIcon) {
    CopyProfile profile;
    auto first = startCopy(profile);
    ASSERT_TRUE(launched(profile)) << profile.log();
    ASSERT_TRUE(pm::test::runMainLoopUntil([&] { return hasTrayIcon(first->processId()); }, 60s));

    // A launcher may pass the scheme in capitals, or an empty argument when it
    // had no URL: both are hand-overs and end at once.
    const QString arguments[] = {"PELMAROT://app/login?token=upper-case-token", ""};
    for (const QString& argument : arguments) {
        SCOPED_TRACE(argument.toStdString());
        const auto began = std::chrono::steady_clock::now();
        auto second = startCopy(profile, {argument});
        bool iconSeen = false;
        while (second->state() != QProcess::NotRunning && std::chrono::steady_clock::now() - began < 30s) {
            iconSeen = iconSeen || hasTrayIcon(second->processId());
            second->waitForFinished(100);
        }
        const bool ended = second->state() == QProcess::NotRunning;
        if (!ended) stop(*second);
        ASSERT_TRUE(ended) << "the second copy did not end";
        EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second->exitCode(), 0);
        EXPECT_FALSE(iconSeen) << "the second copy showed a tray icon";
    }
    // The URL reached the running copy's sign-in handler, in lower case (no
    // sign-in was started there, so it is turned away), and only once.
    ASSERT_TRUE(pm::test::runMainLoopUntil(
        [&] { return logContains(profile.log(), "[Auth] ignoring a sign-in token: no sign-in is pending"); }, 30s))
        << profile.log();
    EXPECT_EQ(count(profile.log(), "[URLEventHandler] Handle URL"), 1u);
    EXPECT_EQ(count(profile.log(), "[AppDelegate] Application did Finish Launch"), 1u);
    EXPECT_FALSE(logContains(profile.log(), "upper-case-token"));  // the token is never logged
    EXPECT_EQ(first->state(), QProcess::Running);
    stop(*first);
    EXPECT_EQ(first->exitCode(), 0);
}

// Started without a URL while one runs, the second copy ends by itself at
// once (a launcher or script that started it returns) without showing any
// window; the running copy comes forward and says that it runs.
TEST(SecondCopyDesktopTest, AStartWithoutURLEndsAtOnceAndTheRunningCopySaysItRuns) {
    CopyProfile profile;
    auto first = startCopy(profile);
    ASSERT_TRUE(launched(profile)) << profile.log();
    ASSERT_TRUE(pm::test::runMainLoopUntil([&] { return hasTrayIcon(first->processId()); }, 60s));
    const auto began = std::chrono::steady_clock::now();
    auto second = startCopy(profile);
    const qint64 pid = second->processId();
    bool windowSeen = false;
    // Generous for a loaded machine; on a quiet one it ends well within a second.
    while (second->state() != QProcess::NotRunning && std::chrono::steady_clock::now() - began < 20s) {
        windowSeen = windowSeen || !windowsOf(pid).empty();
        second->waitForFinished(50);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    const bool ended = second->state() == QProcess::NotRunning;
    if (!ended) stop(*second);
    ASSERT_TRUE(ended) << "the second copy waits (on an alert?)";
    std::printf("the second copy ended after %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_FALSE(windowSeen) << "the second copy showed a window";
    EXPECT_TRUE(pm::test::runMainLoopUntil(
        [&] { return logContains(profile.log(), "[Core] A second Pelmarot asked this one to come forward"); }, 30s));
    EXPECT_TRUE(pm::test::runMainLoopUntil(
        [&] { return logContains(profile.log(), "[AppDelegate] Pelmarot was started again: it says that it runs"); },
        30s));
    EXPECT_EQ(count(profile.log(), "[AppDelegate] Application did Finish Launch"), 1u);
    EXPECT_EQ(first->state(), QProcess::Running);
    stop(*first);
}

}  // namespace
