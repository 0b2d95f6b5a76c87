// The real program on the test desktop: it starts, logs, hands a URL from a
// second copy to the running one, and ends cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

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
        auto e = pm::test::programEnvironment(root);
        e.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        return e;
    }
    std::string logText() const { return pm::test::programLog(root); }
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

// Settings, the library store, logs, analytics and recordings are the user's
// alone: every folder of the application's own 0700 and every file in them
// 0600, also those an earlier version left open to everyone. The folders
// above them (the user's data and configuration homes) stay as they were.
TEST(PelmarotDesktopTest, TheApplicationsFilesAreTheUsersAlone) {
    const auto profile = makeProfile();
    // What an earlier version left: an open recordings folder and recording.
    const fs::path data = profile.root / "data" / "Pelmarot" / "data";
    fs::create_directories(data);
    std::ofstream(data / "pelmarot-screenrecord-2020-0101-10.00.00.mp4") << "old recording";
    fs::permissions(profile.root / "data" / "Pelmarot", fs::perms(0755));
    fs::permissions(data, fs::perms(0755));
    fs::permissions(data / "pelmarot-screenrecord-2020-0101-10.00.00.mp4", fs::perms(0644));
    fs::permissions(profile.root / "data", fs::perms(0755));
    const mode_t previous = ::umask(022);  // the usual mask, inherited by the program
    auto app = start(profile);
    ::umask(previous);
    ASSERT_TRUE(waitFor([&] { return contains(profile.logText(), "[AppDelegate] Application did Finish Launch"); }));
    ::kill(static_cast<pid_t>(app->processId()), SIGTERM);
    ASSERT_TRUE(app->waitForFinished(30000));

    std::vector<std::string> open;
    std::size_t files = 0;
    for (const fs::path& root : {profile.root / "data" / "Pelmarot", profile.root / "config" / "Pelmarot",
                                 profile.root / "state" / "Pelmarot"}) {
        ASSERT_TRUE(fs::is_directory(root)) << root;
        auto check = [&](const fs::path& p, bool folder) {
            const auto mode = static_cast<unsigned>(fs::symlink_status(p).permissions() & fs::perms::all);
            if (mode != (folder ? 0700u : 0600u)) open.push_back(p.string() + " " + std::to_string(mode));
        };
        check(root, true);
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (e.is_directory())
                check(e.path(), true);
            else if (e.is_regular_file())
                check(e.path(), false), ++files;
        }
    }
    EXPECT_TRUE(open.empty()) << [&] {
        std::string all;
        for (const auto& o : open) all += o + "\n";
        return all;
    }();
    // Settings, the store, a log file, the analytics and the old recording at least.
    EXPECT_GE(files, 5u);
    EXPECT_EQ(fs::status(profile.root / "data").permissions() & fs::perms::all, fs::perms(0755));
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
