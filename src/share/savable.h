#pragma once
// A save job as its owner, the export queue, sees it: four callbacks, the
// start, and the progress over the job's steps; and the maker the queue gets
// its jobs from (the application hands it the save-and-share jobs of save/).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_client/errors.h"
#include "model/export_range.h"
#include "model/media.h"
#include "model/progressable.h"
#include "model/video_clip.h"
#include "share/interrupted_uploads.h"

namespace pm {

class Queue;

class Incrementable : public Progressable {
public:
    explicit Incrementable(int totalIncrements) : totalIncrements_(totalIncrements) {}
    float progressValue() const override {
        return totalIncrements_ > 0 ? static_cast<float>(completed_) / static_cast<float>(totalIncrements_) : 0.f;
    }
    void increment() { ++completed_; }
    int completed() const { return completed_; }

private:
    int completed_ = 0;
    int totalIncrements_;
};

class SavableProgress : public Progressable {
public:
    SavableProgress(int progressableCount, bool withExport);
    // Makes `step` the current one; the previous step counts as finished.
    void add(std::shared_ptr<Progressable> step);
    float progressValue() const override;
    // The current step's.
    ProgressPace pace() const override { return active_ ? active_->pace() : ProgressPace::usual; }

private:
    std::vector<float> weights_;
    int progressableCount_;
    std::shared_ptr<Progressable> active_;
    int completedCount_ = 0;
    float completedProgress_ = 0;
};

class SavableClipType {
public:
    virtual ~SavableClipType() = default;
    std::function<void()> fileSaveFinishCallback;
    std::function<void(const PelmarotError&)> fileSaveErrorCallback;
    std::function<void(const std::string& link, const Media& record)> uploadFinishCallback;
    std::function<void(const PelmarotError&)> uploadErrorCallback;
    virtual void save() = 0;
    virtual std::shared_ptr<SavableProgress> savableProgress() = 0;
};

class SaveJobMaker {
public:
    virtual ~SaveJobMaker() = default;
    // A job that renders `range` of `clips` into `saveLocation`, then shares
    // it to the destination of that id (share/share_destination.h).
    virtual std::shared_ptr<SavableClipType> exportAndSave(std::vector<VideoClipPtr> clips, ExportRange range,
                                                           std::filesystem::path saveLocation, std::string destination,
                                                           std::string clipName) = 0;
    // A job that shares the movie file at `saveLocation`; with `resume` it goes
    // on with the upload an earlier run of the program left unfinished.
    virtual std::shared_ptr<SavableClipType> save(std::filesystem::path saveLocation, std::string destination,
                                                  std::string clipName, std::optional<InterruptedUpload> resume) = 0;
    // A save the user cancelled: what it registered at the destination and
    // never finished goes (nothing by default).
    virtual void discard(const InterruptedUpload& /*save*/) {}
    // Asks again for the deletions the destination has not answered yet
    // (nothing by default).
    virtual void finishDeletions() {}
    // Where the saves' file work runs (the clip's copy into the export
    // folder among it).
    virtual Queue& workers() = 0;
};

}  // namespace pm
