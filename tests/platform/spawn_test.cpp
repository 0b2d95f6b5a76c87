// A program started to outlive this one: in a session of its own, with its
// output in the file asked for, none of this program's open files, and no
// finished process left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/spawn.h"
#include "support/test_util.h"

namespace pm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for a started program to write its last line (or for ever to pass).
std::string waitForOutput(const fs::path& file, const std::string& last) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
        const std::string text = test::fileText(file);
        if (text.find(last) != std::string::npos) return text;
    }
    return test::fileText(file);
}

pid_t startedPid(const std::variant<pid_t, std::string>& r) {
    if (const auto* why = std::get_if<std::string>(&r)) ADD_FAILURE() << "not started: " << *why;
    return std::get_if<pid_t>(&r) ? std::get<pid_t>(r) : -1;
}

// What the started program sees of itself: its open files, its session, its
// standard input and the signals it blocks.
const char* kReport =
    "for fd in 3 4 5 6 7 8 9 47; do [ -e /proc/$$/fd/$fd ] && echo \"open: $fd\"; done; "
    "echo \"session: $(cut -d' ' -f6 /proc/$$/stat)\"; "
    "echo \"input: $(readlink /proc/$$/fd/0)\"; "
    "echo \"blocked: $(sed -n 's/^SigBlk:\\t//p' /proc/$$/status)\"; "
    "echo done >&2";

TEST(SpawnDetached, TheProgramGetsOnlyItsStreamsAndASessionOfItsOwn) {
    const fs::path dir = test::makeTempDir("spawn");
    const fs::path out = dir / "output.log";
    { std::ofstream(out) << "kept line\n"; }
    // A file of ours opened without close-on-exec, and a blocked signal: the
    // started program gets neither.
    const int opened = ::open((dir / "ours").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(opened, 0);
    const int mine = ::dup2(opened, 47);
    ::close(opened);
    ASSERT_EQ(mine, 47);
    sigset_t block;
    sigset_t before;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &before), 0);

    const pid_t pid = startedPid(process::spawnDetached({"/bin/sh", {"-c", kReport}, out}));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(mine);
    ASSERT_GT(pid, 0);

    const std::string text = waitForOutput(out, "done\n");
    EXPECT_EQ(text,
              "kept line\nsession: " + std::to_string(pid) + "\ninput: /dev/null\nblocked: 0000000000000000\ndone\n");
}

TEST(SpawnDetached, WithoutAnOutputFileTheOutputGoesNowhereAndAMissingProgramIsSaid) {
    const fs::path dir = test::makeTempDir("spawn");
    const pid_t pid = startedPid(
        process::spawnDetached({"/bin/sh", {"-c", "echo lost; pwd > '" + (dir / "ran").string() + "'"}, std::nullopt}));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitForOutput(dir / "ran", "\n"), fs::current_path().string() + "\n");

    const auto missing = process::spawnDetached({dir / "no-such-program", {}, dir / "out.log"});
    ASSERT_TRUE(std::holds_alternative<std::string>(missing));
    EXPECT_EQ(std::get<std::string>(missing), "No such file or directory");
    const auto notExecutable = process::spawnDetached({dir / "ran", {}, dir / "out.log"});
    ASSERT_TRUE(std::holds_alternative<std::string>(notExecutable));
    EXPECT_EQ(std::get<std::string>(notExecutable), "Permission denied");
}

TEST(SpawnDetached, AProgramThatEndsLeavesNoProcessBehind) {
    const pid_t pid = startedPid(process::spawnDetached({"/bin/true", {}, std::nullopt}));
    ASSERT_GT(pid, 0);
    bool gone = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !gone && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
        struct stat st {};
        gone = ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
    }
    EXPECT_TRUE(gone) << "process " << pid << " stayed after it ended (a zombie nobody collects)";
}

std::size_t threadsOfThisProgram() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

bool ended(pid_t pid) {
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

// Openers stay while what they opened runs (xdg-open waits for the browser):
// many programs running at once cost no thread each, and each is collected
// when it ends, the ones that end early while the others still run.
TEST(SpawnDetached, ManyLongRunningProgramsShareOneCollector) {
    const fs::path dir = test::makeTempDir("spawn");
    const fs::path release = dir / "release";
    // Started once, so the collector (if any) already runs before counting.
    const pid_t first = startedPid(process::spawnDetached({"/bin/true", {}, std::nullopt}));
    ASSERT_GT(first, 0);
    const std::size_t before = threadsOfThisProgram();

    const std::string waitForRelease = "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done";
    std::vector<pid_t> running;
    for (int i = 0; i < 12; ++i) {
        running.push_back(startedPid(process::spawnDetached({"/bin/sh", {"-c", waitForRelease}, std::nullopt})));
        ASSERT_GT(running.back(), 0);
    }
    const pid_t quick = startedPid(process::spawnDetached({"/bin/true", {}, std::nullopt}));
    ASSERT_GT(quick, 0);
    EXPECT_LE(threadsOfThisProgram(), before + 1) << "a thread per running program";

    auto waitUntilEnded = [](const std::vector<pid_t>& pids) {
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(20ms)) {
            if (std::all_of(pids.begin(), pids.end(), ended)) return true;
        }
        return false;
    };
    EXPECT_TRUE(waitUntilEnded({quick})) << "a program that ended early stayed while others ran";
    for (pid_t pid : running) EXPECT_FALSE(ended(pid));
    { std::ofstream(release) << "go\n"; }
    EXPECT_TRUE(waitUntilEnded(running)) << "the programs were not collected when they ended";
}

}  // namespace
}  // namespace pm
