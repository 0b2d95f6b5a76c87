// The "My videos" view model over a real library store: what covers the grid
// (loader, messages), the filters and the search, the selection and what it
// allows, the export progress refresh and the cloud synchronisation's timing.
#include <gtest/gtest.h>

#include <fstream>

#include "backend_client/backend_config.h"
#include "backend_client/shared_account.h"
#include "library/browser/media_browser_view_model.h"
#include "library/media_library.h"
#include "platform/defaults.h"
#include "share/application_saves.h"
#include "share/clip_save.h"
#include "share/share_destination.h"
#include "support/fake_account_state.h"
#include "support/manual_timers.h"
#include "support/scratch_settings.h"
#include "support/test_util.h"

namespace pm {
namespace {

using test::FakeAccountState;
using test::makeTempDir;
using test::runMainLoopUntil;

// A view that turns each callback into one string in `calls`, in order, so tests can compare exact
// call sequences; only `showEmptyMessage` and `showPlayer` also keep their arguments.
class RecordingView final : public MediaBrowserViewModelToView {
public:
    std::vector<std::string> calls;
    std::vector<std::string> played;
    // Stays empty until `showEmptyMessage` runs, which lets a test check the three empty-message
    // fields only when that message was shown.
    std::optional<MediaFilter> emptyFilter;
    bool emptyRecording = false, emptyUnsaved = false;
    void reloadItems() override { calls.push_back("reload"); }
    // Records the sizes of the added, removed and updated index-path sets in that order, so
    // deleting two rows and nothing else reads "apply +0 -2 ~0".
    void applyChanges(const IndexPathSet& a, const IndexPathSet& r, const IndexPathSet& u) override {
        calls.push_back("apply +" + std::to_string(a.size()) + " -" + std::to_string(r.size()) + " ~" +
                        std::to_string(u.size()));
    }
    void hideLoader() override { calls.push_back("hideLoader"); }
    void showLoader() override { calls.push_back("showLoader"); }
    void hideMessage() override { calls.push_back("hideMessage"); }
    void showNoResultMessage() override { calls.push_back("noResult"); }
    void showEmptyMessage(MediaFilter filter, bool isRecording, bool hasUnsavedVideo) override {
        calls.push_back("empty");
        emptyFilter = filter;
        emptyRecording = isRecording;
        emptyUnsaved = hasUnsavedVideo;
    }
    void updateVisibleProgress() override { calls.push_back("progress"); }
    void showPlayer(std::shared_ptr<DisplayableMedia> media) override {
        calls.push_back("player");
        played.push_back(media->name());
    }
    void dismissPlayer() override { calls.push_back("dismissPlayer"); }
    void scrollToTop() override { calls.push_back("top"); }
    void selectFilterTab(int index) override { calls.push_back("tab " + std::to_string(index)); }
    void showGridControls() override { calls.push_back("gridControls"); }
    void showPlayerControls() override { calls.push_back("playerControls"); }
    void setSyncSpinning(bool spinning) override { calls.push_back(spinning ? "spin" : "stopSpin"); }

    // Only the calls that decide what covers the grid.
    std::vector<std::string> cover() const {
        std::vector<std::string> out;
        // Keeps the covering calls in their original order, so calls {"reload", "hideLoader",
        // "empty"} give {"hideLoader", "empty"}.
        for (const auto& c : calls)
            if (c == "hideLoader" || c == "showLoader" || c == "hideMessage" || c == "noResult" || c == "empty")
                out.push_back(c);
        return out;
    }
    // True when the call was recorded at least once, wherever it sits in `calls`.
    bool saw(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }
};

// The cloud lists, answered by the test.
class HeldFetcher final : public SyncableSource {
public:
    // Counts every `fetchItems` call; the timing test reads it to see exactly when the first sync
    // starts.
    int fetches = 0;
    Success success;
    // Keeps only the success callback and drops the failure one, so each sync stays pending until
    // the test calls `answer`.
    void fetchItems(bool, Success s, Failure) override {
        ++fetches;
        success = std::move(s);
    }
    // Moves the callback out and clears `success` before calling it. Waits on `success != nullptr`
    // then see only a fetch started afterwards, never a stale one. With no callback held, it does
    // nothing.
    void answer(std::vector<VideoJSONItem> items = {}) {
        auto s = std::move(success);
        success = nullptr;
        if (s) s(std::move(items));
    }
};

// Builds a cloud record whose status is "uploaded". When `sharedBy` is set, the browser lists the
// record under the shared filter rather than the own-videos one.
VideoJSONItem cloudVideo(const std::string& id, const std::string& name, const std::string& createdAt,
                         std::optional<std::string> sharedBy = std::nullopt) {
    VideoJSONItem v;
    v.id = id;
    v.f.name = name;
    v.f.createdAt = createdAt;
    v.f.sharedBy = std::move(sharedBy);
    v.f.status = "uploaded";
    return v;
}

class MediaBrowserViewModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing answers here: a save fails at once.
        test::sharedSettings().set(BackendSettings::kBackendURL, "http://127.0.0.1:9");
        // The store is a SQLite file in a temporary directory. The refresh test calls `SetUp` once
        // per case to get a new library.
        library = std::make_unique<PelmarotMediaLibrary>(account.session(), pm::test::unfinishedSaves(),
                                                         &pm::test::neededRecordings(),
                                                         makeTempDir("browser") / "Videos.sqlite");
        // Saves go through the clip-save services. With the backend URL above pointing at port 9,
        // an export fails without waiting on a network answer.
        library->exportQueue()->setSaveJobs(std::make_shared<ClipSaveJobs>(
            pm::test::clipSaveServices(account, libraryShareServices(systemPasteboard(), globalQueue()))));
        // Replaces the cloud source with the held fetcher, so every sync waits until the test
        // answers it.
        fetcher = std::make_shared<HeldFetcher>();
        library->setMediaFetcher(fetcher);
    }
    // The model holds a raw pointer to the library (`env.library = library.get()`), so the model
    // is released first.
    void TearDown() override {
        model.reset();
        library.reset();
    }

