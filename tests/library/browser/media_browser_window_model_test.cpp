// A failed save reaches the user at once (the browser comes forward, one
// alert: Retry or Cancel), and a failed save never keeps the export queue
// busy once the user has answered: later saves and quitting are not refused
// for it. Cancelling one save leaves the records of other saves alone.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "backend_client/backend_config.h"
#include "backend_client/requests.h"
#include "backend_client/shared_account.h"
#include "library/browser/media_browser_window_model.h"
#include "library/browser/refusing_backend.h"
#include "library/fake_local_service.h"
#include "library/media_library.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "share/application_saves.h"
#include "share/clip_save.h"
#include "share/share_destination.h"
#include "support/scratch_settings.h"
#include "support/support_fakes.h"
#include "support/test_util.h"

namespace pm {
namespace {

using test::RefusingBackend;

// The window: answers the alerts from a list and records what it was asked.
class FakeWindow final : public MediaBrowserWindowModelToWindow {
public:
    struct Alert {
        std::string title, message;
    };
    std::vector<bool> answers;  // true: Retry
    std::vector<Alert> alerts;
    std::vector<std::filesystem::path> notified;
    std::vector<std::string> events;
    std::function<void()> onAlert;
    void bringForward() override { events.push_back("forward"); }
    // With `holdAnswers`, the alerts stay up until the test answers them.
    bool holdAnswers = false;
    std::vector<std::function<void(bool)>> held;
    void askToRetryUpload(const std::string& title, const std::string& message,
                          std::function<void(bool)> answered) override {
        events.push_back("alert");
        if (onAlert) onAlert();
        alerts.push_back({title, message});
        if (holdAnswers) {
            held.push_back(std::move(answered));
            return;
        }
        const bool retry = alerts.size() <= answers.size() ? answers[alerts.size() - 1] : false;
        answered(retry);
    }
    void showSavedNotification(const std::filesystem::path& file) override { notified.push_back(file); }
};

struct MediaBrowserWindowModelTest : ::testing::Test {
    RefusingBackend backend;
    std::filesystem::path folder = test::makeTempDir("exported");
    test::TestAccountSession account;
    PelmarotMediaLibrary library{account.session(), pm::test::unfinishedSaves(), &pm::test::neededRecordings(),
                                 test::makeTempDir("store") / "library.sqlite"};
    std::shared_ptr<ExportQueue> queue = library.exportQueue();
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    test::FakeLocalService service;  // the service on this computer, when a test hands it
    std::shared_ptr<MediaBrowserWindowModel> model;

    void SetUp() override {
        queue->setSaveJobs(std::make_shared<ClipSaveJobs>(
            pm::test::clipSaveServices(account, libraryShareServices(systemPasteboard(), globalQueue()))));
        MediaBrowserWindowModel::Environment env;
        env.exportFolder = [this] { return std::optional<std::filesystem::path>(folder); };
        env.settings = &account.session().settings();
        model = MediaBrowserWindowModel::make(queue, env);
        model->setView(window);
        model->observeExportQueue();
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // A clip already written into `dir`, saved as it is.
    std::filesystem::path save(const std::filesystem::path& dir, const std::string& name = "clip.mp4") {
        const auto file = dir / name;
        std::ofstream(file) << "the clip";
        queue->enqueue({}, std::nullopt, file, kBackendDestination, name, true);
        return file;
    }
    std::vector<std::string> storedNames() {
        library.localStorage()->waitForWrites();
        std::vector<std::string> out;
        for (const auto& v : library.localStorage()->fetchAll()) out.push_back(v.nameValue.value_or(""));
        return out;
    }
};

// The window model says where a saved clip is from the export folder the
// program hands it (from the user's settings), and the link of a resumed
// share from the settings it is handed; one made without either stops the
// start instead of reading some settings of its own.
TEST(MediaBrowserWindowModelDeathTest, MadeWithoutTheirRolesStopTheStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(MediaBrowserWindowModel::make(nullptr, MediaBrowserWindowModel::Environment{}),
                 "window model was made without the export folder");
    MediaBrowserWindowModel::Environment withoutSettings;
    withoutSettings.exportFolder = [] { return std::optional<std::filesystem::path>("/tmp"); };
    EXPECT_DEATH(MediaBrowserWindowModel::make(nullptr, withoutSettings), "window model was made without the settings");
}

TEST_F(MediaBrowserWindowModelTest, CancelTakesTheSaveOutOfTheQueueAndSaysWhereTheClipIs) {
    const auto file = save(folder);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !window->alerts.empty(); }));
    EXPECT_EQ(window->events, (std::vector<std::string>{"forward", "alert"})) << "the browser comes first";
    EXPECT_EQ(window->alerts[0].title, ProcessType::VideoUpload(kBackendDestination).title());
    EXPECT_EQ(window->alerts[0].message, localizedString("AccessForbidden"));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !queue->isBusy(); }));
    EXPECT_TRUE(queue->canTerminate());
    EXPECT_EQ(window->notified, std::vector<std::filesystem::path>{file});
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(backend.creates, 1);
    EXPECT_TRUE(storedNames().empty()) << "the cancelled save's record goes";
    test::runMainLoopFor(std::chrono::milliseconds(200));
    EXPECT_EQ(window->alerts.size(), 1u);
}

