#pragma once
// The studio's edit state without widgets: the recordings it shows and the
// mode they were opened in, the edit under way (a picture, a clip or none),
// the trimmer's selection mapped onto the recordings with the clip's length,
// whether a trimmer handle was moved (the clip is then exported rather than
// the recording used as it is), whether the crop frame shows, and the file
// and range a saved clip gets. StudioViewController shows it and turns the
// clicks into calls on it. Plain C++; main thread only.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "editor/playlist/studio_mode.h"
#include "editor/studio/studio_model.h"
#include "model/export_range.h"
#include "model/video_clip.h"

namespace pm {

class StudioViewModel {
public:
    // The recordings are kept in the order of their start.
    explicit StudioViewModel(std::vector<VideoClipPtr> videoClips);

    // ---- the recordings ----
    const std::vector<VideoClipPtr>& videoClips() const { return videoClips_; }
    StudioMode studioMode() const { return studioMode_; }
    void setStudioMode(StudioMode mode) { studioMode_ = mode; }
    // Other recordings (in the order given), no handle moved yet. True when
    // the studio opens them with the whole recording selected: after a
    // recording, and only when there are recordings.
    bool loadVideos(std::vector<VideoClipPtr> clips, StudioMode mode);
    // The first recording's start and the time to the last one's end; none
    // without recordings.
    std::optional<std::pair<double, double>> wholeRecording() const;

    // ---- the edit ----
    EditMode editingMode() const { return editingMode_; }
    // A clip edit of `duration` seconds from `start` (seconds since 1970):
    // the selection's times are set, its recordings are resolved by the next
    // updateSelection.
    void startClipEdit(double start, double duration);
    // A picture edit; false (and nothing changes) while one is under way.
    bool startPictureEdit();
    // The clip button starts the clip edit of the whole recording unless a
    // clip edit is under way.
    bool clipButtonStartsEdit() const { return editingMode_ != EditMode::video; }
    // No edit under way (the window hid, the panel closed, a save went out).
    void endEdit() { editingMode_ = EditMode::none; }

    // ---- the selection ----
    const TrimSelection& selection() const { return selection_; }
    // The trimmer's handles (seconds from the first recording's start; none
    // while unset) resolved onto the recordings (resolveTrimSelection):
    // updates the selection and returns the clip's length, which Save then
    // needs. 0, the selection unchanged, without both handles or without
    // recordings.
    double updateSelection(std::optional<double> start, std::optional<double> end);
    std::optional<double> saveClipDuration() const { return saveClipDuration_; }
    // At least one second of footage, in a selection canTrimClip allows.
    bool canSaveClip() const;
    // A trimmer handle was let go: the clip is exported from now on.
    void handleMoved() { needsExport_ = true; }
    bool needsExport() const { return needsExport_; }

    // ---- the crop frame ----
    bool cropDisplayed() const { return cropDisplayed_; }
    void toggleCrop() { cropDisplayed_ = !cropDisplayed_; }
    void hideCrop() { cropDisplayed_ = false; }

    // ---- closing ----
    // What closing the studio would lose besides nothing: the user's own
    // choices (a handle moved, the crop frame shown, a typed name). The
    // recordings themselves stay on disk either way.
    bool hasUserEdits(bool nameTyped) const { return needsExport_ || cropDisplayed_ || nameTyped; }

    // ---- saving a clip ----
    // The selection can be cut from the recordings (canTrim).
    bool canTrimClip() const;
    struct ClipExport {
        std::filesystem::path file;
        std::optional<ExportRange> range;  // none: the recording as it is
    };
    // The clip's file in `folder` (the typed name or the dated default, never
    // a file that exists) and the range handed to the export, with the crop
    // as fractions of the picture. Only when canTrimClip().
    ClipExport clipExport(const std::string& typedName, const std::filesystem::path& folder,
                          const std::optional<CropRect>& crop) const;

private:
    std::vector<VideoClipPtr> videoClips_;
    StudioMode studioMode_ = StudioMode::afterRecording;
    EditMode editingMode_ = EditMode::none;
    TrimSelection selection_;
    std::optional<double> saveClipDuration_;
    bool needsExport_ = false;
    bool cropDisplayed_ = false;
};

}  // namespace pm
