#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "app/single_instance.h"
#include "app_fakes.h"
#include "platform/folders.h"
#include "support/other_account.h"
#include "support/test_util.h"

namespace pm {
namespace {

std::string uniqueServerName() {
    static int n = 0;
    return "pm-single-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

struct Recorded {
    std::vector<std::string> urls;
    int activations = 0;
    int terminations = 0;
};

SinglePelmarotTask::Environment environment(const std::string& name, std::vector<std::string> urls, Recorded& r) {
    SinglePelmarotTask::Environment env;
    env.serverName = name;
    env.urls = std::move(urls);
    env.openURL = [&r](const std::string& u) { r.urls.push_back(u); };
    env.activate = [&r] { ++r.activations; };
    env.terminate = [&r] { ++r.terminations; };
    // Both copies share this thread here: the later copy cannot wait for the
    // answer, so it gives up waiting at once.
    env.timeoutMilliseconds = 50;
    return env;
}

TEST(SinglePelmarotTaskTest, TheFirstCopyListensAndTakesItsOwnURL) {
    Recorded first;
    SinglePelmarotTask task(environment(uniqueServerName(), {"pelmarot://x/login?token=t"}, first));
    task.execute();
    EXPECT_TRUE(task.isPrimary());
    EXPECT_FALSE(task.isSecondary());
    EXPECT_EQ(first.urls, std::vector<std::string>{"pelmarot://x/login?token=t"});
    EXPECT_EQ(first.terminations, 0);
}

TEST(SinglePelmarotTaskTest, ALaterCopyHandsOverItsURLsQuietlyAndQuits) {
    const auto name = uniqueServerName();
    Recorded first, second;
    SinglePelmarotTask running(environment(name, {}, first));
    running.execute();
    SinglePelmarotTask later(environment(name, {"pelmarot://x/login?token=a", "db-key://r"}, second));
    later.execute();
    EXPECT_TRUE(later.isSecondary());
    EXPECT_EQ(second.terminations, 1);
    EXPECT_TRUE(second.urls.empty());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return first.urls.size() == 2; }));
    EXPECT_EQ(first.urls, (std::vector<std::string>{"pelmarot://x/login?token=a", "db-key://r"}));
    EXPECT_EQ(first.activations, 0);
}

// Started without a URL, a later copy asks the running one to come forward
// and quits at once: nothing in it waits for the user.
TEST(SinglePelmarotTaskTest, ALaterCopyWithoutURLBringsTheRunningOneForwardAndQuits) {
    const auto name = uniqueServerName();
    Recorded first, second;
    SinglePelmarotTask running(environment(name, {}, first));
    running.execute();
    SinglePelmarotTask later(environment(name, {}, second));
    later.execute();
    EXPECT_TRUE(later.isSecondary());
    EXPECT_EQ(second.terminations, 1);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return first.activations == 1; }));
}

TEST(SinglePelmarotTaskTest, OnlyApplicationURLsAreTakenFromArguments) {
    EXPECT_EQ(SinglePelmarotTask::applicationURLs(
                  {"--wait-for-pid", "12", "pelmarot://x/login?token=a", "https://example.com", "db-k://r"}),
              (std::vector<std::string>{"pelmarot://x/login?token=a", "db-k://r"}));
}

// How a later copy reads its arguments: URL schemes are case-insensitive and
// reach the running copy in lower case; an empty argument (a launcher that
// had no URL to pass) is a hand-over too: it asks the running copy for nothing else.
TEST(SinglePelmarotTaskTest, ArgumentsThatMakeAQuietHandOver) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> urls;
        bool handOver;
    };
    const Case cases[] = {
        {{"PELMAROT://x/login?token=AbC"}, {"pelmarot://x/login?token=AbC"}, true},
        {{"Pelmarot:/login?token=t"}, {"pelmarot:/login?token=t"}, true},
        {{"DB-K://2/finish?code=Q"}, {"db-k://2/finish?code=Q"}, true},
        {{""}, {}, true},
        {{}, {}, false},
        {{"https://example.com/pelmarot://x"}, {}, false},
        {{"--wait-for-pid", "12"}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? std::string("(none)") : c.arguments.front());
        EXPECT_EQ(SinglePelmarotTask::applicationURLs(c.arguments), c.urls);
        EXPECT_EQ(SinglePelmarotTask::isHandOver(c.arguments), c.handOver);
    }
}

