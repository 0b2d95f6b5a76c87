// The cloud library: the reconciliation of local records, tombstones and the
// cloud list; the cloud video fetcher against the local backend; the media
// library's synchronisation; and the delete passes that carry local
// deletions to the backend.
#include <gtest/gtest.h>

#include <set>

#include "backend_client/pulse.h"
#include "backend_client/video_records.h"
#include "library/cloud_media_fetcher.h"
#include "library/synchronizer.h"
#include "library_fixture.h"
#include "share/application_saves.h"
#include "share/clip_save.h"
#include "share/export_queue.h"
#include "share/share_destination.h"
#include "support/scratch_settings.h"
#include "support/support_fakes.h"

namespace pm {
namespace {

using namespace test;
using json = nlohmann::json;

// --- Reconciliation -----------------------------------------------------------------

SharedVideo localRecord(std::int64_t row, std::optional<std::string> identifier, std::string status = "uploaded") {
    // The record's store row is `row` in the "SharedVideo" table. The tables below compare
    // deletions by this row alone, so each case gives every record its own row. Records built with
    // no identifier are what the table calls export records, and reconcile is expected never to
    // delete them.
    SharedVideo v;
    v.id = StoreID{row, "SharedVideo", 1};
    v.identifier = std::move(identifier);
    v.statusValue = std::move(status);
    return v;
}

DeletedVideo tombstone(std::int64_t row, std::optional<std::string> identifier) {
    // Tombstone rows are numbered apart from record rows and matched by identifier only. In the
    // pending-deletion case, tombstone row 1 holds "b", and the record deleted is store row 2,
    // whose identifier is "b".
    DeletedVideo d;
    d.id = StoreID{row, "DeletedVideo", 1};
    d.identifier = std::move(identifier);
    return d;
}

VideoJSONItem cloudItem(const std::string& id, std::optional<std::string> sharedBy = std::nullopt,
                        std::string name = "") {
    // Items built without sharedBy are own videos, and items built with it are shared ones. An
    // empty `name` falls back to "video <id>", so a case cannot ask for an empty name.
    VideoJSONItem v;
    v.id = id;
    v.f.sharedBy = std::move(sharedBy);
    v.f.name = name.empty() ? "video " + id : name;
    return v;
}

// One row of the table: the three inputs to reconcile and the plan expected back. Deletions are
// checked as store rows and insertions as cloud identifiers, both in order, so every case also
// fixes the order.
struct ReconcileCase {
    const char* what;
    std::vector<SharedVideo> local;
    std::vector<DeletedVideo> tombstones;
    std::vector<VideoJSONItem> cloud;
    std::vector<std::int64_t> deletedRows;                     // store rows deleted, in order
    std::vector<std::string> insertedIds;                      // cloud videos inserted, in order
    std::vector<std::optional<std::string>> insertedSharedBy;  // empty: not checked
};

TEST(Reconcile, TableOfCases) {
    // Worked example from the ordering case: store rows 9 "z", 3 "y" and 5 "keep" against cloud
    // n2, keep, n1 give deletions 9 then 3, in store order rather than row order, and insertions
    // n2 then n1, in cloud order.
    const std::vector<ReconcileCase> cases{
        {"an empty store takes the whole cloud list, own videos first",
         {},
         {},
         {cloudItem("a"), cloudItem("b"), cloudItem("s", "friend@x")},
         {},
         {"a", "b", "s"},
         {std::nullopt, std::nullopt, "friend@x"}},
        {"records both sides list are left alone, even when the cloud values differ",
         {localRecord(1, "a"), localRecord(2, "b")},
         {},
         {cloudItem("b", std::nullopt, "renamed"), cloudItem("a")},
         {},
         {},
         {}},
        {"a record the cloud no longer lists is deleted",
         {localRecord(1, "a"), localRecord(2, "gone"), localRecord(3, "c")},
         {},
         {cloudItem("a"), cloudItem("c")},
         {2},
         {},
         {}},
        {"an empty cloud list deletes every record with an identifier, and no export record",
         {localRecord(1, "a"), localRecord(2, std::nullopt, "uploading"), localRecord(3, "b"),
          localRecord(4, std::nullopt, "uploaderror"), localRecord(5, std::nullopt, "yetToStart")},
         {},
         {},
         {1, 3},
         {},
         {}},
        {"a video whose deletion is pending does not come back, and its record goes",
         {localRecord(1, "a"), localRecord(2, "b")},
         {tombstone(1, "b"), tombstone(2, "never-stored")},
         {cloudItem("a"), cloudItem("b"), cloudItem("never-stored"), cloudItem("new")},
         {2},
         {"new"},
         {}},
        {"a tombstone without an identifier hides nothing",
         {},
         {tombstone(1, std::nullopt), tombstone(2, "")},
         {cloudItem("a")},
         {},
         {"a"},
         {}},
        {"a video in the own and the shared list is inserted once, as the own video",
         {},
         {},
         {cloudItem("a"), cloudItem("both"), cloudItem("both", "friend@x"), cloudItem("s", "friend@x")},
         {},
         {"a", "both", "s"},
         {std::nullopt, std::nullopt, "friend@x"}},
        {"a video listed twice that is stored already is neither inserted nor deleted",
         {localRecord(7, "both")},
         {},
         {cloudItem("both"), cloudItem("both", "friend@x")},
         {},
         {},
         {}},
        {"a cloud item with an empty identifier is dropped; a record with one is never deleted",
         {localRecord(1, "")},
         {},
         {cloudItem(""), cloudItem("x")},
         {},
         {"x"},
         {}},
        {"deletions keep the store's order, insertions the cloud's",
         {localRecord(9, "z"), localRecord(3, "y"), localRecord(5, "keep")},
         {},
         {cloudItem("n2"), cloudItem("keep"), cloudItem("n1")},
         {9, 3},
         {"n2", "n1"},
         {}},
        {"identifiers compare exactly (case matters)",
         {localRecord(1, "ABC")},
         {tombstone(1, "Def")},
         {cloudItem("abc"), cloudItem("def")},
         {1},
         {"abc", "def"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The three-argument call passes no unreadable identifiers; the next test covers the
        // four-argument form.
        const SyncPlan plan = reconcile(c.local, c.tombstones, c.cloud);
        std::vector<std::int64_t> rows;
        // Only the row of each deleted StoreID is compared.
        for (const auto& id : plan.deletions) rows.push_back(id.row);
        EXPECT_EQ(rows, c.deletedRows);
        std::vector<std::string> ids;
        std::vector<std::optional<std::string>> sharedBy;
        for (const auto& item : plan.insertions) {
            ids.push_back(item.id);
            sharedBy.push_back(item.f.sharedBy);
        }
        EXPECT_EQ(ids, c.insertedIds);
        // An empty expected list skips the sharedBy check. The two cases that fill it check that
        // own items carry none and that shared items keep the sharing account.
        if (!c.insertedSharedBy.empty()) {
            EXPECT_EQ(sharedBy, c.insertedSharedBy);
        }
    }
}

// A record the app cannot read (another account's name that is a number) is
// left out of the list, but its video is still there: the stored record of
// that identifier is neither deleted nor replaced, in the own list or the
// shared one.
TEST(Reconcile, AVideoListedWithAnUnreadableRecordIsNeitherDeletedNorInserted) {
    // Like ReconcileCase, plus the identifiers the fetcher could not read; sharedBy is not checked
    // in this table.
    struct Case {
        const char* what;
        std::vector<SharedVideo> local;
        std::vector<DeletedVideo> tombstones;
        std::vector<VideoJSONItem> cloud;
        std::vector<std::string> unreadable;
        std::vector<std::int64_t> deletedRows;
        std::vector<std::string> insertedIds;
    };
    // Worked example from the first case: records own1, own2 and gone against a cloud list of own1
    // alone, with own2 unreadable, delete only row 3. own2 stays because it is still listed,
    // though unreadably, and nothing is inserted for it.
    const std::vector<Case> cases{
        {"a stored video whose record cannot be read stays; one the cloud no longer lists goes",
         {localRecord(1, "own1"), localRecord(2, "own2"), localRecord(3, "gone")},
         {},
         {cloudItem("own1")},
         {"own2"},
         {3},
         {}},
        {"an unreadable video not stored yet is not inserted", {}, {}, {cloudItem("a")}, {"new"}, {}, {"a"}},
        {"listed readable in one list and unreadable in the other: neither inserted nor deleted",
         {localRecord(1, "both")},
         {},
         {cloudItem("both"), cloudItem("other", "friend@x")},
         {"both"},
         {},
         {"other"}},
        {"the same when it is not stored", {}, {}, {cloudItem("both", "friend@x")}, {"both"}, {}, {}},
        {"a pending deletion still takes its record",
         {localRecord(1, "del")},
         {tombstone(1, "del")},
         {},
         {"del"},
         {1},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fourth argument names videos the cloud lists whose records were left out of `cloud`
        // because they could not be read.
        const SyncPlan plan = reconcile(c.local, c.tombstones, c.cloud, c.unreadable);
        std::vector<std::int64_t> rows;
        for (const auto& id : plan.deletions) rows.push_back(id.row);
        EXPECT_EQ(rows, c.deletedRows);
        std::vector<std::string> ids;
        for (const auto& item : plan.insertions) ids.push_back(item.id);
        EXPECT_EQ(ids, c.insertedIds);
    }
}

// --- Against the local backend ----------------------------------------------------------

json videoRecord(const std::string& id, const std::string& status = "uploaded", const std::string& name = "") {
    // A video record as the local backend stores it. The fetcher test expects only status
    // "uploaded" to be listed, so "created" makes a draft, and it reads the duration 4.5 back as a
    // float.
    return json{{"videoId", id},    {"name", name.empty() ? "video " + id : name},
                {"status", status}, {"createdAt", "2026-03-01T10:00:00.000+0000"},
                {"duration", 4.5},  {"storageMode", "pelmarot"}};
}

// Each test starts signed in as `me`, with `friendAccount` and `stranger` on the server to own and
// share videos.
class CloudLibraryTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        // A fatal failure here skips the test body when signing in fails.
        ASSERT_TRUE(signIn());
        me = server.ensureAccount("me@localhost", "Local", "User");
        friendAccount = server.ensureAccount("friend@example.com", "Friend", "User");
        stranger = server.ensureAccount("stranger@example.com", "Some", "One");
    }

    // `items` stays empty unless the success callback ran. `calls` counts both callbacks, so a
    // test sees whether exactly one of them came.
    struct Fetched {
        std::optional<std::vector<VideoJSONItem>> items;
        std::vector<std::string> unreadableIds;
        std::vector<PelmarotError> failures;
        int calls = 0;
    };
    // Builds a fresh fetcher on the session for each call. It runs the main loop until the first
    // callback and then 50 ms more, so a second callback would still be counted before the result
    // is returned. The fetcher and the captured `f` both live until then.
    Fetched fetch(bool silently) {
        Fetched f;
        CloudMediaFetcher fetcher(accountSession());
        fetcher.fetchItems(
            silently,
            [&](CloudVideoList list) {
                ++f.calls;
                f.items = std::move(list.items);
                f.unreadableIds = std::move(list.unreadableIds);
            },
            [&](const ProcessType& process, const PelmarotError& error) {
                ++f.calls;
                // Every failure is expected under the FileList process, whose title the failure
                // alerts also carry.
                EXPECT_EQ(process, ProcessType::FileList());
                f.failures.push_back(error);
            });
        EXPECT_TRUE(runMainLoopUntil([&] { return f.calls > 0; }));
        runMainLoopFor(std::chrono::milliseconds(50));  // no second call
        return f;
    }

    std::vector<std::string> storedIds() {
        // Pending writes are waited for before reading, and the identifiers are then sorted. A
        // record without one shows as "-", which sorts before letters and digits, so the
        // expectations list it first.
        library->localStorage()->waitForWrites();
        std::vector<std::string> ids;
        for (const auto& v : library->localStorage()->fetchAll()) ids.push_back(v.identifier.value_or("-"));
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Runs one synchronisation of the library to its end.
    void syncLibrary(bool silently = true) {
        // The count is taken before asking, because `completions` keeps counting across syncs. The
        // completion callback is set anew each time, replacing any the test set.
        int before = completions;
        library->syncDidComplete = [this] { ++completions; };
        library->sync(silently);
        ASSERT_TRUE(runMainLoopUntil([&] { return completions > before; }));
    }

    // Waits until the delete synchroniser is idle again.
    void waitForDeletePass() {
        // Once the pass ends, the store's writes are waited for and the loop runs 20 ms more.
        // Tombstone removals and list updates made as the pass finishes are then visible to the
        // checks.
        ASSERT_TRUE(runMainLoopUntil([&] { return !library->mediaDeleteSynchronizer()->isSynching(); }));
        library->localStorage()->waitForWrites();
        runMainLoopFor(std::chrono::milliseconds(20));
    }

    std::vector<std::string> deletePaths() {
        // Paths of DELETE requests, in the order the server received them since the journal was
        // last cleared.
        std::vector<std::string> paths;
        for (const auto& e : server.journal())
            if (e.method == "DELETE") paths.push_back(e.path);
        return paths;
    }

    std::int64_t backendHas(const std::string& videoId) {
        // The server's database is read under its mutex. A result of 1 means the video is still
        // there, 0 that it is gone, and -1 that the count query gave no row.
        std::lock_guard lock(server.dbMutex());
        store::Statement q(server.database(), "SELECT COUNT(*) FROM videos WHERE id = ?");
        q.bind(1, videoId);
        const std::int64_t n = q.step() ? q.integer(0) : -1;
        return n;
    }

    // Stores records for these cloud identifiers and deletes them from the
    // list, leaving their tombstones.
    void deleteLocally(const std::vector<std::string>& ids) {
        // Records are inserted and written first so that they have store rows. The lookup then
        // walks `ids` in the given order, so the tombstones, and the DELETEs sent for them, follow
        // that order (v2, v1, v3 in the three-tombstone test).
        auto store = library->localStorage();
        std::vector<std::shared_ptr<Media>> records;
        for (const auto& id : ids) {
            auto v = std::make_shared<VideoJSONItem>();
            v->id = id;
            v->f.name = "video " + id;
            records.push_back(v);
        }
        store->insert(records);
        store->waitForWrites();
        std::vector<StorableItem> items;
        for (const auto& id : ids)
            for (const auto& v : store->fetchAll())
                if (v.identifier == id) items.emplace_back(v.id, v.identifier);
        // Each identifier must match exactly one stored record. A duplicate or a missing one fails
        // here, before anything is marked deleted.
        ASSERT_EQ(items.size(), ids.size());
        store->markDeleted(items);
        store->waitForWrites();
    }

    std::vector<std::optional<std::string>> tombstones() {
        // Identifiers of the tombstones still stored, read after pending writes. An empty vector
        // means every pending deletion was carried out or dropped.
        library->localStorage()->waitForWrites();
        std::vector<std::optional<std::string>> ids;
        for (const auto& t : library->localStorage()->fetchAllDeleted()) ids.push_back(t.identifier);
        return ids;
    }

    // `me` is the signed-in account; the other two only own and share videos on the server.
    localbackend::Account me, friendAccount, stranger;
    // Counts syncDidComplete calls over the whole test; syncLibrary compares against it.
    int completions = 0;
};

TEST_F(CloudLibraryTest, FetcherListsOwnThenSharedUploadedVideosOfTheSignedInAccountOnly) {
    server.addVideos(me,
                     {videoRecord("own1"), videoRecord("own2"), videoRecord("draft", "created"), videoRecord("own3")});
    // Of the friend's videos, only f1 and f2 are uploaded and shared with `me`. notShared is never
    // shared, and fDraft is shared but not uploaded, so neither is listed.
    server.addVideos(friendAccount, {videoRecord("f1"), videoRecord("f2"), videoRecord("notShared"),
                                     videoRecord("fDraft", "created")});
    server.addVideos(stranger, {videoRecord("s1")});
    server.shareVideo(friendAccount, "f1", {"me@localhost", "someone@else"});
    server.shareVideo(friendAccount, "f2", {"me@localhost"});
    server.shareVideo(friendAccount, "f2", {"me@localhost"});  // shared twice, listed once
    server.shareVideo(friendAccount, "fDraft", {"me@localhost"});
    // s1 is shared with the friend, not with `me`, so it must not appear.
    server.shareVideo(stranger, "s1", {"friend@example.com"});
    server.shareVideo(me, "own1", {"me@localhost"});  // an own video shared with oneself

    auto got = fetch(true);
    ASSERT_TRUE(got.items) << (got.failures.empty() ? "" : got.failures[0].description());
    std::vector<std::string> ids;
    for (const auto& v : *got.items) ids.push_back(v.id);
    // Own videos come first in the order added, then shared ones: five items, with the draft and
    // every unshared or foreign video missing.
    EXPECT_EQ(ids, (std::vector<std::string>{"own1", "own2", "own3", "f1", "f2"}));
    EXPECT_FALSE((*got.items)[0].f.sharedBy) << "an own video has no sharedBy";
    EXPECT_EQ((*got.items)[3].f.sharedBy, "friend@example.com");
    EXPECT_EQ((*got.items)[0].f.name, "video own1");
    EXPECT_FLOAT_EQ(*(*got.items)[0].f.duration, 4.5f);

    // Each list is asked for exactly once, and both requests carry the query status=uploaded.
    const auto own = server.journal("GET", "/v1/videos");
    const auto shared = server.journal("GET", "/v1/shared_videos");
    ASSERT_EQ(own.size(), 1u);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(own[0].query.find("status")->second, "uploaded");
    EXPECT_EQ(shared[0].query.find("status")->second, "uploaded");
    // The own-list request carries the signed-in session's device token as a bearer token and asks
    // for JSON.
    EXPECT_EQ(own[0].header("Authorization"), "Bearer " + *accountSession().deviceToken());
    EXPECT_EQ(own[0].header("Accept"), "application/json");
}

// What is made for an account other than the signed-in one works for that
// account: its library lists and deletes the account's own videos, and its
// heartbeat names it, each request carrying that account's device token and
// never the session's.
TEST_F(CloudLibraryTest, WhatIsMadeForAnotherAccountCarriesThatAccountsToken) {
    // A second device token for the friend. It must differ from the session's, or the header
    // checks below could not tell which token was sent.
    const auto friendToken = deviceTokenOf(friendAccount, "friend-device");
    ASSERT_TRUE(friendToken);
    ASSERT_NE(accountSession().deviceToken(), friendToken);
    // The handed account carries the friend's token with the fixture's error handling, HTTP
    // session and settings.
    test::HandedAccount handed(*friendToken, backendErrors(), httpSession(), accountSession().settings());
    server.addVideos(me, {videoRecord("mine")});
    server.addVideos(friendAccount, {videoRecord("theirs"), videoRecord("gone")});
    // After this, the journal holds only the requests made for the friend below.
    server.clearJournal();

    // A new library on its own store file replaces the fixture's, so nothing stored for `me` is in
    // it.
    library = std::make_unique<PelmarotMediaLibrary>(handed, pm::test::unfinishedSaves(), &pm::test::neededRecordings(),
                                                     makeTempDir("friend") / "Videos.sqlite");
    syncLibrary();
    EXPECT_EQ(storedIds(), (std::vector<std::string>{"gone", "theirs"}));
    auto list = library->list();
    list->showMyVideos();
    ASSERT_EQ(list->sectionInfo()->numberOfObjects, 2u);
    // Which of the friend's two videos comes first is left open, so the checks below use `deleted`
    // and the sum of both counts.
    const std::string deleted = list->object({0, 0})->videoId();
    library->deleteAt({0});
    waitForDeletePass();
    test::ManualTimers timers;
    // The heartbeat gets manual timers and is sent by execute; the wait below expects exactly one
    // POST.
    AppPulseTask heartbeat(handed, "9.8.7", timers);
    heartbeat.execute();
    ASSERT_TRUE(runMainLoopUntil([&] { return server.journal("POST", "/v1/heartbeat").size() == 1; }));

    EXPECT_EQ(backendHas("mine"), 1);
    EXPECT_EQ(backendHas(deleted), 0);
    // Exactly one of the friend's videos remains, 1 + 0 or 0 + 1.
    EXPECT_EQ(backendHas("theirs") + backendHas("gone"), 1);
    std::set<std::string> asked;
    for (const auto& e : server.journal()) {
        // Only API paths count. The key cuts the path at the first slash after "/v1/":
        // "/v1/videos/gone" becomes "/v1/videos" because that slash is at index 10, while
        // "/v1/heartbeat" has none and stays whole.
        if (e.path.rfind("/v1/", 0) != 0) continue;
        asked.insert(e.method + " " + e.path.substr(0, e.path.find('/', 4)));
        EXPECT_EQ(e.header("Authorization"), "Bearer " + *friendToken) << e.method << " " << e.path;
    }
    // Four kinds of request were made, each checked above to carry the friend's token.
    EXPECT_EQ(asked, (std::set<std::string>{"GET /v1/videos", "GET /v1/shared_videos", "DELETE /v1/videos",
                                            "POST /v1/heartbeat"}));
}

// Every request made for an account goes through the HTTP session that
// account carries. Here that session asks a busy backend again: each of the
// library's, the video record's and the heartbeat's requests outlives one
// busy answer, which a request sent through any other session (one that
// does not ask again) would have ended in failure.
TEST_F(CloudLibraryTest, WhatIsMadeForAnAccountGoesThroughTheSessionItCarries) {
    const auto friendToken = deviceTokenOf(friendAccount, "friend-device");
    ASSERT_TRUE(friendToken);
    // Retry waits are scaled down to keep the test short, and DELETE is added to the methods the
    // policy asks again for.
    http::RetryPolicy retries;
    retries.scale = 0.01;
    retries.methods.insert("DELETE");
    http::Session patient({retries});
    // Here the handed account carries the patient session instead of the fixture's.
    test::HandedAccount handed(*friendToken, backendErrors(), patient, accountSession().settings());
    server.addVideos(friendAccount, {videoRecord("theirs"), videoRecord("gone")});
    library = std::make_unique<PelmarotMediaLibrary>(handed, pm::test::unfinishedSaves(), &pm::test::neededRecordings(),
                                                     makeTempDir("patient") / "Videos.sqlite");
    test::ManualTimers timers;
    AppPulseTask heartbeat(handed, "9.8.7", timers);

    struct Case {
        const char* what;
        const char* method;
        const char* path;
        std::function<bool()> run;  // true: what was asked for was done
    } cases[] = {
        {"the library's list", "GET", "/v1/videos",
         [&] {
             // Not silent: had the list failed, an alert would be shown, which the check after
             // each case rules out.
             syncLibrary(false);
             return storedIds() == std::vector<std::string>{"gone", "theirs"};
         }},
        {"a video's record", "GET", "/v1/videos/theirs",
         [&] {
             std::optional<std::string> fetched;
             // The failure callback sets an empty string so the wait ends either way; only the
             // record's own id counts as success.
             fetchVideo(
                 handed, "theirs", ProcessType::VideoPlayback(), [&](const VideoJSONItem& item) { fetched = item.id; },
                 [&](const std::string&) { fetched = ""; });
             return runMainLoopUntil([&] { return fetched.has_value(); }) && fetched == "theirs";
         }},
        {"a deletion", "DELETE", "/v1/videos/gone",
         [&] {
             // The store's record for "gone" is gathered and handed to deleteItems, whose
             // tombstone the pass then sends.
             std::vector<StorableItem> gone;
             for (const auto& v : library->localStorage()->fetchAll())
                 if (v.identifier == "gone") gone.emplace_back(v.id, v.identifier);
             library->deleteItems(gone);
             waitForDeletePass();
             // Done means the backend row is gone and no tombstone is left to try again.
             return backendHas("gone") == 0 && tombstones().empty();
         }},
        {"the heartbeat", "POST", "/v1/heartbeat",
         [&] {
             heartbeat.execute();
             // The journal is cleared before each case, so two heartbeats are the busy answer and
             // the repeat.
             return runMainLoopUntil([&] { return server.journal("POST", "/v1/heartbeat").size() == 2; });
         }},
    };
    // The fault answers busy once; with `times` at 1, the repeated request gets the normal answer.
    localbackend::Fault busyOnce;
    busyOnce.status = 503;
    busyOnce.times = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no faults, an empty journal and no alerts, and then faults only
        // its own method and path. The other requests of a case, such as the shared list during
        // the sync, answer normally.
        server.clearFaults();
        server.clearJournal();
        presenter->alerts.clear();
        server.setFault(c.method, c.path, busyOnce);
        EXPECT_TRUE(c.run());
        // Two requests at that path: the busy one and the one asked again.
        EXPECT_EQ(server.journal(c.method, c.path).size(), 2u) << "asked again after the busy answer";
        EXPECT_TRUE(presenter->alerts.empty()) << presenter->alerts.front().title;
    }
}

TEST_F(CloudLibraryTest, FetcherGivesAnEmptyListForAnEmptyLibrary) {
    // Not silent, so any failure would raise an alert. The empty library must give a single
    // success with an empty list.
    auto got = fetch(false);
    ASSERT_TRUE(got.items);
    EXPECT_TRUE(got.items->empty());
    EXPECT_EQ(got.calls, 1);
    EXPECT_TRUE(presenter->alerts.empty());
}

TEST_F(CloudLibraryTest, FetcherFailures) {
    struct Case {
        const char* what;
        const char* failingPath;
        localbackend::Fault fault;
        bool silently;
        std::size_t sharedRequests;  // whether the second request went out
        std::size_t fileListAlerts;
    };
    // Silent cases expect no FileList alert and the others exactly one. When the own list fails,
    // the shared list is never asked for. When the shared list fails after the own list arrived,
    // no partial list is delivered.
    const std::vector<Case> cases{
        {"the shared list fails after the own list arrived",
         "/v1/shared_videos",
         {500, R"({"error":"boom"})"},
         true,
         1,
         0},
        {"the own list fails: the shared list is not asked for", "/v1/videos", {503, ""}, false, 0, 1},
        {"a 2xx reply that is no list of video records", "/v1/videos", {200, R"({"videos":[]})"}, false, 0, 1},
        {"a 2xx reply that is not JSON", "/v1/shared_videos", {200, "<html>hello</html>", "text/html"}, true, 1, 0},
    };
    // One own video, so a successful own list is not empty and only the faulted request can make
    // the fetch fail.
    server.addVideos(me, {videoRecord("own1")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.clearFaults();
        server.clearJournal();
        presenter->alerts.clear();
        // The fault replaces the backend's answer for GET on this path with its status and body.
        server.setFault("GET", c.failingPath, c.fault);
        auto got = fetch(c.silently);
        EXPECT_FALSE(got.items) << "no success";
        EXPECT_EQ(got.failures.size(), 1u);
        EXPECT_EQ(got.calls, 1);
        EXPECT_EQ(server.journal("GET", "/v1/shared_videos").size(), c.sharedRequests);
        std::size_t fileList = 0;
        for (const auto& a : presenter->alerts)
            if (a.title == ProcessType::FileList().title()) ++fileList;
        EXPECT_EQ(fileList, c.fileListAlerts);
    }
    // None of these failures signs out, unlike the 401 in the next test.
    EXPECT_TRUE(signOuts.empty());
}

TEST_F(CloudLibraryTest, AnInvalidSessionSignsOutEvenWhenSilent) {
    // A 401 with this error code, which the test expects to be read as DeviceIdTokenInvalid.
    server.setFault("GET", "/v1/videos", {401, R"({"errorCode":1003})"});
    auto got = fetch(true);
    EXPECT_FALSE(got.items);
    ASSERT_EQ(got.failures.size(), 1u);
    EXPECT_EQ(got.failures[0].code(), ServerErrorCode::DeviceIdTokenInvalid);
    ASSERT_TRUE(runMainLoopUntil([&] { return !signOuts.empty(); }));
    // Exactly one sign-out, made with the argument false.
    EXPECT_EQ(signOuts, std::vector<bool>{false});
    // The alert comes although the fetch was silent, and it carries the InvalidSession title.
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].title, localizedString("InvalidSession"));
}

TEST_F(CloudLibraryTest, SyncBringsTheCloudListIntoTheStoreAndKeepsExportRecords) {
    server.addVideos(me, {videoRecord("own1"), videoRecord("own2")});
    server.addVideos(friendAccount, {videoRecord("f1")});
    server.shareVideo(friendAccount, "f1", {"me@localhost"});
    // An export still under way (no identifier) and a record the cloud lost.
    std::optional<StorableItem> exporting;
    // A record made by createMedia has no identifier; once marked uploading, it is the export
    // still under way.
    library->localStorage()->createMedia("clip", "2026-03-02T10:00:00.000+0000",
                                         [&](StorableItem i) { exporting = i; });
    ASSERT_TRUE(runMainLoopUntil([&] { return exporting.has_value(); }));
    library->localStorage()->updateMedia(*exporting, LocalMedia::withStatus(MediaStatus::uploading));
    auto lost = std::make_shared<VideoJSONItem>();
    lost->id = "lost";
    // "lost" is stored but not at the backend, so the sync must delete it.
    library->localStorage()->insert(std::vector<std::shared_ptr<Media>>{lost});

    int starts = 0;
    library->syncDidStart = [&] { ++starts; };
    // Not synched until the first sync completes.
    EXPECT_FALSE(library->isSynched());
    syncLibrary();
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(library->isSynched());
    // The export record survives as "-", "lost" is gone, and the three cloud videos are stored.
    EXPECT_EQ(storedIds(), (std::vector<std::string>{"-", "f1", "own1", "own2"}));
    const auto records = library->localStorage()->fetchAll();
    for (const auto& r : records) {
        if (r.identifier == "f1") {
            EXPECT_EQ(r.sharedByValue, "friend@example.com");
        }
        if (r.identifier == "own1") {
            EXPECT_FALSE(r.sharedByValue);
            EXPECT_EQ(r.nameValue, "video own1");
            EXPECT_EQ(r.statusValue, "uploaded");
        }
        if (!r.identifier) {
            EXPECT_EQ(r.statusValue, "uploading");
        }
    }

    // 1 % of a library changes: one video goes, one comes, one is renamed.
    std::map<std::string, std::int64_t> rows;
    for (const auto& r : records)
        if (r.identifier) rows[*r.identifier] = r.id.row;
    {
        // own2 is removed straight from the server's database, under its mutex, so the next list
        // leaves it out.
        std::lock_guard lock(server.dbMutex());
        server.database().execute("DELETE FROM videos WHERE id = 'own2'");
    }
    // own1 is given again with a new name, and own4 is added; the sync must insert own4 and delete
    // own2.
    server.addVideos(me, {videoRecord("own1", "uploaded", "renamed in the cloud"), videoRecord("own4")});
    syncLibrary();
    EXPECT_EQ(storedIds(), (std::vector<std::string>{"-", "f1", "own1", "own4"}));
    for (const auto& r : library->localStorage()->fetchAll()) {
        if (r.identifier == "own1") {
            EXPECT_EQ(r.id.row, rows["own1"]) << "a stored record is never replaced";
            EXPECT_EQ(r.nameValue, "video own1") << "nor updated";
        }
        if (r.identifier == "f1") {
            EXPECT_EQ(r.id.row, rows["f1"]);
        }
    }
}

// Another account shares videos whose records the app cannot read (a name
// that is a number, a length that is text): "My videos" still fills with
// the own videos and every readable shared one, and the log names the
// records left out. The shared list is the backend's reply as it stands.
TEST_F(CloudLibraryTest, AnUnreadableSharedRecordIsLeftOutAndTheLibraryStillLoads) {
    server.addVideos(me, {videoRecord("own1"), videoRecord("own2")});
    // f1 and f4 carry sharedBy themselves. f2's name is a number and f3's duration a string: these
    // are the two records the sync must leave out.
    json good = videoRecord("f1");
    good["sharedBy"] = "friend@example.com";
    json numberName = videoRecord("f2");
    numberName["name"] = 42;
    json textLength = videoRecord("f3");
    textLength["duration"] = "12.5";
    json alsoGood = videoRecord("f4");
    alsoGood["sharedBy"] = "friend@example.com";
    const json shared = json::array({good, numberName, textLength, alsoGood});
    // The shared-list reply is this array as dumped, so the fetcher reads the records exactly as
    // built here.
    server.setFault("GET", "/v1/shared_videos", {200, shared.dump()});

    // Collects the log during the sync so its lines can be matched below.
    test::LogCapture capture;
    syncLibrary(false);
    // Only readable records are stored: f1 and f4 from the shared list, own1 and own2 from the own
    // list.
    EXPECT_EQ(storedIds(), (std::vector<std::string>{"f1", "f4", "own1", "own2"}));
    EXPECT_TRUE(presenter->alerts.empty()) << presenter->alerts.front().message;
    EXPECT_TRUE(
        capture.contains("[Library] Left out 2 record(s) of the list shared_videos that could not be read; kept 2"))
        << capture.text();
    // Element indexes count from 0, so f2 is element 1 of the array and f3 element 2.
    EXPECT_TRUE(capture.contains(R"(shared_videos: element 1 (videoId "f2"): "name" is not a string)"));
    EXPECT_TRUE(capture.contains(R"(shared_videos: element 2 (videoId "f3"): "duration" is not a number)"));
}

// The own list names a stored video whose record cannot be read: its row in
// "My videos" stays as it was, its local file included, and comes to no harm
// at later syncs; the same holds for the shared list. A video the cloud no
// longer lists at all still goes.
TEST_F(CloudLibraryTest, AStoredVideoWhoseRecordCannotBeReadKeepsItsRow) {
    // Four records stored directly, each named "video <id>", so the checks below can tell a
    // replaced or renamed row.
    auto store = library->localStorage();
    std::vector<std::shared_ptr<Media>> stored;
    for (const char* id : {"own1", "own2", "f1", "gone"}) {
        auto v = std::make_shared<VideoJSONItem>();
        v->id = id;
        v->f.name = std::string("video ") + id;
        stored.push_back(v);
    }
    store->insert(stored);
    store->waitForWrites();
    std::map<std::string, std::int64_t> rows;
    for (const auto& r : store->fetchAll()) rows[r.identifier.value_or("")] = r.id.row;

    // own1 is readable and here named "a", while own2's name is a number.
    server.setFault("GET", "/v1/videos", {200, R"([{"videoId":"own1","name":"a"},{"videoId":"own2","name":42}])"});
    // f1's duration is text and f9's name an array, so both shared records are unreadable.
    server.setFault("GET", "/v1/shared_videos",
                    {200, R"([{"videoId":"f1","sharedBy":"friend@example.com","duration":"long"},)"
                          R"({"videoId":"f9","name":["x"]}])"});
    const auto fetched = fetch(true);
    ASSERT_TRUE(fetched.items);
    // Unreadable identifiers come own list first, then shared, each in element order.
    EXPECT_EQ(fetched.unreadableIds, (std::vector<std::string>{"own2", "f1", "f9"}));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        syncLibrary();
        // own2 and f1 stay because they are listed, though unreadably. "gone" goes because no list
        // names it, and f9 is never inserted.
        EXPECT_EQ(storedIds(), (std::vector<std::string>{"f1", "own1", "own2"}));
        for (const auto& r : store->fetchAll()) {
            const std::string id = r.identifier.value_or("");
            EXPECT_EQ(r.id.row, rows[id]) << id << " was replaced";
            // Names stay "video <id>": own1 keeps its stored name, not the cloud's "a".
            EXPECT_EQ(r.nameValue, "video " + id);
        }
    }
}

TEST_F(CloudLibraryTest, ASecondSyncWhileOneRunsDoesNothing) {
    server.addVideos(me, {videoRecord("own1")});
    server.setFault("GET", "/v1/videos", {200, R"([{"videoId":"own1"}])", "application/json", 300});
    int starts = 0;
    library->syncDidStart = [&] { ++starts; };
    library->syncDidComplete = [&] { ++completions; };
    // The second sync is asked for right after the first, with no main loop run in between, so it
    // comes while the first is under way.
    library->sync(true);
    library->sync(false);
    ASSERT_TRUE(runMainLoopUntil([&] { return completions > 0; }));
    // 400 ms more, so a second sync, had it started, would show in the starts, the completions and
    // the journal.
    runMainLoopFor(std::chrono::milliseconds(400));
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(completions, 1);
    // A single list request, so the second sync never reached the backend.
    EXPECT_EQ(server.journal("GET", "/v1/videos").size(), 1u);
    EXPECT_EQ(storedIds(), std::vector<std::string>{"own1"});
    // Once it has ended, the next one runs.
    syncLibrary();
    EXPECT_EQ(starts, 2);
}

TEST_F(CloudLibraryTest, AFailedSyncLeavesTheStoreAndStillCompletes) {
    server.addVideos(me, {videoRecord("own1")});
    syncLibrary();
    ASSERT_EQ(storedIds(), std::vector<std::string>{"own1"});
    server.clearJournal();
    // The shared list fails after an own list that no longer holds own1.
    server.setFault("GET", "/v1/videos", {200, "[]"});
    server.setFault("GET", "/v1/shared_videos", {500, ""});
    library->clean([] {});
    library->localStorage()->waitForWrites();
    // After clean, isSynched must be false. With the faults cleared, the next sync leaves own1
    // stored.
    EXPECT_FALSE(library->isSynched()) << "a clean resets the flag";
    server.clearFaults();
    syncLibrary();
    EXPECT_TRUE(library->isSynched());
    EXPECT_EQ(storedIds(), std::vector<std::string>{"own1"});

    server.setFault("GET", "/v1/videos", {200, "[]"});
    server.setFault("GET", "/v1/shared_videos", {500, ""});
    // The same faults, now not silent: the store keeps own1, and exactly one FileList alert is
    // shown.
    syncLibrary(false);
    EXPECT_EQ(storedIds(), std::vector<std::string>{"own1"}) << "a failed sync changes nothing";
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].title, ProcessType::FileList().title());
}

