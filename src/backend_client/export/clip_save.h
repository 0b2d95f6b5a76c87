#pragma once
// One saved clip: renders it into its file unless the file exists, registers
// it as a video of the user's cloud library with two thumbnails, uploads the
// movie, creates the share, marks the video uploaded, reads it back and puts
// the share link on the clipboard.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_client/errors.h"
#include "backend_client/export/interrupted_uploads.h"
#include "backend_client/export/sharable.h"
#include "backend_client/export/share_services.h"
#include "backend_client/export/video_records.h"
#include "editor/export/clip_exporter.h"
#include "model/media.h"
#include "model/progressable.h"

namespace pm {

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

class PelmarotClipSave : public SavableClipType, public std::enable_shared_from_this<PelmarotClipSave> {
public:
    // A job that renders the stretch into `saveLocation`.
    static std::shared_ptr<PelmarotClipSave> make(std::vector<VideoClipPtr> clips, ExportRange range,
                                                  std::filesystem::path saveLocation, ShareService shareLocation,
                                                  std::string clipName);
    // A job for a movie file that exists already.
    static std::shared_ptr<PelmarotClipSave> make(std::filesystem::path saveLocation, ShareService shareLocation,
                                                  std::string clipName);

    void save() override;
    std::shared_ptr<SavableProgress> savableProgress() override;

    // Goes on with a save an earlier run of the program left unfinished: a
    // registered video is not registered again, and an open upload session
    // goes on where the storage's bytes end. Set before save().
    void resumeFrom(InterruptedUpload upload) { resume_ = std::move(upload); }

    bool isSharePossible() const;
    bool shareIfPossible();
    // How long the job waits for the thumbnail pictures before it fails.
    static double& thumbnailTimeoutSeconds();
    // The delay of the first registration progress step.
    static double& firstStepDelaySeconds();

    const std::filesystem::path& saveLocation() const { return saveLocation_; }
    std::shared_ptr<SharableClipType> activeSharable() const { return activeSharable_; }

private:
    PelmarotClipSave() = default;
    void exportClip();
    void generateThumbnail(const std::string& videoID, std::function<void()> completion);
    void share(const CreateVideoResult& bucket);
    void createVideo(std::function<void(const CreateVideoResult&)> completion);
    void fetchThumbnailPath(const std::string& videoId, std::function<void(const ThumbnailPathResult&)> completion);
    void updateVideo(const std::string& videoId, const UpdateVideo& update, std::function<void()> completion);
    void createShare(const std::string& videoId, std::function<void(const std::string&)> completion);
    void uploadFailed(const PelmarotError& error);
    // Keeps how far the save got, for the next start (backend saves only).
    void noteProgress(const std::optional<std::string>& videoId, const std::optional<std::string>& sessionURL);
    ProcessType process() const { return ProcessType::VideoUpload(shareLocation_); }

    std::shared_ptr<SavableProgress> savableProgress_;
    std::shared_ptr<ExportableClipType> exportable_;
    ShareService shareLocation_ = ShareService::Pelmarot;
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
    std::optional<InterruptedUpload> noted_;
    bool ended_ = false;
};

}  // namespace pm
