#pragma once
// The two synchronisers of the library store: the media synchroniser brings
// the cloud lists into the store, the delete synchroniser carries the user's
// local deletions (the tombstones) to the backend, one request at a time.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_client/errors.h"
#include "library/cloud_media_fetcher.h"
#include "library/library_store.h"

namespace pm {

// What one synchronisation changes in the store.
struct SyncPlan {
    // Local records with a cloud identifier that the cloud no longer lists
    // (or whose deletion is pending), in the store's order.
    std::vector<StoreID> deletions;
    // Cloud videos not stored yet and not deleted locally, in the cloud
    // list's order; a video listed twice (own and shared) comes once, as
    // first listed.
    std::vector<VideoJSONItem> insertions;
};

// Compares by cloud identifier only; an absent or empty identifier is none.
// Records without one (exports still being saved, or failed) are never
// deleted, stored records are never updated. A video the cloud lists with a
// record that could not be read (`unreadable`, its identifier) is neither
// deleted nor inserted: it is not gone, and its record is not known.
SyncPlan reconcile(const std::vector<SharedVideo>& local, const std::vector<DeletedVideo>& tombstones,
                   std::vector<VideoJSONItem> cloud, const std::vector<std::string>& unreadable = {});

class Synchronizer {
public:
    virtual ~Synchronizer() = default;
    virtual bool syncInProgress() const = 0;
    // One synchronisation of `source` into `context`; `completion` runs on the
    // main queue once it has ended (successfully or not) and its changes are
    // in the store. Nothing happens, and no completion, while one runs.
    virtual void sync(SyncableSource& source, const std::shared_ptr<CoreDataStorage>& context, bool silently,
                      std::function<void()> completion) = 0;
};

class MediaSynchronizer final : public Synchronizer, public std::enable_shared_from_this<MediaSynchronizer> {
public:
    static std::shared_ptr<MediaSynchronizer> make() {
        return std::shared_ptr<MediaSynchronizer>(new MediaSynchronizer);
    }
    bool syncInProgress() const override { return syncInProgress_; }
    void sync(SyncableSource& source, const std::shared_ptr<CoreDataStorage>& context, bool silently,
              std::function<void()> completion) override;

private:
    MediaSynchronizer() = default;
    void complete(std::function<void()> completion);
    bool syncInProgress_ = false;  // main thread only
};

// Whether a failed DELETE leaves the tombstone for a later pass: the request
// may not have been carried out (no connection, a server fault, a time-out or
// a rate limit) or was refused for the session, not for the video.
bool keepsTombstone(const PelmarotError& error);

class RequestAccount;

class MediaDeleteSynchronizer final : public std::enable_shared_from_this<MediaDeleteSynchronizer> {
public:
    // Deletes the videos of `account` (the requests carry its device token).
    static std::shared_ptr<MediaDeleteSynchronizer> make(std::shared_ptr<CoreDataStorage> storage,
                                                         RequestAccount& account) {
        return std::shared_ptr<MediaDeleteSynchronizer>(new MediaDeleteSynchronizer(std::move(storage), account));
    }

    bool isSynching() const { return isSynching_; }
    // Starts a delete pass unless one runs or nobody is signed in: the first
    // tombstone is sent; each success removes its tombstone and starts the
    // next pass, until none is left or a request fails. Main thread.
    void sync();
    // The DELETE of one tombstone's video.
    void deleteRemote(const StorableItem& tombstone);

private:
    MediaDeleteSynchronizer(std::shared_ptr<CoreDataStorage> storage, RequestAccount& account);
    RequestAccount& account_;
    void removeTombstone(const StorableItem& tombstone);
    bool isSynching_ = false;  // main thread only
    std::shared_ptr<CoreDataStorage> storage_;
};

}  // namespace pm