TEST_F(CloudLibraryTest, ThreeTombstonesGoOutAsThreeDeletesOneAfterAnother) {
    server.addVideos(me, {videoRecord("v1"), videoRecord("v2"), videoRecord("v3"), videoRecord("keep")});
    // deleteLocally keeps this order, so the tombstones go out as v2, v1, v3.
    deleteLocally({"v2", "v1", "v3"});
    // An empty deleteItems still starts a pass over the tombstones already stored.
    library->deleteItems({});
    waitForDeletePass();
    EXPECT_EQ(deletePaths(), (std::vector<std::string>{"/v1/videos/v2", "/v1/videos/v1", "/v1/videos/v3"}));
    EXPECT_TRUE(tombstones().empty());
    EXPECT_EQ(backendHas("v1") + backendHas("v2") + backendHas("v3"), 0);
    EXPECT_EQ(backendHas("keep"), 1);
    // The token check is made on v1's request only.
    for (const auto& e : server.journal("DELETE", "/v1/videos/v1"))
        EXPECT_EQ(e.header("Authorization"), "Bearer " + *accountSession().deviceToken());
}

TEST_F(CloudLibraryTest, DeleteAtRemovesListItemsAndTheirVideosAtTheBackend) {
    server.addVideos(me, {videoRecord("a"), videoRecord("b"), videoRecord("c")});
    syncLibrary();
    auto list = library->list();
    list->showMyVideos();
    ASSERT_EQ(list->sectionInfo()->numberOfObjects, 3u);
    const std::string first = list->object({0, 0})->videoId();
    const std::string last = list->object({0, 2})->videoId();
    // Positions 0 and 2 of the list of three own videos: the first and the last.
    library->deleteAt({0, 2});
    waitForDeletePass();
    // Only the middle video is left once the list has taken the deletions.
    ASSERT_TRUE(runMainLoopUntil([&] { return list->sectionInfo()->numberOfObjects == 1; }));
    EXPECT_EQ(deletePaths(), (std::vector<std::string>{"/v1/videos/" + first, "/v1/videos/" + last}));
    EXPECT_EQ(backendHas(first) + backendHas(last), 0);
    EXPECT_TRUE(tombstones().empty());
    // The next sync keeps them deleted.
    syncLibrary();
    // The two deleted videos do not come back: one record remains.
    EXPECT_EQ(storedIds().size(), 1u);
}