TEST_F(MediaBrowserWindowModelTest, RetryStartsTheSaveAgainAndASecondFailureAsksAgain) {
    window->answers = {true, false};
    std::vector<std::size_t> queued;
    window->onAlert = [&] { queued.push_back(queue->activeExport().size()); };
    save(folder);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return window->alerts.size() == 2; }));
    EXPECT_EQ(backend.creates, 2);
    EXPECT_EQ(queued, (std::vector<std::size_t>{1, 1})) << "retried in place, not queued twice";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !queue->isBusy(); }));
    EXPECT_EQ(window->notified.size(), 1u);
}

// The alert does not hold the program up: the failed save waits, unanswered,
// while everything else runs, and the answer given later is carried out; an
// alert closed because the program is ending neither retries nor cancels.
TEST_F(MediaBrowserWindowModelTest, TheAlertWaitsWithoutHoldingTheProgramUpAndItsLaterAnswerCounts) {
    struct Case {
        const char* name;
        bool retry;
        bool terminating;
        int creates;         // uploads begun in all
        std::size_t queued;  // saves left in the queue
    };
    const Case cases[] = {
        {"Retry", true, false, 2, 1},
        {"Cancel", false, false, 1, 0},
        {"closed while quitting", false, true, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.creates = 0;
        bool terminating = false;
        MediaBrowserWindowModel::Environment env;
        env.exportFolder = [this] { return std::optional<std::filesystem::path>(folder); };
        env.settings = &account.session().settings();
        env.isTerminating = [&] { return terminating; };
        model = MediaBrowserWindowModel::make(queue, env);
        window = std::make_shared<FakeWindow>();
        window->holdAnswers = true;
        model->setView(window);
        model->observeExportQueue();
        save(folder);
        ASSERT_TRUE(test::runMainLoopUntil([&] { return window->held.size() == 1; }));
        // The main loop goes on while the alert is up; the save waits.
        bool ran = false;
        mainQueue().async([&] { ran = true; });
        ASSERT_TRUE(test::runMainLoopUntil([&] { return ran; }));
        EXPECT_EQ(queue->activeExport().size(), 1u);
        EXPECT_EQ(backend.creates, 1);
        terminating = c.terminating;
        window->held[0](c.retry);
        if (c.retry) {
            // Started again, refused again, asked again.
            ASSERT_TRUE(test::runMainLoopUntil([&] { return window->held.size() == 2; }));
        } else if (!c.terminating) {
            ASSERT_TRUE(test::runMainLoopUntil([&] { return !queue->isBusy(); }));
        } else {
            test::runMainLoopFor(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(backend.creates, c.creates);
        EXPECT_EQ(queue->activeExport().size(), c.queued);
        // Whatever is left goes before the next case.
        std::vector<ExportIdentifier> left;
        for (const auto& item : queue->activeExport()) left.push_back(item->exportID());
        for (const auto& id : left) queue->cancel(id);
        ASSERT_TRUE(test::runMainLoopUntil([&] { return !queue->isBusy(); }));
    }
}

TEST_F(MediaBrowserWindowModelTest, ASaveOfTheRecordingItselfIsNotAnnouncedAsASavedClip) {
    const auto recordings = test::makeTempDir("recordings");
    const auto file = save(recordings);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !window->alerts.empty() && !queue->isBusy(); }));
    EXPECT_TRUE(window->notified.empty());
    EXPECT_TRUE(std::filesystem::exists(file));
    std::filesystem::remove_all(recordings);
}

