#pragma once
// The clips being saved and shared. Each save becomes a library record
// ("yetToStart"), then an ExportItem whose record follows it: "uploading",
// "uploaderror" after a failure, the backend's record with "uploaded" after
// success. The queue holds quitting while an item is pending or running. The
// items' jobs come from the maker the application hands the queue.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend_client/errors.h"
#include "model/clip_exports.h"
#include "model/media.h"
#include "share/interrupted_uploads.h"
#include "share/savable.h"

namespace pm {

class NeededRecordings;

struct ExportIdentifier {
    StoreID identifier;
    bool operator==(const ExportIdentifier&) const = default;
};

// The file a clip name gives inside `folder`: the name cleaned as the studio
// cleans it (safeFileName, support/formats.h), ".mp4" added when missing, and
// a name already taken (on disk or in `reserved`) gets " 2", " 3"... appended.
std::filesystem::path safeClipLocation(const std::filesystem::path& folder, const std::string& clipName,
                                       const std::set<std::filesystem::path>& reserved = {});

class ExportItem : public std::enable_shared_from_this<ExportItem> {
public:
    // `shareLocation`: the id of the destination (share/share_destination.h).
    // `unfinished`: the list a save of an earlier run goes on from (required
    // when `resumes`).
    ExportItem(std::vector<VideoClipPtr> clips, std::optional<ExportRange> range, std::filesystem::path saveLocation,
               std::string shareLocation, std::string clipName, ExportIdentifier exportID, bool fileSaved,
               bool resumes = false, std::shared_ptr<SaveJobMaker> jobs = nullptr,
               std::optional<InterruptedUploads> unfinished = std::nullopt);

    void startExport();
    void fail(const PelmarotError& error);
    double progress() const;
    // Slower while the clip is rendered by encoding every picture again.
    ProgressPace pace() const;
    // Goes on with a save an earlier run of the program left unfinished.
    bool resumes() const { return resumes_; }

    const ExportIdentifier& exportID() const { return exportID_; }
    const std::string& shareLocation() const { return shareLocation_; }
    const std::filesystem::path& saveLocation() const { return saveLocation_; }
    const std::optional<PelmarotError>& error() const { return error_; }
    void setError(std::optional<PelmarotError> error) { error_ = std::move(error); }
    std::shared_ptr<SavableClipType> savable() const { return savable_; }
    const std::string& clipName() const { return clipName_; }
    // The recordings a start (or a retry) of this save still reads: none
    // once the clip is a file of its own.
    std::vector<std::filesystem::path> recordingsNeeded() const;

    std::function<void(ExportItem&)> didStart;
    std::function<void(ExportItem&, const Media&)> didComplete;
    std::function<void(ExportItem&, const PelmarotError&)> didFail;

private:
    // Puts the recording as it is into the export folder, then starts the job.
    void placeRecording(const std::filesystem::path& recording);
    void startJob();

    std::vector<VideoClipPtr> clips_;
    std::optional<ExportRange> range_;
    std::filesystem::path saveLocation_;
    std::string shareLocation_;
    std::string clipName_;
    std::shared_ptr<SavableClipType> savable_;
    std::optional<PelmarotError> error_;
    ExportIdentifier exportID_;
    bool fileSaved_;
    // Goes on with an upload an earlier run left unfinished.
    bool resumes_;
    std::shared_ptr<SaveJobMaker> jobs_;
    std::optional<InterruptedUploads> unfinished_;
};

class ExportQueue : public ClipExports, public std::enable_shared_from_this<ExportQueue> {
public:
    // `unfinished`: the program's list of the saves the next start finishes;
    // `needed`: the application's needed recordings, where the queue holds
    // the recordings its saves are made from (required: a queue made without
    // them stops the program there); `jobs`: the maker of the items' save
    // jobs (an item started without one fails).
    static std::shared_ptr<ExportQueue> make(std::shared_ptr<EditableStorage> storage, InterruptedUploads unfinished,
                                             NeededRecordings* needed, std::shared_ptr<SaveJobMaker> jobs = nullptr);
    ~ExportQueue() override;
    // The maker of the save jobs, for a queue made without one (tests whose
    // jobs are made from the queue's library).
    void setSaveJobs(std::shared_ptr<SaveJobMaker> jobs) { jobs_ = std::move(jobs); }

