// The media lists of the browser over a library store: order, filters,
// search, what an item shows, and the change reports after store writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "backend_client/backend_config.h"
#include "library/media_list.h"
#include "library/search_key.h"
#include "platform/defaults.h"
#include "platform/store/sqlite_database.h"
#include "support/test_util.h"

namespace pm {
namespace {

using test::makeTempDir;
using test::runMainLoopUntil;

// An uploaded cloud record; with sharedBy set it appears only under shared videos, and without it,
// under the user's own.
std::shared_ptr<VideoJSONItem> record(const std::string& id, const std::string& name, const std::string& createdAt,
                                      std::optional<std::string> sharedBy = std::nullopt) {
    auto v = std::make_shared<VideoJSONItem>();
    v->id = id;
    v->f.name = name;
    v->f.createdAt = createdAt;
    v->f.sharedBy = std::move(sharedBy);
    v->f.status = "uploaded";
    return v;
}

// Records each change report as text, in order, such as "insert 3", and counts fetches and
// finished batches; applyChanges closes each batch.
class RecordingDelegate final : public MediaListDelegate {
public:
    std::vector<std::string> events;
    int fetches = 0, batches = 0;
    void mediaListWillChange() override { events.push_back("will"); }
    void mediaListDidInsert(IndexPath at) override { events.push_back("insert " + std::to_string(at.item)); }
    void mediaListDidDelete(IndexPath at) override { events.push_back("delete " + std::to_string(at.item)); }
    void mediaListDidUpdate(IndexPath at) override { events.push_back("update " + std::to_string(at.item)); }
    void applyChanges() override {
        events.push_back("apply");
        ++batches;
    }
    void mediaListDidFetch() override { ++fetches; }
};

class MediaListTest : public ::testing::Test {
protected:
    // The list has no results until a show or search call fetches; the delegate is set before any
    // of those calls.
    void SetUp() override {
        store = std::make_shared<CoreDataStorage>(makeTempDir("list") / "Videos.sqlite");
        ASSERT_TRUE(store->isOpen());
        list = MediaList::make(store, settings);
        delegate = std::make_shared<RecordingDelegate>();
        list->setDelegate(delegate);
    }
    // Waits for the store write itself; the list's change reports arrive later, on the main loop,
    // which is why waitForBatch exists.
    void add(std::vector<std::shared_ptr<Media>> records) {
        store->insert(records);
        store->waitForWrites();
    }
    // Reads section 0 in display order; a show or search call must come first, or sectionInfo is
    // empty.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < list->sectionInfo()->numberOfObjects; ++i)
            out.push_back(list->object({0, static_cast<int>(i)})->name());
        return out;
    }
    std::vector<std::string> searchFor(const std::string& text) {
        list->search(text);
        return names();
    }
    // Runs the main loop until the list has told of the next change batch.
    void waitForBatch() {
        // The count is taken on entry, so a batch that arrived earlier does not end the wait.
        const int before = delegate->batches;
        ASSERT_TRUE(runMainLoopUntil([&] { return delegate->batches > before; }));
    }
    // Scans the whole store by stored name and returns the store id and cloud identifier; an
    // unknown name fails the test and gives an empty item.
    StorableItem itemNamed(const std::string& name) {
        for (const auto& v : store->fetchAll())
            if (v.nameValue == name) return StorableItem(v.id, v.identifier);
        ADD_FAILURE() << name;
        return StorableItem({}, std::nullopt);
    }

