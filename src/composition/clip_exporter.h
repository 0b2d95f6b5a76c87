#pragma once
// Renders one edit (a range over a list of recordings) into one movie.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "composition/video_editor.h"
#include "model/export_range.h"
#include "model/progressable.h"
#include "model/video_clip.h"

namespace pm {

struct ExportResult {
    bool didStart = false;
    std::shared_ptr<MutableComposition> movie;
    std::shared_ptr<VideoComposition> composition;
    std::shared_ptr<Progressable> progressable;
};

class ExportableClipType {
public:
    virtual ~ExportableClipType() = default;
    std::function<void()> finishCallback;
    std::function<void(const MediaError&)> errorCallback;
    virtual ExportResult exportClip() = 0;  // "export" is a keyword of C++
};

class PelmarotClipExporter : public ExportableClipType, public std::enable_shared_from_this<PelmarotClipExporter> {
public:
    // `exportFolder`: the folder the movie must lie in (the user's export folder).
    static std::shared_ptr<PelmarotClipExporter> make(std::vector<VideoClipPtr> clips, ExportRange range,
                                                      std::filesystem::path location,
                                                      std::filesystem::path exportFolder, ExportSettings settings = {});

    // Starts the render. didStart true: exactly one of the callbacks follows
    // on the main queue, unless the exporter has been released by then.
    ExportResult exportClip() override;

    const std::vector<VideoClipPtr>& clips() const { return clips_; }
    const ExportRange& range() const { return range_; }
    const std::filesystem::path& location() const { return location_; }
    // The running export (to cancel it), once started.
    std::shared_ptr<AssetExportSession> session() const { return session_.lock(); }

private:
    PelmarotClipExporter(std::vector<VideoClipPtr> clips, ExportRange range, std::filesystem::path location,
                         std::filesystem::path exportFolder, ExportSettings settings);
    std::vector<VideoClipPtr> clips_;
    ExportRange range_;
    std::filesystem::path location_;
    std::filesystem::path exportFolder_;
    ExportSettings settings_;
    std::weak_ptr<AssetExportSession> session_;
};

}  // namespace pm
