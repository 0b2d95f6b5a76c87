#pragma once
// One saved clip: renders it into its file unless the file exists, registers
// it as a video of the user's cloud library with two thumbnails, uploads the
// movie, creates the share, marks the video uploaded, reads it back and puts
// the share link on the clipboard. The application hands the library's export
// queue the maker of these jobs (ClipSaveJobs).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend_client/backend_presence.h"
#include "backend_client/errors.h"
#include "backend_client/video_records.h"
#include "composition/clip_exporter.h"
#include "model/media.h"
#include "platform/defaults.h"
#include "share/interrupted_uploads.h"
#include "share/savable.h"
#include "share/sharable.h"
#include "share/share_destination.h"
#include "share/share_services.h"

namespace pm {

class DeviceInfo;
class PelmarotEventLogger;
class Queue;
class ShareAccounts;

// What a save job uses besides the backend's requests; the application makes
// them and hands them to the job maker. All but `share` are required: a maker
// made without one stops the program there, naming it.
struct ClipSaveServices {
    // The account the save registers, uploads and shares for: each of the
    // save's requests carries its device token.
    // Required; it outlives the jobs.
    RequestAccount* account = nullptr;
    PelmarotEventLogger* eventLogger = nullptr;  // the export reports
    const DeviceInfo* device = nullptr;          // the device named with a registered video
    // Where an unfinished upload is noted for the next start.
    std::optional<InterruptedUploads> interruptedUploads;
    // The destinations' accounts (is one connected?) and the makers of their
    // uploads.
    ShareAccounts* shareAccounts = nullptr;
    ShareServices share;  // the thumbnail pictures and the clipboard
    // The user's settings: the export folder the render may write into, and
    // the uploads' settings.
    UserDefaults* defaults = nullptr;
    // Where the saves' file work runs (the thumbnails' reading for upload,
    // the clip's copy into the export folder).
    Queue* workers = nullptr;
};

class PelmarotClipSave : public SavableClipType, public std::enable_shared_from_this<PelmarotClipSave> {
public:
    // A job that renders the stretch into `saveLocation`.
    // `destination`: the id of one of shareDestinations().
    static std::shared_ptr<PelmarotClipSave> make(std::vector<VideoClipPtr> clips, ExportRange range,
                                                  std::filesystem::path saveLocation, std::string destination,
                                                  std::string clipName, ClipSaveServices services);
    // A job for a movie file that exists already.
    static std::shared_ptr<PelmarotClipSave> make(std::filesystem::path saveLocation, std::string destination,
                                                  std::string clipName, ClipSaveServices services);

    void save() override;
    std::shared_ptr<SavableProgress> savableProgress() override;

    // Goes on with a save an earlier run of the program left unfinished:
    // each step it had done is not done again (the registered video, its
    // pictures, the bytes the storage holds, the share, the status), as the
    // backend's record of the video tells. Set before save().
    void resumeFrom(InterruptedUpload upload) { resume_ = std::move(upload); }

    bool isSharePossible() const;
    bool shareIfPossible();
    // How long the job waits for the thumbnail pictures before it fails.
    static double& thumbnailTimeoutSeconds();
    // The delay of the first registration progress step.
    static double& firstStepDelaySeconds();
    // How long a finished save stays noted for the next start: the share
    // link is on the clipboard only while the program runs, so a program
    // that ends this soon after a save says the link again when it starts.
    static double& linkKeptSeconds();