    // The settings the list is handed: the web application of its share links.
    UserDefaults settings{makeTempDir("list-settings") / "defaults.json"};
    std::shared_ptr<CoreDataStorage> store;
    std::shared_ptr<MediaList> list;
    std::shared_ptr<RecordingDelegate> delegate;
};

TEST_F(MediaListTest, NewestFirstByTheCreationTextWithOwnAndSharedFilters) {
    EXPECT_FALSE(list->sectionInfo()) << "nothing before the first fetch";
    add({record("1", "March", "2026-03-01T10:00:00.000+0000"),
         record("2", "May shared", "2026-05-01T10:00:00.000+0000", "friend@example.com"),
         record("3", "April", "2026-04-01T10:00:00.000+0000"),
         // Another shape sorts by its characters, not its time ("2026-0" < "2026/").
         record("4", "Slashes", "2026/01/01"), record("5", "No date", "")});
    std::optional<StorableItem> exporting;
    // A record created locally, rather than inserted from the cloud, is listed among the user's
    // own videos as well.
    store->createMedia("Exporting", "2026-06-01T10:00:00.000+0000", [&](StorableItem i) { exporting = i; });
    ASSERT_TRUE(runMainLoopUntil([&] { return exporting.has_value(); }));

    list->showMyVideos();
    EXPECT_EQ(delegate->fetches, 1);
    // The order follows the raw creation text, descending: "2026/" is above "2026-0", so Slashes
    // comes first, and the empty text sorts last; the shared record is left out.
    EXPECT_EQ(names(), (std::vector<std::string>{"Slashes", "Exporting", "April", "March", "No date"}));
    // Each show call fetches again and reports it once through mediaListDidFetch.
    list->showSharedVideos();
    EXPECT_EQ(delegate->fetches, 2);
    EXPECT_EQ(names(), std::vector<std::string>{"May shared"});
    EXPECT_EQ(list->object({0, 0})->sharedBy(), "friend@example.com");
}

TEST_F(MediaListTest, SearchIgnoresCaseAndAccentsAndTakesEveryCharacterLiterally) {
    add({record("1", "Lab notes", "2026-03-01T10:00:00.000+0000"),
         record("2", "ABC", "2026-03-02T10:00:00.000+0000", "friend@example.com"),
         record("3", "Crème brûlée", "2026-03-03T10:00:00.000+0000"),
         record("4", "ÉCOLE d'été", "2026-03-04T10:00:00.000+0000"),
         record("5", "100% done", "2026-03-05T10:00:00.000+0000"),
         record("6", "100 percent", "2026-03-06T10:00:00.000+0000"),
         record("7", "snake_case", "2026-03-07T10:00:00.000+0000"),
         record("8", "snakeXcase", "2026-03-08T10:00:00.000+0000"),
         record("9", "it's \"quoted\"", "2026-03-09T10:00:00.000+0000"),
         record("10", "Straße", "2026-03-10T10:00:00.000+0000")});
    // The list is on shared videos, yet the first search below returns the user's own records as
    // well.
    list->showSharedVideos();
    struct Case {
        std::string text;
        std::vector<std::string> names;
    };
    // Each text is folded for case and accents and matched as plain characters: % and _ match only
    // themselves, so "e_c" finds snake_case but not snakeXcase, and results keep newest-first
    // order, which puts "it's" (id 9) before ÉCOLE (id 4).
    const std::vector<Case> cases{
        {"ab", {"ABC", "Lab notes"}},  // own and shared alike, whatever the filter before
        {"LAB", {"Lab notes"}},
        {"creme", {"Crème brûlée"}},
        {"BRULEE", {"Crème brûlée"}},
        {"crème", {"Crème brûlée"}},
        {"ecole d'ete", {"ÉCOLE d'été"}},
        {"école", {"ÉCOLE d'été"}},
        {"%", {"100% done"}},
        {"0%", {"100% done"}},
        {"_", {"snake_case"}},
        {"e_c", {"snake_case"}},
        {"'", {"it's \"quoted\"", "ÉCOLE d'été"}},
        {"\"quoted\"", {"it's \"quoted\""}},
        {"' OR 1=1 --", {}},
        {"straße", {"Straße"}},
        {"nothing like it", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(searchFor(c.text), c.names);
    }
    // The empty text shows the own videos only.
    EXPECT_EQ(searchFor("").size(), 9u);
    EXPECT_EQ(store->fetchAll().size(), 10u) << "a search changes nothing";
}

TEST_F(MediaListTest, SearchFindsRenamedRecordsAndRecordsOfAnOlderStore) {
    // A store of the first schema version, made before the search key.
    const auto file = makeTempDir("old") / "Videos.sqlite";
    {
        store::Database db;
        ASSERT_TRUE(db.open(file));
        // Builds the first-version tables by hand, with no search key column, and stamps user
        // version 1.
        ASSERT_TRUE(db.execute(
            "CREATE TABLE shared_video (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT, device_name TEXT,"
            " duration REAL, identifier TEXT, local_path TEXT, name TEXT, raw_url TEXT, shared_by TEXT,"
            " share_id TEXT, small_thumbnail_path TEXT, status TEXT, storage_mode TEXT, thumbnail_path TEXT)"));
        ASSERT_TRUE(db.execute("CREATE TABLE deleted_video (id INTEGER PRIMARY KEY AUTOINCREMENT, identifier TEXT)"));
        ASSERT_TRUE(db.execute("INSERT INTO shared_video (name, identifier) VALUES ('Ångström run', 'a')"));
        ASSERT_TRUE(db.setUserVersion(1));
    }
    // Opening the store brings the old row into search, so "angstrom" matches "Ångström run".
    auto old = std::make_shared<CoreDataStorage>(file);
    ASSERT_TRUE(old->isOpen());
    auto oldList = MediaList::make(old, settings);
    oldList->search("angstrom");
    ASSERT_EQ(oldList->sectionInfo()->numberOfObjects, 1u);

    // An export renamed by its cloud record is found by its new name.
    std::optional<StorableItem> item;
    old->createMedia("clip 1", "2026-03-01T10:00:00.000+0000", [&](StorableItem i) { item = i; });
    ASSERT_TRUE(runMainLoopUntil([&] { return item.has_value(); }));
    auto cloud = record("c", "Déjà vu", "2026-03-01T10:00:00.000+0000");
    // updateMedia with the cloud record renames the local export, and the search then matches
    // "DEJA" against the new name "Déjà vu".
    old->updateMedia(*item, *cloud);
    old->waitForWrites();
    oldList->search("DEJA");
    ASSERT_EQ(oldList->sectionInfo()->numberOfObjects, 1u);
    EXPECT_EQ(oldList->object({0, 0})->name(), "Déjà vu");
}

TEST_F(MediaListTest, SearchKeyFoldsCaseAndAccents) {
    // The key lowercases and strips accents but keeps spaces, digits, % and _ as they are; the
    // empty string stays empty.
    EXPECT_EQ(searchKey("Crème Brûlée"), "creme brulee");
    EXPECT_EQ(searchKey("ÅNGSTRÖM"), "angstrom");
    EXPECT_EQ(searchKey("Plain ASCII 100%_x"), "plain ascii 100%_x");
    EXPECT_EQ(searchKey(""), "");
}

TEST_F(MediaListTest, WhatAnItemShows) {
    // Share links are built from this web application address followed by /share/ and the share
    // id.
    settings.set(BackendSettings::kWebApplicationURL, std::string("http://127.0.0.1:9"));
    // TZ is saved, set to UTC so the date text is the same on every machine, and restored at the
    // end.
    const char* oldTz = std::getenv("TZ");
    const std::optional<std::string> savedTz = oldTz ? std::optional<std::string>(oldTz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();

    auto full = record("vid", "Full", "2020-05-01T10:00:00.000+0000");
    full->f.shareId = "abc";
    full->f.storageMode = "dropbox";
    full->f.smallThumbnail = "";
    full->f.thumbnail = "/thumbs/large.jpg";
    full->f.rawUrl = "https://example.com/v.mp4";
    full->f.duration = 12.5f;
    // A local record with neither a cloud id nor a creation text.
    auto bare = std::make_shared<LocalMedia>(LocalMedia("Bare", std::nullopt, std::string("uploaded")));
    auto odd = record("odd", "Odd", "01/05/2020");
    odd->f.shareId = "";
    odd->f.storageMode = "pelmarot";
    odd->f.smallThumbnail = "/thumbs/small.jpg";
    odd->f.thumbnail = "/thumbs/large.jpg";
    odd->f.rawUrl = "";
    add({full, bare, odd});
    list->showMyVideos();
    std::map<std::string, std::shared_ptr<DisplayableMedia>> items;
    for (std::size_t i = 0; i < 3; ++i) {
        auto item = list->object({0, static_cast<int>(i)});
        items[item->name()] = item;
    }
    auto f = items.at("Full"), b = items.at("Bare"), o = items.at("Odd");
    // A creation text in the ISO shape shows as "May 01, 2020"; a missing one or one in another
    // shape shows as empty.
    EXPECT_EQ(f->createdDate(), "May 01, 2020");
    EXPECT_EQ(b->createdDate(), "");
    EXPECT_EQ(o->createdDate(), "");
    // A link needs a non-empty share id, so Odd's empty one and Bare's missing one give none.
    EXPECT_EQ(f->shareLink(), "http://127.0.0.1:9/share/abc");
    EXPECT_FALSE(o->shareLink());
    EXPECT_FALSE(b->shareLink());
    // Only the dropbox storage mode reads as not kept at the backend; pelmarot and no mode both
    // read as kept.
    EXPECT_FALSE(f->keptAtBackend());
    EXPECT_TRUE(o->keptAtBackend());
    EXPECT_TRUE(b->keptAtBackend());
    // A non-empty small thumbnail wins; Full's empty small one falls back to the large one, and
    // with neither the path is empty.
    EXPECT_EQ(f->thumbnailPath(), "/thumbs/large.jpg");
    EXPECT_EQ(o->thumbnailPath(), "/thumbs/small.jpg");
    EXPECT_EQ(b->thumbnailPath(), "");
    EXPECT_EQ(f->rawUrl(), "https://example.com/v.mp4");
    // An empty raw URL reads as none, just like a missing one.
    EXPECT_FALSE(o->rawUrl());
    EXPECT_EQ(f->videoId(), "vid");
    EXPECT_EQ(b->videoId(), "");
    EXPECT_DOUBLE_EQ(*f->duration(), 12.5);
    EXPECT_FALSE(f->exporting());
    // Two reads of one position are two items over the same record.
    EXPECT_NE(list->object({0, 0}), list->object({0, 0}));
    EXPECT_EQ(list->object({0, 0})->exportID(), list->object({0, 0})->exportID());

    if (savedTz)
        setenv("TZ", savedTz->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(MediaListTest, StoreWritesArriveAsInsertsDeletesMovesAndUpdates) {
    add({record("a", "A", "2026-03-04T00:00:00.000+0000"), record("b", "B", "2026-03-03T00:00:00.000+0000"),
         record("c", "C", "2026-03-02T00:00:00.000+0000"), record("d", "D", "2026-03-01T00:00:00.000+0000")});
    list->showMyVideos();
    ASSERT_EQ(names(), (std::vector<std::string>{"A", "B", "C", "D"}));

    // An insertion at the top and one in the middle.
    delegate->events.clear();
    add({record("n", "New", "2026-03-05T00:00:00.000+0000"), record("m", "Mid", "2026-03-02T12:00:00.000+0000")});
    waitForBatch();
    // Insert positions are new positions: New at 0, and Mid at 3, after New, A and B.
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"will", "insert 0", "insert 3", "apply"}));
    EXPECT_EQ(names(), (std::vector<std::string>{"New", "A", "B", "Mid", "C", "D"}));

    // Deletions (old positions).
    delegate->events.clear();
    store->remove({itemNamed("A").storeID(), itemNamed("D").storeID()});
    waitForBatch();
    // Delete positions are the old ones in New, A, B, Mid, C, D: A at 1 and D at 5.
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"will", "delete 1", "delete 5", "apply"}));

    // A change of the creation text moves C to the top: once as an insertion
    // at its new position, once as a deletion at its old one.
    delegate->events.clear();
    LocalMedia newer;
    newer.f.createdAt = "2026-04-01T00:00:00.000+0000";
    // C sat at 3 in New, B, Mid, C, and its newer creation text takes it to 0.
    store->updateMedia(itemNamed("C"), newer);
    store->waitForWrites();
    waitForBatch();
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"will", "insert 0", "delete 3", "apply"}));
    EXPECT_EQ(names(), (std::vector<std::string>{"C", "New", "B", "Mid"}));

    // A change in place.
    delegate->events.clear();
    // Only the status changes, so B keeps position 2 in C, New, B, Mid and is reported as updated
    // there.
    store->updateMedia(itemNamed("B"), LocalMedia::withStatus(MediaStatus::uploading));
    store->waitForWrites();
    waitForBatch();
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"will", "update 2", "apply"}));

    // A write outside the results (a shared video) makes no batch; the
    // next write that does is one batch.
    delegate->events.clear();
    add({record("s", "Shared", "2026-05-01T00:00:00.000+0000", "friend@example.com")});
    // Waits 50 ms to show that no batch follows the shared record.
    test::runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(delegate->events.empty());

    // Several saves in a row arrive as one batch.
    store->remove({itemNamed("Mid").storeID()});
    add({record("z", "Zed", "2026-01-01T00:00:00.000+0000")});
    waitForBatch();
    // The extra wait shows that no second batch follows.
    test::runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"will", "delete 3", "insert 3", "apply"}));
    EXPECT_EQ(names(), (std::vector<std::string>{"C", "New", "B", "Zed"}));

    // The positions name the stored items, in ascending order.
    auto items = list->storedItems({3, 0});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].videoIdentifier(), "c");
    EXPECT_EQ(items[1].videoIdentifier(), "z");
}