TEST(SinglePelmarotTaskTest, ALaterCopyWithAnUpperCaseOrEmptyArgumentHandsOverWithoutComingForward) {
    const auto name = uniqueServerName();
    Recorded first;
    SinglePelmarotTask running(environment(name, {}, first));
    ASSERT_TRUE(running.claim());
    for (const std::string argument : {"PELMAROT://x/login?token=T", ""}) {
        SCOPED_TRACE(argument);
        Recorded second;
        SinglePelmarotTask later(environment(name, {}, second), {argument});
        EXPECT_FALSE(later.claim());
        EXPECT_TRUE(later.isSecondary());
    }
    ASSERT_TRUE(test::runMainLoopUntil([&] { return first.urls.size() == 1; }));
    EXPECT_EQ(first.urls, std::vector<std::string>{"pelmarot://x/login?token=T"});
    EXPECT_EQ(first.activations, 0);
}

// The program claims its place before the application delegate exists: what
// a later copy sends meanwhile waits for the delegate's handlers.
TEST(SinglePelmarotTaskTest, MessagesBeforeTheHandlersWaitForThem) {
    const auto name = uniqueServerName();
    SinglePelmarotTask::Environment early;
    early.serverName = name;
    SinglePelmarotTask running(std::move(early), {"pelmarot://x/login?token=own"});
    ASSERT_TRUE(running.claim());
    Recorded second;
    SinglePelmarotTask later(environment(name, {"db-key://r"}, second));
    EXPECT_FALSE(later.claim());
    test::runMainLoopFor(std::chrono::milliseconds(200));
    Recorded first;
    running.setHandlers([&first](const std::string& u) { first.urls.push_back(u); }, [&first] { ++first.activations; },
                        [&first] { ++first.terminations; });
    EXPECT_EQ(first.urls, std::vector<std::string>{"db-key://r"});
    // The launch list's turn: the program's own URL, and no second claim.
    running.execute();
    EXPECT_EQ(first.urls, (std::vector<std::string>{"db-key://r", "pelmarot://x/login?token=own"}));
    EXPECT_EQ(first.terminations, 0);
    EXPECT_TRUE(running.isPrimary());
}

// Copies started at the same moment (a login that starts the program while
// the user clicks its launcher, a script that starts it twice). Each child
// is this test program: it waits at a gate with the others, claims the
// place, prints what it became, and, when it runs, answers the others until
// the parent lets it end.
constexpr const char* kRaceVariable = "PM_SINGLE_INSTANCE_RACE";  // "<server name>|<gate>|<stop file>"