// The user's own road: a clip saved and shared, deleted in "My videos" soon
// after (while the save is still noted, for its link to be said again should
// the program end now), the library synchronised, the program ended and
// started again (which goes on with the saves the last run left noted) and
// synchronised once more. The video stays deleted: in the list and at the
// backend, not uploaded anew.
TEST_F(CloudLibraryTest, ASavedAndSharedClipDeletedInMyVideosStaysDeleted) {
    // The save stays noted for 60 s, so it is still noted when the program starts again below.
    PelmarotClipSave::linkKeptSeconds() = 60;
    // Both starts use this store file, so the second start reads what the first left.
    const auto storeFile = makeTempDir("own-road") / "Videos.sqlite";
    int saved = 0;
    std::vector<std::string> failed;
    // Makes the library with an export queue whose results are counted in `saved` and `failed`,
    // which both starts share.
    const auto startProgram = [&] {
        library = std::make_unique<PelmarotMediaLibrary>(accountSession(), pm::test::unfinishedSaves(),
                                                         &pm::test::neededRecordings(), storeFile);
        auto queue = library->exportQueue();
        queue->setSaveJobs(std::make_shared<ClipSaveJobs>(saveServices()));
        queue->didComplete = [&](ExportItem&, const Media&) { ++saved; };
        queue->didFail = [&](ExportItem&, const PelmarotError& error) { failed.push_back(error.description()); };
    };
    startProgram();
    // One recording is exported to the backend destination.
    library->exportQueue()->enqueue({record(RecordingRecipe{}, 1000)}, std::nullopt, exportFolder / "Talk.mp4",
                                    kBackendDestination, "Talk.mp4", false);
    ASSERT_TRUE(runMainLoopUntil([&] { return saved == 1 || !failed.empty(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(failed.empty()) << failed.front();
    const auto records = library->localStorage()->fetchAll();
    ASSERT_EQ(records.size(), 1u);
    // After the save, the record carries the backend's identifier.
    ASSERT_TRUE(records[0].identifier);
    const std::string id = *records[0].identifier;
    ASSERT_EQ(backendHas(id), 1);

    auto list = library->list();
    list->showMyVideos();
    ASSERT_TRUE(runMainLoopUntil([&] { return list->sectionInfo()->numberOfObjects == 1; }));
    // A sync first confirms the record as the only stored video.
    syncLibrary();
    ASSERT_EQ(storedIds(), std::vector<std::string>{id});
    library->deleteAt({0});
    waitForDeletePass();
    ASSERT_TRUE(runMainLoopUntil([&] { return list->sectionInfo()->numberOfObjects == 0; }));
    syncLibrary();
    EXPECT_TRUE(storedIds().empty()) << "the deleted video came back";
    // One DELETE was sent, for this video.
    EXPECT_EQ(deletePaths(), std::vector<std::string>{"/v1/videos/" + id});
    EXPECT_EQ(backendHas(id), 0) << "the video is still at the backend";
    EXPECT_TRUE(tombstones().empty());

    // Resetting the library ends the first run; the second start makes a new library on the same
    // store file.
    library.reset();
    startProgram();
    library->exportQueue()->resumeInterruptedUploads();
    // The loop runs 500 ms first, so resumed work is under way before the queue's idle state is
    // trusted.
    runMainLoopFor(std::chrono::milliseconds(500));
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return library->exportQueue()->pendingCount() == 0 && library->exportQueue()->activeExport().empty(); },
        std::chrono::seconds(60)));
    syncLibrary();
    EXPECT_TRUE(storedIds().empty()) << "the deleted video came back after the start";
    // The only upload is still the first run's.
    EXPECT_EQ(server.journal("POST", "/v1/videos").size(), 1u) << "the deleted video was uploaded anew";
    EXPECT_EQ(pasteboard->texts.size(), 1u) << "a link of the deleted video was put on the clipboard again";
    EXPECT_TRUE(failed.empty()) << failed.front();
    EXPECT_EQ(saved, 1);
}

TEST_F(CloudLibraryTest, A404DropsTheTombstoneAndEndsThePass) {
    server.addVideos(me, {videoRecord("later")});
    // "missing" is not at the backend, so its DELETE gets a 404, while "later" is there.
    deleteLocally({"missing", "later"});
    library->deleteItems({});
    waitForDeletePass();
    // The 404 ends the pass: "later" is never asked for and keeps its tombstone, while "missing"
    // loses its own.
    EXPECT_EQ(deletePaths(), std::vector<std::string>{"/v1/videos/missing"});
    EXPECT_EQ(tombstones(), std::vector<std::optional<std::string>>{"later"});
    EXPECT_EQ(backendHas("later"), 1);
}

TEST_F(CloudLibraryTest, AnotherAccountsVideoIsNeverDeleted) {
    server.addVideos(friendAccount, {videoRecord("f1")});
    server.shareVideo(friendAccount, "f1", {"me@localhost"});
    syncLibrary();
    ASSERT_EQ(storedIds(), std::vector<std::string>{"f1"});
    auto list = library->list();
    // The shared view lists f1, so position 0 is the friend's video.
    list->showSharedVideos();
    library->deleteAt({0});
    waitForDeletePass();
    // A DELETE is still sent, and the backend keeps f1.
    EXPECT_EQ(deletePaths(), std::vector<std::string>{"/v1/videos/f1"});
    EXPECT_EQ(backendHas("f1"), 1) << "only the owner deletes a video";
    EXPECT_TRUE(tombstones().empty()) << "the backend answered: not retried";
}

TEST_F(CloudLibraryTest, NoConnectionOrAServerFaultKeepsTheTombstoneUntilTheNextReport) {
    server.addVideos(me, {videoRecord("v1"), videoRecord("v2")});
    deleteLocally({"v1", "v2"});

    // No connection: nothing answers at the backend's address.
    test::sharedSettings().set(BackendSettings::kBackendURL, std::string("http://127.0.0.1:1"));
    library->deleteItems({});
    waitForDeletePass();
    EXPECT_EQ(tombstones(), (std::vector<std::optional<std::string>>{"v1", "v2"}));
    // The local server's address is restored before the fault cases.
    test::sharedSettings().set(BackendSettings::kBackendURL, server.baseURL());

    // A server fault: the deletion is not lost, and a sync meanwhile does
    // not bring the video back.
    for (int status : {500, 503, 429}) {
        SCOPED_TRACE(status);
        server.clearJournal();
        // DELETEs under /v1/videos/ answer with this status.
        server.setFault("DELETE", "/v1/videos/.*", {status, "", "application/json", 0, false, 1});
        // A reachability report starts a pass.
        library->reachabilityChanged(true);
        waitForDeletePass();
        // The pass stops at the first fault: v1 is asked for, v2 is not.
        EXPECT_EQ(deletePaths(), std::vector<std::string>{"/v1/videos/v1"});
        EXPECT_EQ(tombstones(), (std::vector<std::optional<std::string>>{"v1", "v2"}));
    }
    // The cloud still lists v1 and v2, yet the store stays empty because their tombstones hide
    // them.
    syncLibrary();
    EXPECT_TRUE(storedIds().empty()) << "a pending deletion does not come back";
    EXPECT_TRUE(presenter->alerts.empty()) << "a failed deletion shows no alert";

    // The next reachability report (also one of no network) carries them out.
    server.clearJournal();
    // Even a report of no network starts a pass. No clearFaults comes first, so the test expects
    // the last fault set in the loop to answer no more.
    library->reachabilityChanged(false);
    waitForDeletePass();
    // Both deletes go out, in tombstone order.
    EXPECT_EQ(deletePaths(), (std::vector<std::string>{"/v1/videos/v1", "/v1/videos/v2"}));
    EXPECT_TRUE(tombstones().empty());
    EXPECT_EQ(backendHas("v1") + backendHas("v2"), 0);
}

TEST_F(CloudLibraryTest, AVideoIdentifierIsOnePercentEncodedPathSegment) {
    // Unencoded, the first would reach the second's address (the query
    // starts at '?').
    server.addVideos(me, {videoRecord("x y?z#w"), videoRecord("x y")});
    // Only the identifier with '?' and '#' gets a tombstone; "x y" must stay untouched.
    deleteLocally({"x y?z#w"});
    library->deleteItems({});
    waitForDeletePass();
    // The journal shows the identifier whole, as one path segment.
    EXPECT_EQ(deletePaths(), std::vector<std::string>{"/v1/videos/x y?z#w"});
    EXPECT_EQ(backendHas("x y?z#w"), 0);
    EXPECT_EQ(backendHas("x y"), 1);
    EXPECT_TRUE(tombstones().empty());
}

TEST_F(CloudLibraryTest, SignedOutNoDeleteIsSentAndTombstonesStay) {
    server.addVideos(me, {videoRecord("v1")});
    deleteLocally({"v1"});
    // The session signs out before any pass is asked for.
    accountSession().logout();
    library->deleteItems({});
    library->reachabilityChanged(true);
    // Neither request may start a pass; the 200 ms let one show if it did.
    runMainLoopFor(std::chrono::milliseconds(200));
    EXPECT_FALSE(library->mediaDeleteSynchronizer()->isSynching());
    EXPECT_TRUE(deletePaths().empty());
    EXPECT_EQ(tombstones(), std::vector<std::optional<std::string>>{"v1"});
}

TEST_F(CloudLibraryTest, ATombstoneWithoutIdentifierIsDroppedWithoutARequest) {
    std::optional<StorableItem> exporting;
    // A record made by createMedia has no identifier, so deleting it leaves a tombstone without
    // one.
    library->localStorage()->createMedia("clip", "2026-03-02T10:00:00.000+0000",
                                         [&](StorableItem i) { exporting = i; });
    ASSERT_TRUE(runMainLoopUntil([&] { return exporting.has_value(); }));
    library->deleteItems({*exporting});
    waitForDeletePass();
    // No request was sent, and no tombstone or record is left.
    EXPECT_TRUE(deletePaths().empty());
    EXPECT_TRUE(tombstones().empty());
    EXPECT_TRUE(library->localStorage()->fetchAll().empty());
}

}  // namespace
}  // namespace pm

namespace pm {
namespace {

TEST_F(CloudLibraryTest, ADeleteRefusedForTheSessionKeepsTheTombstoneAndSignsOut) {
    server.addVideos(me, {videoRecord("v1")});
    deleteLocally({"v1"});
    // Every DELETE answers 401 with the same error code as in the silent sign-out test.
    server.setFault("DELETE", "/v1/videos/.*", {401, R"({"errorCode":1003})"});
    library->deleteItems({});
    waitForDeletePass();
    EXPECT_EQ(deletePaths(), std::vector<std::string>{"/v1/videos/v1"});
    // The sign-out may come after the pass ends, so it is waited for.
    ASSERT_TRUE(runMainLoopUntil([&] { return !signOuts.empty(); }));
    EXPECT_EQ(tombstones(), std::vector<std::optional<std::string>>{"v1"}) << "the video was not deleted";
    EXPECT_EQ(backendHas("v1"), 1);
}

}  // namespace
}  // namespace pm