    std::shared_ptr<MediaBrowserViewModel> makeModel(bool signedIn = true) {
        MediaBrowserViewModel::Environment env;
        env.library = library.get();
        env.account = std::make_shared<FakeAccountState>(signedIn);
        // Reads `recording` each time it is called, so a test can change it after the model
        // exists.
        env.isRecording = [this] { return recording; };
        env.timers = &timers;
        env.revealFile = [this](const std::filesystem::path& p) { revealed.push_back("file " + p.string()); };
        env.openFolder = [this](const std::filesystem::path& p) { revealed.push_back("folder " + p.string()); };
        env.recordingsFolder = [] { return std::filesystem::path("/recordings"); };
        model = MediaBrowserViewModel::make(std::move(env));
        return model;
    }
    // Attaches the view first, then sends `viewWillAppear`, so that callback already has a view to
    // drive.
    void attachView() {
        model->setView(view);
        model->viewWillAppear();
    }
    // A synchronisation that brings these cloud records into the store.
    void syncWith(std::vector<VideoJSONItem> items) {
        // The sync starts first; the wait below ends once the fetcher holds its success callback.
        library->sync(true);
        ASSERT_TRUE(runMainLoopUntil([&] { return fetcher->success != nullptr; }));
        bool done = false;
        // Chains onto any existing completion hook and restores it afterwards, because the lambda
        // refers to the local `done` and must not outlive this function.
        auto previous = library->syncDidComplete;
        library->syncDidComplete = [&, previous] {
            done = true;
            if (previous) previous();
        };
        fetcher->answer(std::move(items));
        ASSERT_TRUE(runMainLoopUntil([&] { return done; }));
        library->syncDidComplete = previous;
        // Waits until the store has written the records, so the list and later reads see them.
        library->localStorage()->waitForWrites();
    }
    // Runs the loop until the list shows `n` records.
    void waitForItems(int n) {
        // On a timeout, the failure message shows the count the list reached.
        ASSERT_TRUE(runMainLoopUntil([&] { return model->numberOfItems() == n; })) << model->numberOfItems();
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        // Reads rows 0 to n-1 of section 0, in the order the grid shows them.
        for (int i = 0; i < model->numberOfItems(); ++i) out.push_back(model->item({0, i})->name());
        return out;
    }

    test::TestAccountSession account;
    std::unique_ptr<PelmarotMediaLibrary> library;
    std::shared_ptr<HeldFetcher> fetcher;
    // Stepped timers fire only when a test calls `advance`, which keeps the sync and refresh
    // delays exact.
    test::SteppedTimers timers;
    std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
    std::shared_ptr<MediaBrowserViewModel> model;
    std::vector<std::string> revealed;
    bool recording = false;
};

// Made without the account's state, the browser stops where it is made rather
// than asking the shared account manager behind its maker's back.
TEST_F(MediaBrowserViewModelTest, WithoutTheAccountItStopsWhereItIsMade) {
    // In the threadsafe style, gtest runs the death statement in a freshly started child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MediaBrowserViewModel::Environment env;
    env.library = library.get();
    env.timers = &timers;
    // `EXPECT_DEATH` passes only if the process dies and its error output matches this text.
    EXPECT_DEATH(MediaBrowserViewModel::make(std::move(env)), "made without the account");
}