TEST(SinglePelmarotTaskRaceChild, ClaimsAtTheGate) {
    const char* spec = std::getenv(kRaceVariable);
    if (!spec) GTEST_SKIP() << "run by SinglePelmarotTaskTest.OfCopiesStartedTogetherExactlyOneRuns";
    const std::string text = spec;
    const auto bar1 = text.find('|'), bar2 = text.rfind('|');
    const std::string name = text.substr(0, bar1), gate = text.substr(bar1 + 1, bar2 - bar1 - 1),
                      stop = text.substr(bar2 + 1);
    std::printf("READY\n");
    std::fflush(stdout);
    // Opening a FIFO for reading waits for its writer: the parent opens it
    // once every child waits here, and all of them go on together.
    const int fd = ::open(gate.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
    SinglePelmarotTask::Environment env;
    env.serverName = name;  // empty: the program's own choice
    env.activate = [] {};
    env.timeoutMilliseconds = 30000;  // a loaded machine starts the running copy slowly
    SinglePelmarotTask task(std::move(env), {});
    const bool runs = task.claim();
    std::printf("LOCK %s\n", task.lockPath().c_str());
    std::printf("CLAIM %s %d\n", runs ? "runs" : "ends", runs ? 0 : task.exitCode());
    std::fflush(stdout);
    if (runs) test::runMainLoopUntil([&] { return std::filesystem::exists(stop); }, std::chrono::seconds(120));
}

// Starts `copies` children that claim the place together (with `name`, or
// the program's own choice when empty, in `env`) and waits until all but
// one ended. Each child's output, in order.
struct Race {
    std::vector<std::string> out;
    int ended = 0;
    int count(const std::string& word) const {
        int n = 0;
        for (const auto& o : out) n += o.find(word) != std::string::npos ? 1 : 0;
        return n;
    }
    // The lock files the copies named ("LOCK <path>").
    std::set<std::string> locks() const {
        std::set<std::string> paths;
        for (const auto& o : out)
            if (const auto at = o.find("LOCK "); at != std::string::npos)
                paths.insert(o.substr(at + 5, o.find('\n', at) - at - 5));
        return paths;
    }
};

// Copy i is started in envs[i % envs.size()].
void race(const std::string& name, std::vector<QProcessEnvironment> envs, int copiesStarted, Race& result) {
    const auto dir = test::makeTempDir("race");
    const std::string gate = (dir / "gate").string();
    const std::string stop = (dir / "stop").string();
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    for (auto& env : envs) env.insert(kRaceVariable, QString::fromStdString(name + "|" + gate + "|" + stop));
    std::vector<std::unique_ptr<QProcess>> copies;
    for (int i = 0; i < copiesStarted; ++i) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(envs[static_cast<std::size_t>(i) % envs.size()]);
        p->setProgram(QCoreApplication::applicationFilePath());
        p->setArguments({"--gtest_filter=SinglePelmarotTaskRaceChild.ClaimsAtTheGate"});
        p->start();
        ASSERT_TRUE(p->waitForStarted(10000));
        copies.push_back(std::move(p));
    }
    auto& out = result.out;
    out.assign(copiesStarted, {});
    const auto readAll = [&] {
        for (int i = 0; i < copiesStarted; ++i) out[i] += copies[i]->readAllStandardOutput().toStdString();
    };
    struct Finish {
        std::vector<std::unique_ptr<QProcess>>& copies;
        std::string stop;
        ~Finish() {
            std::ofstream(stop) << "";
            for (auto& p : copies) {
                if (!p->waitForFinished(30000)) {
                    p->kill();
                    p->waitForFinished(5000);
                }
            }
        }
    } finish{copies, stop};
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            readAll();
            return result.count("READY") == copiesStarted;
        },
        std::chrono::seconds(60)))
        << "not every copy reached the gate";
    test::runMainLoopFor(std::chrono::milliseconds(100));  // each waits in open()
    const int writer = ::open(gate.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ::close(writer);
    // Every copy but the one that runs ends by itself.
    const auto ended = [&] {
        int n = 0;
        for (const auto& p : copies) n += p->state() == QProcess::NotRunning ? 1 : 0;
        return n;
    };
    test::runMainLoopUntil(
        [&] {
            readAll();
            return result.count("CLAIM") == copiesStarted && ended() >= copiesStarted - 1;
        },
        std::chrono::seconds(90));
    readAll();
    result.ended = ended();
}

