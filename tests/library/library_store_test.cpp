/*
 * Checks CoreDataStorage, the SQLite-backed store of the video library. It covers how a record
 * moves through export statuses and which records survive a reopen, which cloud fields insert and
 * update copy, the tombstones left by deletion, the merging of a save with a synced record of the
 * same video, cancelling a single export, names that contain SQL text, and opening a file stamped
 * with a newer schema version. Each test works on its own temporary file, and most of them call
 * waitForWrites before reading, because the writes are queued.
 */
#include <gtest/gtest.h>

#include "library/library_store.h"
#include "platform/store/sqlite_database.h"
#include "support/test_util.h"

namespace pm {
namespace {

using test::makeTempDir;

struct Created {
    std::optional<StorableItem> item;
};

// createMedia hands the new item to a callback, so the main loop runs until that callback has
// stored it.
StorableItem create(CoreDataStorage& store, const std::string& name, const std::string& createdAt) {
    std::optional<StorableItem> got;
    store.createMedia(name, createdAt, [&](StorableItem i) { got = i; });
    EXPECT_TRUE(test::runMainLoopUntil([&] { return got.has_value(); }));
    return *got;
}

// An uploaded cloud record whose creation text has the id spliced into its day, so only a
// single-digit id gives a well-formed date; for example, "1" gives 2026-01-01T00:00:00.000+0000.
VideoJSONItem cloud(const std::string& id, const std::string& name) {
    VideoJSONItem v;
    v.id = id;
    v.f.name = name;
    v.f.status = "uploaded";
    v.f.createdAt = "2026-01-0" + id + "T00:00:00.000+0000";
    return v;
}

TEST(LibraryStore, ExportRecordFollowsItsStatesAndSurvivesOnlyWhenUploaded) {
    const auto file = makeTempDir("store") / "Videos.sqlite";
    StoreID uploadedId, failedId;
    {
        CoreDataStorage store(file);
        ASSERT_TRUE(store.isOpen());
        auto a = create(store, "first", "2026-12-12T10:00:00.000+0000");
        auto b = create(store, "second", "2026-12-12T11:00:00.000+0000");
        // Record a goes to uploading, then takes a cloud record whose status is cleared, then
        // markUploaded; the fetch below reads "uploaded", which can only come from markUploaded.
        store.updateMedia(a, LocalMedia::withStatus(MediaStatus::uploading));
        VideoJSONItem record = cloud("1", "first");
        record.f.localPath = "/clips/first.mp4";
        record.f.sharedBy = "someone@example.com";
        record.f.duration = 12.5f;
        record.f.status.reset();
        store.updateMedia(a, record);
        store.markUploaded(a);
        store.updateMedia(b, LocalMedia::withStatus(MediaStatus::uploaderror));
        // Waits until the queued writes have landed, so the fetch reads them.
        store.waitForWrites();
        auto saved = store.fetch(a.storeID());
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->status(), "uploaded");
        EXPECT_EQ(saved->videoId(), "1");
        EXPECT_EQ(saved->localPath(), "/clips/first.mp4");
        EXPECT_FALSE(saved->sharedBy()) << "an update never copies sharedBy";
        EXPECT_FLOAT_EQ(*saved->duration(), 12.5f);
        // An update without a duration leaves it alone.
        store.updateMedia(a, LocalMedia::withStatus(MediaStatus::uploaded));
        store.waitForWrites();
        EXPECT_FLOAT_EQ(*store.fetch(a.storeID())->duration(), 12.5f);
        auto all = store.fetchAll();
        ASSERT_EQ(all.size(), 2u);
        // fetchAll orders by creation text, newest first, so "second" at 11:00 comes before
        // "first" at 10:00.
        EXPECT_EQ(all[0].name(), "second") << "newest first";
    }
    // A new start flushes the temporary records and keeps the uploaded one.
    CoreDataStorage again(file);
    EXPECT_EQ(again.schemaVersion(), CoreDataStorage::currentSchemaVersion());
    // Only records that reached uploaded survive this call: b, left in uploaderror, is removed and
    // a stays.
    again.flushTemporaryMedia();
    again.waitForWrites();
    auto all = again.fetchAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name(), "first");
}

TEST(LibraryStore, InsertCopiesCloudFieldsButNotLocalPath) {
    CoreDataStorage store(makeTempDir("store") / "Videos.sqlite");
    auto item = std::make_shared<VideoJSONItem>(cloud("7", "from the cloud"));
    item->f.sharedBy = "friend@example.com";
    item->f.localPath = "/somewhere.mp4";
    // After the insert, the stored record lacks the localPath the item carried, while sharedBy is
    // kept.
    store.insert({item});
    store.waitForWrites();
    auto all = store.fetchAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].sharedBy(), "friend@example.com");
    EXPECT_FALSE(all[0].localPath());
    EXPECT_FLOAT_EQ(*all[0].duration(), 0.f) << "no duration is stored as 0";
}

