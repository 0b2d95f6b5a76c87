#pragma once
// The one media library of the process: the library store, the export queue
// over it, the media list of the browser, the synchronisation with the cloud
// library, the deletion of list items (locally at once, on the backend by the
// delete synchroniser) and the clean-up at sign-out. Made once by the
// application on the main thread, for the account session; all calls come on
// the main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "library/cloud_media_fetcher.h"
#include "library/library_store.h"
#include "library/media_list.h"
#include "library/network_reachability.h"
#include "library/synchronizer.h"
#include "share/export_queue.h"
#include "share/share_services.h"

namespace pm {

class Queue;

// The system's clipboard; none outside a graphical application.
std::shared_ptr<Pasteboard> systemPasteboard();
// What the save jobs and the share screen use of the library: its thumbnail
// generator, which makes the pictures on `workers`, and this clipboard;
// `linkCopied` tells the user that a saved clip's link is on the clipboard
// (none: nobody is told).
ShareServices libraryShareServices(
    std::shared_ptr<Pasteboard> pasteboard, Queue& workers,
    std::function<void(const std::string& link, const std::string& clipName)> linkCopied = nullptr);

class PelmarotMediaLibrary {
public:
    // The library of `account` (its cloud lists, its deletions at the
    // backend) over the store at `storeFile` (default location when none).
    // Its export queue is handed the program's list of unfinished saves and
    // the application's needed recordings (required, see ExportQueue::make)
    // and the maker of its save jobs.
    PelmarotMediaLibrary(RequestAccount& account, InterruptedUploads unfinished, NeededRecordings* needed,
                         std::optional<std::filesystem::path> storeFile = std::nullopt,
                         std::shared_ptr<SaveJobMaker> saveJobs = nullptr);

    RequestAccount& account() const { return account_; }
    std::shared_ptr<CoreDataStorage> localStorage() const { return localStorage_; }
    std::shared_ptr<ExportQueue> exportQueue() const { return exportQueue_; }
    // Made on first use.
    std::shared_ptr<MediaList> list();
    std::shared_ptr<SyncableSource> mediaFetcher();
    std::shared_ptr<Synchronizer> synchronizer();
    std::shared_ptr<MediaDeleteSynchronizer> mediaDeleteSynchronizer();
    // Replace the parts made on first use (tests).
    void setMediaFetcher(std::shared_ptr<SyncableSource> fetcher) { mediaFetcher_ = std::move(fetcher); }

    // One synchronisation of the cloud lists into the store, unless one runs
    // (then nothing happens and no callback runs). `silently`: a failed list
    // request shows no alert.
    void sync(bool silently);
    // Whether a synchronisation has ended since the start or the last clean.
    bool isSynched() const { return isSynched_; }
    std::function<void()> syncDidStart;
    std::function<void()> syncDidComplete;

    // Deletes the list items at these positions locally, keeping a tombstone
    // of each, and starts a delete pass that carries them to the backend.
    void deleteAt(const IndexSet& indexes);
    // The same for items named by the store.
    void deleteItems(const std::vector<StorableItem>& items);
    // What the network reachability listener reports (whatever the state, a
    // delete pass starts: pending deletions go out at start and when the
    // network comes back).
    void reachabilityChanged(bool reachable);
    // Empties the store at sign-out (tombstones stay); completion on the main queue.
    void clean(std::function<void()> completion);

private:
    void observeReachability();

    RequestAccount& account_;
    std::shared_ptr<MediaDeleteSynchronizer> mediaDeleteSynchronizer_;
    std::shared_ptr<CoreDataStorage> localStorage_;
    InterruptedUploads unfinished_;
    std::shared_ptr<ExportQueue> exportQueue_;
    std::shared_ptr<MediaList> list_;
    std::shared_ptr<SyncableSource> mediaFetcher_;
    std::unique_ptr<NetworkReachability> reachability_;
    bool isSynched_ = false;
    std::shared_ptr<Synchronizer> synchronizer_;
};

}  // namespace pm