TEST(ListChanges, MovesAreTheRecordsOutsideTheLongestRunInOrder) {
    // Rows for the given ids, each at revision 0.
    auto rows = [](std::vector<std::int64_t> ids) {
        std::vector<CoreDataStorage::ListRow> out;
        for (auto id : ids) out.push_back({StoreID{id, "SharedVideo", 1}, 0, std::nullopt});
        return out;
    };
    struct Case {
        std::vector<std::int64_t> before, after;
        std::vector<std::size_t> removals, insertions;
        std::vector<std::pair<std::size_t, std::size_t>> moves;
    };
    // Removals are old positions, insertions are new ones, and moves are (old, new) pairs for
    // records outside the longest run kept in order: in 4,1,2,3 the run 1,2,3 stays, so 4 moves
    // from 3 to 0; in 3,9,1 record 2 is removed at 1, 9 is inserted at 1, and 3 moves from 2 to 0.
    const std::vector<Case> cases{
        {{1, 2, 3}, {1, 2, 3}, {}, {}, {}},
        {{}, {1, 2}, {}, {0, 1}, {}},
        {{1, 2}, {}, {0, 1}, {}, {}},
        {{1, 2, 3, 4}, {4, 1, 2, 3}, {}, {}, {{3, 0}}},
        {{1, 2, 3, 4}, {2, 3, 4, 1}, {}, {}, {{0, 3}}},
        {{1, 2, 3}, {3, 9, 1}, {1}, {1}, {{2, 0}}},
    };
    for (const auto& c : cases) {
        const auto changes = listChanges(rows(c.before), rows(c.after));
        EXPECT_EQ(changes.removals, c.removals);
        EXPECT_EQ(changes.insertions, c.insertions);
        EXPECT_EQ(changes.moves, c.moves);
        EXPECT_TRUE(changes.updates.empty());
    }
    // A record updated in place is an update at its old position; a moved
    // one is a move only.
    auto before = rows({1, 2, 3}), after = rows({3, 1, 2});
    // Records 3 and 2 both change revision: 2 stays in the run, so it is an update at its old
    // position 1, while 3 moves from 2 to 0 and is not also an update.
    after[0].revision = 1;
    after[2].revision = 4;
    const auto changes = listChanges(before, after);
    EXPECT_EQ(changes.updates, std::vector<std::size_t>{1});
    EXPECT_EQ(changes.moves, (std::vector<std::pair<std::size_t, std::size_t>>{{2, 0}}));
}

}  // namespace
}  // namespace pm