TEST_F(MediaBrowserWindowModelTest, CancellingOneSaveKeepsTheRecordsOfSavesStillRunning) {
    // The record another save made and is still working on.
    std::optional<StorableItem> running;
    library.localStorage()->createMedia("Still saving", "2026-06-01T10:00:00.000+0000",
                                        [&](StorableItem i) { running = i; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return running.has_value(); }));
    save(folder, "failed.mp4");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !window->alerts.empty() && !queue->isBusy(); }));
    EXPECT_EQ(storedNames(), std::vector<std::string>{"Still saving"});
}

TEST_F(MediaBrowserWindowModelTest, WithoutAWindowNobodyIsAskedAndTheSaveWaits) {
    model->setView({});
    save(folder);
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return !queue->activeExport().empty() && queue->activeExport()[0]->error().has_value(); }));
    test::runMainLoopFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(window->events.empty());
    EXPECT_EQ(queue->activeExport().size(), 1u) << "the failed save waits for an answer";
}

}  // namespace
}  // namespace pm

namespace pm {
namespace {

// The service the clips go to stopped: the alert says so instead of the
// transport's own words, and Retry brings it back before the save starts again.
TEST_F(MediaBrowserWindowModelTest, AStoppedServiceIsNamedAndRetryBringsItBackFirst) {
    service.troubleWords = "The service on this computer stopped.";
    MediaBrowserWindowModel::Environment env;
    env.exportFolder = [this] { return std::optional<std::filesystem::path>(folder); };
    env.settings = &account.session().settings();
    env.localService = &service;
    model = MediaBrowserWindowModel::make(queue, env);
    model->setView(window);
    model->observeExportQueue();
    window->answers = {true, false};
    save(folder);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return window->alerts.size() == 1 && service.pendingRetry; }));
    EXPECT_EQ(window->alerts[0].message, "The service on this computer stopped.");
    test::runMainLoopFor(std::chrono::milliseconds(100));
    EXPECT_EQ(backend.creates, 1) << "retried before the service was back";
    service.pendingRetry();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return window->alerts.size() == 2; }));
    EXPECT_EQ(backend.creates, 2);
    EXPECT_EQ(service.retriesPrepared, 1);
}

}  // namespace
}  // namespace pm

namespace pm {
namespace {

// A save whose requests got no answer at all from a backend on this computer
// says that the backend did not answer (and that Retry starts it), not that
// the Internet is missing, even when the backend answers again by the time
// the alert shows (no trouble then). Any other failure keeps its own words.
TEST_F(MediaBrowserWindowModelTest, NoAnswerFromTheBackendOnThisComputerIsNotCalledNoInternet) {
    MediaBrowserWindowModel::Environment env;
    env.exportFolder = [this] { return std::optional<std::filesystem::path>(folder); };
    env.settings = &account.session().settings();
    service.unansweredWords = "The local backend is not answering.";
    env.localService = &service;
    model = MediaBrowserWindowModel::make(queue, env);
    model->setView(window);
    model->observeExportQueue();

    // Refused with an error of its own: its words.
    save(folder, "refused.mp4");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return window->alerts.size() == 1 && !queue->isBusy(); }));
    EXPECT_EQ(window->alerts[0].message, localizedString("AccessForbidden"));

    // Nothing answers at the backend's address.
    const std::string before = BackendSettings::string(test::sharedSettings(), BackendSettings::kBackendURL, "");
    test::sharedSettings().set(BackendSettings::kBackendURL, "http://127.0.0.1:" + std::to_string(test::freePort()));
    test::LogCapture log;
    save(folder, "unanswered.mp4");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return window->alerts.size() == 2 && !queue->isBusy(); },
                                       std::chrono::seconds(60)));
    EXPECT_EQ(window->alerts[1].message, "The local backend is not answering.");
    // The log says what the alert says, and nothing of the Internet.
    EXPECT_TRUE(log.contains("[MediaBrowser] Upload failed: The local backend is not answering.")) << log.text();
    EXPECT_FALSE(log.contains("There is no Internet connection.")) << log.text();
    test::sharedSettings().set(BackendSettings::kBackendURL, before);
}

}  // namespace
}  // namespace pm
