// The application's "My videos" window: a failed save, with the window never
// opened before, opens it and asks once (Return retries); Cancel takes the
// save out of the queue and says where the clip is. The delete alert lets
// Return cancel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QPointer>

#include <httplib.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "app/app_settings.h"
#include "app/local_backend_keeper.h"
#include "app/media_browser_presenter.h"
#include "app/notification/notification_view.h"
#include "app_fakes.h"
#include "backend_client/backend_config.h"
#include "backend_client/requests.h"
#include "backend_client/shared_account.h"
#include "library/browser/refusing_backend.h"
#include "library/browser/ui/media_browser_view_controller.h"
#include "library/browser/ui/media_browser_window.h"
#include "library/browser/ui/media_player_view.h"
#include "library/cloud_media_fetcher.h"
#include "library/media_library.h"
#include "library/share_view/share_sheet.h"
#include "platform/defaults.h"
#include "recording/fake_recording_control.h"
#include "share/application_saves.h"
#include "share/clip_save.h"
#include "share/share_destination.h"
#include "support/fake_account_state.h"
#include "support/scratch_settings.h"
#include "support/test_util.h"
#include "uikit/link_field.h"
#include "uikit/localized.h"
#include "uikit/test_window_stack.h"

namespace pm {
namespace {

using test::RefusingBackend;

class HeldFetcher final : public SyncableSource {
public:
    Success success;
    void fetchItems(bool, Success s, Failure) override { success = std::move(s); }
};

struct MediaBrowserPresenterTest : ::testing::Test {
    RefusingBackend backend;
    std::filesystem::path folder = test::makeTempDir("exported");
    test::TestAccountSession account;
    PelmarotMediaLibrary library{account.session(), pm::test::unfinishedSaves(), &pm::test::neededRecordings(),
                                 test::makeTempDir("store") / "library.sqlite"};
    std::shared_ptr<test::FakeAlertPresenter> alerts = std::make_shared<test::FakeAlertPresenter>();
    std::vector<std::filesystem::path> notified;
    std::vector<bool> visibleAtAlert;
    test::AppSettings settings;
    LocalBackendKeeper localBackend{settings.defaults};
    // The window asks the keeper only why a video could not be played: a
    // save's failure keeps its own words, whatever answers on this computer.
    struct PlaybackOnly final : LocalService {
        explicit PlaybackOnly(const LocalBackendKeeper& k) : keeper(k) {}
        std::optional<std::string> trouble() const override { return std::nullopt; }
        std::optional<std::string> unansweredMessage() const override { return std::nullopt; }
        std::optional<std::string> playbackTrouble() const override { return keeper.playbackTrouble(); }
        void prepareRetry(std::function<void()> then) const override { then(); }
        const LocalBackendKeeper& keeper;
    } playbackOnly{localBackend};
    // The program's notification centre, as main hands it: the one the
    // settings post in.
    std::shared_ptr<NotificationCenter> center = settings.center;
    std::shared_ptr<MediaBrowserWindowController> browser;
    test::FakeRecordingControl recording;

