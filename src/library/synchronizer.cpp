/*
 * Brings the cloud's video list into the library store and sends locally deleted videos to the
 * backend. MediaSynchronizer::sync waits for the source to fetch the cloud list and for the store
 * to read its records and tombstones. It then runs the pure comparison reconcile on the store's
 * writer thread, writes the resulting plan, and calls the completion only after the store has
 * applied those writes. MediaDeleteSynchronizer works through the tombstones one DELETE at a time,
 * and each success removes its tombstone and starts a new pass. Both keep a busy flag that turns a
 * second start into a no-op until the first has ended.
 */
#include "library/synchronizer.h"

#include <spdlog/spdlog.h>

#include <unordered_set>

#include "backend_client/requests.h"
#include "platform/dispatch.h"
#include "platform/http/http_client.h"

namespace pm {

namespace {

// An identifier that is present but empty counts as none, so records and tombstones with one are
// skipped by reconcile and dropped by deleteRemote without a request.
bool hasIdentifier(const std::optional<std::string>& id) { return id && !id->empty(); }

}  // namespace

// Worked case: local A, B, C; tombstone B; cloud A, B, D, D; unreadable C. B's record is deleted,
// C's stays because only its cloud record failed to read, D is inserted once, and A is left alone.
SyncPlan reconcile(const std::vector<SharedVideo>& local, const std::vector<DeletedVideo>& tombstones,
                   std::vector<VideoJSONItem> cloud, const std::vector<std::string>& unreadable) {
    std::unordered_set<std::string> deleted;
    for (const auto& t : tombstones)
        if (hasIdentifier(t.identifier)) deleted.insert(*t.identifier);
    const std::unordered_set<std::string> unknown(unreadable.begin(), unreadable.end());

    // C': the cloud videos with an identifier and no pending deletion, each once.
    std::unordered_set<std::string> listed;
    std::vector<VideoJSONItem> kept;
    kept.reserve(cloud.size());
    // The cloud list is taken by value, so its items are moved into kept rather than copied.
    for (auto& item : cloud) {
        // Deleted and unreadable identifiers never enter listed or kept, so they are never
        // inserted; the deletion test below decides their local records by tombstone and
        // readability alone.
        if (item.id.empty() || deleted.count(item.id) || unknown.count(item.id)) continue;
        // The insert returns false for an identifier already seen, so a video listed twice keeps
        // its first entry.
        if (!listed.insert(item.id).second) continue;
        kept.push_back(std::move(item));
    }

    SyncPlan plan;
    std::unordered_set<std::string> stored;
    for (const auto& record : local) {
        if (!hasIdentifier(record.identifier)) continue;
        stored.insert(*record.identifier);
        const std::string& id = *record.identifier;
        // A video listed with a record that could not be read is not gone.
        if (!listed.count(id) && (deleted.count(id) || !unknown.count(id))) plan.deletions.push_back(record.id);
    }
    // Only identifiers absent from every local record are inserted; a stored record is left as it
    // is even when the cloud's fields differ.
    for (auto& item : kept)
        if (!stored.count(item.id)) plan.insertions.push_back(std::move(item));
    return plan;
}

// --- MediaSynchronizer ---------------------------------------------------------

void MediaSynchronizer::sync(SyncableSource& source, const std::shared_ptr<CoreDataStorage>& context, bool silently,
                             std::function<void()> completion) {
    // A call made while one runs returns at once and its completion is never called; only complete
    // clears the flag.
    if (syncInProgress_) return;
    syncInProgress_ = true;
    // Only weak references cross the asynchronous steps, so the synchroniser or the store may be
    // released meanwhile; once the synchroniser is gone, the completion is never called.
    std::weak_ptr<MediaSynchronizer> weak = weak_from_this();
    std::weak_ptr<CoreDataStorage> store = context;
    source.fetchItems(
        silently,
        [weak, store, completion](CloudVideoList cloud) {
            auto self = weak.lock();
            if (!self) return;
            auto context = store.lock();
            // A store that cannot be read ends the synchronisation as a failed one.
            if (!context || !context->isOpen()) {
                spdlog::warn("[Sync] the library store is not available; nothing was synchronised");
                self->complete(completion);
                return;
            }
            // The list moves into a shared pointer, so the next callback captures a pointer
            // instead of a copy of every item.
            auto cloudList = std::make_shared<CloudVideoList>(std::move(cloud));
            context->fetchSyncItems([weak, store, cloudList, completion](std::vector<SharedVideo> local,
                                                                         std::vector<DeletedVideo> tombstones) {
                // On the store's writer thread: the writes queue behind this block.
                SyncPlan plan = reconcile(local, tombstones, std::move(cloudList->items), cloudList->unreadableIds);
                // The store is locked again because it may have been released while the records
                // were read; without it the plan is computed but nothing is written, and the
                // completion still runs.
                auto context = store.lock();
                if (context) {
                    if (!plan.deletions.empty()) context->remove(plan.deletions);
                    if (!plan.insertions.empty()) {
                        std::vector<MediaFields> records;
                        records.reserve(plan.insertions.size());
                        for (auto& item : plan.insertions) {
                            MediaFields f = std::move(item.f);
                            // The cloud identifier is kept on the item, not in its fields, so it
                            // is copied into each record before insertion.
                            f.videoId = item.id;
                            records.push_back(std::move(f));
                        }
                        context->insert(std::move(records));
                    }
                    spdlog::info("[Sync] {} record(s) removed, {} inserted", plan.deletions.size(),
                                 plan.insertions.size());
                }
                // Back on the main queue, whenWritten holds the completion until the queued remove
                // and insert have been applied.
                mainQueue().async([weak, store, completion] {
                    auto self = weak.lock();
                    if (!self) return;
                    // The completion runs once the store shows the changes.
                    if (auto context = store.lock()) {
                        context->whenWritten([weak, completion] {
                            if (auto self = weak.lock()) self->complete(completion);
                        });
                    } else {
                        self->complete(completion);
                    }
                });
            });
        },
        [weak, completion](const ProcessType&, const PelmarotError&) {
            if (auto self = weak.lock()) self->complete(completion);
        });
}

void MediaSynchronizer::complete(std::function<void()> completion) {
    std::weak_ptr<MediaSynchronizer> weak = weak_from_this();
    // The completion runs before the flag is cleared, so a sync started from inside the completion
    // is ignored; a later one proceeds.
    mainQueue().async([weak, completion] {
        auto self = weak.lock();
        if (!self) return;
        if (completion) completion();
        self->syncInProgress_ = false;
    });
}

// --- MediaDeleteSynchronizer -------------------------------------------------------

bool keepsTombstone(const PelmarotError& error) {
    // Examples: no connection, a taken port, HTTP 503, 408 or 429 return true; HTTP 404 or 403, or
    // any kind not listed here, return false, and the caller then drops the tombstone.
    switch (error.kind()) {
        case PelmarotError::Kind::noInternetConnection:
        // Not sent: another account holds the service's port for now.
        case PelmarotError::Kind::portTaken: return true;
        case PelmarotError::Kind::httpError: {
            const int status = error.intValue();
            return status >= 500 || status == 408 || status == 429;
        }
        case PelmarotError::Kind::known: return error.code() && isInvalidSessionCode(*error.code());
        default: return false;
    }
}

MediaDeleteSynchronizer::MediaDeleteSynchronizer(std::shared_ptr<CoreDataStorage> storage, RequestAccount& account)
    : account_(account), storage_(std::move(storage)) {}

void MediaDeleteSynchronizer::sync() {
    // When signed out, already busy or without an open store, nothing starts and the flag keeps
    // its value.
    if (isSynching_ || !account_.isSignedIn()) return;
    if (!storage_ || !storage_->isOpen()) return;
    isSynching_ = true;
    std::weak_ptr<MediaDeleteSynchronizer> weak = weak_from_this();
    storage_->fetchDeleted([weak](std::vector<StorableItem> tombstones) {
        auto self = weak.lock();
        if (!self) return;
        // An empty list ends the chain of passes: the flag clears and no request is made.
        if (tombstones.empty()) {
            self->isSynching_ = false;
            return;
        }
        // Only the first tombstone is sent; the rest wait for the pass that this one's success
        // starts.
        self->deleteRemote(tombstones.front());
    });
}

void MediaDeleteSynchronizer::removeTombstone(const StorableItem& tombstone) {
    storage_->remove({tombstone.storeID()});
}

void MediaDeleteSynchronizer::deleteRemote(const StorableItem& tombstone) {
    const auto id = tombstone.videoIdentifier();
    // A tombstone without a cloud identifier is dropped and the flag cleared, but no further pass
    // starts, so the remaining tombstones wait for the next call to sync.
    if (!hasIdentifier(id)) {
        // Nothing to delete on the backend.
        removeTombstone(tombstone);
        isSynching_ = false;
        return;
    }
    http::Request request;
    request.method = "DELETE";
    request.url = backendURL(account_.settings(), {"videos", *id});  // the identifier is one encoded path segment
    request.headers = authorizationHeaders(account_);
    std::weak_ptr<MediaDeleteSynchronizer> weak = weak_from_this();
    account_.httpSession().send(std::move(request), [weak, tombstone](const http::Response& response) {
        auto self = weak.lock();
        if (!self) return;
        afValidateReply<EmptyReply>(
            self->account_, ProcessType::Delete(), false, response,
            [&self, &tombstone](const EmptyReply&) {
                // The flag must be cleared before sync() below, whose guard would otherwise return
                // at once and end the chain.
                self->isSynching_ = false;
                // Queued before the next pass reads the tombstones.
                self->removeTombstone(tombstone);
                self->sync();
            },
            [&self, &tombstone](const ProcessType&, const PelmarotError& error) {
                // Either way the chain stops after a failure: a kept tombstone is retried only by
                // a later call to sync, and a dropped one is not sent again.
                if (keepsTombstone(error)) {
                    spdlog::info("[Delete] the deletion of a video is kept for a later attempt: {}",
                                 error.description());
                } else {
                    self->removeTombstone(tombstone);
                }
                self->isSynching_ = false;
            });
    });
}

}  // namespace pm
