// The application's "My videos" window: a failed save, with the window never
// opened before, opens it and asks once (Return retries); Cancel takes the
// save out of the queue and says where the clip is. The delete alert lets
// Return cancel.
#include <gtest/gtest.h>

#include <QPointer>

#include <httplib.h>

#include <QApplication>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/media_browser_presenter.h"
#include "app_fakes.h"
#include "backend_client/backend_config.h"
#include "backend_client/requests.h"
#include "library/browser/ui/media_browser_view_controller.h"
#include "library/browser/ui/media_browser_window.h"
#include "library/browser/refusing_backend.h"
#include "library/media_library.h"
#include "platform/defaults.h"
#include "support/test_util.h"
#include "uikit/localized.h"

namespace pm {
namespace {

using test::RefusingBackend;

struct MediaBrowserPresenterTest : ::testing::Test {
    RefusingBackend backend;
    std::filesystem::path folder = test::makeTempDir("exported");
    PelmarotMediaLibrary library{test::makeTempDir("store") / "library.sqlite"};
    std::shared_ptr<test::FakeAlertPresenter> alerts = std::make_shared<test::FakeAlertPresenter>();
    std::vector<std::filesystem::path> notified;
    std::vector<bool> visibleAtAlert;
    std::shared_ptr<MediaBrowserWindowController> browser;

    void SetUp() override {
        PelmarotAppErrorState::shared().resetForTesting();
        MediaBrowserWindowController::Environment env;
        env.alerts = alerts;
        env.library = &library;
        env.isSignedIn = [] { return false; };
        env.showSavedNotification = [this](const std::filesystem::path& f) { notified.push_back(f); };
        env.exportFolder = [this] { return std::optional<std::filesystem::path>(folder); };
        browser = MediaBrowserWindowController::make(env);
    }
    void TearDown() override {
        browser.reset();
        std::filesystem::remove_all(folder);
    }
    std::filesystem::path save() {
        const auto file = folder / "clip.mp4";
        std::ofstream(file) << "the clip";
        library.exportQueue()->enqueue({}, std::nullopt, file, ShareService::Pelmarot, "clip.mp4", true);
        return file;
    }
};

TEST_F(MediaBrowserPresenterTest, AFailedSaveOpensTheWindowAndAsksRetryOrCancel) {
    EXPECT_FALSE(browser->hasWindow()) << "the window is built on first use";
    alerts->answers = {kAlertFirstButtonReturn, kAlertSecondButtonReturn};
    const auto file = save();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return alerts->calls.size() == 2; }));
    ASSERT_TRUE(browser->hasWindow());
    EXPECT_TRUE(browser->window()->isVisible());
    const auto& call = alerts->calls[0];
    EXPECT_EQ(call.style, AlertStyle::informational);
    EXPECT_EQ(call.title, QString::fromStdString(ProcessType::VideoUpload(ShareService::Pelmarot).title()));
    EXPECT_EQ(call.message, QString::fromStdString(localizedString("AccessForbidden")));
    EXPECT_EQ(call.primaryTitle, QStringLiteral("Retry"));
    EXPECT_EQ(call.secondaryTitle, QStringLiteral("UploadCancel"));
    EXPECT_FALSE(call.secondaryIsDefault.has_value());  // Return retries
    EXPECT_EQ(backend.creates, 2);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !library.exportQueue()->isBusy(); }));
    EXPECT_EQ(notified, std::vector<std::filesystem::path>{file});
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(MediaBrowserPresenterTest, TheDeleteAlertLetsReturnCancel) {
    auto* grid = browser->mediaBrowserViewController();
    ASSERT_NE(grid, nullptr);
    browser->viewModel()->selectionDidChange(IndexSet{0});
    alerts->answers = {kAlertSecondButtonReturn};
    grid->confirmDelete();
    ASSERT_EQ(alerts->calls.size(), 1u);
    const auto& call = alerts->calls[0];
    EXPECT_EQ(call.title, localized("DeleteSingleItemTitle"));
    EXPECT_EQ(call.message, localized("DeleteSingleItemDescription"));
    EXPECT_EQ(call.primaryTitle, QStringLiteral("Delete"));
    EXPECT_EQ(call.secondaryTitle, QStringLiteral("Cancel"));
    EXPECT_EQ(call.secondaryIsDefault, std::optional<bool>(true));
}

// Closed, "My videos" lets go of its window (player, grid, cell pictures
// and their cache); opened again it is built anew.
TEST_F(MediaBrowserPresenterTest, ClosingReleasesTheWindowAndOpeningBuildsItAgain) {
    browser->bringForward();
    QPointer<MediaBrowserWindow> first = browser->window();
    QPointer<MediaBrowserViewController> firstGrid = browser->mediaBrowserViewController();
    ASSERT_TRUE(first->isVisible());
    browser->close();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return first.isNull() && firstGrid.isNull(); }));
    EXPECT_FALSE(browser->hasWindow());
    EXPECT_EQ(browser->viewModel()->view(), nullptr);

    browser->bringForward();
    ASSERT_TRUE(browser->hasWindow());
    EXPECT_TRUE(browser->window()->isVisible());
    ASSERT_NE(browser->mediaBrowserViewController(), nullptr);
    EXPECT_NE(browser->viewModel()->view(), nullptr);
    // Shown, it stays.
    test::runMainLoopFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(browser->hasWindow());
}

}  // namespace
}  // namespace pm
