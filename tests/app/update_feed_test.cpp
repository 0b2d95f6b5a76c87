// The feed updater against a loopback server.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/update_task.h"
#include "app_fakes.h"
#include "backend_client/fake_account_session.h"
#include "platform/http/http_client.h"
#include "recording/fake_recording_control.h"
#include "support/fake_account_state.h"
#include "support/support_fakes.h"
#include "support/test_util.h"

namespace pm {
namespace {

struct FeedServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<int> hits{0};
    std::string lastAuthorization, lastVersion;
    std::string reply;
    int status = 200;
    // The first this many requests are answered 503 (busy) instead.
    std::atomic<int> busyReplies{0};
    std::mutex mutex;

    FeedServer() {
        server.Get("/v1/clients/mac/latest", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex);
                lastAuthorization = req.get_header_value("Authorization");
                lastVersion = req.get_param_value("version");
            }
            ++hits;
            res.status = busyReplies.fetch_sub(1) > 0 ? 503 : status;
            if (!reply.empty()) res.set_content(reply, "application/json");
        });
        server.set_keep_alive_max_count(1);
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FeedServer() {
        server.stop();
        thread.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/v1/"; }
};

TEST(FeedUpdaterTest, AsksTheFeedAndReportsANewerRelease) {
    FeedServer feed;
    feed.reply =
        R"({"version":"1.1.0","releaseName":"1.1","releaseNotes":"New\\nthings","downloadURL":"https://dl.example/1.1"})";
    http::Session session;
    test::FakeShell shell;
    auto updater =
        makeFeedUpdater(makeFeedRequest(feed.base(), "1.0.0", "device-token"), "1.0.0", session, systemTimers(), shell);
    std::vector<std::pair<int, int>> states;
    std::vector<UpdateInfo> updates;
    updater->setStateObserver([&](int now, int old) { states.emplace_back(now, old); });
    updater->setUpdateHandler([&](const UpdateInfo& u) { updates.push_back(u); });
    updater->checkForUpdates();
    EXPECT_EQ(updater->state(), 1);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !updates.empty(); }));
    EXPECT_EQ(updater->state(), 0);
    EXPECT_EQ(states, (std::vector<std::pair<int, int>>{{1, 0}, {0, 1}}));
    EXPECT_EQ(updates[0].releaseName, "1.1");
    EXPECT_EQ(displayedReleaseNotes(*updates[0].releaseNotes), "New\nthings");
    std::lock_guard lock(feed.mutex);
    EXPECT_EQ(feed.lastAuthorization, "Bearer device-token");
    EXPECT_EQ(feed.lastVersion, "1.0.0");
    // Installing opens the download page in the desktop's shell it was handed.
    updater->installAndRelaunch(updates[0]);
    EXPECT_EQ(shell.opened, (std::vector<std::string>{"https://dl.example/1.1"}));
}

TEST(FeedUpdaterTest, NoContentOrAFailureIsNoUpdate) {
    FeedServer feed;
    feed.status = 204;
    http::Session session;
    test::FakeShell shell;
    auto updater = makeFeedUpdater(makeFeedRequest(feed.base(), "1.0.0", "t"), "1.0.0", session, systemTimers(), shell);
    int updates = 0;
    updater->setUpdateHandler([&](const UpdateInfo&) { ++updates; });
    updater->checkForUpdates();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return feed.hits == 1 && updater->state() == 0; }));
    feed.status = 500;
    updater->checkForUpdates();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return feed.hits == 2 && updater->state() == 0; }));
    EXPECT_EQ(updates, 0);
}

