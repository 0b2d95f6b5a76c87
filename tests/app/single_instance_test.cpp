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

SinglePelmarotTask::Environment environment(const std::string& name, std::vector<std::string> urls, Recorded& r,
                                            std::shared_ptr<test::FakeAlertPresenter> alerts) {
    SinglePelmarotTask::Environment env;
    env.serverName = name;
    env.urls = std::move(urls);
    env.alerts = std::move(alerts);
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
    auto alerts = std::make_shared<test::FakeAlertPresenter>();
    SinglePelmarotTask task(environment(uniqueServerName(), {"pelmarot://x/login?token=t"}, first, alerts));
    task.execute();
    EXPECT_TRUE(task.isPrimary());
    EXPECT_FALSE(task.isSecondary());
    EXPECT_EQ(first.urls, std::vector<std::string>{"pelmarot://x/login?token=t"});
    EXPECT_EQ(first.terminations, 0);
    EXPECT_TRUE(alerts->calls.empty());
}

TEST(SinglePelmarotTaskTest, ALaterCopyHandsOverItsURLsQuietlyAndQuits) {
    const auto name = uniqueServerName();
    Recorded first, second;
    auto alerts = std::make_shared<test::FakeAlertPresenter>();
    SinglePelmarotTask running(environment(name, {}, first, alerts));
    running.execute();
    SinglePelmarotTask later(environment(name, {"pelmarot://x/login?token=a", "db-key://r"}, second, alerts));
    later.execute();
    EXPECT_TRUE(later.isSecondary());
    EXPECT_EQ(second.terminations, 1);
    EXPECT_TRUE(second.urls.empty());
    EXPECT_TRUE(alerts->calls.empty());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return first.urls.size() == 2; }));
    EXPECT_EQ(first.urls, (std::vector<std::string>{"pelmarot://x/login?token=a", "db-key://r"}));
    EXPECT_EQ(first.activations, 0);
}

TEST(SinglePelmarotTaskTest, ALaterCopyWithoutURLAlertsAndBringsTheRunningOneForward) {
    const auto name = uniqueServerName();
    Recorded first, second;
    auto alerts = std::make_shared<test::FakeAlertPresenter>();
    SinglePelmarotTask running(environment(name, {}, first, alerts));
    running.execute();
    SinglePelmarotTask later(environment(name, {}, second, alerts));
    later.execute();
    ASSERT_EQ(alerts->calls.size(), 1u);
    EXPECT_EQ(alerts->calls[0].style, AlertStyle::critical);
    EXPECT_EQ(second.terminations, 1);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return first.activations == 1; }));
}

TEST(SinglePelmarotTaskTest, OnlyApplicationURLsAreTakenFromArguments) {
    EXPECT_EQ(SinglePelmarotTask::applicationURLs({"--wait-for-pid", "12", "pelmarot://x/login?token=a",
                                                   "https://example.com", "db-k://r"}),
              (std::vector<std::string>{"pelmarot://x/login?token=a", "db-k://r"}));
}

}  // namespace
}  // namespace pm
