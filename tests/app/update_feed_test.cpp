// The feed updater against a loopback server.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/update_task.h"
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
    std::mutex mutex;

    FeedServer() {
        server.Get("/v1/clients/mac/latest", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex);
                lastAuthorization = req.get_header_value("Authorization");
                lastVersion = req.get_param_value("version");
            }
            ++hits;
            res.status = status;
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
    feed.reply = R"({"version":"1.1.0","releaseName":"1.1","releaseNotes":"New\\nthings","downloadURL":"https://dl.example/1.1"})";
    auto updater = makeFeedUpdater(makeFeedRequest(feed.base(), "1.0.0", "device-token"), "1.0.0");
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
}

TEST(FeedUpdaterTest, NoContentOrAFailureIsNoUpdate) {
    FeedServer feed;
    feed.status = 204;
    auto updater = makeFeedUpdater(makeFeedRequest(feed.base(), "1.0.0", "t"), "1.0.0");
    int updates = 0;
    updater->setUpdateHandler([&](const UpdateInfo&) { ++updates; });
    updater->checkForUpdates();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return feed.hits == 1 && updater->state() == 0; }));
    feed.status = 500;
    updater->checkForUpdates();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return feed.hits == 2 && updater->state() == 0; }));
    EXPECT_EQ(updates, 0);
}

}  // namespace
}  // namespace pm
