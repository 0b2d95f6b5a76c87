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
#include <memory>

#include "app/single_instance.h"
#include "app_fakes.h"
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
    env.serverName = name;
    env.activate = [] {};
    env.timeoutMilliseconds = 30000;  // a loaded machine starts the running copy slowly
    SinglePelmarotTask task(std::move(env), {});
    const bool runs = task.claim();
    std::printf("CLAIM %s %d\n", runs ? "runs" : "ends", runs ? 0 : task.exitCode());
    std::fflush(stdout);
    if (runs) test::runMainLoopUntil([&] { return std::filesystem::exists(stop); }, std::chrono::seconds(120));
}

TEST(SinglePelmarotTaskTest, OfCopiesStartedTogetherExactlyOneRuns) {
    if (std::getenv(kRaceVariable)) GTEST_SKIP();
    constexpr int kRounds = 4;
    constexpr int kCopies = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto dir = test::makeTempDir("race");
        const std::string name = (dir / "s").string();
        const std::string gate = (dir / "gate").string();
        const std::string stop = (dir / "stop").string();
        ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(kRaceVariable, QString::fromStdString(name + "|" + gate + "|" + stop));
        std::vector<std::unique_ptr<QProcess>> copies;
        for (int i = 0; i < kCopies; ++i) {
            auto p = std::make_unique<QProcess>();
            p->setProcessEnvironment(env);
            p->setProgram(QCoreApplication::applicationFilePath());
            p->setArguments({"--gtest_filter=SinglePelmarotTaskRaceChild.ClaimsAtTheGate"});
            p->start();
            ASSERT_TRUE(p->waitForStarted(10000));
            copies.push_back(std::move(p));
        }
        std::vector<std::string> out(kCopies);
        const auto readAll = [&] {
            for (int i = 0; i < kCopies; ++i) out[i] += copies[i]->readAllStandardOutput().toStdString();
        };
        const auto countOf = [&](const std::string& word) {
            int n = 0;
            for (const auto& o : out) n += o.find(word) != std::string::npos ? 1 : 0;
            return n;
        };
        ASSERT_TRUE(test::runMainLoopUntil(
            [&] {
                readAll();
                return countOf("READY") == kCopies;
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
                return countOf("CLAIM") == kCopies && ended() >= kCopies - 1;
            },
            std::chrono::seconds(90));
        readAll();
        EXPECT_EQ(countOf("CLAIM runs 0"), 1);
        EXPECT_EQ(countOf("CLAIM ends 0"), kCopies - 1) << "each later copy handed over to the running one";
        EXPECT_EQ(ended(), kCopies - 1);
        std::ofstream(stop) << "";
        for (auto& p : copies) {
            if (!p->waitForFinished(30000)) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
        if (HasFailure()) {
            for (const auto& o : out) std::fprintf(stderr, "---- copy ----\n%s\n", o.c_str());
            break;
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

}  // namespace
}  // namespace pm
