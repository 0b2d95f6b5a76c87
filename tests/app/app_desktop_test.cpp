// The real program on the test desktop: it starts, logs, hands a URL from a
// second copy to the running one, and ends cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

struct Profile {
    fs::path root;
    fs::path runtime;
    QProcessEnvironment env() const {
        auto e = QProcessEnvironment::systemEnvironment();
        e.insert("XDG_DATA_HOME", QString::fromStdString((root / "data").string()));
        e.insert("XDG_CONFIG_HOME", QString::fromStdString((root / "config").string()));
        e.insert("XDG_STATE_HOME", QString::fromStdString((root / "state").string()));
        e.insert("XDG_CACHE_HOME", QString::fromStdString((root / "cache").string()));
        e.insert("XDG_VIDEOS_DIR", QString::fromStdString((root / "videos").string()));
        e.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        return e;
    }
    fs::path logFolder() const { return root / "state" / "Pelmarot" / "logs"; }
    std::string logText() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(logFolder(), ec)) {
            std::ifstream in(e.path());
            std::stringstream ss;
            ss << in.rdbuf();
            all += ss.str();
        }
        return all;
    }
};

Profile makeProfile() {
    Profile p;
    p.root = pm::test::makeTempDir("app");
    char tmpl[] = "/tmp/pmrt-XXXXXX";  // short: a socket path must stay under 108 bytes
    p.runtime = ::mkdtemp(tmpl);
    return p;
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

std::unique_ptr<QProcess> start(const Profile& p, const QStringList& args = {}) {
    auto proc = std::make_unique<QProcess>();
    proc->setProcessEnvironment(p.env());
    proc->setProcessChannelMode(QProcess::ForwardedChannels);
    proc->start(PELMAROT_BINARY, args);
    EXPECT_TRUE(proc->waitForStarted(10000));
    return proc;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(PelmarotDesktopTest, StartsLogsAndEndsCleanlyOnSigterm) {
    const auto profile = makeProfile();
    auto app = start(profile);
    ASSERT_TRUE(waitFor([&] { return contains(profile.logText(), "[AppDelegate] Application did Finish Launch"); }))
        << profile.logText();
    const std::string log = profile.logText();
    EXPECT_TRUE(contains(log, "[Core] Application com.pelmarot.Pelmarot Version: "));
    ::kill(static_cast<pid_t>(app->processId()), SIGTERM);
    ASSERT_TRUE(app->waitForFinished(30000));
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app->exitCode(), 0);
    EXPECT_TRUE(contains(profile.logText(), "[App] Pelmarot quits"));
    // The launch event reached the analytics client, and the quit event too.
    std::ifstream analytics(profile.root / "state" / "Pelmarot" / "analytics.jsonl");
    std::stringstream ss;
    ss << analytics.rdbuf();
    EXPECT_TRUE(contains(ss.str(), "\"AppLaunched\""));
    EXPECT_TRUE(contains(ss.str(), "\"QuitApp\""));
    fs::remove_all(profile.runtime);
}

TEST(PelmarotDesktopTest, ASecondCopyHandsItsURLToTheRunningOneAndQuits) {
    const auto profile = makeProfile();
    auto first = start(profile);
    ASSERT_TRUE(waitFor([&] { return contains(profile.logText(), "[AppDelegate] Application did Finish Launch"); }));
    auto second = start(profile, {"pelmarot://app/login?token=one-time"});
    ASSERT_TRUE(second->waitForFinished(30000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    ASSERT_TRUE(waitFor([&] { return contains(profile.logText(), "[URLEventHandler] Handle URL"); }))
        << profile.logText();
    const std::string log = profile.logText();
    EXPECT_TRUE(contains(log, "[Core] Handed 1 URL(s) to the running Pelmarot"));
    EXPECT_FALSE(contains(log, "one-time"));  // the token is never logged
    EXPECT_EQ(first->state(), QProcess::Running);
    ::kill(static_cast<pid_t>(first->processId()), SIGTERM);
    ASSERT_TRUE(first->waitForFinished(30000));
    EXPECT_EQ(first->exitCode(), 0);
    fs::remove_all(profile.runtime);
}

}  // namespace
