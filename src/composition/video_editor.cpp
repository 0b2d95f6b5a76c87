/*
 * Builds a movie out of a cut stretch of recordings and starts its export. merge probes the
 * recordings several at a time and clamps each cut to its movie. It appends video and audio
 * segments end to end and collects one layer instruction per video segment. The first usable
 * recording fixes the output size that every other picture is filled into; this and the other
 * editor fields are state that merge's steps share. The completion always runs on the main queue,
 * with a null session when the export never started.
 */
#include "composition/video_editor.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <future>

#include "platform/dispatch.h"
#include "platform/files.h"

namespace pm {
namespace fs = std::filesystem;

namespace {
// How many recordings are probed at once.
constexpr size_t kProbesAhead = 4;
}  // namespace

std::string describeNumber(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    std::string s(buf, res.ptr);
    // to_chars writes the shortest form that reads back as the same value, so 3 becomes "3" and
    // gets ".0" to read "3.0"; "2.5" and "1e+20" stay as they are.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string describeSize(const Size& size) {
    return "(" + describeNumber(size.width) + ", " + describeNumber(size.height) + ")";
}

MediaTime MutableComposition::duration() const {
    MediaTime end = MediaTime::zero();
    // The movie lasts until the latest end of any segment, video or audio; with no segments it is
    // zero.
    for (const auto& s : videoSegments) end = std::max(end, s.insertTime + s.duration);
    for (const auto& s : audioSegments) end = std::max(end, s.insertTime + s.duration);
    return end;
}

VideoEditor::VideoEditor(fs::path exportFolder, ExportSettings settings)
    : exportFolder_(std::move(exportFolder)), settings_(std::move(settings)) {}

std::optional<LayerTransform> VideoEditor::aspectFillTransform(Size natural, Size standard) {
    // Equal sizes need no transform, so none is returned.
    if (natural.width == standard.width && natural.height == standard.height) return std::nullopt;
    // The larger ratio makes the picture cover the whole frame, with the overflow centred. For
    // example, 640×480 into 1920×1080 gives scale 3 (not 2.25), tx 0 and ty (1080 − 1440) / 2 =
    // −180.
    const double r = std::max(standard.width / natural.width, standard.height / natural.height);
    return LayerTransform{r, (standard.width - natural.width * r) / 2, (standard.height - natural.height * r) / 2};
}

LayerTransform VideoEditor::applyCrop(const LayerTransform& t, const CropRect& crop, Size outputSize) {
    // Crop coordinates are fractions of the output size: an x of 0.25 on a 1920-wide output moves
    // the picture 480 to the left, with the scale unchanged.
    return LayerTransform{t.scale, t.tx - crop.x * outputSize.width, t.ty - crop.y * outputSize.height};
}

Size VideoEditor::renderSize(Size outputSize, const std::optional<CropRect>& crop) {
    if (!crop) return outputSize;
    // For example, a crop width of 0.5 on a 1920-wide output renders 960 wide.
    return Size{crop->width * outputSize.width, crop->height * outputSize.height};
}

double VideoEditor::compositionFrameRate(const std::vector<double>& nominalRates) {
    // The rate starts at 30, so the result is never below 30 frames per second; a faster recording
    // raises it for the whole composition.
    double fps = 30;
    for (double r : nominalRates)
        if (r > fps) fps = r;
    return fps;
}

MediaTime VideoEditor::frameDuration(double frameRate) {
    // The rate is truncated to whole frames, so 59.94 gives one tick of timescale 59. A rate below
    // 1 falls back to 1/30 s.
    const auto ts = static_cast<std::int32_t>(std::trunc(frameRate));
    return MediaTime{1, ts > 0 ? ts : 30};
}

std::optional<std::pair<MediaTime, MediaTime>> VideoEditor::clampToMovie(MediaTime start, MediaTime duration,
                                                                         double movieDuration) {
    // Only the beginning is moved up to zero; the end is still computed from the original start.
    // So a cut from −1 s lasting 5 s keeps 0 to 4 s.
    MediaTime begin = start < MediaTime::zero() ? MediaTime::zero() : start;
    MediaTime end = start + duration;
    // Rounded down to the cut points' timescale: never a tick past the movie's end.
    const MediaTime movieEnd{static_cast<std::int64_t>(std::floor(movieDuration * MediaTime::kDefaultTimescale + 1e-6)),
                             MediaTime::kDefaultTimescale};
    if (end > movieEnd) end = movieEnd;
    // A cut that ends at or before its beginning, or lies wholly past the movie's end, holds
    // nothing and is returned as none.
    if (end <= begin) return std::nullopt;
    return std::make_pair(begin, end - begin);
}

LayerInstruction VideoEditor::videoCompositionInstructionForTrack(int trackID, const MediaAssetInfo& asset,
                                                                  Size standardSize, MediaTime atTime) {
    LayerInstruction layer;
    layer.trackID = trackID;
    const Size natural{static_cast<double>(asset.video ? asset.video->width : 0),
                       static_cast<double>(asset.video ? asset.video->height : 0)};
    std::optional<LayerTransform> t = aspectFillTransform(natural, standardSize);
    if (t) {
        spdlog::debug("[Export] video size{} targetXize:{} aspectFillRatio:{} posX:{} posY:{}", describeSize(natural),
                      describeSize(standardSize), describeNumber(t->scale), describeNumber(t->tx),
                      describeNumber(t->ty));
    }
    // With a crop, the crop offset is applied even when the sizes match, starting from a default
    // transform. Without a crop, sizes that need no fill leave the layer without any transform.
    if (cropRectangle_) t = applyCrop(t.value_or(LayerTransform{}), *cropRectangle_, standardSize);
    layer.transform = t;
    (void)atTime;
    return layer;
}

bool VideoEditor::addVideoSegment(MutableComposition& composition, MediaTime startTime, MediaTime duration,
                                  const MediaAssetInfo& asset, MediaTime& insertTime) {
    if (!asset.video) return false;
    const int trackID = nextTrackID_++;
    spdlog::debug("[Debug] Add video from {} for {}", describeNumber(startTime.seconds()),
                  describeNumber(duration.seconds()));
    const Size natural{static_cast<double>(asset.video->width), static_cast<double>(asset.video->height)};
    // The first recording that reaches here fixes the output size; later recordings are
    // aspect-filled into it.
    if (!outputSize_) outputSize_ = natural;
    if (natural.width == 0 || natural.height == 0) return false;
    composition.videoSegments.push_back(CompositionTrackSegment{trackID, asset.path, startTime, duration, insertTime});
    VideoCompositionInstruction instruction;
    instruction.start = insertTime;
    instruction.duration = duration;
    instruction.layer = videoCompositionInstructionForTrack(trackID, asset, *outputSize_, insertTime);
    arrayLayerInstructions_.push_back(instruction);
    // Segments are laid end to end: each one starts in the composition where the previous one
    // ended.
    insertTime = insertTime + duration;
    return true;
}

void VideoEditor::addAudioSegment(MutableComposition& composition, MediaTime startTime, MediaTime duration,
                                  const MediaAssetInfo& asset, MediaTime& insertTime) {
    spdlog::debug("[Debug] Add audio from {} for {}", describeNumber(startTime.seconds()),
                  describeNumber(duration.seconds()));
    if (asset.audio)
        composition.audioSegments.push_back(
            CompositionTrackSegment{MutableComposition::kAudioTrackID, asset.path, startTime, duration, insertTime});
    // The audio position moves on even without a sound track, so the sound of later recordings
    // stays in line with their picture.
    insertTime = insertTime + duration;
}

MergeResult VideoEditor::merge(PlaylistHelper::SubVideoClips& stretch, const fs::path& outputFileURL,
                               std::optional<CropRect> cropRect, Completion completion) {
    auto movie = std::make_shared<MutableComposition>();
    cropRectangle_ = cropRect;
    const std::vector<ClipCut>& cuts = stretch.clipInfo();
    MediaTime videoInsert = MediaTime::zero();
    MediaTime audioInsert = MediaTime::zero();
    std::vector<double> rates;
    // completion is posted to the main queue rather than called directly, so a refusal reaches the
    // caller after merge has returned, just as a real export does.
    auto later = [&](std::shared_ptr<AssetExportSession> session) {
        if (!completion) return;
        mainQueue().async([completion, session] { completion(session); });
    };
    // The recordings left out, each with its reason.
    std::vector<std::string> leftOut;
    // Every refusal lists the recordings left out so far, for example "None of the selected
    // recordings could be used (a.mp4 has no picture)".
    auto refuse = [&](int code, std::string message) -> MergeResult {
        if (!leftOut.empty()) {
            message += " (";
            for (size_t i = 0; i < leftOut.size(); ++i) message += (i ? "; " : "") + leftOut[i];
            message += ")";
        }
        spdlog::error("[Export] The export did not start: {}", message);
        later(nullptr);
        MergeResult r;
        r.error = MediaError{code, std::move(message)};
        return r;
    };
    // The recordings are probed a few at a time, ahead of their turn: a probe
    // of a movie not in memory mostly waits for the disk, and the waits of
    // several overlap.
    struct Probe {
        std::optional<MediaAssetInfo> asset;
        std::string why;
    };
    // A recording without a matching cut, or a cut without a recording, is not used.
    const size_t count = std::min(stretch.clips.size(), cuts.size());
    std::deque<std::future<Probe>> probes;
    size_t launched = 0;
    for (size_t i = 0; i < count; ++i) {
        // Before recording i is used, probes are started for up to kProbesAhead recordings from i
        // onward. Futures are queued in recording order, so the front one always belongs to
        // recording i.
        while (launched < count && launched < i + kProbesAhead) {
            probes.push_back(std::async(std::launch::async, [file = stretch.clips[launched]->avasset()->path()] {
                Probe p;
                p.asset = probeMediaAsset(file, &p.why);
                return p;
            }));
            ++launched;
        }
        const fs::path file = stretch.clips[i]->avasset()->path();
        Probe probe = probes.front().get();
        probes.pop_front();
        std::string why = std::move(probe.why);
        std::optional<MediaAssetInfo> asset = std::move(probe.asset);
        // A recording without a readable picture of positive size is left out and named in any
        // later refusal; the other recordings still make the movie.
        if (!asset || !asset->video || asset->video->width <= 0 || asset->video->height <= 0) {
            if (!asset) {
                why = "cannot be read" + (why.empty() ? std::string() : ": " + why);
            } else if (!asset->video) {
                why = asset->audio ? "has no picture, only sound" : "has no picture";
            } else {
                why = "its picture has no size";
            }
            spdlog::error("[Export] Leaving out the recording {}: it {}", file.string(), why);
            leftOut.push_back(file.filename().string() + " " + why);
            continue;
        }
        // A cut outside the movie is kept inside it; one that holds nothing of it is left out.
        auto range = clampToMovie(cuts[i].start, cuts[i].duration, asset->durationSeconds);
        if (!range) {
            spdlog::error("[Error] Load track error {} (from {} for {} in a movie of {} s{})", file.string(),
                          describeNumber(cuts[i].start.seconds()), describeNumber(cuts[i].duration.seconds()),
                          describeNumber(asset->durationSeconds), why.empty() ? "" : ": " + why);
            // A recording whose cut lies outside it still sets the output size. So a selection
            // made only of such recordings ends in "holds no footage" rather than "could not be
            // used".
            if (!outputSize_) outputSize_ = Size{double(asset->video->width), double(asset->video->height)};
            continue;
        }
        // Audio and frame rate are added only when the video segment was taken, keeping both in
        // step with the pictures.
        if (!addVideoSegment(*movie, range->first, range->second, *asset, videoInsert)) continue;
        addAudioSegment(*movie, range->first, range->second, *asset, audioInsert);
        rates.push_back(asset->video->nominalFrameRate);
    }
    if (!outputSize_) {
        spdlog::error("[Export] Failed to calculate the output size !");
        return refuse(MediaErrorCode::invalidSourceMedia, "None of the selected recordings could be used");
    }
    auto video = std::make_shared<VideoComposition>();
    video->instructions = arrayLayerInstructions_;
    video->frameDuration = frameDuration(compositionFrameRate(rates));
    const Size render = renderSize(*outputSize_, cropRect);
    // H.264 4:2:0 needs even sizes: the picture is cut down to the next even size.
    const Size even{std::floor(render.width / 2) * 2, std::floor(render.height / 2) * 2};
    if (!(render.width > 0 && render.height > 0) || !(even.width > 0 && even.height > 0)) {
        spdlog::error("[Export] Invalid Video size{}!", describeSize(render));
        return refuse(MediaErrorCode::exportFailed, "The picture size " + describeSize(render) + " is empty");
    }
    video->renderSize = even;
    if (movie->videoSegments.empty()) {
        return refuse(MediaErrorCode::invalidSourceMedia, "The selection holds no footage of the recordings");
    }
    // The movie replaces any file at its path: only ever inside the export folder.
    if (exportFolder_.empty() || !isInsideFolder(exportFolder_, outputFileURL)) {
        spdlog::error("[Export] Refusing to write outside the export folder: {}", outputFileURL.string());
        return refuse(MediaErrorCode::outputNotAllowed, "the output lies outside the export folder");
    }
    std::error_code ec;
    // Any old file at the path is removed first; a failed removal is ignored here.
    fs::remove(outputFileURL, ec);

    ExportSettings settings = settings_;
    // The session is always told the export folder and asked for network-optimized output,
    // whatever the given settings held.
    settings.allowedFolder = exportFolder_;
    settings.optimizeForNetworkUse = true;
    auto platformSession =
        std::make_shared<CompositionExportSession>(makeCompositionDescription(*movie, *video), outputFileURL, settings);
    auto session = std::make_shared<AssetExportSession>(platformSession);
    // The completion is reached only through the main queue, after the outcome has been logged.
    platformSession->exportAsynchronously([session, completion] {
        mainQueue().async([session, completion] {
            if (auto err = session->error()) {
                spdlog::error("[Export] Failed to export the video {}", err->description());
            } else {
                spdlog::info("[Export]  Export the video at {}", session->outputURL().string());
            }
            if (completion) completion(session);
        });
    });
    return MergeResult{movie, video, session, std::nullopt};
}

CompositionDescription makeCompositionDescription(const MutableComposition& movie, const VideoComposition& video) {
    CompositionDescription d;
    d.renderWidth = static_cast<int>(video.renderSize.width);
    d.renderHeight = static_cast<int>(video.renderSize.height);
    d.frameDuration = video.frameDuration;
    for (const auto& seg : movie.videoSegments) {
        CompositionPart part;
        part.file = seg.file;
        part.start = seg.sourceStart;
        part.duration = seg.duration;
        for (const auto& ins : video.instructions) {
            // Each video segment takes the transform of the instruction with its track number.
            // With no such instruction, or one without a transform, the part keeps its default
            // transform.
            if (ins.layer.trackID != seg.trackID) continue;
            if (ins.layer.transform) {
                part.transform.scale = ins.layer.transform->scale;
                part.transform.tx = ins.layer.transform->tx;
                part.transform.ty = ins.layer.transform->ty;
            }
        }
        d.parts.push_back(part);
    }
    return d;
}

}  // namespace pm