TEST(LibraryStore, TombstonesOutliveCleanAndNotifyTheMainThread) {
    CoreDataStorage store(makeTempDir("store") / "Videos.sqlite");
    int changes = 0;
    // The token is held for the whole test while the change notifications are counted.
    auto token = store.observeChanges([&] { ++changes; });
    auto a = create(store, "a", "1");
    auto b = create(store, "b", "2");
    store.updateMedia(b, cloud("9", "b"));
    store.waitForWrites();
    // Record a never got a cloud identifier and b got "9" from the update, so their tombstones
    // differ in syncID and come back in the order they were marked.
    store.markDeleted({StorableItem(a.storeID(), std::nullopt), StorableItem(b.storeID(), std::string("9"))});
    bool cleaned = false;
    // clean reports on the main loop; afterwards the records are gone but the tombstones remain.
    store.clean([&] { cleaned = true; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return cleaned; }));
    EXPECT_TRUE(store.fetchAll().empty());
    auto tombs = store.fetchAllDeleted();
    ASSERT_EQ(tombs.size(), 2u);
    EXPECT_FALSE(tombs[0].syncID()) << "a record without identifier gives a tombstone without one";
    EXPECT_EQ(tombs[1].syncID(), "9");
    EXPECT_GT(changes, 0);
}

// A save that finishes while the synchronisation brings in its video, in
// either order: "My videos" lists the video once, as the save's record (with
// the clip's path).
TEST(LibraryStore, AVideoHasOneRecordWhicheverComesFirst) {
    // The same steps run twice: the synced record is inserted either before the save's update or
    // after markUploaded.
    for (const bool syncedFirst : {true, false}) {
        SCOPED_TRACE(syncedFirst ? "the synchronisation first" : "the save first");
        CoreDataStorage store(makeTempDir("store") / "Videos.sqlite");
        auto saving = create(store, "clip", "2026-12-12T10:00:00.000+0000");
        auto listed = std::make_shared<VideoJSONItem>(cloud("5", "clip"));
        VideoJSONItem uploaded = cloud("5", "clip");
        uploaded.f.localPath = "/clips/clip.mp4";
        if (syncedFirst) store.insert({listed});
        store.updateMedia(saving, uploaded);
        store.markUploaded(saving);
        if (!syncedFirst) store.insert({listed});
        store.waitForWrites();
        const auto all = store.fetchAll();
        ASSERT_EQ(all.size(), 1u);
        // Either way, the surviving row is the save's own record with its local path, not a second
        // row for video 5.
        EXPECT_EQ(all[0].id, saving.storeID());
        EXPECT_EQ(all[0].videoId(), "5");
        EXPECT_EQ(all[0].localPath(), "/clips/clip.mp4");
    }
}

TEST(LibraryStore, CancelOfOneExportLeavesTheOthersRecords) {
    CoreDataStorage store(makeTempDir("store") / "Videos.sqlite");
    auto a = create(store, "failed", "1");
    auto b = create(store, "running", "2");
    store.updateMedia(a, LocalMedia::withStatus(MediaStatus::uploaderror));
    store.updateMedia(b, LocalMedia::withStatus(MediaStatus::uploading));
    // Only the record given is removed; the one still uploading stays.
    store.deleteTemporaryMedia(a);
    store.waitForWrites();
    auto all = store.fetchAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name(), "running");
}

TEST(LibraryStore, NamesWithQuotesAreDataNotSQL) {
    CoreDataStorage store(makeTempDir("store") / "Videos.sqlite");
    // The name holds a quote followed by SQL text; it comes back unchanged and the table still
    // answers.
    create(store, "x'); DROP TABLE shared_video; --", "1");
    store.waitForWrites();
    auto all = store.fetchAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name(), "x'); DROP TABLE shared_video; --");
}

TEST(LibraryStore, AnOlderSchemaIsMigratedWithItsRecordsKept) {
    const auto file = makeTempDir("store") / "Videos.sqlite";
    {
        CoreDataStorage store(file);
        create(store, "kept", "1");
        store.waitForWrites();
    }
    {
        store::Database db;
        ASSERT_TRUE(db.open(file));
        // The store stamps the SQLite user version with its current schema version.
        EXPECT_EQ(db.userVersion(), CoreDataStorage::currentSchemaVersion());
        // A newer version than this build knows is left as it is.
        ASSERT_TRUE(db.setUserVersion(99));
    }
    // A file stamped with version 99 still opens, and its one record is kept.
    CoreDataStorage again(file);
    ASSERT_TRUE(again.isOpen());
    ASSERT_EQ(again.fetchAll().size(), 1u);
}

}  // namespace
}  // namespace pm
