// The "My videos" grid over a real library store: clicks and double clicks on
// the cells, what can be selected, what deleting does to the selection, the
// header while searching, the messages, and the window's first frame.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <cstdlib>
#include <fstream>

#include <sys/resource.h>

#include "backend_client/backend_config.h"
#include "backend_client/shared_account.h"
#include "library/browser/damaged_pictures.h"
#include "library/browser/ui/media_browser_view_controller.h"
#include "library/browser/ui/media_browser_window.h"
#include "library/browser/ui/media_player_view.h"
#include "library/browser/ui/media_thumbnail.h"
#include "library/browser/ui/thumbnail_cache.h"
#include "library/media_library.h"
#include "platform/defaults.h"
#include "share/application_saves.h"
#include "share/clip_save.h"
#include "share/share_destination.h"
#include "support/fake_account_state.h"
#include "support/manual_timers.h"
#include "support/scratch_settings.h"
#include "support/test_util.h"
#include "uikit/link_field.h"
#include "uikit/localized.h"
#include "uikit/tab_control.h"

namespace pm {
namespace {

using test::FakeAccountState;
using test::makeTempDir;
using test::runMainLoopUntil;

// Holds the success callback of a fetch instead of answering it, so sync() decides which items
// arrive and when; the failure callback is dropped.
class HeldFetcher final : public SyncableSource {
public:
    Success success;
    // A later fetch replaces any callback still held.
    void fetchItems(bool, Success s, Failure) override { success = std::move(s); }
};

// Builds an uploaded cloud item; the tests' row expectations rely on the grid listing items newest
// createdAt first.
VideoJSONItem cloudVideo(const std::string& id, const std::string& name, const std::string& createdAt) {
    VideoJSONItem v;
    v.id = id;
    v.f.name = name;
    v.f.createdAt = createdAt;
    v.f.status = "uploaded";
    v.f.shareId = "share" + id;
    return v;
}

// A player that plays nothing.
class SilentSurface final : public VideoPlayerSurface {
public:
    using VideoPlayerSurface::VideoPlayerSurface;
    void load(const std::string&) override {}
    void play() override {}
    void pause() override {}
    bool isPlaying() const override { return false; }
    void seek(double) override {}
    double currentTime() const override { return 0; }
    double endTime() const override { return 0; }
    void stop() override {}
};

// Sends press then release, which the view reads as one click; with twice it adds a double-click
// event and a second release, the order a real double click arrives in.
void click(QWidget* viewport, QPoint at, bool twice = false) {
    QMouseEvent press(QEvent::MouseButtonPress, at, viewport->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(viewport, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, viewport->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(viewport, &release);
    if (!twice) return;
    QMouseEvent doubled(QEvent::MouseButtonDblClick, at, viewport->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                        Qt::NoModifier);
    QApplication::sendEvent(viewport, &doubled);
    QApplication::sendEvent(viewport, &release);
}

class MediaBrowserGridTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the library and the save jobs are made from the settings, so they see this
        // local address.
        test::sharedSettings().set(BackendSettings::kBackendURL, "http://127.0.0.1:9");
        library = std::make_unique<PelmarotMediaLibrary>(account.session(), pm::test::unfinishedSaves(),
                                                         &pm::test::neededRecordings(),
                                                         makeTempDir("grid") / "Videos.sqlite");
        // The export queue needs save jobs so that a record can be marked as exporting in the
        // saving case.
        library->exportQueue()->setSaveJobs(std::make_shared<ClipSaveJobs>(
            pm::test::clipSaveServices(account, libraryShareServices(systemPasteboard(), globalQueue()))));
        // With the held fetcher no sync completes until sync() hands it items.
        fetcher = std::make_shared<HeldFetcher>();
        library->setMediaFetcher(fetcher);
        MediaBrowserViewModel::Environment env;
        env.library = library.get();
        env.account = std::make_shared<FakeAccountState>(false);
        env.timers = &timers;
        model = MediaBrowserViewModel::make(std::move(env));
        MediaBrowserActions actions;
        // Counts each question, keeps it as "title | message", and answers confirmAnswer, so a
        // test chooses whether the deletion goes ahead.
        actions.confirmDelete = [this](const QString& title, const QString& message) {
            ++confirmations;
            questions.push_back((title + " | " + message).toStdString());
            return confirmAnswer;
        };
        // Keeps the shared item's name (empty for none) and its completion; returning shareOpens
        // lets a test make the share screen open or not.
        actions.share = [this](std::shared_ptr<DisplayableMedia> media, std::function<void()> completion) {
            shared.push_back(media ? media->name() : std::string());
            shareCompletion = std::move(completion);
            return shareOpens;
        };
        actions.openStatusMenu = [] {};  // the tray's popover is not part of these tests
        // Counts players made, which is how the tests see whether a double click opened one; the
        // surface plays nothing.
        actions.makePlayer = [this](QWidget* parent) {
            MediaPlayerView::Environment p;
            p.account = &account.session();
            p.makeSurface = [](QWidget* parent) { return new SilentSurface(parent); };
            p.timers = &timers;
            ++players;
            return new MediaPlayerView(p, parent);
        };
        window = std::make_unique<MediaBrowserWindow>();
        // Made as a child of the window's container, so destroying the window destroys the grid
        // too.
        grid = new MediaBrowserViewController(model, actions, account.http, globalQueue(), window->container());
        window->container()->layout()->addWidget(grid);
        grid->setToolbar(window->toolbar());
        // The toolbar is handed over first, so wiring reaches its buttons.
        grid->wireToolbar();
        window->resize(MediaBrowserWindow::gridWidth(3), 800);
        // Show and hide reach the controller through these hooks; the search test relies on hiding
        // to clear the search and selection.
        window->willShow = [this] { grid->viewWillAppear(); };
        window->didHide = [this] { grid->viewWillDisappear(); };
    }
    // Torn down from the top: the window and grid first, then the model they use, then the library
    // the model reads.
    void TearDown() override {
        window.reset();
        model.reset();
        library.reset();
    }
    // Starts a sync, waits until the fetcher holds its callback, takes it and clears the field
    // before answering so a later sync waits for a fresh fetch, then waits until the library
    // reports it is synched.
    void sync(std::vector<VideoJSONItem> items) {
        library->sync(true);
        ASSERT_TRUE(runMainLoopUntil([&] { return fetcher->success != nullptr; }));
        auto s = std::move(fetcher->success);
        fetcher->success = nullptr;
        s(std::move(items));
        ASSERT_TRUE(runMainLoopUntil([&] { return library->isSynched(); }));
    }
    // Item i gets day number 10 + n − i, so item 0 is newest and row 0; for n = 3, "Video 0" gets
    // 13 and "Video 2" gets 11.
    void showWith(int n) {
        std::vector<VideoJSONItem> items;
        for (int i = 0; i < n; ++i)
            items.push_back(cloudVideo(std::to_string(i), "Video " + std::to_string(i),
                                       "2026-03-" + std::to_string(10 + n - i) + "T10:00:00.000+0000"));
        sync(std::move(items));
        window->show();
        ASSERT_TRUE(runMainLoopUntil([&] { return grid->gridModel()->rowCount() == n; }));
        // Pending events run so the cells are laid out before centreOf reads their rectangles.
        QApplication::processEvents();
    }
    // The centre of a row's cell in viewport coordinates, where click() aims.
    QPoint centreOf(int row) { return grid->thumbnailView()->visualRect(grid->gridModel()->index(row)).center(); }
    // Sorted rows selected in the view itself; tests compare the model's index set separately.
    std::vector<int> selectedRows() {
        std::vector<int> rows;
        for (const auto& i : grid->thumbnailView()->selectionModel()->selectedIndexes()) rows.push_back(i.row());
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    test::TestAccountSession account;
    std::unique_ptr<PelmarotMediaLibrary> library;
    std::shared_ptr<HeldFetcher> fetcher;
    test::SteppedTimers timers;
    std::shared_ptr<MediaBrowserViewModel> model;
    std::unique_ptr<MediaBrowserWindow> window;
    MediaBrowserViewController* grid = nullptr;
    int confirmations = 0;
    std::vector<std::string> questions;  // "title | message"
    bool confirmAnswer = true;
    int players = 0;
    std::vector<std::string> shared;
    std::function<void()> shareCompletion;
    bool shareOpens = true;
};

TEST_F(MediaBrowserGridTest, ClicksSelectAndDoubleClicksPlayExceptWhileSaving) {
    showWith(3);
    auto* viewport = grid->thumbnailView()->viewport();
    // Each cell is laid out 244 × 210.
    EXPECT_EQ(grid->thumbnailView()->visualRect(grid->gridModel()->index(0)).size(), QSize(244, 210));

    // A single click selects the same row in the view and in the model.
    click(viewport, centreOf(1));
    EXPECT_EQ(selectedRows(), std::vector<int>{1});
    EXPECT_EQ(model->selectedIndexSet(), (IndexSet{1}));

    // A double click between the cells plays nothing.
    click(viewport, QPoint(viewport->width() - 3, viewport->height() - 3), true);
    EXPECT_EQ(players, 0);
    EXPECT_EQ(model->active(), MediaBrowserScreen::thumbnail);

    // A double click on a cell makes one player, switches to the player screen and shows the
    // item's name in the toolbar.
    click(viewport, centreOf(2), true);
    EXPECT_EQ(players, 1);
    EXPECT_EQ(model->active(), MediaBrowserScreen::player);
    ASSERT_NE(grid->player(), nullptr);
    EXPECT_TRUE(window->toolbar()->myVideos()->isVisibleTo(window.get()));
    EXPECT_EQ(window->toolbar()->title()->text(), QStringLiteral("Video 2"));
    // While the player shows, another double click starts nothing.
    click(viewport, centreOf(0), true);
    EXPECT_EQ(players, 1);
    // My Videos brings the grid back.
    window->toolbar()->myVideos()->click();
    EXPECT_EQ(model->active(), MediaBrowserScreen::thumbnail);
    // Pending events run before the player is expected gone.
    QApplication::processEvents();
    EXPECT_EQ(grid->player(), nullptr);
    EXPECT_FALSE(window->toolbar()->myVideos()->isVisibleTo(window.get()));

    // A record being saved: neither selected by a click nor played.
    std::optional<StorableItem> record;
    // The new record is the newest, so it takes row 0 and shifts the three videos to rows 1..3.
    library->localStorage()->createMedia("Saving", "2026-04-01T10:00:00.000+0000", [&](StorableItem i) { record = i; });
    ASSERT_TRUE(runMainLoopUntil([&] { return record && grid->gridModel()->rowCount() == 4; }));
    const auto clip = makeTempDir("out") / "Saving.mp4";
    std::ofstream(clip) << "clip";
    // Queuing an export for the record's store ID makes the model report it as exporting.
    library->exportQueue()->add(ExportIdentifier{record->storeID()}, {}, std::nullopt, clip, kBackendDestination,
                                "Saving", true);
    ASSERT_TRUE(model->isExporting({0, 0}));
    // The selection is cleared first so the click's own effect is seen.
    grid->thumbnailView()->clearSelection();
    click(viewport, centreOf(0));
    EXPECT_TRUE(selectedRows().empty());
    EXPECT_FALSE(model->selectedIndexSet());
    // A double click on the saving record makes no player: the count stays at 1.
    click(viewport, centreOf(0), true);
    EXPECT_EQ(players, 1);
    // Select all leaves it out too.
    grid->thumbnailView()->selectAll();
    EXPECT_EQ(selectedRows(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(model->selectedIndexSet(), (IndexSet{1, 2, 3}));
}

// The item menu's Share: the share screen covers the grid (no double click
// plays) until it completes; a share that only copied the link leaves the grid.
TEST_F(MediaBrowserGridTest, TheShareScreenCoversTheGridUntilItCompletes) {
    showWith(3);
    auto* viewport = grid->thumbnailView()->viewport();
    click(viewport, centreOf(1));
    // The menu entry "1" calls the share action with the selected item, as the recorded name
    // shows.
    grid->menuSelected(QStringLiteral("1"));
    EXPECT_EQ(shared, std::vector<std::string>{"Video 1"});
    EXPECT_EQ(model->active(), MediaBrowserScreen::share);
    // While the share screen is active a double click makes no player.
    click(viewport, centreOf(2), true);
    EXPECT_EQ(players, 0) << "a double click under the share screen played";

    ASSERT_TRUE(shareCompletion);
    // Running the kept completion returns to the thumbnail screen, after which a double click
    // plays again.
    shareCompletion();
    EXPECT_EQ(model->active(), MediaBrowserScreen::thumbnail);
    click(viewport, centreOf(2), true);
    EXPECT_EQ(players, 1);
    // Back to the grid before the second share.
    window->toolbar()->myVideos()->click();

    // When the share action returns false, it is still called with the item, but the screen stays
    // on the thumbnails.
    shareOpens = false;
    click(viewport, centreOf(0));
    grid->menuSelected(QStringLiteral("1"));
    EXPECT_EQ(shared, (std::vector<std::string>{"Video 1", "Video 0"}));
    EXPECT_EQ(model->active(), MediaBrowserScreen::thumbnail);
}

TEST_F(MediaBrowserGridTest, DeletingTheSelectedItemsClearsTheSelection) {
    showWith(3);
    auto* viewport = grid->thumbnailView()->viewport();
    click(viewport, centreOf(0));
    // Pressing Return in the alert cancels: nothing goes.
    confirmAnswer = false;
    grid->confirmDelete();
    EXPECT_EQ(confirmations, 1);
    EXPECT_EQ(grid->gridModel()->rowCount(), 3);
    EXPECT_EQ(selectedRows(), std::vector<int>{0});

    confirmAnswer = true;
    // The header's delete button goes through the same question, so the count rises to 2.
    grid->header()->deleteButton()->click();
    EXPECT_EQ(confirmations, 2);
    // Deletion completes asynchronously; once the row is gone, neither view nor model keeps a
    // selection.
    ASSERT_TRUE(runMainLoopUntil([&] { return grid->gridModel()->rowCount() == 2; }));
    EXPECT_TRUE(selectedRows().empty());
    EXPECT_FALSE(model->selectedIndexSet());
    // Row 0 held "Video 0", so "Video 1" moves up.
    EXPECT_EQ(grid->gridModel()->data(grid->gridModel()->index(0), Qt::DisplayRole).toString(),
              QStringLiteral("Video 1"));
    // Without a selection the delete button is off and asks nothing.
    EXPECT_FALSE(grid->header()->deleteButton()->isEnabled());
    grid->header()->deleteButton()->click();
    EXPECT_EQ(confirmations, 2);
    // Selecting a row turns the delete button back on.
    click(viewport, centreOf(1));
    EXPECT_TRUE(grid->header()->deleteButton()->isEnabled());
}

// The delete question says what deleting does: the video goes from the list
// and (the user's own) from the cloud library, and a clip's file in the
// export folder stays, named with its folder; the file does stay. (It said
// the video was deleted from this computer.)
TEST_F(MediaBrowserGridTest, TheDeleteQuestionSaysWhatGoesAndWhatStays) {
    // The export folder inside the home folder: the question writes it from
    // "~", as the notification of the saved clip does.
    const auto home = makeTempDir("home");
    // HOME points at a scratch folder so the question can write the export folder from "~"; the
    // old value, or its absence, is kept first.
    const char* oldHome = std::getenv("HOME");
    const std::string restore = oldHome ? oldHome : "";
    setenv("HOME", home.c_str(), 1);
    // Puts HOME back when the test leaves, also through a failed ASSERT; it holds a reference to
    // restore, which is declared before it and so outlives it.
    struct RestoreHome {
        const char* old;
        const std::string& value;
        ~RestoreHome() {
            if (old)
                setenv("HOME", value.c_str(), 1);
            else
                unsetenv("HOME");
        }
    } restoreHome{oldHome, restore};
    const auto folder = home / "Videos" / "Pelmarot";
    std::filesystem::create_directories(folder);
    const auto file = folder / "Firsttry.mp4";
    std::ofstream(file) << "movie";
    // The first item has no local file; the second is shared by someone else, so it appears only
    // under the shared filter.
    auto cloudOnly = cloudVideo("2", "Talk", "2026-03-11T10:00:00.000+0000");
    auto theirs = cloudVideo("3", "Their video", "2026-03-10T10:00:00.000+0000");
    theirs.f.sharedBy = "ada@example.com";
    sync({cloudOnly, theirs});
    // A clip saved from this computer: its record names its file (as the
    // export queue writes it).
    std::optional<StorableItem> record;
    // The local record is updated with a cloud item naming its file, and writes are awaited before
    // the grid shows.
    library->localStorage()->createMedia("Firsttry", "2026-03-12T10:00:00.000+0000",
                                         [&](StorableItem item) { record = item; });
    ASSERT_TRUE(runMainLoopUntil([&] { return record.has_value(); }));
    auto saved = cloudVideo("1", "Firsttry", "2026-03-12T10:00:00.000+0000");
    saved.f.localPath = file.string();
    library->localStorage()->updateMedia(*record, saved);
    library->localStorage()->waitForWrites();
    window->show();
    // "My videos" shows two rows, "Firsttry" first as the newest and "Talk" second; the shared
    // video is not among them.
    ASSERT_TRUE(runMainLoopUntil([&] { return grid->gridModel()->rowCount() == 2; }));
    auto* viewport = grid->thumbnailView()->viewport();
    // Every question is refused so all four can be asked without deleting anything.
    confirmAnswer = false;

    click(viewport, centreOf(0));
    grid->confirmDelete();
    click(viewport, centreOf(1));
    grid->confirmDelete();
    // Both rows selected give the plural question, with the file sentence for "Firsttry".
    grid->thumbnailView()->selectAll();
    grid->confirmDelete();
    // Tab 1 holds only the shared video, whose question says it stays with the person who shared
    // it.
    grid->header()->filterTab()->didTap(1);  // Shared with me
    ASSERT_TRUE(runMainLoopUntil([&] { return grid->gridModel()->rowCount() == 1; }));
    click(viewport, centreOf(0));
    grid->confirmDelete();
    const std::string stays = "The file \"Firsttry.mp4\" stays in \"~/Videos/Pelmarot\" on this computer.";
    EXPECT_EQ(questions, (std::vector<std::string>{
                             "Delete video? | It is removed from My Videos and from your cloud library. " + stays,
                             "Delete video? | It is removed from My Videos and from your cloud library.",
                             "Delete 2 videos? | They are removed from your lists, and your own ones from your cloud "
                             "library. " +
                                 stays,
                             "Delete video? | It is removed from your list on this computer; it stays with the person "
                             "who shared it.",
                         }));

    // Deleted: the record goes, the file stays.
    grid->header()->filterTab()->didTap(0);
    ASSERT_TRUE(runMainLoopUntil([&] { return grid->gridModel()->rowCount() == 2; }));
    click(viewport, centreOf(0));
    confirmAnswer = true;
    // Accepted this time: the record goes while the file stays on disk.
    grid->confirmDelete();
    ASSERT_TRUE(runMainLoopUntil([&] { return grid->gridModel()->rowCount() == 1; }));
    EXPECT_TRUE(std::filesystem::exists(file));
}

// Deleting the only video leaves an empty list whose message is true of a
// user who has saved and deleted videos (it said "You have not saved a
// video yet").
TEST_F(MediaBrowserGridTest, DeletingTheOnlyVideoLeavesAMessageThatHoldsAfterADelete) {
    showWith(1);
    EXPECT_FALSE(grid->messageView()->isVisibleTo(window.get()));
    click(grid->thumbnailView()->viewport(), centreOf(0));
    // confirmAnswer keeps its default of true, so the delete goes ahead.
    grid->confirmDelete();
    ASSERT_TRUE(runMainLoopUntil([&] { return grid->gridModel()->rowCount() == 0; }));
    // Pending events run so the message view's visibility is updated.
    QApplication::processEvents();
    EXPECT_TRUE(grid->messageView()->isVisibleTo(window.get()));
    EXPECT_EQ(grid->messageTitle()->text(), QStringLiteral("Nothing here yet"));
    EXPECT_EQ(grid->messageDescription()->text(),
              QStringLiteral("The videos you save show up here. Record your screen from the menu: Open menu"));
    EXPECT_EQ(grid->messageDescription()->link(), QStringLiteral("app://showmenu"));
}

TEST_F(MediaBrowserGridTest, TheHeaderAndTheMessagesFollowTheSearch) {
    showWith(2);
    auto* header = grid->header();
    EXPECT_TRUE(header->filterTab()->isVisibleTo(window.get()));
    EXPECT_FALSE(header->exitSearch()->isVisibleTo(window.get()));
    EXPECT_FALSE(grid->messageView()->isVisibleTo(window.get()));

    header->searchText()->setFocus();
    // Text that matches nothing hides the filter tab, shows the results header and exit button,
    // and shows only the description of the message.
    header->searchText()->insert(QStringLiteral("nothing like it"));
    EXPECT_FALSE(header->filterTab()->isVisibleTo(window.get()));
    EXPECT_TRUE(header->headerText()->isVisibleTo(window.get()));
    EXPECT_EQ(header->headerText()->text(), localized("SearchResults"));
    EXPECT_TRUE(header->exitSearch()->isVisibleTo(window.get()));
    EXPECT_TRUE(grid->messageView()->isVisibleTo(window.get()));
    EXPECT_EQ(grid->messageDescription()->text(), QStringLiteral("No videos match your search."));
    EXPECT_FALSE(grid->messageTitle()->isVisibleTo(window.get()));  // not "Nothing here yet" above it

    // Leaving the search restores the filter tab and both rows.
    header->exitSearch()->click();
    EXPECT_TRUE(header->filterTab()->isVisibleTo(window.get()));
    EXPECT_EQ(grid->gridModel()->rowCount(), 2);
    EXPECT_FALSE(grid->messageView()->isVisibleTo(window.get()));

    // The shared filter is empty: its own message with the menu link.
    model->setFilter(MediaFilter::sharedVideos);
    EXPECT_EQ(grid->gridModel()->rowCount(), 0);
    EXPECT_TRUE(grid->messageView()->isVisibleTo(window.get()));
    EXPECT_TRUE(grid->messageDescription()->text().startsWith(localized("NoSharedVideosFound")));
    EXPECT_TRUE(grid->messageTitle()->isVisibleTo(window.get()));
    EXPECT_EQ(grid->messageTitle()->text(), QStringLiteral("Nothing here yet"));
    EXPECT_EQ(grid->messageDescription()->link(), QStringLiteral("app://showmenu"));

    // Closing clears the search and the selection; the filter stays.
    window->hide();
    EXPECT_TRUE(header->searchText()->text().isEmpty());
    EXPECT_FALSE(model->selectedIndexSet());
    EXPECT_EQ(model->activeFilter(), MediaFilter::sharedVideos);
    EXPECT_FALSE(model->progressTimerRunning());
    EXPECT_EQ(model->view(), nullptr);
}

// A cell's picture comes from the backend or a stored file: a few hundred
// bytes whose sides are far from the cell's must show at once, at no more
// than the cell's pixels (scaled up to cover the cell first, these two took
// 571 MB and 1.2 GB, seconds each).
TEST_F(MediaBrowserGridTest, TinyPicturesOfAbsurdShapesShowAtTheCellsSize) {
    // A 1 × 600 grey PGM and a filled run-length BMP of 4000 × 1, both grey 128 in every pixel.
    const auto dir = makeTempDir("grid-pictures");
    const std::string pgm = (dir / "tall.pgm").string();
    const std::string bmp = (dir / "wide.bmp").string();
    std::ofstream(pgm, std::ios::binary) << test::tallGreyPgm();
    std::ofstream(bmp, std::ios::binary) << test::runLengthBmp(4000, 1, true);
    auto tall = cloudVideo("1", "Tall", "2026-03-12T10:00:00.000+0000");
    tall.f.thumbnail = pgm;
    auto wide = cloudVideo("2", "Wide", "2026-03-11T10:00:00.000+0000");
    wide.f.thumbnail = bmp;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss counts kilobytes on Linux; dividing by 1024 gives MiB.
    const long peakBefore = usage.ru_maxrss / 1024;
    sync({tall, wide});
    window->show();
    ASSERT_TRUE(runMainLoopUntil([&] { return grid->gridModel()->rowCount() == 2; }));
    auto* cache = grid->thumbnails();
    grid->thumbnailView()->viewport()->repaint();
    // The repaint asks for both pictures; the wait allows up to 10 s for the cache to hold them.
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return cache->contains(QString::fromStdString(pgm)) && cache->contains(QString::fromStdString(bmp)); },
        std::chrono::seconds(10)));
    EXPECT_FALSE(cache->failed(QString::fromStdString(pgm)));
    // The cache holds at most two pictures of pictureSize at four bytes a pixel.
    EXPECT_LE(cache->bytes(),
              std::size_t{2} * 4 * ThumbnailCache::pictureSize().width() * ThumbnailCache::pictureSize().height());
    getrusage(RUSAGE_SELF, &usage);
    // The process's peak grows by less than 400 MiB while the pictures load.
    EXPECT_LT(usage.ru_maxrss / 1024 - peakBefore, 400) << "MiB more at the peak";
    // Both cells show their picture's grey across the picture area.
    QApplication::processEvents();
    // The grab is in device pixels, so each point is scaled by its devicePixelRatio.
    const QImage shown = grid->thumbnailView()->viewport()->grab().toImage();
    for (int row : {0, 1}) {
        const QRect cell = grid->thumbnailView()->visualRect(grid->gridModel()->index(row));
        const QRect picture = MediaThumbnailLayout::in(QRect(cell.topLeft(), cell.size())).picture;
        // Three points 20 in from the picture's corners and its centre must all show the files'
        // grey.
        for (QPoint at : {picture.center(), picture.topLeft() + QPoint(20, 20), picture.bottomRight() - QPoint(20, 20)})
            EXPECT_EQ(shown.pixelColor(at * shown.devicePixelRatio()), QColor(128, 128, 128)) << row;
    }
}

// Frame widths follow 44 + 270 × k, with k the largest that leaves the frame narrower than the
// visible width, at most 4: 1440 and 1125 give 1124, 1124 gives 854, 300 gives 44.
TEST(MediaBrowserWindowFrame, TheFirstFrameHoldsWholeColumns) {
    struct Case {
        int width;
        int frameWidth;
    };
    for (const auto& c : std::vector<Case>{{1440, 1124},
                                           {1125, 1124},
                                           {1124, 854},
                                           {1024, 854},
                                           {855, 854},
                                           {854, 584},
                                           {585, 584},
                                           {584, 314},
                                           {300, 44}}) {
        SCOPED_TRACE(c.width);
        const QRect visible(0, 25, c.width, 1000);
        const QRect frame = MediaBrowserWindow::firstFrame(visible);
        EXPECT_EQ(frame.width(), c.frameWidth);
        EXPECT_EQ(frame.height(), 900);
        EXPECT_EQ(frame.top(), 75);
        // The frame is centred across the visible width, 75 from the top of an area whose top is
        // 25.
        EXPECT_EQ(frame.left(), (c.width - c.frameWidth) / 2);
    }
}

}  // namespace
}  // namespace pm
