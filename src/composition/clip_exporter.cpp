/*
 * Turns a list of recordings and an export range into one rendered movie. exportClip checks the
 * range, cuts the stretch with PlaylistHelper and hands it to VideoEditor::merge, whose completion
 * becomes the finish or error callback. Every outcome reaches the callbacks through the main queue
 * and a weak pointer, so an exporter released before then gets no call.
 */
#include "composition/clip_exporter.h"

#include <spdlog/spdlog.h>

#include "platform/dispatch.h"

namespace pm {

std::shared_ptr<PelmarotClipExporter> PelmarotClipExporter::make(std::vector<VideoClipPtr> clips, ExportRange range,
                                                                 std::filesystem::path location,
                                                                 std::filesystem::path exportFolder,
                                                                 ExportSettings settings) {
    // The constructor is private, so make_shared cannot reach it. Creating through make also puts
    // the object in a shared_ptr, which weak_from_this in exportClip needs.
    return std::shared_ptr<PelmarotClipExporter>(new PelmarotClipExporter(
        std::move(clips), range, std::move(location), std::move(exportFolder), std::move(settings)));
}

PelmarotClipExporter::PelmarotClipExporter(std::vector<VideoClipPtr> clips, ExportRange range,
                                           std::filesystem::path location, std::filesystem::path exportFolder,
                                           ExportSettings settings)
    : clips_(std::move(clips)),
      range_(range),
      location_(std::move(location)),
      exportFolder_(std::move(exportFolder)),
      settings_(std::move(settings)) {}

ExportResult PelmarotClipExporter::exportClip() {
    std::weak_ptr<PelmarotClipExporter> weak = weak_from_this();
    const auto count = static_cast<std::int64_t>(clips_.size());
    // These are the same index checks on which PlaylistHelper::subVideoClips aborts the program,
    // so an invalid stored range becomes an error callback instead. The negated time test also
    // refuses NaN times.
    if (range_.startIndex < 0 || range_.endIndex < range_.startIndex || range_.endIndex >= count ||
        !(range_.startTime < range_.endTime)) {
        // A range that selects nothing (stored, or edited by hand) is refused
        // here rather than cut out of the list.
        MediaError error{MediaErrorCode::invalidSourceMedia,
                         "The selection (recordings " + std::to_string(range_.startIndex) + " to " +
                             std::to_string(range_.endIndex) + " of " + std::to_string(count) + ") holds no footage"};
        spdlog::error("[PelmarotClipExporter] {}", error.message);
        mainQueue().async([weak, error] {
            auto self = weak.lock();
            if (self && self->errorCallback) self->errorCallback(error);
        });
        // didStart is true so that the caller waits for the error callback posted above.
        return ExportResult{true, nullptr, nullptr, nullptr};
    }
    PlaylistHelper playlist(clips_);
    auto stretch =
        playlist.subVideoClips(range_.startIndex, range_.endIndex, std::nullopt, range_.startTime, range_.endTime);
    spdlog::debug("[PelmarotClipExporter] did start Merge ");
    VideoEditor editor(exportFolder_, settings_);
    MergeResult merged =
        editor.merge(*stretch, location_, range_.cropRect, [weak](std::shared_ptr<AssetExportSession> session) {
            auto self = weak.lock();
            if (!self) return;
            spdlog::debug("[PelmarotClipExporter] didComplete Merge ");
            // A null session is merge's own refusal. Its error reaches errorCallback through
            // merged.error below, so nothing is reported here.
            if (!session) return;
            if (auto err = session->error()) {
                if (self->errorCallback) self->errorCallback(*err);
            } else if (self->finishCallback) {
                self->finishCallback();
            }
        });
    if (!merged.progressable) {
        // Not started: say why, once, on the main queue like every outcome.
        if (!merged.error) return {};
        mainQueue().async([weak, error = *merged.error] {
            auto self = weak.lock();
            if (self && self->errorCallback) self->errorCallback(error);
        });
        return ExportResult{true, merged.movie, merged.composition, nullptr};
    }
    // Held weakly: the exporter does not keep the export alive, and session() returns null once
    // nothing else holds it.
    session_ = merged.progressable;
    return ExportResult{true, merged.movie, merged.composition, merged.progressable};
}

}  // namespace pm