    const std::filesystem::path& saveLocation() const { return saveLocation_; }
    std::shared_ptr<SharableClipType> activeSharable() const { return activeSharable_; }

private:
    explicit PelmarotClipSave(ClipSaveServices services) : services_(std::move(services)) {}
    // The account the save works for (ClipSaveServices::account).
    RequestAccount& account() const { return *services_.account; }
    void logExport(const std::string& destination);
    // The video's name: the clip's name without the movie's extension.
    std::string videoName() const;
    void exportClip();
    // The steps after the clip is whole, each done once.
    void registerVideo();
    void findEarlierRegistration();
    void registered(const CreateVideoResult& video);
    void goOnWith(const std::string& videoId);
    // Deletes the video registered for the file before it changed, then
    // registers the file as it is now.
    void dropReplacedVideo(const std::string& videoId);
    void generateThumbnail(const std::string& videoID, std::function<void()> completion);
    void share(const CreateVideoResult& bucket);
    void uploaded(const std::string& videoId, const std::optional<std::string>& link);
    void setStatus(const std::string& videoId, const std::string& shareId, const std::optional<std::string>& link);
    void readBack(const std::string& videoId, const std::string& shareId);
    void finish(const std::string& shareId, const VideoJSONItem& fetched);
    // Sends a request of the save's account (with `body` as JSON when
    // given); `done` with the reply's record, or the save fails with the
    // failure's own words.
    template <class Reply>
    void ask(const std::string& method, const std::string& url, const std::optional<nlohmann::ordered_json>& body,
             std::function<void(const Reply&)> done);
    void createVideo(std::function<void(const CreateVideoResult&)> completion);
    void fetchThumbnailPath(const std::string& videoId, std::function<void(const ThumbnailPathResult&)> completion);
    void updateVideo(const std::string& videoId, const UpdateVideo& update, std::function<void()> completion);
    void createShare(const std::string& videoId, std::function<void(const std::string&)> completion);
    void uploadFailed(const PelmarotError& error);
    // Keeps how far the save got, for the next start (destinations that keep
    // their unfinished saves only).
    void note(const std::function<void(InterruptedUpload&)>& change);
    ProcessType process() const { return ProcessType::VideoUpload(destination_); }
    // The destination's entry; none for an id the list does not hold.
    const ShareDestination* destination() const { return findShareDestination(destination_); }
    // Its account; none for an id the list does not hold.
    const Authenticator* destinationAccount() const;
    bool keepsUnfinished() const { return destination() && destination()->keepsUnfinished; }

    ClipSaveServices services_;
    std::shared_ptr<SavableProgress> savableProgress_;
    std::shared_ptr<ExportableClipType> exportable_;
    std::vector<VideoClipPtr> renderedFrom_;
    std::string destination_;
    std::shared_ptr<SharableClipType> activeSharable_;
    std::filesystem::path saveLocation_;
    std::string clipname_;
    std::optional<ExportResult> exportState_;
    std::shared_ptr<ThumbnailMaker> thumbnailGenerator_;
    std::optional<ThumbnailPathResult> thumbnailResult_;
    std::optional<ExportRange> exportRange_;
    std::shared_ptr<Incrementable> initialWebServiceProgress_ = std::make_shared<Incrementable>(7);
    std::shared_ptr<Incrementable> finalWebServiceProgress_ = std::make_shared<Incrementable>(3);
    std::optional<InterruptedUpload> resume_;
    // What the backend's record of the video said when the save went on.
    std::optional<VideoJSONItem> earlier_;
    std::optional<std::string> shareId_;
    bool ended_ = false;
};

// The export queue's jobs: a PelmarotClipSave for each save. As the listener
// of the backend's presence, it asks the deletions the backend did not answer
// again as soon as the backend answers again.
class ClipSaveJobs final : public SaveJobMaker, public BackendReturnListener {
public:
    // A maker without one of its required services stops the program where
    // it is made.
    explicit ClipSaveJobs(ClipSaveServices services);
    std::shared_ptr<SavableClipType> exportAndSave(std::vector<VideoClipPtr> clips, ExportRange range,
                                                   std::filesystem::path saveLocation, std::string destination,
                                                   std::string clipName) override;
    std::shared_ptr<SavableClipType> save(std::filesystem::path saveLocation, std::string destination,
                                          std::string clipName, std::optional<InterruptedUpload> resume) override;
    // The video a cancelled save registered at the backend goes, unless it is
    // uploaded already; so does one registered for an earlier state of its
    // file. Nothing is asked of the user, whatever the backend answers.
    // The deletion is noted first, and asked again (finishDeletions) until
    // the backend answers it.
    void discard(const InterruptedUpload& save) override;
    void finishDeletions() override;
    void backendAnswersAgain() override { finishDeletions(); }
    Queue& workers() override { return *services_.workers; }

private:
    RequestAccount& account() const { return *services_.account; }

    ClipSaveServices services_;
    // The videos whose deletion is asked and not answered yet.
    std::shared_ptr<std::set<std::string>> askedDeletions_ = std::make_shared<std::set<std::string>>();
};

// Deletes a video of the user's at the backend, then `done` with none when
// it is gone (deleted now, or not there), else with the failure. No alert.
// The request carries the device token of `account`.
void deleteBackendVideo(const RequestAccount& account, const std::string& videoId,
                        std::function<void(const std::optional<PelmarotError>&)> done);
// The same for a video whose movie is not whole at the backend; one that is
// ("uploaded") is kept. `done` says whether the backend answered it (the
// video is gone, or kept as whole).
void deleteVideoUnlessUploaded(const RequestAccount& account, const std::string& videoId,
                               std::function<void(bool answered)> done = {});

}  // namespace pm
