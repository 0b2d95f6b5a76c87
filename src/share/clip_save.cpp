/*
 * Saves a clip. A PelmarotClipSave job may first render clips into a movie file. When the
 * destination's account is connected, it registers a video at the backend, uploads two pictures,
 * sends the movie through the destination's upload, makes a share, marks the video uploaded, reads
 * its record back and puts the share link on the clipboard. Each step is noted in the
 * unfinished-saves list under the file, so a later start can go on through resume_. ended_ lets
 * only the first ending report, and callbacks hold weak pointers so a released job does nothing.
 */
#include "share/clip_save.h"

#include "support/export_location.h"

#include <spdlog/spdlog.h>

#include <set>

#include "backend_client/backend_config.h"
#include "backend_client/event_logger.h"
#include "backend_client/licensing_manager.h"
#include "backend_client/requests.h"
#include "backend_client/secure_preferences.h"
#include "backend_client/utils_upload.h"
#include "media/media_asset.h"
#include "platform/dispatch.h"
#include "share/share_accounts.h"
#include "support/analytics.h"
#include "support/unwrap.h"
#include "support/util.h"

namespace pm {

// Each service is required: a missing one stops the program here instead of failing later inside a
// callback.
ClipSaveJobs::ClipSaveJobs(ClipSaveServices services) : services_(std::move(services)) {
    if (!services_.account) fatalError("The save jobs were made without their account: ClipSaveServices::account");
    if (!services_.eventLogger)
        fatalError("The save jobs were made without their event logger: ClipSaveServices::eventLogger");
    if (!services_.device) fatalError("The save jobs were made without the device: ClipSaveServices::device");
    if (!services_.interruptedUploads)
        fatalError(
            "The save jobs were made without the list of unfinished saves: ClipSaveServices::interruptedUploads");
    if (!services_.shareAccounts)
        fatalError(
            "The save jobs were made without the destinations' accounts and uploads: ClipSaveServices::shareAccounts");
    if (!services_.defaults) fatalError("The save jobs were made without the settings: ClipSaveServices::defaults");
    if (!services_.workers)
        fatalError("The save jobs were made without the queue of their file work: ClipSaveServices::workers");
}

std::string PelmarotClipSave::videoName() const {
    // The name the library record has (the clip's name without the movie's
    // extension): the video keeps it at the backend and after the upload.
    const std::filesystem::path name(clipname_);
    // For "demo.mp4" this gives "demo", and for "a.b.mp4" it gives "a.b". A name with no extension
    // is returned as it is.
    return name.extension().empty() ? clipname_ : name.stem().string();
}

// These are function-local statics returned by reference, so a caller can change a delay for every
// job at once.
double& PelmarotClipSave::thumbnailTimeoutSeconds() {
    static double seconds = 60.0;
    return seconds;
}

double& PelmarotClipSave::firstStepDelaySeconds() {
    static double seconds = 1.0;
    return seconds;
}

double& PelmarotClipSave::linkKeptSeconds() {
    static double seconds = 30.0;
    return seconds;
}

// Builds a job that renders `clips` over `range` into saveLocation. The exportRange_ set here is
// what makes save() render before sharing.
std::shared_ptr<PelmarotClipSave> PelmarotClipSave::make(std::vector<VideoClipPtr> clips, ExportRange range,
                                                         std::filesystem::path saveLocation, std::string destination,
                                                         std::string clipName, ClipSaveServices services) {
    auto job = std::shared_ptr<PelmarotClipSave>(new PelmarotClipSave(std::move(services)));
    job->exportRange_ = range;
    job->saveLocation_ = saveLocation;
    job->destination_ = std::move(destination);
    job->clipname_ = std::move(clipName);
    // renderedFrom_ keeps the clip list before it is moved into the exporter; save() compares it
    // with the noted recordings.
    job->renderedFrom_ = clips;
    // The render may only write inside the export folder the user chose; a
    // destination anywhere else is refused by the exporter before it touches
    // the file system. No export folder: nothing is allowed.
    const std::filesystem::path exportFolder =
        job->services_.defaults ? ExportLocation::current(*job->services_.defaults).value_or(std::filesystem::path())
                                : std::filesystem::path();
    job->exportable_ = PelmarotClipExporter::make(std::move(clips), range, saveLocation, exportFolder);
    return job;
}

// Builds a job for a file that already exists. With no exportRange_ and no exporter, save() goes
// straight to sharing.
std::shared_ptr<PelmarotClipSave> PelmarotClipSave::make(std::filesystem::path saveLocation, std::string destination,
                                                         std::string clipName, ClipSaveServices services) {
    auto job = std::shared_ptr<PelmarotClipSave>(new PelmarotClipSave(std::move(services)));
    job->saveLocation_ = std::move(saveLocation);
    job->destination_ = std::move(destination);
    job->clipname_ = std::move(clipName);
    return job;
}

std::shared_ptr<SavableClipType> ClipSaveJobs::exportAndSave(std::vector<VideoClipPtr> clips, ExportRange range,
                                                             std::filesystem::path saveLocation,
                                                             std::string destination, std::string clipName) {
    return PelmarotClipSave::make(std::move(clips), range, std::move(saveLocation), std::move(destination),
                                  std::move(clipName), services_);
}

std::shared_ptr<SavableClipType> ClipSaveJobs::save(std::filesystem::path saveLocation, std::string destination,
                                                    std::string clipName, std::optional<InterruptedUpload> resume) {
    auto job = PelmarotClipSave::make(std::move(saveLocation), std::move(destination), std::move(clipName), services_);
    // The noted state of an earlier run lets the share go on from where it stopped instead of
    // registering a new video.
    if (resume) job->resumeFrom(std::move(*resume));
    return job;
}

void ClipSaveJobs::discard(const InterruptedUpload& save) {
    // Noted before they are asked for: a deletion the backend does not
    // answer now is asked again (finishDeletions) until it does.
    auto& uploads = *services_.interruptedUploads;
    // A replaced video is deleted outright. The noted video is deleted only if it never finished
    // uploading, because its flag is true and finishDeletions reads it as unlessUploaded.
    if (save.replacedVideoId) uploads.noteDeletion({*save.replacedVideoId, false});
    if (save.videoId) uploads.noteDeletion({*save.videoId, true});
    finishDeletions();
}

void ClipSaveJobs::finishDeletions() {
    auto uploads = *services_.interruptedUploads;
    for (const auto& d : uploads.unansweredDeletions()) {
        // askedDeletions_ holds the ids with a request in flight. Since insert returns false for
        // an id already there, calling this again before the answer sends no second request.
        if (!askedDeletions_->insert(d.videoId).second) continue;  // asked already, not answered yet
        // Whatever the answer, the id leaves askedDeletions_, so a later call may ask again. Only
        // a confirmed deletion is marked answered in the list.
        auto answered = [uploads, asked = askedDeletions_, id = d.videoId](bool gone) mutable {
            asked->erase(id);
            if (gone) uploads.deletionAnswered(id);
        };
        if (d.unlessUploaded) {
            deleteVideoUnlessUploaded(account(), d.videoId, std::move(answered));
        } else {
            deleteBackendVideo(account(), d.videoId,
                               [answered = std::move(answered)](const std::optional<PelmarotError>& failure) mutable {
                                   answered(!failure);
                               });
        }
    }
}

namespace {
// The backend holds no such video (a 404).
bool isNoSuchVideo(const PelmarotError& error) {
    // Either the backend's invalid-video code or a bare HTTP 404 counts as missing.
    return error.code() == ServerErrorCode::InvalidVideo ||
           (error.kind() == PelmarotError::Kind::httpError && error.intValue() == 404);
}
}  // namespace

void deleteBackendVideo(const RequestAccount& account, const std::string& videoId,
                        std::function<void(const std::optional<PelmarotError>&)> done) {
    http::Request request;
    request.method = "DELETE";
    request.url = backendURL(account.settings(), {"videos", videoId});
    request.headers = authorizationHeaders(account);
    // Worked out before the send, this only changes how an error is described in the log.
    const bool backendOnThisComputer = wentToBackendOnThisComputer(account, true, {});
    account.httpSession().send(std::move(request), [done, backendOnThisComputer](const http::Response& response) {
        auto error = classifyResponse(response);
        // Not there (deleted meanwhile): gone all the same.
        if (error && isNoSuchVideo(*error)) error.reset();
        if (error)
            spdlog::warn("[PelmarotClipSave] The video of an unfinished save could not be deleted: {}",
                         loggedDescription(*error, backendOnThisComputer));
        else
            spdlog::info("[PelmarotClipSave] The video of an unfinished save is deleted at the backend");
        if (done) done(error);
    });
}

// Fetches the video first and deletes it only when its status is not uploaded. done(true) means
// the matter is settled (deleted, missing or whole); done(false) means it is asked again later.
void deleteVideoUnlessUploaded(const RequestAccount& account, const std::string& videoId,
                               std::function<void(bool answered)> done) {
    http::Request request;
    request.url = backendURL(account.settings(), {"videos", videoId});
    request.headers = authorizationHeaders(account);
    const bool backendOnThisComputer = wentToBackendOnThisComputer(account, true, {});
    // The reply handler holds `account` by reference, so the account must outlive the request.
    account.httpSession().send(std::move(request), [&account, videoId, done,
                                                    backendOnThisComputer](const http::Response& response) {
        if (const auto error = classifyResponse(response)) {
            const bool gone = isNoSuchVideo(*error);
            if (!gone)
                spdlog::warn("[PelmarotClipSave] The video of a cancelled save is kept for now: {}",
                             loggedDescription(*error, backendOnThisComputer));
            // Any other error gives done(false): the deletion stays unanswered and finishDeletions
            // tries it again.
            if (done) done(gone);
            return;
        }
        // A body that does not decode, or any status other than uploaded, goes on to the deletion.
        const auto state = VideoJSONItem::decode(response.body);
        if (state && state->status() == std::string(MediaStatus::uploaded)) {
            spdlog::info("[PelmarotClipSave] The video of a cancelled save is whole at the backend: it is kept");
            if (done) done(true);
            return;
        }
        deleteBackendVideo(account, videoId, [done](const std::optional<PelmarotError>& failure) {
            if (done) done(!failure);
        });
    });
}

std::shared_ptr<SavableProgress> PelmarotClipSave::savableProgress() {
    if (!savableProgress_)
        savableProgress_ = std::make_shared<SavableProgress>(exportRange_ ? 4 : 3, exportRange_.has_value());
    return savableProgress_;
}

void PelmarotClipSave::uploadFailed(const PelmarotError& error) {
    // Only the first failure reaches uploadErrorCallback. Later failures, and any that come after
    // a successful finish, are dropped because ended_ is already set.
    if (ended_) return;
    ended_ = true;
    if (uploadErrorCallback) uploadErrorCallback(error);
}

// Changes this file's noted entry, but only for jobs that keep unfinished saves. The destination
// is written after the change, so it survives a change that resets the whole entry.
void PelmarotClipSave::note(const std::function<void(InterruptedUpload&)>& change) {
    if (!keepsUnfinished()) return;
    services_.interruptedUploads->update(saveLocation_, [this, &change](InterruptedUpload& upload) {
        upload.file = saveLocation_;
        upload.clipName = clipname_;
        change(upload);
        upload.destination = destination_;
    });
}

void PelmarotClipSave::save() {
    if (!exportRange_) {
        // An existing file counts as an export that started, with no progress and no exporter.
        exportState_ = ExportResult{true, nullptr, nullptr, nullptr};
        if (!shareIfPossible()) {
            // Nothing to render and nowhere to share: end visibly rather than
            // leave the owner waiting for ever.
            spdlog::error("[PelmarotClipSave] the destination cannot take the clip");
            const auto* account = destinationAccount();
            // Uses the destination's own not-connected error when it has an account, and a generic
            // client error when the destination is unknown.
            uploadFailed(account ? account->notConnectedError()
                                 : PelmarotError::known(ServerErrorCode::UnknownClientError));
        }
        return;
    }
    // Rendered anew: whatever an earlier attempt registered is not this movie.
    // The recordings keep the stamps noted when the user saved.
    note([this](InterruptedUpload& u) {
        // Stamps are kept only when the noted entry lists the same clips in the same order with
        // the same local paths. For example, the same three files keep their stamps, while a
        // fourth file or a new order stamps them afresh.
        auto samePaths = [this](const std::vector<VideoClipPtr>& noted) {
            if (noted.size() != renderedFrom_.size()) return false;
            for (std::size_t i = 0; i < noted.size(); ++i)
                if (!noted[i] || !renderedFrom_[i] || noted[i]->localPath() != renderedFrom_[i]->localPath())
                    return false;
            return true;
        };
        const bool keepStamps = samePaths(u.recordings);
        auto stamps = std::move(u.recordingStamps);
        // The whole entry is reset, dropping any videoId, session or share of an earlier attempt,
        // because the new render is a different movie.
        u = InterruptedUpload{};
        u.recordings = renderedFrom_;
        u.range = exportRange_;
        if (keepStamps)
            u.recordingStamps = std::move(stamps);
        else
            u.stampRecordings();
    });
    exportClip();
    if (exportState_ && exportState_->progressable) savableProgress()->add(exportState_->progressable);
    // A missing result, or one that did not start, fails the save at once. Otherwise the
    // exporter's callbacks end it later.
    if (!exportState_ || !exportState_->didStart) {
        spdlog::error("[PelmarotClipSave] Failed to Export video");
        uploadFailed(PelmarotError::known(ServerErrorCode::UnknownClientError));
    }
}

void PelmarotClipSave::exportClip() {
    if (!exportable_) std::abort();
    std::weak_ptr<PelmarotClipSave> weak = weak_from_this();
    // The exporter's callbacks hold a weak pointer, so an exporter that outlives the job does
    // nothing, and a job that has ended ignores them.
    exportable_->finishCallback = [weak] {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        spdlog::info("[PelmarotClipSave] Export Done");
        // The clip as written: only this very file is removed at sign-out.
        Util::recordExportedFile(self->saveLocation_);
        // A connected destination carries the job on into the upload. Otherwise the job ends here
        // as a plain file save.
        if (self->shareIfPossible()) return;
        self->ended_ = true;
        // Not shared: nothing is left for a next start to do.
        self->services_.interruptedUploads->forget(self->saveLocation_);
        if (self->fileSaveFinishCallback) self->fileSaveFinishCallback();
        self->logExport("the local Movies folder");
        UsageAnalytics::track(AnalyticsEvent::FileExport);
    };
    exportable_->errorCallback = [weak](const MediaError& error) {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        spdlog::info("[PelmarotClipSave] Export Failed");
        self->ended_ = true;
        const std::string message =
            error.code == MediaErrorCode::diskFull ? localizedString("ExportDiskFullDescription") : error.description();
        if (self->fileSaveErrorCallback) self->fileSaveErrorCallback(PelmarotError::exportError(message));
    };
    // Every file the export writes into the export folder is the application's own.
    Util::recordExportedFile(saveLocation_);
    exportState_ = exportable_->exportClip();
}

void PelmarotClipSave::logExport(const std::string& destination) {
    services_.eventLogger->logExport(clipname_, destination);
}

const Authenticator* PelmarotClipSave::destinationAccount() const {
    return services_.shareAccounts->account(destination_);
}

bool PelmarotClipSave::isSharePossible() const {
    const auto* account = destinationAccount();
    // Only an account whose state() is 2 counts. A destination with no account never shares.
    return account && account->state() == 2;
}

bool PelmarotClipSave::shareIfPossible() {
    if (!isSharePossible()) return false;
    // The web steps' progress joins the job's progress before any of those steps starts.
    savableProgress()->add(initialWebServiceProgress_);
    std::weak_ptr<PelmarotClipSave> weak = weak_from_this();
    std::error_code ec;
    // A missing file sets ec instead of throwing. The size and time feed both the changed-file
    // check and the noted entry.
    const auto size = std::filesystem::file_size(saveLocation_, ec);
    const auto modified = modificationTime(saveLocation_);
    // The file must still be the one whose upload began; a save that was
    // done already only says its link again.
    const bool done = resume_ && resume_->done;
    const bool gone = static_cast<bool>(ec);
    // A resumed save that is not done stops here in two cases: its file is missing, or the noted
    // entry isMade() and fileChanged() reports that the size or modification time differs from
    // now.
    if (resume_ && !done && (gone || (resume_->isMade() && resume_->fileChanged(size, modified)))) {
        spdlog::error("[PelmarotClipSave] the clip of an unfinished upload is {}", gone ? "gone" : "changed");
        // The file is gone, or it is not the one whose bytes the storage
        // holds: the user chooses. Retry sends the file as it is now
        // (ExportQueue::retry); Cancel ends the save and leaves the file alone.
        std::string text = gone ? "The upload of \u201c" + videoName() +
                                      "\u201d did not finish, and its file is no longer where it was saved. Cancel "
                                      "upload removes it from the list."
                                : "\u201c" + videoName() +
                                      "\u201d changed after its upload was cut off. Retry uploads the file as it is "
                                      "now, from the start; Cancel upload ends the save and leaves the file as it is.";
        // Said as it is (no server error).
        mainQueue().async([weak, text = std::move(text)] {
            if (auto self = weak.lock()) self->uploadFailed(PelmarotError::exportError(text));
        });
        return true;
    }
    // The clip is whole in its place.
    if (!done && !ec)
        note([size, modified](InterruptedUpload& u) {
            u.size = size;
            u.modified = modified;
            u.recordings.clear();
            u.range.reset();
        });
    // Resumption goes in this order: delete a replaced video first, then go on with a noted
    // videoId, then look for a registration cut off mid-request, and only otherwise register a new
    // video.
    if (resume_ && resume_->replacedVideoId && !done) {
        // Each step runs on the main queue and checks ended_ again, since the job may have failed
        // or been released meanwhile.
        mainQueue().async([weak, videoId = *resume_->replacedVideoId] {
            if (auto self = weak.lock())
                if (!self->ended_) self->dropReplacedVideo(videoId);
        });
        return true;
    }
    if (resume_ && resume_->videoId) {
        spdlog::info("[PelmarotClipSave] Going on with an unfinished upload");
        mainQueue().async([weak, videoId = *resume_->videoId] {
            if (auto self = weak.lock())
                if (!self->ended_) self->goOnWith(videoId);
        });
        return true;
    }
    if (resume_ && resume_->registering) {
        // The registration was asked for when the program ended: the backend
        // may hold the video without the program having heard of it.
        mainQueue().async([weak] {
            if (auto self = weak.lock())
                if (!self->ended_) self->findEarlierRegistration();
        });
        return true;
    }
    registerVideo();
    return true;
}

void PelmarotClipSave::registerVideo() {
    // registering is noted before the request. A program that ends before the answer then looks
    // for the video at its next start.
    note([](InterruptedUpload& u) { u.registering = true; });
    std::weak_ptr<PelmarotClipSave> weak = weak_from_this();
    // After firstStepDelaySeconds the progress moves one step even without an answer; registered()
    // moves it again.
    mainQueue().asyncAfter(firstStepDelaySeconds(), [weak] {
        if (auto self = weak.lock()) self->initialWebServiceProgress_->increment();
    });
    createVideo([weak](const CreateVideoResult& result) {
        if (auto self = weak.lock()) self->registered(result);
    });
}

void PelmarotClipSave::registered(const CreateVideoResult& video) {
    if (ended_) return;
    spdlog::info("[PelmarotClipSave] Video upload started");
    // Clearing registering and noting videoId together makes a later start go on with this video
    // rather than search for it.
    note([&video](InterruptedUpload& u) {
        u.registering = false;
        u.videoId = video.videoId;
    });
    initialWebServiceProgress_->increment();
    auto self = shared_from_this();
    // The completion holds the job strongly, so the job lives as long as the pending picture steps
    // that carry it.
    generateThumbnail(video.videoId, [self, video] { self->share(video); });
}

void PelmarotClipSave::findEarlierRegistration() {
    http::Request request;
    // Lists the videos still in status created; the query value is percent-encoded.
    request.url = backendURL(account().settings(), {"videos"}) + "?status=" + http::percentEncode("created");
    request.headers = authorizationHeaders(account());
    std::weak_ptr<PelmarotClipSave> weak = weak_from_this();
    const auto proc = process();
    account().httpSession().send(std::move(request), [weak, proc](const http::Response& response) {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        if (const auto error = classifyResponse(response)) {
            // A failed listing fails the save through completeFailure, which is told whether the
            // reply came from the backend's own URL.
            return completeFailure(
                self->account(), proc, true, *error,
                [weak](const ProcessType&, const PelmarotError& e) {
                    if (auto s = weak.lock()) s->uploadFailed(e);
                },
                isBackendURL(self->account().settings(), response.url));
        }
        // A video of this clip from this computer that never got its movie,
        // and that no other unfinished save goes on with.
        std::set<std::string> taken;
        // Ids noted by other files' unfinished saves are left out, so two saves never go on with
        // one video.
        for (const auto& u : self->services_.interruptedUploads->all())
            if (u.videoId && u.file != self->saveLocation_) taken.insert(*u.videoId);
        const std::string device = self->services_.device->deviceName;
        std::optional<std::string> earlier;
        const auto list = nlohmann::json::parse(response.body.begin(), response.body.end(), nullptr, false);
        if (list.is_array()) {
            for (const auto& o : list) {
                const auto item = VideoJSONItem::fromJSON(o);
                // (registered under the clip's name without the movie's
                // extension; an earlier version kept the extension)
                if (!item || item->status() != "created" ||
                    (item->name() != self->videoName() && item->name() != self->clipname_) ||
                    item->deviceName() != device || taken.count(item->id))
                    continue;
                // Each later match overwrites the earlier one, so the last one listed wins. For
                // example, matches a then b give b.
                earlier = item->id;  // the newest is listed last
            }
        }
        // When nothing matches, a new video is registered, and registering is noted again.
        if (!earlier) return self->registerVideo();
        spdlog::info("[PelmarotClipSave] The video registered before the program ended is used");
        self->registered(CreateVideoResult{*earlier, "", "", ""});
    });
}

void PelmarotClipSave::dropReplacedVideo(const std::string& videoId) {
    spdlog::info("[PelmarotClipSave] The clip changed: the video registered for it before is deleted first");
    std::weak_ptr<PelmarotClipSave> weak = weak_from_this();
    deleteBackendVideo(account(), videoId, [weak](const std::optional<PelmarotError>& failure) {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        // Still there: the clip is not registered twice.
        if (failure) return self->uploadFailed(*failure);
        // Cleared both in the job and in the note, so neither this run nor a later one deletes the
        // video twice.
        self->resume_->replacedVideoId.reset();
        self->note([](InterruptedUpload& u) { u.replacedVideoId.reset(); });
        // After the deletion, resumption goes on as if no video had been replaced, still honouring
        // a registration that was cut off.
        if (self->resume_->registering) return self->findEarlierRegistration();
        self->registerVideo();
    });
}

void PelmarotClipSave::goOnWith(const std::string& videoId) {
    std::weak_ptr<PelmarotClipSave> weak = weak_from_this();
    http::Request request;
    request.url = backendURL(account().settings(), {"videos", videoId});
    request.headers = authorizationHeaders(account());
    const auto proc = process();
    account().httpSession().send(std::move(request), [weak, proc, videoId](const http::Response& response) {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        const auto error = classifyResponse(response);
        // Only the backend's invalid-video code starts over. Any other error goes through
        // afValidateReply, which fails the job.
        if (error && error->code() == ServerErrorCode::InvalidVideo) {
            // The video is gone from the backend (deleted meanwhile): the
            // clip is registered and uploaded anew.
            spdlog::info("[PelmarotClipSave] The video of an unfinished upload is gone; registering it anew");
            // Reset both in resume_ and in the note, so share() later starts a fresh upload
            // instead of resuming the old session.
            self->resume_->videoId.reset();
            self->resume_->sessionURL.reset();
            self->resume_->shareId.reset();
            self->resume_->done = false;
            self->note([](InterruptedUpload& u) {
                u.videoId.reset();
                u.sessionURL.reset();
                u.shareId.reset();
                u.done = false;
            });
            return self->registerVideo();
        }
        afValidateReply<VideoJSONItem>(
            self->account(), proc, true, response,
            [self, videoId](const VideoJSONItem& state) {
                // earlier_ keeps the backend's record; uploaded() and setStatus() read its share
                // id and status.
                self->earlier_ = state;
                self->initialWebServiceProgress_->increment();  // registered
                const bool uploaded = state.status() == std::string(MediaStatus::uploaded);
                const bool pictures = state.thumbnail() && !state.thumbnail()->empty();
                const CreateVideoResult video{videoId, "", "", ""};
                // A whole movie adds a progress already at 1.0 in place of the upload's, then goes
                // straight to the share.
                if (uploaded) {
                    // The movie is whole at the backend: nothing to send.
                    auto done = std::make_shared<ProgressProvider>();
                    done->setProgressValue(1.0f);
                    self->savableProgress()->add(done);
                    return self->uploaded(videoId, state.rawUrl());
                }
                // The pictures went up before the movie did.
                if (pictures || self->resume_->sessionURL) return self->share(video);
                self->generateThumbnail(videoId, [self, video] { self->share(video); });
            },
            [weak](const ProcessType&, const PelmarotError& e) {
                if (auto s = weak.lock()) s->uploadFailed(e);
            });
    });
}

// Sends an authorized request with an optional JSON body. A valid reply of type Reply goes to
// done, and any error fails the job. The reply handler holds the account by reference.
template <class Reply>
void PelmarotClipSave::ask(const std::string& method, const std::string& url,
                           const std::optional<nlohmann::ordered_json>& body, std::function<void(const Reply&)> done) {
    http::Request request;
    request.method = method;
    request.url = url;
    request.headers = authorizationHeaders(account());
    if (body) setJSONBody(request, *body);
    std::weak_ptr<PelmarotClipSave> weak = weak_from_this();
    const auto proc = process();
    account().httpSession().send(
        std::move(request), [weak, done, proc, &account = account()](const http::Response& response) {
            afValidateReply<Reply>(account, proc, true, response, done,
                                   [weak](const ProcessType&, const PelmarotError& error) {
                                       if (auto self = weak.lock()) self->uploadFailed(error);
                                   });
        });
}

void PelmarotClipSave::createVideo(std::function<void(const CreateVideoResult&)> completion) {
    // The destination's id is the storage mode of the backend's record.
    CreateVideo body{services_.device->deviceName, videoName(), destination_};
    // Registered under videoName(), the name findEarlierRegistration matches at a later start.
    ask<CreateVideoResult>("POST", backendURL(account().settings(), {"videos"}), body.toJSON(), std::move(completion));
}

void PelmarotClipSave::fetchThumbnailPath(const std::string& videoId,
                                          std::function<void(const ThumbnailPathResult&)> completion) {
    std::weak_ptr<PelmarotClipSave> weak = weak_from_this();
    ask<ThumbnailPathResult>("GET", thumbnailUploadURL(account().settings(), videoId), std::nullopt,
                             [weak, completion](const ThumbnailPathResult& result) {
                                 auto self = weak.lock();
                                 if (!self) return;
                                 // The upload places are kept in thumbnailResult_ before
                                 // completion runs, but only while the job is alive.
                                 self->thumbnailResult_ = result;
                                 completion(result);
                             });
}

void PelmarotClipSave::updateVideo(const std::string& videoId, const UpdateVideo& update,
                                   std::function<void()> completion) {
    ask<UpdateVideoResult>("PATCH", backendURL(account().settings(), {"videos", videoId}), update.toJSON(),
                           [completion](const UpdateVideoResult&) { completion(); });
}

void PelmarotClipSave::createShare(const std::string& videoId, std::function<void(const std::string&)> completion) {
    ShareVideo body{videoId, "Shared", std::nullopt, std::nullopt, std::nullopt};
    ask<ShareResponse>("POST", backendURL(account().settings(), {"shares"}), body.toJSON(),
                       [completion](const ShareResponse& r) { completion(r.shareId); });
}

// The steps are chained: fetch the upload places, make the pictures from the saved file, upload
// the large and then the small picture, and set the video's thumbnailId. Each step moves
// initialWebServiceProgress_ and checks ended_.
void PelmarotClipSave::generateThumbnail(const std::string& videoID, std::function<void()> completion) {
    std::weak_ptr<PelmarotClipSave> weak = weak_from_this();
    fetchThumbnailPath(videoID, [weak, videoID, completion](const ThumbnailPathResult& places) {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        self->initialWebServiceProgress_->increment();
        auto& services = self->services_.share;
        if (!services.makeThumbnails) {
            spdlog::error("[PelmarotClipSave] no thumbnail generator");
            return self->uploadFailed(PelmarotError::known(ServerErrorCode::UnknownClientError));
        }
        // The generator is kept on the job so that it lives until it answers.
        self->thumbnailGenerator_ = services.makeThumbnails(self->saveLocation_);
        // A generator that never answers must not hold the job for ever.
        auto answered = std::make_shared<bool>(false);
        mainQueue().asyncAfter(thumbnailTimeoutSeconds(), [weak, answered] {
            if (*answered) return;
            *answered = true;
            if (auto self = weak.lock()) {
                spdlog::error("[PelmarotClipSave] the thumbnails did not arrive in time");
                self->uploadFailed(PelmarotError::known(ServerErrorCode::UnknownClientError));
            }
        });
        self->thumbnailGenerator_->generate(0, [weak, places, videoID, completion, answered](
                                                   double, const std::string& large, const std::string& small) {
            if (*answered) return;
            *answered = true;
            auto self = weak.lock();
            if (!self || self->ended_) return;
            // An empty path for either picture counts as a failed generation.
            if (large.empty() || small.empty()) {
                spdlog::error("[PelmarotClipSave] the thumbnails could not be made");
                return self->uploadFailed(PelmarotError::known(ServerErrorCode::UnknownClientError));
            }
            spdlog::info("[PelmarotClipSave] Thumbnail Generated");
            self->initialWebServiceProgress_->increment();
            // The backend's reason (its disk is full, a limit is reached) is
            // the user's to read.
            auto failed = [weak](const ProcessType&, const PelmarotError& error) {
                if (auto s = weak.lock()) s->uploadFailed(error);
            };
            Utils::uploadImage(
                self->account(), *self->services_.workers, self->process(), large, places.originalUrl,
                [weak, places, videoID, completion, small, failed] {
                    auto self = weak.lock();
                    if (!self || self->ended_) return;
                    self->initialWebServiceProgress_->increment();
                    Utils::uploadImage(
                        self->account(), *self->services_.workers, self->process(), small, places.resizedUrl,
                        [weak, places, videoID, completion] {
                            auto self = weak.lock();
                            if (!self || self->ended_) return;
                            self->initialWebServiceProgress_->increment();
                            spdlog::info("[PelmarotClipSave] Small Image Published");
                            UpdateVideo update;
                            update.thumbnailId = places.thumbnailId;
                            self->updateVideo(videoID, update, [weak, completion] {
                                auto self = weak.lock();
                                if (!self || self->ended_) return;
                                self->initialWebServiceProgress_->increment();
                                completion();
                            });
                        },
                        failed);
                    spdlog::info("[PelmarotClipSave] Orginal Image Published");
                },
                failed);
        });
    });
}

void PelmarotClipSave::share(const CreateVideoResult& bucket) {
    if (ended_) return;
    std::weak_ptr<PelmarotClipSave> weak = weak_from_this();
    const std::string videoId = bucket.videoId;
    // The upload reports its session URL once it has one; noting it lets a later start resume the
    // same session.
    UploadTarget target{saveLocation_, bucket,
                        [weak](const std::string& sessionURL) {
                            if (auto self = weak.lock())
                                self->note([&sessionURL](InterruptedUpload& u) { u.sessionURL = sessionURL; });
                        },
                        services_.account, services_.defaults};
    // Only a connected destination of the list gets here (shareIfPossible).
    activeSharable_ = services_.shareAccounts->makeUpload(destination_, std::move(target));
    savableProgress()->add(activeSharable_->progress());
    // A finished upload passes its link, if any, on to uploaded().
    activeSharable_->finishCallback = [weak, videoId](const std::optional<std::string>& link) {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        self->uploaded(videoId, link);
    };
    // Unlike the finish handler, this one does not check ended_, because uploadFailed does that
    // itself.
    activeSharable_->errorCallback = [weak](const PelmarotError& error) {
        auto self = weak.lock();
        if (!self) return;
        spdlog::info("[PelmarotClipSave] Video upload Failed");
        self->uploadFailed(error);
    };
    // Resumes only when the noted session belongs to this very video. A video registered anew
    // always starts a new upload.
    if (keepsUnfinished() && resume_ && resume_->videoId == videoId && resume_->sessionURL) {
        activeSharable_->resume(*resume_->sessionURL);
    } else {
        activeSharable_->share();
    }
}

void PelmarotClipSave::uploaded(const std::string& videoId, const std::optional<std::string>& link) {
    savableProgress()->add(finalWebServiceProgress_);
    // A share made before the program ended is the share: never a second.
    std::optional<std::string> made = earlier_ ? earlier_->shareId() : std::nullopt;
    if (!made && resume_ && resume_->videoId == videoId) made = resume_->shareId;
    if (made && !made->empty()) {
        finalWebServiceProgress_->increment();
        return setStatus(videoId, *made, link);
    }
    std::weak_ptr<PelmarotClipSave> weak = weak_from_this();
    createShare(videoId, [weak, videoId, link](const std::string& shareId) {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        spdlog::info("[PelmarotClipSave] Created Share Link");
        // The share id is noted at once, so a program that ends before the status update reuses
        // this share.
        self->note([&shareId](InterruptedUpload& u) { u.shareId = shareId; });
        self->finalWebServiceProgress_->increment();
        self->setStatus(videoId, shareId, link);
    });
}

void PelmarotClipSave::setStatus(const std::string& videoId, const std::string& shareId,
                                 const std::optional<std::string>& link) {
    // A video already uploaded at the backend keeps its status. Only the read-back is left, and
    // the progress moves one step in place of the skipped update.
    if (earlier_ && earlier_->status() == std::string(MediaStatus::uploaded)) {
        finalWebServiceProgress_->increment();
        return readBack(videoId, shareId);
    }
    double length = 0;
    // The duration is the probed length of the saved file, or 0 when it cannot be read.
    if (auto info = probeMediaAsset(saveLocation_)) length = info->durationSeconds;
    UpdateVideo update;
    update.status = "uploaded";
    update.rawUrl = link;
    update.duration = static_cast<float>(length);
    std::weak_ptr<PelmarotClipSave> weak = weak_from_this();
    updateVideo(videoId, update, [weak, videoId, shareId] {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        self->finalWebServiceProgress_->increment();
        self->readBack(videoId, shareId);
    });
}

void PelmarotClipSave::readBack(const std::string& videoId, const std::string& shareId) {
    std::weak_ptr<PelmarotClipSave> weak = weak_from_this();
    fetchVideo(
        account(), videoId, process(),
        [weak, shareId](const VideoJSONItem& fetched) {
            auto self = weak.lock();
            if (!self || self->ended_) return;
            self->finish(shareId, fetched);
        },
        [weak](const std::string&) {
            // Any failure of the read-back ends the save with a generic client error, and its text
            // is dropped.
            if (auto self = weak.lock()) self->uploadFailed(PelmarotError::known(ServerErrorCode::UnknownClientError));
        });
}

void PelmarotClipSave::finish(const std::string& shareId, const VideoJSONItem& fetched) {
    finalWebServiceProgress_->increment();
    // Set first, so no late callback of this job can report after the finish.
    ended_ = true;
    const std::string shareLink = shareLinkURL(account().settings(), shareId);
    VideoJSONItem record = fetched;
    record.f.localPath = saveLocation_.string();
    // The record gets this computer's file path, plus the share id when the backend's record has
    // none.
    if (!record.f.shareId) record.f.shareId = shareId;
    if (uploadFinishCallback) uploadFinishCallback(shareLink, record);
    if (auto board = services_.share.pasteboard) {
        board->clearContents();
        board->setString(shareLink);
        // linkCopied is told only when there is a clipboard to put the link on.
        if (const auto& told = services_.share.linkCopied) told(shareLink, videoName());
    }
    // The link lives on the clipboard only as long as the program: the save
    // stays noted a little while, so that a program that ends now says the
    // link again at its next start.
    note([&shareId](InterruptedUpload& u) {
        u.shareId = shareId;
        u.done = true;
    });
    // After linkKeptSeconds (30 s unless changed), the note is removed, but only if it is still
    // marked done. A newer save of the same file that has reset the entry is left alone.
    if (keepsUnfinished()) {
        auto uploads = *services_.interruptedUploads;
        mainQueue().asyncAfter(linkKeptSeconds(), [uploads, file = saveLocation_]() mutable {
            const auto noted = uploads.find(file);
            if (noted && noted->done) uploads.forget(file);
        });
    }
    const auto* d = destination();
    analyticsClient()->track(std::string(d->analyticsEvent));
    logExport(std::string(d->name));
    spdlog::info("[PelmarotClipSave] Video uploaded");
}

}  // namespace pm