    void SetUp() override {
        library.exportQueue()->setSaveJobs(std::make_shared<ClipSaveJobs>(
            pm::test::clipSaveServices(account, libraryShareServices(systemPasteboard(), globalQueue()))));
        MediaBrowserWindowController::Environment env;
        env.alerts = alerts;
        env.windows = &test::windowStack();
        env.shell = &test::desktopShell();
        env.timers = &systemTimers();
        env.workers = &globalQueue();
        env.library = &library;
        env.center = center.get();
        env.account = std::make_shared<test::FakeAccountState>(false);
        env.shareSheet.account = &account.session();
        env.showSavedNotification = [this](const std::filesystem::path& f) { notified.push_back(f); };
        env.exportFolder = [this] { return std::optional<std::filesystem::path>(folder); };
        env.recording = &recording;
        env.localService = &playbackOnly;
        browser = MediaBrowserWindowController::make(env);
    }
    // One finished synchronisation that brings `names` as cloud videos.
    void sync(const std::vector<std::string>& names) {
        auto fetcher = std::make_shared<HeldFetcher>();
        library.setMediaFetcher(fetcher);
        library.sync(true);
        ASSERT_TRUE(test::runMainLoopUntil([&] { return fetcher->success != nullptr; }));
        std::vector<VideoJSONItem> items;
        for (std::size_t i = 0; i < names.size(); ++i) {
            VideoJSONItem v;
            v.id = "v" + std::to_string(i);
            v.f.name = names[i];
            v.f.createdAt = "2026-03-1" + std::to_string(i) + "T10:00:00.000+0000";
            v.f.status = "uploaded";
            v.f.shareId = "share" + std::to_string(i);
            items.push_back(v);
        }
        fetcher->success(std::move(items));
        ASSERT_TRUE(test::runMainLoopUntil([&] { return library.isSynched(); }));
    }
    void TearDown() override {
        browser.reset();
        std::filesystem::remove_all(folder);
    }
    std::filesystem::path save() {
        const auto file = folder / "clip.mp4";
        std::ofstream(file) << "the clip";
        library.exportQueue()->enqueue({}, std::nullopt, file, kBackendDestination, "clip.mp4", true);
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
    EXPECT_EQ(call.title, QString::fromStdString(ProcessType::VideoUpload(kBackendDestination).title()));
    EXPECT_EQ(call.message, QString::fromStdString(localizedString("AccessForbidden")));
    EXPECT_EQ(call.primaryTitle, QStringLiteral("Retry"));
    EXPECT_EQ(call.secondaryTitle, QStringLiteral("UploadCancel"));
    EXPECT_FALSE(call.secondaryIsDefault.has_value());  // Return retries
    EXPECT_EQ(backend.creates, 2);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !library.exportQueue()->isBusy(); }));
    EXPECT_EQ(notified, std::vector<std::filesystem::path>{file});
    EXPECT_TRUE(std::filesystem::exists(file));
}

// What became of the saves the last run left unfinished: one that cannot be
// finished is said in one alert with only OK, over the window; the link of
// one shared now is said in the notification, whose lines fit and whose Open
// opens the link.
TEST_F(MediaBrowserPresenterTest, SavesOfTheLastRunAreSaidLostOrSharedWithTheirLink) {
    const std::string message = "\u201cclip\u201d cannot be finished.";
    ASSERT_TRUE(library.exportQueue()->didLoseSave) << "nothing listens for lost saves";
    library.exportQueue()->didLoseSave("clip.mp4", kBackendDestination, message);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return alerts->calls.size() == 1; }));
    const auto& call = alerts->calls[0];
    EXPECT_EQ(call.style, AlertStyle::warning);
    EXPECT_EQ(call.title, QString::fromStdString(ProcessType::VideoUpload(kBackendDestination).title()));
    EXPECT_EQ(call.message, QString::fromStdString(message));
    EXPECT_EQ(call.primaryTitle, QStringLiteral("OK"));
    EXPECT_FALSE(call.secondaryTitle) << "nothing to retry";
    EXPECT_TRUE(browser->window()->isVisible());

    const std::string link = "http://127.0.0.1:9/share/abc";
    browser->showResumedShare(link);
    OpenActionBasedNotificationContent* shown = nullptr;
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        for (QWidget* w : QApplication::allWidgets())
            if (auto* c = qobject_cast<OpenActionBasedNotificationContent*>(w); c && c->isVisible()) shown = c;
        return shown != nullptr;
    }));
    const auto lines = MediaBrowserWindowController::resumedShareNotificationLines();
    EXPECT_EQ(shown->content()->text(), lines.first);
    EXPECT_EQ(shown->location()->text(), lines.second);
    for (QLabel* label : {shown->content(), shown->location()})
        EXPECT_LE(label->sizeHint().width(), label->width()) << label->text().toStdString() << " is cut off";
    EXPECT_EQ(shown->path, link);
    EXPECT_EQ(shown->type.kind, NotificationType::Kind::url) << "Open opens the link";
}

// The empty library tells of the recording while one is starting, running
// or stopping, not only while it runs.
TEST_F(MediaBrowserPresenterTest, TheEmptyLibraryTellsOfTheRecordingFromItsStartToItsStop) {
    ASSERT_NO_FATAL_FAILURE(sync({}));
    browser->bringForward();
    auto* grid = browser->mediaBrowserViewController();
    struct Case {
        RecordManager::State state;
        const char* text;
    };
    const Case cases[] = {
        {RecordManager::State::Idle, "NocontentDescription"},  {RecordManager::State::Starting, "NovideosFounds"},
        {RecordManager::State::Recording, "NovideosFounds"},   {RecordManager::State::Stopping, "NovideosFounds"},
        {RecordManager::State::Error, "NocontentDescription"},
    };
    ASSERT_NE(localized("NovideosFounds"), localized("NocontentDescription"));
    for (const Case& c : cases) {
        SCOPED_TRACE(RecordManager::stateName(c.state));
        recording.recordState = c.state;
        browser->refresh();
        EXPECT_TRUE(grid->messageView()->isVisible());
        EXPECT_TRUE(grid->messageDescription()->text().startsWith(localized(c.text)))
            << grid->messageDescription()->text().toStdString();
    }
}

