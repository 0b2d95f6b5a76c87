#pragma once
// Lays the parts of a stretch of recordings end to end in one composition,
// brings every part to one picture size (aspect fill), applies the crop and
// exports the result as one MPEG-4 movie.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "composition/playlist_helper.h"
#include "media/export/composition_export.h"
#include "media/media_asset.h"
#include "media/media_time.h"
#include "model/export_range.h"
#include "model/progressable.h"

namespace pm {

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

// "(1920.0, 1080.0)": numbers as the log lines print them.
std::string describeNumber(double value);
std::string describeSize(const Size& size);

// A scale followed by a move, in output pixels.
struct LayerTransform {
    double scale = 1;
    double tx = 0;
    double ty = 0;
    bool operator==(const LayerTransform&) const = default;
};

// One stretch of one recording placed on the composition's timeline.
struct CompositionTrackSegment {
    int trackID = 0;
    std::filesystem::path file;
    MediaTime sourceStart;
    MediaTime duration;
    MediaTime insertTime;
};

// The composition: video segments (one track per part) and the one audio
// track (identifier 100).
struct MutableComposition {
    static constexpr int kAudioTrackID = 100;
    std::vector<CompositionTrackSegment> videoSegments;
    std::vector<CompositionTrackSegment> audioSegments;
    MediaTime duration() const;
    bool hasAudio() const { return !audioSegments.empty(); }
};

struct LayerInstruction {
    int trackID = 0;
    std::optional<LayerTransform> transform;  // none: the identity
};

struct VideoCompositionInstruction {
    MediaTime start;
    MediaTime duration;
    LayerInstruction layer;
};

struct VideoComposition {
    std::vector<VideoCompositionInstruction> instructions;
    MediaTime frameDuration{1, 30};
    Size renderSize;
};

// The export of one composition; its progress is the session's own.
class AssetExportSession : public Progressable {
public:
    explicit AssetExportSession(std::shared_ptr<CompositionExportSession> session) : session_(std::move(session)) {}
    float progressValue() const override { return session_->progress(); }
    // Slower while every picture is encoded again (a crop, or recordings
    // that cannot be copied).
    ProgressPace pace() const override {
        return session_->status() == ExportStatus::exporting && session_->pathTaken() == ExportPath::reencode
                   ? ProgressPace::slower
                   : ProgressPace::usual;
    }
    ExportStatus status() const { return session_->status(); }
    std::optional<MediaError> error() const { return session_->error(); }
    ExportPath pathTaken() const { return session_->pathTaken(); }
    const std::filesystem::path& outputURL() const { return session_->outputPath(); }
    void cancelExport() { session_->cancelExport(); }
    void waitUntilFinished() { session_->waitUntilFinished(); }
    const std::shared_ptr<CompositionExportSession>& session() const { return session_; }

private:
    std::shared_ptr<CompositionExportSession> session_;
};

struct MergeResult {
    std::shared_ptr<MutableComposition> movie;
    std::shared_ptr<VideoComposition> composition;
    std::shared_ptr<AssetExportSession> progressable;
    // Why the export did not start (no session): names the recordings that
    // could not be used and what was wrong with them.
    std::optional<MediaError> error;
};

class VideoEditor {
public:
    using Completion = std::function<void(std::shared_ptr<AssetExportSession>)>;

    // `exportFolder`: the only folder the movie may be written into.
    explicit VideoEditor(std::filesystem::path exportFolder, ExportSettings settings = {});

    // Builds the composition of the stretch and starts its export. The
    // completion runs on the main queue: with the session once the export has
    // ended, or without one when it did not start. A recording that cannot be
    // read, or has no picture, is left out (logged with the reason); when
    // nothing is left the export does not start and the result's error says
    // which recordings failed and why.
    MergeResult merge(PlaylistHelper::SubVideoClips& stretch, const std::filesystem::path& outputFileURL,
                      std::optional<CropRect> cropRect, Completion completion);

    // Adds one part's video at the insert time (advanced); false when the
    // recording has no video or its picture has no size.
    bool addVideoSegment(MutableComposition& composition, MediaTime startTime, MediaTime duration,
                         const MediaAssetInfo& asset, MediaTime& insertTime);
    void addAudioSegment(MutableComposition& composition, MediaTime startTime, MediaTime duration,
                         const MediaAssetInfo& asset, MediaTime& insertTime);
    LayerInstruction videoCompositionInstructionForTrack(int trackID, const MediaAssetInfo& asset, Size standardSize,
                                                         MediaTime atTime);

    // The geometry, on its own.
    // Aspect fill of a picture of `natural` size into `standard`; none when the sizes are equal.
    static std::optional<LayerTransform> aspectFillTransform(Size natural, Size standard);
    // Crop fractions move the picture by the crop's origin on the output picture.
    static LayerTransform applyCrop(const LayerTransform& t, const CropRect& crop, Size outputSize);
    // The output size, or the crop's share of it (not rounded).
    static Size renderSize(Size outputSize, const std::optional<CropRect>& crop);
    // The largest nominal rate of the parts, never below 30.
    static double compositionFrameRate(const std::vector<double>& nominalRates);
    // One frame at that rate: 1 / (rate truncated toward zero).
    static MediaTime frameDuration(double frameRate);

    const std::optional<Size>& outputSize() const { return outputSize_; }
    const std::vector<VideoCompositionInstruction>& arrayLayerInstructions() const { return arrayLayerInstructions_; }
    const std::optional<CropRect>& cropRectangle() const { return cropRectangle_; }

private:
    // Keeps a part inside its movie: never before its start, never past its end.
    static std::optional<std::pair<MediaTime, MediaTime>> clampToMovie(MediaTime start, MediaTime duration,
                                                                       double movieDuration);
    std::optional<Size> outputSize_;
    std::vector<VideoCompositionInstruction> arrayLayerInstructions_;
    std::optional<CropRect> cropRectangle_;
    std::filesystem::path exportFolder_;
    ExportSettings settings_;
    int nextTrackID_ = 1;
};

// Converts the composition into what the export session renders.
CompositionDescription makeCompositionDescription(const MutableComposition& movie, const VideoComposition& video);

}  // namespace pm
