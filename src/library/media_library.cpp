/*
 * Builds the process's media library and wires its parts together. The constructor starts the
 * reachability listener, opens the store, makes the export queue over it and clears the records of
 * exports left unfinished. The list, the cloud fetcher, the synchroniser and the delete
 * synchroniser are each made on first use and then kept. A deletion writes tombstones to the
 * store, drops the video from the unfinished saves and starts a delete pass, and every
 * reachability report starts another pass.
 */
#include "library/media_library.h"

#include <QGuiApplication>

#include "backend_client/requests.h"
#include "library/qt_pasteboard.h"
#include "library/thumbnail_generator.h"
#include "share/interrupted_uploads.h"

namespace pm {

PelmarotMediaLibrary::PelmarotMediaLibrary(RequestAccount& account, InterruptedUploads unfinished,
                                           NeededRecordings* needed, std::optional<std::filesystem::path> storeFile,
                                           std::shared_ptr<SaveJobMaker> saveJobs)
    : account_(account), unfinished_(std::move(unfinished)) {
    // The listener starts before the store exists, but its first report is posted to the main
    // queue, so the first delete pass, which needs localStorage_, runs only after the constructor
    // has finished.
    observeReachability();
    localStorage_ = std::make_shared<CoreDataStorage>(std::move(storeFile));
    auto queue = ExportQueue::make(localStorage_, unfinished_, needed, std::move(saveJobs));
    // Records of exports that were under way when the application last ended.
    localStorage_->flushTemporaryMedia();
    exportQueue_ = queue;
}

std::shared_ptr<Pasteboard> systemPasteboard() {
    // Gives null when there is no application instance or it is only a core application, so
    // console runs and tests get no clipboard.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
    return std::make_shared<QtPasteboard>();
}

ShareServices libraryShareServices(std::shared_ptr<Pasteboard> pasteboard, Queue& workers,
                                   std::function<void(const std::string&, const std::string&)> linkCopied) {
    ShareServices services;
    // `workers` is captured by reference: the queue must outlive these services and every
    // thumbnail maker they hand out.
    services.makeThumbnails = [&workers](const std::filesystem::path& movie) -> std::shared_ptr<ThumbnailMaker> {
        return ThumbnailGenerator::make(movie, workers);
    };
    services.pasteboard = std::move(pasteboard);
    services.linkCopied = std::move(linkCopied);
    return services;
}

void PelmarotMediaLibrary::observeReachability() {
    // A second call keeps the existing listener, so the handler is never installed twice.
    if (reachability_) return;
    reachability_ = std::make_unique<NetworkReachability>();
    // The listener and its handler live as long as the library.
    reachability_->start([this](bool reachable) { reachabilityChanged(reachable); });
}

// The reported state is ignored, so a loss of network starts a pass just like its return does.
void PelmarotMediaLibrary::reachabilityChanged(bool) { mediaDeleteSynchronizer()->sync(); }

std::shared_ptr<MediaList> PelmarotMediaLibrary::list() {
    if (!list_) list_ = MediaList::make(localStorage_, account_.settings());
    return list_;
}

std::shared_ptr<SyncableSource> PelmarotMediaLibrary::mediaFetcher() {
    if (!mediaFetcher_) mediaFetcher_ = std::make_shared<CloudMediaFetcher>(account_);
    return mediaFetcher_;
}

std::shared_ptr<Synchronizer> PelmarotMediaLibrary::synchronizer() {
    if (!synchronizer_) synchronizer_ = MediaSynchronizer::make();
    return synchronizer_;
}

std::shared_ptr<MediaDeleteSynchronizer> PelmarotMediaLibrary::mediaDeleteSynchronizer() {
    if (!mediaDeleteSynchronizer_) mediaDeleteSynchronizer_ = MediaDeleteSynchronizer::make(localStorage_, account_);
    return mediaDeleteSynchronizer_;
}

void PelmarotMediaLibrary::sync(bool silently) {
    auto sync = synchronizer();
    // A running synchronisation makes this call a no-op: neither syncDidStart nor syncDidComplete
    // is called for it.
    if (sync->syncInProgress()) return;
    if (syncDidStart) syncDidStart();
    // The synchroniser is the library's own: its completion never outlives it.
    sync->sync(*mediaFetcher(), localStorage_, silently, [this] {
        isSynched_ = true;
        if (syncDidComplete) syncDidComplete();
    });
}

void PelmarotMediaLibrary::deleteAt(const IndexSet& indexes) { deleteItems(list()->storedItems(indexes)); }

void PelmarotMediaLibrary::deleteItems(const std::vector<StorableItem>& items) {
    // An empty selection writes nothing, yet the delete pass still starts and carries any older
    // tombstones.
    if (!items.empty()) localStorage_->markDeleted(items);
    // A save of the video that is still noted (for its link to be said again
    // after a start) would upload it anew at the next start.
    for (const auto& item : items)
        if (const auto id = item.videoIdentifier()) unfinished_.forgetVideo(*id);
    mediaDeleteSynchronizer()->sync();
}

void PelmarotMediaLibrary::clean(std::function<void()> completion) {
    // Cleared before the store is emptied, so isSynched() reads false while the clean runs.
    isSynched_ = false;
    localStorage_->clean(std::move(completion));
}

}  // namespace pm
