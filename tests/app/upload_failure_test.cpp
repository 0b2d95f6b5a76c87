// A failed save reaches the user at once (one alert: Retry or Cancel), and a
// failed save never keeps the export queue busy once the user has answered:
// later saves and quitting are not refused for it.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/upload_failure.h"
#include "app_fakes.h"
#include "backend_client/backend_config.h"
#include "backend_client/requests.h"
#include "library/media_library.h"
#include "platform/defaults.h"
#include "support/test_util.h"

namespace pm {
namespace {

// A backend that refuses every new video with an ordinary error.
struct RefusingBackend {
    // creates counts every POST to /v1/videos. Each one is answered 400 with an errorCode body.
    httplib::Server server;
    std::thread thread;
    std::atomic<int> creates{0};

    RefusingBackend() {
        server.Post("/v1/videos", [this](const httplib::Request&, httplib::Response& res) {
            ++creates;
            res.status = 400;
            res.set_content(R"({"errorCode":1004})", "application/json");
        });
        const int port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Points the standard defaults at this server's port. The destructor never removes this
        // setting.
        UserDefaults::standard().set(BackendSettings::kBackendURL, "http://127.0.0.1:" + std::to_string(port));
    }
    // stop makes listen_after_bind return; without it, join would block forever.
    ~RefusingBackend() {
        server.stop();
        thread.join();
    }
};

struct UploadFailureTest : ::testing::Test {
    // Members are built in declaration order, so the backend URL is set before the library and its
    // export queue exist.
    RefusingBackend backend;
    std::filesystem::path folder = test::makeTempDir("exported");
    PelmarotMediaLibrary library{test::makeTempDir("store") / "library.sqlite"};
    std::shared_ptr<ExportQueue> queue = library.exportQueue();
    std::shared_ptr<test::FakeAlertPresenter> alerts = std::make_shared<test::FakeAlertPresenter>();
    std::vector<std::filesystem::path> notified;
    std::shared_ptr<UploadFailurePresenter> presenter;

    void SetUp() override {
        // Resets the shared error state, so an earlier test's failure cannot change this test's
        // alerts.
        PelmarotAppErrorState::shared().resetForTesting();
        UploadFailurePresenter::Environment env;
        env.alerts = alerts;
        env.showSavedNotification = [this](const std::filesystem::path& f) { notified.push_back(f); };
        env.exportFolder = [this] { return std::optional<std::filesystem::path>(folder); };
        presenter = UploadFailurePresenter::make(queue, env);
        // The presenter observes the queue before any save is enqueued, so the first failure is
        // not missed.
        presenter->observeExportQueue();
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // A clip already written into `dir`, saved as it is.
    std::filesystem::path save(const std::filesystem::path& dir) {
        const auto file = dir / "clip.mp4";
        std::ofstream(file) << "the clip";
        queue->enqueue({}, std::nullopt, file, ShareService::Pelmarot, "clip.mp4", true);
        return file;
    }
};

// Cancel gives one informational alert with Retry as its default, one create request and one saved
// notification naming the file. The file stays on disk, and the queue becomes idle and can
// terminate.
TEST_F(UploadFailureTest, CancelTakesTheSaveOutOfTheQueueAndSaysWhereTheClipIs) {
    alerts->answers = {kAlertSecondButtonReturn};
    const auto file = save(folder);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !alerts->calls.empty(); }));
    const auto& call = alerts->calls[0];
    EXPECT_EQ(call.style, AlertStyle::informational);
    EXPECT_EQ(call.title, QString::fromStdString(ProcessType::VideoUpload(ShareService::Pelmarot).title()));
    EXPECT_EQ(call.message, QString::fromStdString(localizedString("AccessForbidden")));
    EXPECT_EQ(call.primaryTitle, QStringLiteral("Retry"));
    EXPECT_EQ(call.secondaryTitle, QStringLiteral("UploadCancel"));
    EXPECT_FALSE(call.secondaryIsDefault.has_value());  // Return retries
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !queue->isBusy(); }));
    EXPECT_TRUE(queue->canTerminate());
    EXPECT_EQ(notified, std::vector<std::filesystem::path>{file});
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(backend.creates, 1);
    // The extra wait gives a late second alert time to appear.
    test::runMainLoopFor(std::chrono::milliseconds(200));
    EXPECT_EQ(alerts->calls.size(), 1u);
}

// Retry sends the save again; that second failure asks again, and Cancel then ends it with one
// notification.
TEST_F(UploadFailureTest, RetryStartsTheSaveAgainAndASecondFailureAsksAgain) {
    alerts->answers = {kAlertFirstButtonReturn, kAlertSecondButtonReturn};
    save(folder);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return alerts->calls.size() == 2; }));
    EXPECT_EQ(backend.creates, 2);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !queue->isBusy(); }));
    EXPECT_EQ(notified.size(), 1u);
}

// The clip lies outside the export folder, so cancelling keeps the file but sends no saved
// notification.
TEST_F(UploadFailureTest, ASaveOfTheRecordingItselfIsNotAnnouncedAsASavedClip) {
    alerts->answers = {kAlertSecondButtonReturn};
    const auto recordings = test::makeTempDir("recordings");
    const auto file = save(recordings);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !alerts->calls.empty() && !queue->isBusy(); }));
    EXPECT_TRUE(notified.empty());
    EXPECT_TRUE(std::filesystem::exists(file));
    std::filesystem::remove_all(recordings);
}

}  // namespace
}  // namespace pm