TEST(SinglePelmarotTaskTest, OfCopiesStartedTogetherExactlyOneRuns) {
    if (std::getenv(kRaceVariable)) GTEST_SKIP();
    constexpr int kRounds = 4;
    constexpr int kCopies = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto dir = test::makeTempDir("race-name");
        Race r;
        ASSERT_NO_FATAL_FAILURE(race((dir / "s").string(), {QProcessEnvironment::systemEnvironment()}, kCopies, r));
        EXPECT_EQ(r.count("CLAIM runs 0"), 1);
        EXPECT_EQ(r.count("CLAIM ends 0"), kCopies - 1) << "each later copy handed over to the running one";
        EXPECT_EQ(r.ended, kCopies - 1);
        if (HasFailure()) {
            for (const auto& o : r.out) std::fprintf(stderr, "---- copy ----\n%s\n", o.c_str());
            break;
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

// The environments a user's copies start in differ (a desktop session, su,
// ssh, cron, a service): with and without a runtime folder, one of another
// account's, a read-only one, a state folder deep enough that a socket's
// path there would pass the 107 bytes a path may have. Whatever they say,
// copies started together leave exactly one running, each other copy hands
// over to it, and all of them take one lock: a file of the user's own in a
// 0700 folder of the profile's settings folder.
TEST(SinglePelmarotTaskTest, InEveryEnvironmentOfTheUserOneCopyRunsAndTheOthersHandOver) {
    if (std::getenv(kRaceVariable)) GTEST_SKIP();
    namespace fs = std::filesystem;
    constexpr int kCopies = 4;
    const auto system = QProcessEnvironment::systemEnvironment();
    // `sandbox`: the test folder the copies keep their profile in (its
    // state folder is "state" there).
    auto with = [&](const std::optional<fs::path>& runtime, const std::optional<fs::path>& sandbox = {}) {
        auto env = system;
        if (runtime)
            env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime->string()));
        else
            env.remove("XDG_RUNTIME_DIR");
        if (sandbox) env.insert("PM_TEST_SANDBOX", QString::fromStdString(sandbox->string()));
        return env;
    };
    std::vector<fs::path> made;
    auto folder = [&](const char* pattern, mode_t mode) {
        std::string tmpl = std::string("/tmp/") + pattern + "-XXXXXX";
        const fs::path dir = ::mkdtemp(tmpl.data());
        made.push_back(dir);
        ::chmod(dir.c_str(), mode);
        return dir;
    };
    const fs::path ownRuntime = folder("pmrt", 0700);
    const fs::path otherRuntime = folder("pmsh", 01777);
    const bool otherAccount = !test::otherAccountUnavailable() &&
                              ::chown(otherRuntime.c_str(), test::kOtherAccount, test::kOtherAccount) == 0;
    fs::path deepSandbox = test::makeTempDir("deep-profile");
    while (deepSandbox.string().size() < 80) deepSandbox /= "a-long-folder-name";
    fs::create_directories(deepSandbox);
    struct Case {
        const char* what;
        std::vector<QProcessEnvironment> envs;
        fs::path sandbox;  // empty: the test's own
    };
    std::vector<Case> cases = {
        {"with and without the runtime folder", {with(ownRuntime), with(std::nullopt)}, {}},
        {"without it, then with it", {with(std::nullopt), with(ownRuntime)}, {}},
        {"a long state path and no runtime folder", {with(std::nullopt, deepSandbox)}, deepSandbox},
    };
    if (otherAccount)
        cases.push_back({"another account's shared runtime folder", {with(otherRuntime), with(std::nullopt)}, {}});
    else
        std::fprintf(stderr, "another account's runtime folder is not tried: %s\n",
                     test::otherAccountUnavailable().value_or("it cannot be given to uid 65534").c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Race r;
        ASSERT_NO_FATAL_FAILURE(race("", c.envs, kCopies, r));
        EXPECT_EQ(r.count("CLAIM runs 0"), 1);
        EXPECT_EQ(r.count("CLAIM ends 0"), kCopies - 1) << "each later copy handed over to the running one";
        EXPECT_EQ(r.ended, kCopies - 1);
        const auto locks = r.locks();
        ASSERT_EQ(locks.size(), 1u) << "the copies chose different locks";
        const fs::path lock = *locks.begin();
        const fs::path profile =
            c.sandbox.empty() ? folders::configDirectory() : c.sandbox / "config" / "Pelmarot";
        EXPECT_EQ(lock.parent_path(), profile / "run");
        struct stat st {};
        ASSERT_EQ(::lstat(lock.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        if (HasFailure())
            for (const auto& o : r.out) std::fprintf(stderr, "---- copy ----\n%s\n", o.c_str());
    }
    for (const auto& m : made) {
        std::error_code ec;
        fs::remove_all(m, ec);
    }
}

// Another account's program on the running copy's socket name (an abstract
// name any account may take): later copies hand it nothing, and say that the
// copy that holds the profile does not answer; still only one copy runs.
constexpr const char* kHoldSocket = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("\0" + sys.argv[1])
s.listen(16)
print("held")
total = 0
while True:
    c, _ = s.accept()
    c.settimeout(2)
    try:
        while True:
            data = c.recv(4096)
            if not data:
                break
            total += len(data)
            print(total)
    except OSError:
        pass
    c.close()
)";

TEST(SinglePelmarotTaskTest, ASocketOfAnotherAccountIsHandedNothing) {
    if (std::getenv(kRaceVariable)) GTEST_SKIP();
    if (const auto why = test::otherAccountUnavailable()) GTEST_SKIP() << *why;
    test::OtherAccountProgram squatter(kHoldSocket, {SinglePelmarotTask::defaultServerName()});
    ASSERT_TRUE(squatter.waitForLines(1, std::chrono::seconds(10))) << "the other account holds no socket";
    constexpr int kCopies = 3;
    Race r;
    ASSERT_NO_FATAL_FAILURE(race("", {QProcessEnvironment::systemEnvironment()}, kCopies, r));
    EXPECT_EQ(r.count("CLAIM runs 0"), 1);
    EXPECT_EQ(r.count("CLAIM ends 1"), kCopies - 1)
        << "a later copy took the other account's socket for the running copy";
    test::runMainLoopFor(std::chrono::milliseconds(300));
    EXPECT_EQ(squatter.lines().size(), 1u)
        << "the other account's socket was sent " << squatter.lines().back() << " bytes";
}

}  // namespace
}  // namespace pm