    // `shareLocation`: the id of the destination (share/share_destination.h).
    void enqueue(std::vector<VideoClipPtr> clips, std::optional<ExportRange> range, std::filesystem::path saveLocation,
                 std::string shareLocation, std::string clipName, bool fileSaved);
    // The studio's clip: a save to the backend of a file not made yet.
    void enqueueClip(std::vector<VideoClipPtr> clips, std::optional<ExportRange> range, std::filesystem::path file,
                     std::string clipName) override;
    void add(ExportIdentifier exportID, std::vector<VideoClipPtr> clips, std::optional<ExportRange> range,
             std::filesystem::path saveLocation, std::string shareLocation, std::string clipName, bool fileSaved,
             bool resumes = false);

    // The saves an earlier run of the program left unfinished come back:
    // each gets its record and an item again, which finishes the clip when
    // it was not whole yet and goes on from the step the save had reached, or
    // fails (and the user is asked: Retry or Cancel). A save that can no
    // longer be finished (the recordings of a clip not yet made are gone) is
    // put to didLoseSave and forgotten.
    void resumeInterruptedUploads();

    // Retry of a failed item: clears its error and starts it again. A save of
    // an earlier run whose file changed since its upload began sends the file
    // as it is now, from its first byte.
    void retry(const ExportIdentifier& exportID);
    // Cancel of a failed item: it leaves the queue and its own record (only
    // that one) is deleted.
    void cancel(const ExportIdentifier& exportID);

    const std::vector<std::shared_ptr<ExportItem>>& activeExport() const { return activeExport_; }
    std::shared_ptr<ExportItem> item(const ExportIdentifier& exportID) const;
    // Saves whose record is still being made.
    int pendingCount() const { return pending_; }
    // The studio's busy test.
    bool isBusy() const override { return pending_ > 0 || !activeExport_.empty(); }

    // Quit approval. The message says what the next start does with the
    // saves under way: each is noted, and the next start finishes it.
    bool canTerminate() const { return !isBusy(); }
    std::string terminateMessage() const;

    std::function<void(ExportItem&)> didStart;
    std::function<void(ExportItem&, const Media&)> didComplete;
    std::function<void(ExportItem&, const PelmarotError&)> didFail;
    // A save of an earlier run that cannot be finished: its clip's name, its
    // destination's id and what the user is told.
    std::function<void(const std::string& clipName, const std::string& destination, const std::string& message)>
        didLoseSave;

    EditableStorage& editableStorage() { return *storage_; }

private:
    ExportQueue(std::shared_ptr<EditableStorage> storage, InterruptedUploads unfinished, NeededRecordings& needed,
                std::shared_ptr<SaveJobMaker> jobs)
        : storage_(std::move(storage)), unfinished_(std::move(unfinished)), needed_(needed), jobs_(std::move(jobs)) {}
    void completed(ExportItem& item, const Media& record);
    void failed(ExportItem& item, const PelmarotError& error);
    // Keeps the recordings of every save in the queue, whatever its
    // destination, from the recordings sweep until its clip no longer needs
    // them (NeededRecordings, under a holder of this queue's own).
    void holdRecordings() const;
    std::string holderName() const;

    std::shared_ptr<EditableStorage> storage_;
    InterruptedUploads unfinished_;
    NeededRecordings& needed_;
    std::shared_ptr<SaveJobMaker> jobs_;
    std::vector<std::shared_ptr<ExportItem>> activeExport_;
    std::set<std::filesystem::path> reserved_;
    // The clips of the saves whose record is still being made.
    std::multiset<std::filesystem::path> pendingFiles_;
    // The recordings those saves are made from.
    std::multiset<std::filesystem::path> pendingRecordings_;
    int pending_ = 0;
};

}  // namespace pm