// Share from the item menu: the sheet covers the grid, and the grid is the
// screen again once the sheet closes.
TEST_F(MediaBrowserPresenterTest, TheShareSheetIsTheScreenUntilItCloses) {
    ASSERT_NO_FATAL_FAILURE(sync({"Holiday", "Talk"}));
    browser->bringForward();
    auto* grid = browser->mediaBrowserViewController();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return grid->gridModel()->rowCount() == 2; }));
    browser->viewModel()->selectionDidChange(IndexSet{1});
    grid->menuSelected(QStringLiteral("1"));
    QPointer<ShareViewController> sheet = browser->window()->findChild<ShareViewController*>();
    ASSERT_TRUE(sheet) << "no share sheet";
    EXPECT_EQ(browser->viewModel()->active(), MediaBrowserScreen::share);

    sheet->closeButton()->click();
    EXPECT_EQ(browser->viewModel()->active(), MediaBrowserScreen::thumbnail);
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

// A cloud video played while the local backend (the service on this
// computer) is stopped: the player says that the service stopped, not that
// the Internet is missing, and starts it again, so that the video plays when
// it is opened once more.
TEST_F(MediaBrowserPresenterTest, AVideoPlayedWhileTheLocalServiceIsStoppedSaysSoAndStartsIt) {
    // The stopped service's port: bound and not listening, so a request is
    // refused and no other server (another test's) can take the port while
    // this test runs.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closeHeld{held};
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&at), &size), 0);
    const int port = ntohs(at.sin_port);
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    // The installed backend program, standing in: it notes how it was started.
    const auto programFolder = test::makeTempDir("backend-program");
    const auto program = programFolder / "pelmarot-backend";
    const auto started = programFolder / "started";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$*\" > '" << started.string() << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // The suite's runner keeps programs from starting backends of their own;
    // this one is the stand-in above.
    struct Restore {
        std::optional<std::string> value;
        ~Restore() {
            if (value) setenv("PELMAROT_NO_LOCAL_BACKEND", value->c_str(), 1);
        }
    } restore{std::getenv("PELMAROT_NO_LOCAL_BACKEND")
                  ? std::optional<std::string>(std::getenv("PELMAROT_NO_LOCAL_BACKEND"))
                  : std::nullopt};
    unsetenv("PELMAROT_NO_LOCAL_BACKEND");
    // The player asks the address of the account's settings; the keeper its own.
    test::sharedSettings().set(BackendSettings::kBackendURL, address);
    settings.defaults.set(BackendSettings::kBackendURL, address);
    settings.defaults.set(LocalBackendKeeper::kPortKey, std::int64_t{port});
    settings.defaults.set(LocalBackendKeeper::kProgramKey, program.string());

    ASSERT_NO_FATAL_FAILURE(sync({"Talk"}));
    browser->bringForward();
    auto* grid = browser->mediaBrowserViewController();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return grid->gridModel()->rowCount() == 1; }));
    browser->viewModel()->selectionDidChange(IndexSet{0});
    browser->viewModel()->playSelected();
    QPointer<MediaPlayerView> player = browser->window()->findChild<MediaPlayerView*>();
    ASSERT_TRUE(player) << "no player";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return player && player->state() == MediaPlayerView::State::error; }));
    EXPECT_EQ(player->errorTitle().toStdString(), ProcessType::VideoPlayback().title());
    EXPECT_EQ(player->errorDescription().toStdString(),
              "The Pelmarot service on this computer stopped, so the video could not be played. It is starting "
              "again: open the video once more in a moment.");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return std::filesystem::exists(started); }))
        << "the service was not started again";
    const auto arguments = [&] {
        std::ifstream in(started);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_TRUE(test::runMainLoopUntil([&] { return arguments() == "--port " + std::to_string(port); })) << arguments();

    settings.defaults.remove(LocalBackendKeeper::kProgramKey);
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
