#pragma once
// The studio's export queue in tests: it keeps what it is handed and says it
// is busy when told.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/clip_exports.h"

namespace pm::test {

class FakeClipExports final : public ClipExports {
public:
    struct Queued {
        std::vector<VideoClipPtr> clips;
        std::optional<ExportRange> range;
        std::filesystem::path file;
        std::string name;
    };

    bool isBusy() const override { return busy; }
    void enqueueClip(std::vector<VideoClipPtr> clips, std::optional<ExportRange> range, std::filesystem::path file,
                     std::string clipName) override {
        queued.push_back({std::move(clips), std::move(range), std::move(file), std::move(clipName)});
    }

    bool busy = false;
    std::vector<Queued> queued;
};

}  // namespace pm::test
