#include "share/export_queue.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "backend_client/backend_config.h"
#include "model/clip_name.h"
#include "platform/dispatch.h"
#include "platform/files.h"
#include "share/share_destination.h"
#include "support/file_sweeper.h"
#include "support/formats.h"
#include "support/unwrap.h"
#include "support/util.h"

namespace pm {
namespace {

// The movies a save reads while it makes its clip.
std::vector<std::filesystem::path> moviesOf(const std::vector<VideoClipPtr>& clips, bool fileSaved,
                                            const std::optional<ExportRange>& range) {
    std::vector<std::filesystem::path> out;
    if (fileSaved) return out;
    for (const auto& c : clips) {
        if (c) out.push_back(c->localPath());
        if (!range) break;  // the recording placed as it is: the first only
    }
    return out;
}

double nowSince1970() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

// The record's name: the clip's name without its extension.
std::string recordNameOf(const std::string& clipName) {
    if (std::filesystem::path(clipName).extension().empty()) return clipName;
    return std::filesystem::path(clipName).stem().string();
}

// What the user is told of a save of an earlier run that cannot be finished.
std::string lostSaveMessage(const std::string& clipName) {
    return "\u201c" + recordNameOf(clipName) +
           "\u201d was still being saved when Pelmarot last ended, and it cannot be finished: the recordings it was "
           "made from are no longer there.";
}

// What the user is told of a save of an earlier run whose recordings changed
// since the user saved it.
std::string changedSaveMessage(const std::string& clipName) {
    return "\u201c" + recordNameOf(clipName) +
           "\u201d was still being saved when Pelmarot last ended, and it cannot be finished: a recording it was "
           "made from has changed since you saved it, so the clip would not be the one you saved. Nothing was "
           "uploaded.";
}

// Retry of a save of an earlier run whose file changed since its upload
// began: the file as it is now goes up as a video of its own, from its first
// byte. The video registered for the old file (whose storage may hold the
// old bytes, and then takes no others) is deleted at the backend first.
void takeFileAsItIsNow(InterruptedUploads uploads, const std::filesystem::path& file) {
    auto noted = uploads.find(file);
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    const auto modified = modificationTime(file);
    if (!noted || noted->done || !noted->isMade() || ec || !noted->fileChanged(size, modified)) return;
    spdlog::info("[ExportQueue] The clip changed since its upload began: it is uploaded as it is now");
    noted->size = size;
    noted->modified = modified;
    if (noted->videoId) noted->replacedVideoId = noted->videoId;
    noted->videoId.reset();
    noted->sessionURL.reset();
    noted->shareId.reset();
    uploads.remember(*noted);
}

}  // namespace

std::filesystem::path safeClipLocation(const std::filesystem::path& folder, const std::string& clipName,
                                       const std::set<std::filesystem::path>& reserved) {
    // The studio's rule: a name it made passes unchanged.
    std::string typed = clipName;
    if (typed.size() > 4 && typed.compare(typed.size() - 4, 4, ".mp4") == 0) typed.resize(typed.size() - 4);
    return uniqueFileIn(folder, clipFileStem(typed, nowSince1970()) + ".mp4", reserved);
}

ExportItem::ExportItem(std::vector<VideoClipPtr> clips, std::optional<ExportRange> range,
                       std::filesystem::path saveLocation, std::string shareLocation, std::string clipName,
                       ExportIdentifier exportID, bool fileSaved, bool resumes, std::shared_ptr<SaveJobMaker> jobs,
                       std::optional<InterruptedUploads> unfinished)
    : clips_(std::move(clips)),
      range_(std::move(range)),
      saveLocation_(std::move(saveLocation)),
      shareLocation_(std::move(shareLocation)),
      clipName_(std::move(clipName)),
      exportID_(std::move(exportID)),
      fileSaved_(fileSaved),
      resumes_(resumes),
      jobs_(std::move(jobs)),
      unfinished_(std::move(unfinished)) {
    if (resumes_ && !unfinished_) fatalError("A save of an earlier run was made without the list it goes on from");
}

std::vector<std::filesystem::path> ExportItem::recordingsNeeded() const { return moviesOf(clips_, fileSaved_, range_); }

double ExportItem::progress() const { return savable_ ? savable_->savableProgress()->progressValue() : 0.0; }
ProgressPace ExportItem::pace() const { return savable_ ? savable_->savableProgress()->pace() : ProgressPace::usual; }

void ExportItem::fail(const PelmarotError& error) {
    error_ = error;
    savable_.reset();
    if (didFail) didFail(*this, error);
}

void ExportItem::startExport() {
    if (didStart) didStart(*this);
    if (!jobs_) {
        spdlog::error("[ExportItem] Nothing makes save jobs");
        return fail(PelmarotError::known(ServerErrorCode::UnknownClientError));
    }
    if (!fileSaved_ && !range_) {
        if (clips_.empty() || !clips_.front()) std::abort();
        const auto recording = clips_.front()->localPath();
        if (!saveLocation_.empty()) return placeRecording(recording);
        saveLocation_ = recording;  // nowhere to keep it: the recording itself is shared
    }
    startJob();
}

void ExportItem::placeRecording(const std::filesystem::path& recording) {
    // The clip is a document of the user's: a copy of its own with the mode
    // the user's umask gives, which the recordings folder's sweep leaves
    // alone. It takes its name only once whole; copied off the main thread,
    // on the workers of the save jobs' maker.
    std::weak_ptr<ExportItem> weak = weak_from_this();
    jobs_->workers().async([weak, recording, clip = saveLocation_] {
        std::string why;
        const int err = copyFileAsDocument(recording, clip, &why);
        mainQueue().async([weak, clip, err, why] {
            auto self = weak.lock();
            if (!self) return;
            if (err) {
                spdlog::error("[ExportItem] The clip could not be kept in the export folder: {}", why);
                const bool full = err == ENOSPC || err == EDQUOT || err == EFBIG;
                // Said as a failed render says it; nothing is uploaded.
                return self->fail(PelmarotError::exportError(
                    full ? localizedString("ExportDiskFullDescription")
                         : "The clip could not be saved in the export folder: " + errnoText(err)));
            }
            // The file as written: only this very file is removed at sign-out.
            Util::recordExportedFile(clip);
            spdlog::info("[ExportItem] The clip is kept in the export folder");
            self->fileSaved_ = true;  // a retry uploads the kept clip
            self->startJob();
        });
    });
}

void ExportItem::startJob() {
    std::shared_ptr<SavableClipType> job;
    if (fileSaved_ || !range_) {
        spdlog::debug("[ExportItem] Savable from recorded location");
        std::optional<InterruptedUpload> unfinished;
        if (resumes_) unfinished = unfinished_->find(saveLocation_);
        job = jobs_->save(saveLocation_, shareLocation_, clipName_, std::move(unfinished));
    } else {
        spdlog::debug("[ExportItem] Export and save, clip count {}", clips_.size());
        job = jobs_->exportAndSave(clips_, *range_, saveLocation_, shareLocation_, clipName_);
    }
    savable_ = job;
    std::weak_ptr<ExportItem> weak = weak_from_this();
    job->fileSaveFinishCallback = [weak] {
        spdlog::debug("[ExportQueue] Exported video saved ");
        // The clip is in the export folder but the destination could not take
        // it: the item ends as a failure the user sees, not as a silent wait.
        if (auto self = weak.lock())
            self->fail(PelmarotError::underlying("The clip was saved but could not be shared"));
    };
    job->fileSaveErrorCallback = [weak](const PelmarotError& error) {
        spdlog::debug("[ExportQueue] Failed to export video clip: {} ", error.description());
        if (auto self = weak.lock()) self->fail(error);
    };
    job->uploadErrorCallback = [weak](const PelmarotError& error) {
        if (auto self = weak.lock()) self->fail(error);
    };
    job->uploadFinishCallback = [weak](const std::string&, const Media& record) {
        spdlog::debug("[ExportQueue] Upload Finished");
        auto self = weak.lock();
        if (!self) return;
        auto keep = self;  // the completion may drop the queue's reference
        auto running = self->savable_;
        if (self->didComplete) self->didComplete(*self, record);
        // The job may still be finishing its own steps; it goes once it returns.
        mainQueue().async([running] {});
        self->savable_.reset();
    };
    job->save();
}

std::shared_ptr<ExportQueue> ExportQueue::make(std::shared_ptr<EditableStorage> storage, InterruptedUploads unfinished,
                                               NeededRecordings* needed, std::shared_ptr<SaveJobMaker> jobs) {
    if (!needed) fatalError("The export queue was made without the application's needed recordings");
    return std::shared_ptr<ExportQueue>(
        new ExportQueue(std::move(storage), std::move(unfinished), *needed, std::move(jobs)));
}

ExportQueue::~ExportQueue() { needed_.set(holderName(), {}); }

std::string ExportQueue::holderName() const {
    return "saves under way " + std::to_string(reinterpret_cast<std::uintptr_t>(this));
}

void ExportQueue::holdRecordings() const {
    // Not only the saves noted for the next start (share/interrupted_uploads.h):
    // a save to any destination renders from the recordings after the studio
    // has let go of them.
    std::vector<std::filesystem::path> movies(pendingRecordings_.begin(), pendingRecordings_.end());
    for (const auto& i : activeExport_) {
        const auto needed = i->recordingsNeeded();
        movies.insert(movies.end(), needed.begin(), needed.end());
    }
    needed_.set(holderName(), movies);
}

std::string ExportQueue::terminateMessage() const {
    // Every save under way is noted for the next start (a locked keyring
    // keeps nothing): then quitting only puts it off.
    const auto noted = unfinished_.all();
    auto kept = [&](const std::filesystem::path& file) {
        return std::any_of(noted.begin(), noted.end(), [&](const auto& u) { return u.file == file; });
    };
    bool allKept = true;
    for (const auto& i : activeExport_) allKept = allKept && kept(i->saveLocation());
    for (const auto& f : pendingFiles_) allKept = allKept && kept(f);
    return localizedString(allKept ? "ExportKeptForNextStartOnQuit" : "ExportInProgressMessageOnQuit");
}

std::shared_ptr<ExportItem> ExportQueue::item(const ExportIdentifier& exportID) const {
    for (const auto& i : activeExport_)
        if (i->exportID() == exportID) return i;
    return nullptr;
}

void ExportQueue::enqueueClip(std::vector<VideoClipPtr> clips, std::optional<ExportRange> range,
                              std::filesystem::path file, std::string clipName) {
    enqueue(std::move(clips), std::move(range), std::move(file), kBackendDestination, std::move(clipName), false);
}

void ExportQueue::enqueue(std::vector<VideoClipPtr> clips, std::optional<ExportRange> range,
                          std::filesystem::path saveLocation, std::string shareLocation, std::string clipName,
                          bool fileSaved) {
    if (!fileSaved) {
        // The clip's file stays inside the export folder and never replaces a
        // file that is there, nor the file of another save still under way.
        const auto folder = saveLocation.parent_path().lexically_normal();
        saveLocation = safeClipLocation(folder, saveLocation.filename().string(), reserved_);
        reserved_.insert(saveLocation);
    }
    // The save is noted from this moment: whenever the program ends, the
    // next start finishes it or says that it cannot.
    if (const auto* destination = findShareDestination(shareLocation); destination && destination->keepsUnfinished) {
        InterruptedUpload noted;
        noted.file = saveLocation;
        noted.clipName = clipName;
        noted.destination = shareLocation;
        std::error_code ec;
        if (fileSaved) {
            noted.size = std::filesystem::file_size(saveLocation, ec);
            noted.modified = modificationTime(saveLocation);
        } else if (range) {
            noted.recordings = clips;
            noted.range = range;
        } else if (!clips.empty()) {
            noted.recordings = {clips.front()};
        }
        // The recordings as the user saved them: a next start renders no other.
        noted.stampRecordings();
        if (!ec) unfinished_.remember(noted);
    }
    ++pending_;
    pendingFiles_.insert(saveLocation);
    const auto movies = moviesOf(clips, fileSaved, range);
    pendingRecordings_.insert(movies.begin(), movies.end());
    holdRecordings();
    std::weak_ptr<ExportQueue> weak = weak_from_this();
    storage_->createMedia(recordNameOf(clipName), formatIsoDate(nowSince1970()),
                          [weak, clips = std::move(clips), range, saveLocation, shareLocation, clipName, fileSaved,
                           movies](StorableItem record) {
                              auto self = weak.lock();
                              if (!self) return;
                              --self->pending_;
                              self->pendingFiles_.erase(self->pendingFiles_.find(saveLocation));
                              for (const auto& m : movies)
                                  self->pendingRecordings_.erase(self->pendingRecordings_.find(m));
                              // The item holds them from here.
                              self->add(ExportIdentifier{record.storeID()}, clips, range, saveLocation, shareLocation,
                                        clipName, fileSaved);
                          });
}

void ExportQueue::add(ExportIdentifier exportID, std::vector<VideoClipPtr> clips, std::optional<ExportRange> range,
                      std::filesystem::path saveLocation, std::string shareLocation, std::string clipName,
                      bool fileSaved, bool resumes) {
    auto item = std::make_shared<ExportItem>(std::move(clips), std::move(range), std::move(saveLocation),
                                             std::move(shareLocation), std::move(clipName), exportID, fileSaved,
                                             resumes, jobs_, unfinished_);
    activeExport_.push_back(item);
    holdRecordings();
    std::weak_ptr<ExportQueue> weak = weak_from_this();
    item->didStart = [weak](ExportItem& i) {
        if (auto self = weak.lock())
            if (self->didStart) self->didStart(i);
    };
    item->didComplete = [weak](ExportItem& i, const Media& record) {
        if (auto self = weak.lock()) self->completed(i, record);
    };
    item->didFail = [weak](ExportItem& i, const PelmarotError& error) {
        if (auto self = weak.lock()) self->failed(i, error);
    };
    item->startExport();
    storage_->updateMedia(StorableItem(exportID.identifier, std::nullopt),
                          LocalMedia::withStatus(MediaStatus::uploading));
}

void ExportQueue::resumeInterruptedUploads() {
    // Deletions an earlier run asked for and the backend did not answer.
    if (jobs_) jobs_->finishDeletions();
    auto& uploads = unfinished_;
    for (auto& upload : uploads.all()) {
        bool running = false;
        for (const auto& i : activeExport_) running = running || i->saveLocation() == upload.file;
        if (running || pendingFiles_.count(upload.file)) continue;
        std::error_code ec;
        // A part of the clip that the end of the program cut off.
        std::filesystem::remove(partialFilePath(upload.file), ec);
        if (!upload.isMade() && std::filesystem::is_regular_file(upload.file, ec)) {
            // The clip takes its name only once whole: it was made, and the
            // program ended before it noted so.
            upload.size = std::filesystem::file_size(upload.file, ec);
            upload.modified = modificationTime(upload.file);
            upload.recordings.clear();
            upload.range.reset();
            uploads.remember(upload);
        }
        if (!upload.isMade()) {
            const bool gone = std::any_of(upload.recordings.begin(), upload.recordings.end(), [](const auto& r) {
                std::error_code e;
                return !r || !std::filesystem::is_regular_file(r->localPath(), e);
            });
            if (gone) {
                spdlog::error(
                    "[ExportQueue] A save did not finish when the application last ended, and its "
                    "recordings are gone");
                uploads.forget(upload.file);
                if (didLoseSave) didLoseSave(upload.clipName, upload.destination, lostSaveMessage(upload.clipName));
                continue;
            }
            // A movie of the recordings' names that is not the one the user
            // saved is rendered for nobody.
            if (upload.changedRecording()) {
                spdlog::error(
                    "[ExportQueue] A save did not finish when the application last ended, and a recording it is "
                    "made from changed since");
                uploads.forget(upload.file);
                if (didLoseSave) didLoseSave(upload.clipName, upload.destination, changedSaveMessage(upload.clipName));
                continue;
            }
        }
        if (upload.done)
            spdlog::info(
                "[ExportQueue] A save finished just before the application last ended: its link is said again");
        else
            spdlog::info("[ExportQueue] An upload did not finish when the application last ended: going on with it");
        ++pending_;
        pendingFiles_.insert(upload.file);
        std::weak_ptr<ExportQueue> weak = weak_from_this();
        storage_->createMedia(recordNameOf(upload.clipName.empty() ? upload.file.stem().string() : upload.clipName),
                              formatIsoDate(nowSince1970()), [weak, upload](StorableItem record) {
                                  auto self = weak.lock();
                                  if (!self) return;
                                  --self->pending_;
                                  self->pendingFiles_.erase(self->pendingFiles_.find(upload.file));
                                  const bool made = upload.isMade();
                                  self->add(ExportIdentifier{record.storeID()},
                                            made ? std::vector<VideoClipPtr>{} : upload.recordings,
                                            made ? std::nullopt : upload.range, upload.file, upload.destination,
                                            upload.clipName, made, true);
                              });
    }
}

void ExportQueue::completed(ExportItem& item, const Media& record) {
    auto keep = item.shared_from_this();
    const ExportIdentifier id = item.exportID();
    activeExport_.erase(
        std::remove_if(activeExport_.begin(), activeExport_.end(), [&](const auto& i) { return i->exportID() == id; }),
        activeExport_.end());
    reserved_.erase(item.saveLocation());
    holdRecordings();
    StorableItem key(id.identifier, std::nullopt);
    storage_->updateMedia(key, record);
    storage_->markUploaded(key);
    if (didComplete) didComplete(item, record);
}

void ExportQueue::failed(ExportItem& item, const PelmarotError& error) {
    storage_->updateMedia(StorableItem(item.exportID().identifier, std::nullopt),
                          LocalMedia::withStatus(MediaStatus::uploaderror));
    if (didFail) didFail(item, error);
}

void ExportQueue::retry(const ExportIdentifier& exportID) {
    auto i = item(exportID);
    if (!i) return;
    i->setError(std::nullopt);
    if (i->resumes()) {
        takeFileAsItIsNow(unfinished_, i->saveLocation());
    } else if (jobs_) {
        // The save starts anew and registers its video again: what the
        // failed attempt registered and did not finish goes.
        if (auto noted = unfinished_.find(i->saveLocation());
            noted && !noted->done && (noted->videoId || noted->replacedVideoId)) {
            jobs_->discard(*noted);
            noted->videoId.reset();
            noted->replacedVideoId.reset();
            noted->sessionURL.reset();
            noted->shareId.reset();
            unfinished_.remember(*noted);
        }
    }
    if (jobs_) jobs_->finishDeletions();
    i->startExport();
}

void ExportQueue::cancel(const ExportIdentifier& exportID) {
    std::vector<std::shared_ptr<ExportItem>> gone;
    for (const auto& i : activeExport_)
        if (i->exportID() == exportID) gone.push_back(i);
    activeExport_.erase(std::remove_if(activeExport_.begin(), activeExport_.end(),
                                       [&](const auto& i) { return i->exportID() == exportID; }),
                        activeExport_.end());
    for (const auto& i : gone) {
        reserved_.erase(i->saveLocation());
        // What the save registered at the destination and never finished goes.
        auto& uploads = unfinished_;
        if (const auto noted = uploads.find(i->saveLocation()); noted && !noted->done && jobs_) jobs_->discard(*noted);
        // A cancelled save does not come back at the next start.
        uploads.forget(i->saveLocation());
    }
    holdRecordings();
    storage_->deleteTemporaryMedia(StorableItem(exportID.identifier, std::nullopt));
}

}  // namespace pm
