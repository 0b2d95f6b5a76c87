/*
 * Keeps the video records in SQLite, in a table of records and a table of deleted identifiers,
 * whose schema the numbered migrations build. Each storage owns a shared State: a serial writer
 * queue with the write connection, and a read connection that the main thread uses under a mutex.
 * Writes are queued through State::write, which holds the state weakly and skips the block while
 * the store is not open; most writes then post "VideosDidChange" on the main queue, which
 * observeChanges hands on. Records are named by StoreID values that carry the row, the entity name
 * and the number of the store that made them, so an ID from another store is ignored. The
 * constructor opens and migrates synchronously on the writer before it opens the read connection,
 * and the destructor waits for queued writes before closing.
 */
#include "library/library_store.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <future>
#include <mutex>

#include "library/search_key.h"
#include "platform/dispatch.h"
#include "platform/folders.h"
#include "platform/store/sqlite_database.h"

namespace pm {

namespace {
// The entity names put into each StoreID; belongs and remove tell the two tables apart by them.
constexpr const char* kShared = "SharedVideo";
constexpr const char* kDeleted = "DeletedVideo";
// Each State takes the next number (1, 2, …), so a StoreID made by one storage never matches the
// number of another.
std::atomic<std::uint64_t> nextStoreNumber{1};

// Built once. A migration's place in the list is its version (the first is 1), and
// currentSchemaVersion returns the list's size, so a new migration goes at the end.
const std::vector<store::Database::Migration>& migrations() {
    static const std::vector<store::Database::Migration> list{
        // 1: the two entities.
        [](store::Database& db) {
            return db.execute(
                       "CREATE TABLE shared_video ("
                       " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                       " created_at TEXT, device_name TEXT, duration REAL, identifier TEXT, local_path TEXT,"
                       " name TEXT, raw_url TEXT, shared_by TEXT, share_id TEXT, small_thumbnail_path TEXT,"
                       " status TEXT, storage_mode TEXT, thumbnail_path TEXT)") &&
                   db.execute("CREATE INDEX shared_video_status ON shared_video(status)") &&
                   db.execute("CREATE INDEX shared_video_created ON shared_video(created_at)") &&
                   db.execute("CREATE TABLE deleted_video (id INTEGER PRIMARY KEY AUTOINCREMENT, identifier TEXT)");
        },
        // 2: the name's search key (without case and accents), kept beside the
        // name, and a revision counted up by every update (the lists tell
        // changed records by it).
        [](store::Database& db) {
            // Both columns must exist before the backfill below; if either fails, the migration
            // fails.
            if (!db.execute("ALTER TABLE shared_video ADD COLUMN name_key TEXT") ||
                !db.execute("ALTER TABLE shared_video ADD COLUMN revision INTEGER NOT NULL DEFAULT 0"))
                return false;
            // The ids and names are gathered first, and the braces end the reading statement
            // before any update runs.
            std::vector<std::pair<std::int64_t, std::string>> names;
            {
                store::Statement q(db, "SELECT id, name FROM shared_video WHERE name IS NOT NULL");
                while (q.step()) names.emplace_back(q.integer(0), q.text(1));
            }
            // Each existing name gets its key from searchKey, as insertRecord and update do for
            // new names; one failed update fails the migration.
            for (const auto& [row, name] : names)
                if (!store::Statement(db, "UPDATE shared_video SET name_key = ? WHERE id = ?")
                         .bind(1, searchKey(name))
                         .bind(2, row)
                         .exec())
                    return false;
            return true;
        },
    };
    return list;
}

// The column order here is the index order readShared reads, 0 to 13; the two must change
// together.
constexpr const char* kSelectShared =
    "SELECT id, created_at, device_name, duration, identifier, local_path, name, raw_url, shared_by, share_id,"
    " small_thumbnail_path, status, storage_mode, thumbnail_path FROM shared_video";

// Reads one row of kSelectShared; every field stays empty when its column is NULL, and the ID
// carries this store's number.
SharedVideo readShared(store::Statement& q, std::uint64_t storeNumber) {
    SharedVideo v;
    v.id = StoreID{q.integer(0), kShared, storeNumber};
    v.createdAtValue = q.optionalText(1);
    v.deviceNameValue = q.optionalText(2);
    v.durationValue = q.optionalReal(3);
    v.identifier = q.optionalText(4);
    v.localPathValue = q.optionalText(5);
    v.nameValue = q.optionalText(6);
    v.rawUrlValue = q.optionalText(7);
    v.sharedByValue = q.optionalText(8);
    v.shareIdValue = q.optionalText(9);
    v.smallThumbnailPath = q.optionalText(10);
    v.statusValue = q.optionalText(11);
    v.storageModeValue = q.optionalText(12);
    v.thumbnailPath = q.optionalText(13);
    return v;
}
}  // namespace

// Copies each value of the media, so a write block queued to the writer thread holds plain values
// and not the Media object.
MediaFields snapshot(const Media& m) {
    MediaFields f;
    f.localPath = m.localPath();
    f.sharedBy = m.sharedBy();
    f.duration = m.duration();
    f.thumbnail = m.thumbnail();
    f.rawUrl = m.rawUrl();
    f.videoId = m.videoId();
    f.name = m.name();
    f.createdAt = m.createdAt();
    f.status = m.status();
    f.deviceName = m.deviceName();
    f.smallThumbnail = m.smallThumbnail();
    f.shareId = m.shareId();
    f.storageMode = m.storageMode();
    return f;
}

// Shared by the storage and its queued blocks; a block keeps it alive only while it runs.
struct CoreDataStorage::State : std::enable_shared_from_this<State> {
    std::uint64_t number = nextStoreNumber++;
    // Serial: queued writes run one at a time in the order they were queued, which markDeleted and
    // waitForWrites rely on.
    std::shared_ptr<Queue> writer = makeSerialQueue("com.pelmarot.library.store");
    store::Database writeDb;         // used on the writer thread only
    mutable store::Database readDb;  // used on the main thread only
    // Guards readDb; every read below takes it.
    mutable std::mutex readMutex;
    std::shared_ptr<NotificationCenter> changes = NotificationCenter::make();
    // Set only after migration succeeded and the read connection opened; reads return nothing and
    // write blocks are skipped while it is false.
    bool open = false;
    int version = 0;

