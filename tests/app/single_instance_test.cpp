#include <gtest/gtest.h>

#include <unistd.h>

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

}  // namespace
}  // namespace pm