// So does one made without its library: it never falls back to the shared one.
TEST_F(MediaBrowserViewModelTest, WithoutTheLibraryItStopsWhereItIsMade) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MediaBrowserViewModel::Environment env;
    env.account = std::make_shared<test::FakeAccountState>(true);
    env.timers = &timers;
    EXPECT_DEATH(MediaBrowserViewModel::make(std::move(env)), "made without its library");
}

// And one made without its timers: its syncs never run on the system's behind
// its maker's back.
TEST_F(MediaBrowserViewModelTest, WithoutItsTimersItStopsWhereItIsMade) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MediaBrowserViewModel::Environment env;
    env.library = library.get();
    env.account = std::make_shared<test::FakeAccountState>(true);
    EXPECT_DEATH(MediaBrowserViewModel::make(std::move(env)), "media browser was made without its timers");
}

TEST_F(MediaBrowserViewModelTest, RefreshDecidesWhatCoversTheGrid) {
    struct Case {
        const char* name;
        std::string search;
        bool synched;
        bool withRecords;
        MediaFilter filter;
        bool recording, unsaved;
        std::vector<std::string> cover;
    };
    // For example, with no sync, no records and no search, only "showLoader" covers the grid.
    // After an empty sync, the same list gives "hideLoader" then "empty".
    const std::vector<Case> cases = {
        {"a search without matches, before any sync",
         "zzz",
         false,
         false,
         MediaFilter::myVideos,
         false,
         false,
         {"hideLoader", "noResult"}},
        {"a search without matches, after a sync",
         "zzz",
         true,
         true,
         MediaFilter::myVideos,
         false,
         false,
         {"hideLoader", "noResult"}},
        {"empty list before the first sync", "", false, false, MediaFilter::myVideos, false, false, {"showLoader"}},
        {"empty own list after a sync", "", true, false, MediaFilter::myVideos, false, false, {"hideLoader", "empty"}},
        {"empty shared list while recording",
         "",
         true,
         false,
         MediaFilter::sharedVideos,
         true,
         true,
         {"hideLoader", "empty"}},
        {"records listed", "", true, true, MediaFilter::myVideos, false, false, {"hideLoader", "hideMessage"}},
        {"a search with a match",
         "mar",
         true,
         true,
         MediaFilter::myVideos,
         false,
         false,
         {"hideLoader", "hideMessage"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a new fixture state by hand, and the view is replaced because the
        // fixture makes only one.
        SetUp();
        view = std::make_shared<RecordingView>();
        recording = c.recording;
        // Signed out, the model starts no sync of its own; only `syncWith` fills the store.
        makeModel(false);
        if (c.synched)
            syncWith(c.withRecords
                         ? std::vector<VideoJSONItem>{cloudVideo("1", "March", "2026-03-01T10:00:00.000+0000")}
                         : std::vector<VideoJSONItem>{});
        model->setFilter(c.filter);
        model->setHasUnsavedVideo(c.unsaved);
        model->search(c.search);
        // Waits only when a record should match. "zzz" matches nothing, so waiting for one item
        // would time out.
        if (c.withRecords && c.search != "zzz") waitForItems(1);
        // The view is attached without `viewWillAppear`, and its calls are cleared, so only what
        // `refresh` sends is compared.
        model->setView(view);
        view->calls.clear();
        model->refresh();
        EXPECT_EQ(view->cover(), c.cover);
        if (view->emptyFilter) {
            EXPECT_EQ(*view->emptyFilter, c.filter);
            EXPECT_EQ(view->emptyRecording, c.recording);
            EXPECT_EQ(view->emptyUnsaved, c.unsaved);
        }
        TearDown();
    }
}

TEST_F(MediaBrowserViewModelTest, FiltersAndSearchListTheirRecordsAndFetchOnlyOnAChange) {
    makeModel(false);
    syncWith({cloudVideo("1", "March", "2026-03-01T10:00:00.000+0000"),
              cloudVideo("2", "Marble shared", "2026-05-01T10:00:00.000+0000", "friend@example.com"),
              cloudVideo("3", "April", "2026-04-01T10:00:00.000+0000")});
    // Three records are synced but two are listed: the default own-videos filter leaves out the
    // shared one.
    waitForItems(2);
    attachView();
    // Newest first: April (04-01) comes before March (03-01).
    EXPECT_EQ(names(), (std::vector<std::string>{"April", "March"}));

    view->calls.clear();
    model->setFilter(MediaFilter::myVideos);
    EXPECT_FALSE(view->saw("reload")) << "the active tab fetches nothing";

    model->setFilter(MediaFilter::sharedVideos);
    EXPECT_TRUE(view->saw("reload"));
    // The shared filter is tab index 1.
    EXPECT_TRUE(view->saw("tab 1"));
    EXPECT_EQ(names(), std::vector<std::string>{"Marble shared"});

    // A search runs over both filters; emptying it brings the shared filter back.
    model->search("MAR");
    // The search matches case-insensitively across both filters, newest first: "Marble shared"
    // (05-01), then "March" (03-01). "April" does not contain "mar".
    EXPECT_EQ(names(), (std::vector<std::string>{"Marble shared", "March"}));
    EXPECT_EQ(model->activeFilter(), MediaFilter::sharedVideos);
    model->search("");
    EXPECT_EQ(names(), std::vector<std::string>{"Marble shared"});

    // Back to the own videos after a save: a fetch only when the filter changes.
    view->calls.clear();
    // The filter changes here, so the list reloads and the last call is the scroll to the top.
    model->showMyVideos();
    EXPECT_EQ(names(), (std::vector<std::string>{"April", "March"}));
    EXPECT_TRUE(view->saw("reload"));
    EXPECT_EQ(view->calls.back(), "top");
    view->calls.clear();
    // Already on own videos: the only call is the scroll.
    model->showMyVideos();
    EXPECT_EQ(view->calls, std::vector<std::string>{"top"});
}

TEST_F(MediaBrowserViewModelTest, SelectionDeletesRevealsAndPlays) {
    makeModel(false);
    syncWith({cloudVideo("1", "One", "2026-03-01T10:00:00.000+0000"),
              cloudVideo("2", "Two", "2026-02-01T10:00:00.000+0000")});
    // A clip saved on this computer.
    std::optional<StorableItem> saved;
    // A record created locally, then given a local path and the "uploaded" status.
    library->localStorage()->createMedia("Local", "2026-04-01T10:00:00.000+0000", [&](StorableItem i) { saved = i; });
    ASSERT_TRUE(runMainLoopUntil([&] { return saved.has_value(); }));
    FieldsMedia local;
    local.f.localPath = "/videos/Local.mp4";
    local.f.status = "uploaded";
    library->localStorage()->updateMedia(*saved, local);
    library->localStorage()->waitForWrites();
    waitForItems(3);
    attachView();
    // Newest first: Local (04-01), One (03-01), Two (02-01).
    ASSERT_EQ(names(), (std::vector<std::string>{"Local", "One", "Two"}));

    // Without a selection nothing happens.
    model->deleteSelected();
    model->revealInFinder();
    model->playSelected();
    EXPECT_TRUE(revealed.empty());
    EXPECT_TRUE(view->played.empty());
    EXPECT_EQ(model->active(), MediaBrowserScreen::thumbnail) << "no player screen without a video";
    EXPECT_EQ(model->numberOfItems(), 3);

    // Row 0 has a local file, so that file is revealed. Row 1 exists only in the cloud, so the
    // recordings folder is opened.
    model->selectionDidChange(IndexSet{0});
    model->revealInFinder();
    model->selectionDidChange(IndexSet{1});
    model->revealInFinder();
    EXPECT_EQ(revealed, (std::vector<std::string>{"file /videos/Local.mp4", "folder /recordings"}));

    view->calls.clear();
    // The selection is still {1}, so "One" plays, and the controls switch before the player shows.
    model->playSelected();
    EXPECT_EQ(model->active(), MediaBrowserScreen::player);
    EXPECT_EQ(view->played, std::vector<std::string>{"One"});
    EXPECT_EQ(view->calls, (std::vector<std::string>{"playerControls", "player"}));
    view->calls.clear();
    model->showThumbnails();
    EXPECT_EQ(view->calls, (std::vector<std::string>{"dismissPlayer", "gridControls"}));

    // Deleting several: all of them go, the selection with them.
    model->selectionDidChange(IndexSet{0, 2});
    // Rows 0 and 2 (Local and Two) go. The selection is cleared at once, before the store write
    // lands.
    model->deleteSelected();
    EXPECT_FALSE(model->selectedIndexSet().has_value());
    waitForItems(1);
    EXPECT_EQ(names(), std::vector<std::string>{"One"});
    EXPECT_TRUE(view->saw("apply +0 -2 ~0"));
    // An empty selection from the grid counts as none.
    model->selectionDidChange(IndexSet{});
    EXPECT_FALSE(model->selectedIndexSet().has_value());
}

TEST_F(MediaBrowserViewModelTest, AnItemBeingSavedCanNeitherBePlayedNorHidesItsExport) {
    makeModel(false);
    // An empty sync, so the only row is the locally created record.
    syncWith({});
    std::optional<StorableItem> record;
    library->localStorage()->createMedia("Saving", "2026-06-01T10:00:00.000+0000", [&](StorableItem i) { record = i; });
    ASSERT_TRUE(runMainLoopUntil([&] { return record.has_value(); }));
    waitForItems(1);
    attachView();
    EXPECT_FALSE(model->isExporting({0, 0})) << "no export runs for it yet";

    // A save that the queue holds (it fails at once: there is no clip).
    auto queue = library->exportQueue();
    // The export id is built from the record's store ID, which ties the queue entry to this list
    // row.
    const ExportIdentifier id{record->storeID()};
    const auto clip = makeTempDir("out") / "Saving.mp4";
    std::ofstream(clip) << "the clip";
    // The wait ends when the queue reports an error for this save; the entry stays in the queue.
    queue->add(id, {}, std::nullopt, clip, kBackendDestination, "Saving", true);
    ASSERT_TRUE(runMainLoopUntil([&] { return queue->item(id) && queue->item(id)->error(); }));
    // A failed save still counts as exporting while it remains in the queue.
    EXPECT_TRUE(model->isExporting({0, 0}));
    EXPECT_EQ(model->item({0, 0})->exporting(), queue->item(id));
    // A row past the end gives false.
    EXPECT_FALSE(model->isExporting({0, 5})) << "outside the list";

    model->selectionDidChange(IndexSet{0});
    // A row being saved does not play, and the screen stays on thumbnails.
    model->playSelected();
    EXPECT_EQ(model->active(), MediaBrowserScreen::thumbnail);
    EXPECT_TRUE(view->played.empty());

    // The progress refresh runs every 0.2 s while a save is in the queue.
    view->calls.clear();
    // 0.4 s at a 0.2 s interval gives exactly two refreshes.
    timers.advance(0.4);
    EXPECT_EQ(std::count(view->calls.begin(), view->calls.end(), "progress"), 2);
    // Once cancelled, the save leaves the queue and the refresh stops.
    queue->cancel(id);
    EXPECT_FALSE(model->isExporting({0, 0}));
    view->calls.clear();
    timers.advance(0.4);
    EXPECT_FALSE(view->saw("progress"));
    // Stopping by hand leaves no timer running.
    model->stopProgressTimer();
    EXPECT_FALSE(model->progressTimerRunning());
}

TEST_F(MediaBrowserViewModelTest, TheFirstSyncComesShortlyAfterTheStartOnlyWhenSignedIn) {
    // Signed out, no sync runs after a full second and no timer is left pending.
    makeModel(false);
    timers.advance(1.0);
    EXPECT_EQ(fetcher->fetches, 0);
    EXPECT_EQ(timers.pending(), 0);
    model.reset();
    library->list()->setDelegate(nullptr);

    makeModel(true);
    attachView();
    // 0.09 s, then 0.11 s in total: the first fetch starts between the two, and starting it turns
    // the spinner on and shows the loader.
    timers.advance(0.09);
    EXPECT_EQ(fetcher->fetches, 0);
    timers.advance(0.02);
    ASSERT_EQ(fetcher->fetches, 1);
    EXPECT_TRUE(view->saw("spin"));
    EXPECT_EQ(view->cover().back(), "showLoader");

    // The grid is refreshed half a second after the sync has ended.
    fetcher->answer({});
    ASSERT_TRUE(runMainLoopUntil([&] { return library->isSynched(); }));
    EXPECT_TRUE(view->saw("stopSpin"));
    view->calls.clear();
    // At 0.49 s nothing covers the grid yet. At 0.51 s the empty message replaces the loader.
    timers.advance(0.49);
    EXPECT_TRUE(view->cover().empty());
    timers.advance(0.02);
    EXPECT_EQ(view->cover(), (std::vector<std::string>{"hideLoader", "empty"}));

    // Hidden (no view): the callbacks change nothing visible and do not fail.
    model->setView({});
    // With no view attached, neither the sync nor the delayed refresh records anything on the old
    // view.
    view->calls.clear();
    model->syncLibrary();
    ASSERT_TRUE(runMainLoopUntil([&] { return fetcher->success != nullptr; }));
    fetcher->answer({});
    ASSERT_TRUE(runMainLoopUntil([&] { return !library->synchronizer()->syncInProgress(); }));
    timers.advance(1.0);
    model->refresh();
    EXPECT_TRUE(view->calls.empty());
}

}  // namespace
}  // namespace pm