    // Runs a write on the writer thread; the block holds the store weakly.
    void write(std::function<void(State&)> block) {
        // Held weakly: once the State is gone, a block still waiting on the queue does nothing.
        std::weak_ptr<State> weak = shared_from_this();
        writer->async([weak, block = std::move(block)] {
            if (auto self = weak.lock()) {
                if (self->open) block(*self);
            }
        });
    }
    void didSave() {
        // Posted on the main queue; once the change center is gone, the post reaches no one.
        std::weak_ptr<NotificationCenter> center = changes;
        mainQueue().async([center] {
            if (auto c = center.lock()) c->post("VideosDidChange");
        });
    }
    bool exists(std::int64_t row) {
        store::Statement q(writeDb, "SELECT 1 FROM shared_video WHERE id = ?");
        q.bind(1, row);
        return q.step();
    }
    // An ID counts only when both its store number and its entity match; an ID with store 2 given
    // to store 1 is refused.
    bool belongs(const StoreID& id, const char* entity) const { return id.store == number && id.entity == entity; }
    bool update(const StoreID& id, const MediaFields& f) {
        // Only the shared records of this store; a record that is gone is ignored.
        if (!belongs(id, kShared) || !exists(id.row)) return false;
        // Ties a text column to the field of MediaFields that fills it; duration and name_key are
        // not text and are written apart below.
        struct Column {
            const char* name;
            const std::optional<std::string>* value;
        };
        const Column columns[] = {{"identifier", &f.videoId},
                                  {"name", &f.name},
                                  {"created_at", &f.createdAt},
                                  {"status", &f.status},
                                  {"device_name", &f.deviceName},
                                  {"thumbnail_path", &f.thumbnail},
                                  {"raw_url", &f.rawUrl},
                                  {"share_id", &f.shareId},
                                  {"small_thumbnail_path", &f.smallThumbnail},
                                  {"storage_mode", &f.storageMode},
                                  {"local_path", &f.localPath}};
        // Runs in one transaction, so the new revision and the new values are stored together or
        // not at all; the result says whether it committed.
        return writeDb.transaction([&] {
            // The revision goes up even when no field is set, so fetchList shows the record as
            // changed.
            if (!store::Statement(writeDb, "UPDATE shared_video SET revision = revision + 1 WHERE id = ?")
                     .bind(1, id.row)
                     .exec())
                return false;
            for (const auto& c : columns) {
                // An empty field leaves its column as it is; it never sets it to NULL.
                if (!*c.value) continue;
                // Column names come from the table above, never from input.
                store::Statement q(writeDb, std::string("UPDATE shared_video SET ") + c.name + " = ? WHERE id = ?");
                if (!q.bind(1, **c.value).bind(2, id.row).exec()) return false;
            }
            // The search key stays in step with the name, so nameContains finds the new name.
            if (f.name) {
                store::Statement q(writeDb, "UPDATE shared_video SET name_key = ? WHERE id = ?");
                if (!q.bind(1, searchKey(*f.name)).bind(2, id.row).exec()) return false;
            }
            if (f.duration) {
                store::Statement q(writeDb, "UPDATE shared_video SET duration = ? WHERE id = ?");
                if (!q.bind(1, static_cast<double>(*f.duration)).bind(2, id.row).exec()) return false;
            }
            // One record a video: a save that learns its video's identifier
            // takes the place of a record the synchronisation brought in
            // meanwhile (a save resumed at start, whose video was listed).
            if (f.videoId) {
                // Drops every other record with the same identifier, keeping this one.
                store::Statement q(writeDb, "DELETE FROM shared_video WHERE identifier = ? AND id != ?");
                if (!q.bind(1, *f.videoId).bind(2, id.row).exec()) return false;
            }
            return true;
        });
    }
    // A record without identifier never counts as present, so such records are always inserted.
    bool hasIdentifier(const std::optional<std::string>& identifier) {
        if (!identifier) return false;
        store::Statement q(writeDb, "SELECT 1 FROM shared_video WHERE identifier = ?");
        q.bind(1, *identifier);
        return q.step();
    }
    void insertRecord(const MediaFields& f) {
        // A video already recorded (by a save that finished meanwhile) is not
        // recorded twice.
        if (hasIdentifier(f.videoId)) return;
        store::Statement q(writeDb,
                           "INSERT INTO shared_video (created_at, device_name, duration, identifier, raw_url, name,"
                           " status, thumbnail_path, share_id, small_thumbnail_path, storage_mode, shared_by, name_key)"
                           " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
        // A missing duration is stored as 0, not NULL.
        q.bind(1, f.createdAt).bind(2, f.deviceName).bind(3, static_cast<double>(f.duration.value_or(0.0f)));
        q.bind(4, f.videoId).bind(5, f.rawUrl).bind(6, f.name).bind(7, f.status).bind(8, f.thumbnail);
        q.bind(9, f.shareId).bind(10, f.smallThumbnail).bind(11, f.storageMode).bind(12, f.sharedBy);
        // The search key is stored only with a name; without one it stays NULL and no nameContains
        // search matches the record.
        q.bind(13, f.name ? std::optional<std::string>(searchKey(*f.name)) : std::nullopt);
        q.exec();
    }
};

// Empty when the system gives no Application Support folder.
std::optional<std::filesystem::path> CoreDataStorage::defaultLocation() {
    auto support = folders::applicationSupportDirectory();
    if (!support) return std::nullopt;
    return *support / "Pelmarot" / "Videos.sqlite";
}

// The number of migrations, 2 with the list above.
int CoreDataStorage::currentSchemaVersion() { return static_cast<int>(migrations().size()); }

CoreDataStorage::CoreDataStorage(std::optional<std::filesystem::path> file) : state_(std::make_shared<State>()) {
    if (!file) file = defaultLocation();
    // Without a location the State stays closed: reads return nothing and queued writes are
    // skipped.
    if (!file) {
        spdlog::error("[Storage] no Application Support folder; the library store is not available");
        return;
    }
    file_ = *file;
    std::error_code ec;
    (void)ec;
    // The parent folder is made before the writer opens the file in it.
    folders::makePrivateDirectory(file_.parent_path());
    auto state = state_;
    auto path = file_;
    // Opening and migrating run on the writer thread; the read connection opens
    // once the schema exists.
    state->writer->sync([state, path] {
        // An open failure leaves the store closed.
        if (!state->writeDb.open(path)) return;
        // A migration failure closes the write connection and leaves the store closed.
        if (!state->writeDb.migrate(migrations())) {
            spdlog::error("[Storage] the library store could not be migrated: {}", state->writeDb.lastError());
            state->writeDb.close();
            return;
        }
        // Records are looked up by their video (one record a video); the
        // index is no change of the schema an earlier version would refuse.
        state->writeDb.execute("CREATE INDEX IF NOT EXISTS shared_video_identifier ON shared_video(identifier)");
        // The version the database reports once migrated, which schemaVersion returns.
        state->version = state->writeDb.userVersion();
        state->open = true;
    });
    // The sync above has finished, so open already holds the writer's result here.
    if (state_->open) {
        std::lock_guard lock(state_->readMutex);
        // Without a read connection the whole store counts as closed, writes included.
        if (!state_->readDb.open(file_)) state_->open = false;
        // The lists read the whole table: keep a library of some thousand
        // videos in memory (up to 16 MiB of pages).
        else
            state_->readDb.execute("PRAGMA cache_size = -16384");
    }
}

// Queued writes finish before the write connection closes; the close runs on the writer because
// writeDb is used only there.
CoreDataStorage::~CoreDataStorage() {
    waitForWrites();
    auto state = state_;
    state->writer->sync([state] { state->writeDb.close(); });
}

bool CoreDataStorage::isOpen() const { return state_->open; }
int CoreDataStorage::schemaVersion() const { return state_->version; }

// An empty block on the serial queue returns only after every block queued before it.
void CoreDataStorage::waitForWrites() {
    state_->writer->sync([] {});
}

// Newest first by created_at; records with the same time keep their newest row first.
std::vector<SharedVideo> CoreDataStorage::fetchAll() const {
    std::vector<SharedVideo> list;
    if (!state_->open) return list;
    std::lock_guard lock(state_->readMutex);
    store::Statement q(state_->readDb, std::string(kSelectShared) + " ORDER BY created_at DESC, id DESC");
    while (q.step()) list.push_back(readShared(q, state_->number));
    return list;
}

// Gives only the ID, revision and identifier of each matching row, newest first; a caller compares
// revisions to tell changed records.
std::vector<CoreDataStorage::ListRow> CoreDataStorage::fetchList(const ListPredicate& predicate) const {
    std::vector<ListRow> list;
    if (!state_->open) return list;
    std::string sql = "SELECT id, revision, identifier FROM shared_video";
    switch (predicate.kind) {
        // Own records are those with no sharer; shared records have one.
        case ListPredicate::Kind::own: sql += " WHERE shared_by IS NULL"; break;
        case ListPredicate::Kind::shared: sql += " WHERE shared_by IS NOT NULL"; break;
        // A substring test, not a pattern: the text's '%' and '_' are plain characters.
        case ListPredicate::Kind::nameContains: sql += " WHERE instr(name_key, ?) > 0"; break;
    }
    sql += " ORDER BY created_at DESC, id DESC";
    std::lock_guard lock(state_->readMutex);
    store::Statement q(state_->readDb, sql);
    // The text goes through the same searchKey as name_key, so the case and accents of the text
    // don't matter.
    if (predicate.kind == ListPredicate::Kind::nameContains) q.bind(1, searchKey(predicate.text));
    while (q.step())
        list.push_back(ListRow{StoreID{q.integer(0), kShared, state_->number}, q.integer(1), q.optionalText(2)});
    return list;
}

// Empty for an ID of another store or entity, or a row that is gone.
std::optional<SharedVideo> CoreDataStorage::fetch(const StoreID& id) const {
    if (!state_->open || !state_->belongs(id, kShared)) return std::nullopt;
    std::lock_guard lock(state_->readMutex);
    store::Statement q(state_->readDb, std::string(kSelectShared) + " WHERE id = ?");
    q.bind(1, id.row);
    if (!q.step()) return std::nullopt;
    return readShared(q, state_->number);
}

std::vector<DeletedVideo> CoreDataStorage::fetchAllDeleted() const {
    std::vector<DeletedVideo> list;
    if (!state_->open) return list;
    std::lock_guard lock(state_->readMutex);
    store::Statement q(state_->readDb, "SELECT id, identifier FROM deleted_video ORDER BY id");
    while (q.step()) {
        DeletedVideo d;
        d.id = StoreID{q.integer(0), kDeleted, state_->number};
        d.identifier = q.optionalText(1);
        list.push_back(std::move(d));
    }
    return list;
}

// The handler runs on the main queue after each write that calls didSave.
ObserverToken CoreDataStorage::observeChanges(std::function<void()> handler) {
    return state_->changes->addObserver("VideosDidChange", [handler](const std::string&) { handler(); });
}

// Empties the records table only; the deleted identifiers stay. On failure it logs, posts no
// change and never calls didComplete.
void CoreDataStorage::clean(std::function<void()> didComplete) {
    state_->write([didComplete](State& s) {
        store::Statement q(s.writeDb, "DELETE FROM shared_video");
        if (!q.exec()) {
            spdlog::info("[Storage] Clean deleted exception {}", s.writeDb.lastError());
            return;
        }
        s.didSave();
        if (didComplete) mainQueue().async(didComplete);
    });
}

// Runs on the writer behind every earlier queued write, and calls completion on the writer thread,
// not the main queue.
void CoreDataStorage::fetchSyncItems(
    std::function<void(std::vector<SharedVideo>, std::vector<DeletedVideo>)> completion) {
    state_->write([completion](State& s) {
        std::vector<SharedVideo> shared;
        std::vector<DeletedVideo> deleted;
        // The synchroniser compares identities only.
        store::Statement q(s.writeDb, "SELECT id, identifier FROM shared_video");
        while (q.step()) {
            SharedVideo v;
            v.id = StoreID{q.integer(0), kShared, s.number};
            v.identifier = q.optionalText(1);
            shared.push_back(std::move(v));
        }
        store::Statement d(s.writeDb, "SELECT id, identifier FROM deleted_video");
        while (d.step()) {
            DeletedVideo v;
            v.id = StoreID{d.integer(0), kDeleted, s.number};
            v.identifier = d.optionalText(1);
            deleted.push_back(std::move(v));
        }
        if (completion) completion(std::move(shared), std::move(deleted));
    });
}

// Null pointers are skipped; the values are taken now, on the caller's thread.
void CoreDataStorage::insert(const std::vector<std::shared_ptr<Media>>& items) {
    std::vector<MediaFields> fields;
    for (const auto& m : items)
        if (m) fields.push_back(snapshot(*m));
    state_->write([fields](State& s) {
        // All records go in one transaction; insertRecord skips a video whose identifier is
        // already stored.
        s.writeDb.transaction([&] {
            for (const auto& f : fields) s.insertRecord(f);
            return true;
        });
        s.didSave();
    });
}

void CoreDataStorage::insert(std::vector<MediaFields> records) {
    // An empty list queues nothing and posts no change.
    if (records.empty()) return;
    // Held by a shared pointer so that copying the block copies no records.
    auto shared = std::make_shared<std::vector<MediaFields>>(std::move(records));
    state_->write([shared](State& s) {
        s.writeDb.transaction([&] {
            for (const auto& f : *shared) s.insertRecord(f);
            return true;
        });
        s.didSave();
    });
}

// Calls done on the main queue after every write queued before it; with a closed store, on the
// main queue's next turn.
void CoreDataStorage::whenWritten(std::function<void()> done) {
    if (!done) return;
    if (!state_->open) {
        mainQueue().async(std::move(done));
        return;
    }
    // Behind every queued write, also when the store goes away meanwhile.
    state_->writer->async([done = std::move(done)] { mainQueue().async(done); });
}

// IDs of another store are skipped; an ID of the deleted entity removes from deleted_video, any
// other from shared_video.
void CoreDataStorage::remove(const std::vector<StoreID>& ids) {
    state_->write([ids](State& s) {
        s.writeDb.transaction([&] {
            for (const auto& id : ids) {
                if (id.store != s.number) continue;
                const char* sql = id.entity == kDeleted ? "DELETE FROM deleted_video WHERE id = ?"
                                                        : "DELETE FROM shared_video WHERE id = ?";
                store::Statement(s.writeDb, sql).bind(1, id.row).exec();
            }
            return true;
        });
        s.didSave();
    });
}

// Records the identifiers first and then removes the records; both writes go on the serial queue,
// so they run in that order. An item without identifier is recorded as NULL.
void CoreDataStorage::markDeleted(const std::vector<StorableItem>& items) {
    std::vector<std::optional<std::string>> identifiers;
    std::vector<StoreID> ids;
    for (const auto& i : items) {
        identifiers.push_back(i.videoIdentifier());
        ids.push_back(i.storeID());
    }
    state_->write([identifiers](State& s) {
        s.writeDb.transaction([&] {
            for (const auto& identifier : identifiers)
                store::Statement(s.writeDb, "INSERT INTO deleted_video (identifier) VALUES (?)")
                    .bind(1, identifier)
                    .exec();
            return true;
        });
        s.didSave();
    });
    remove(ids);
}

// Reads on the writer, behind earlier writes, and hands the list to completion on the main queue.
void CoreDataStorage::fetchDeleted(std::function<void(std::vector<StorableItem>)> completion) {
    state_->write([completion](State& s) {
        std::vector<StorableItem> list;
        store::Statement d(s.writeDb, "SELECT id, identifier FROM deleted_video");
        while (d.step()) list.emplace_back(StoreID{d.integer(0), kDeleted, s.number}, d.optionalText(1));
        if (completion) mainQueue().async([completion, list = std::move(list)] { completion(list); });
    });
}

// Queues a new record with the status yetToStart and hands its ID, without identifier, to
// completion on the main queue.
void CoreDataStorage::createMedia(const std::string& name, const std::string& createdAt,
                                  std::function<void(StorableItem)> completion) {
    LocalMedia media(name, createdAt, std::string(MediaStatus::yetToStart));
    MediaFields f = snapshot(media);
    state_->write([f, completion](State& s) {
        s.insertRecord(f);
        const std::int64_t row = s.writeDb.lastInsertRowId();
        // With no new row nothing is posted and completion is never called.
        if (row <= 0) return;
        s.didSave();
        StorableItem item(StoreID{row, kShared, s.number}, std::nullopt);
        if (completion) mainQueue().async([completion, item] { completion(item); });
    });
}

// Only the fields the media holds are written (update skips empty ones), and the revision goes up;
// a record that is gone or belongs to another store is left alone.
void CoreDataStorage::updateMedia(const Storable& item, const Media& media) {
    MediaFields f = snapshot(media);
    f.sharedBy.reset();  // never copied on update
    StoreID id = item.storeID();
    state_->write([id, f](State& s) {
        if (s.update(id, f)) s.didSave();
    });
}

// Goes through updateMedia with a media made by LocalMedia::withStatus, so only the fields that
// media holds change.
void CoreDataStorage::markUploaded(const Storable& item) {
    updateMedia(item, LocalMedia::withStatus(MediaStatus::uploaded));
}

// Removes every record still in one of the three unfinished upload states; a change is posted only
// when the delete succeeds.
void CoreDataStorage::flushTemporaryMedia() {
    state_->write([](State& s) {
        store::Statement q(s.writeDb, "DELETE FROM shared_video WHERE status = ? OR status = ? OR status = ?");
        q.bind(1, std::string(MediaStatus::uploading))
            .bind(2, std::string(MediaStatus::uploaderror))
            .bind(3, std::string(MediaStatus::yetToStart));
        if (!q.exec()) {
            spdlog::info("[Storage] Flush Temperory media exception {}", s.writeDb.lastError());
            return;
        }
        s.didSave();
    });
}

// Removes the record only while it is still in an unfinished upload state, so an uploaded record
// stays; an ID of another store does nothing.
void CoreDataStorage::deleteTemporaryMedia(const Storable& item) {
    StoreID id = item.storeID();
    state_->write([id](State& s) {
        if (!s.belongs(id, kShared)) return;
        store::Statement q(s.writeDb,
                           "DELETE FROM shared_video WHERE id = ? AND (status = ? OR status = ? OR status = ?)");
        q.bind(1, id.row)
            .bind(2, std::string(MediaStatus::uploading))
            .bind(3, std::string(MediaStatus::uploaderror))
            .bind(4, std::string(MediaStatus::yetToStart));
        // A delete that matched no row still succeeds, so a change is posted then too.
        if (q.exec()) s.didSave();
    });
}

}  // namespace pm