// The update task over the real feed: checks start at once (not twelve hours
// later), and a check the user asked for ends in one alert: the install
// offer when the feed has a newer release, "up to date" when it has none.
TEST(FeedUpdaterTest, TheFirstCheckRunsAtOnceAndAUserCheckShowsOneAlert) {
    struct Case {
        std::string reply;
        QString title;
    };
    const Case cases[] = {
        {R"({"version":"1.1.0","releaseName":"1.1","releaseNotes":"New","downloadURL":"https://dl.example/1.1"})",
         QStringLiteral("Pelmarot 1.1 is available")},
        {R"({"version":"1.0.0","releaseName":"1.0","releaseNotes":"Old"})", QStringLiteral("You're up to date!")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        FeedServer feed;
        http::Session session;
        test::FakeShell shell;
        auto alerts = std::make_shared<test::FakeAlertPresenter>();
        alerts->answers = {kAlertSecondButtonReturn};  // "Cancel" to an install offer
        const test::FakeAccountSession account("tok");
        UpdateTask::Environment env;
        env.account = &account;
        env.recording = &test::idleRecording();
        // The system cannot tell (no network manager): the feed's answer shows
        // that it was reached.
        env.networkReachable = [] { return false; };
        env.bundleVersion = [] { return std::string("1.0.0"); };
        env.backendBaseURL = [&feed] { return feed.base(); };
        env.alerts = alerts;
        env.session = &session;
        env.timers = &systemTimers();
        env.shell = &shell;
        auto task = UpdateTask::make(env);

        // Launch (or sign-in): the feed is asked now; an automatic check that
        // finds nothing new shows nothing.
        feed.reply = R"({"version":"1.0.0"})";
        task->startUpdateChecks();
        ASSERT_TRUE(
            test::runMainLoopUntil([&] { return feed.hits == 1 && task->isMenuEnabled(); }, std::chrono::seconds(20)));
        test::runMainLoopFor(std::chrono::milliseconds(300));
        EXPECT_TRUE(alerts->calls.empty());

        // The user asks.
        feed.reply = c.reply;
        task->checkForUpdates();
        ASSERT_TRUE(
            test::runMainLoopUntil([&] { return feed.hits == 2 && !alerts->calls.empty(); }, std::chrono::seconds(20)));
        test::runMainLoopFor(std::chrono::milliseconds(500));
        ASSERT_EQ(alerts->calls.size(), 1u);
        EXPECT_EQ(alerts->calls[0].title, c.title);
        EXPECT_FALSE(task->shouldShowUptoDate());
    }
}

// The feed is asked through the session the task is handed (here one that
// tries a busy feed again), not through one of its own; a task whose
// environment lacks that session stops the start where it is made.
TEST(FeedUpdaterTest, TheFeedIsAskedThroughTheSessionItIsHanded) {
    FeedServer feed;
    feed.reply = R"({"version":"1.1.0","releaseName":"1.1","downloadURL":"https://dl.example/1.1"})";
    feed.busyReplies = 1;
    http::RetryPolicy retries;
    retries.scale = 0.01;
    http::Session session({retries});
    const test::FakeAccountSession account("tok");
    UpdateTask::Environment env;
    env.account = &account;
    env.bundleVersion = [] { return std::string("1.0.0"); };
    env.backendBaseURL = [&feed] { return feed.base(); };
    auto alerts = std::make_shared<test::FakeAlertPresenter>();
    alerts->answers = {kAlertSecondButtonReturn};  // "Cancel" to the install offer
    env.alerts = alerts;
    test::FakeShell shell;
    env.session = &session;
    env.timers = &systemTimers();
    env.shell = &shell;

    struct Case {
        const char* what;
        std::function<void(UpdateTask::Environment&)> change;
        const char* says;  // none: the task is made
    } cases[] = {
        {"without the session", [](UpdateTask::Environment& e) { e.session = nullptr; },
         "update task was made without the HTTP session its feed is asked through"},
        {"without the timers", [](UpdateTask::Environment& e) { e.timers = nullptr; },
         "update task was made without the timers of its feed"},
        {"without the desktop's shell", [](UpdateTask::Environment& e) { e.shell = nullptr; },
         "update task was made without the desktop's shell that opens the download page"},
        {"with an updater of its own and no session, timers or shell",
         [](UpdateTask::Environment& e) {
             e.session = nullptr;
             e.timers = nullptr;
             e.shell = nullptr;
             e.makeUpdater = [](const FeedRequest&) { return std::shared_ptr<Updater>(); };
         },
         nullptr},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : cases) {
        auto made = env;
        c.change(made);
        if (c.says)
            EXPECT_DEATH(UpdateTask::make(made), c.says) << c.what;
        else
            EXPECT_TRUE(UpdateTask::make(made)) << c.what;
    }

    auto task = UpdateTask::make(env);
    task->checkForUpdates();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !alerts->calls.empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(feed.hits, 2) << "the busy answer was asked again";
    EXPECT_EQ(alerts->calls[0].title, QStringLiteral("Pelmarot 1.1 is available"));
}

}  // namespace
}  // namespace pm
