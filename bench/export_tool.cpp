// pelmarot-export: the program's own export of a selection over recordings,
// as a command-line program, so that a benchmark can time it as a whole
// process beside the ffmpeg command line.
//
//   pelmarot-export [--crop x,y,w,h] [--no-copy] OUTPUT FROM TO RECORDING...
//
// The recordings are laid end to end in the order given (as the studio lists
// a stretch of recordings); FROM and TO are seconds on that joined timeline.
// Each recording must lie in a folder ".../Pelmarot/data/..." (where the
// recorder writes them). The movie is written to OUTPUT, whose folder is the
// export folder. Exit status 0 when the export completed.
#include <spdlog/spdlog.h>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "composition/clip_exporter.h"
#include "media/fragmented_movie.h"
#include "media/media_asset.h"
#include "model/video_clip.h"
#include "platform/allocator.h"

namespace fs = std::filesystem;
using namespace pm;

namespace {

int usage() {
    std::fprintf(stderr, "usage: pelmarot-export [--crop x,y,w,h] [--no-copy] OUTPUT FROM TO RECORDING...\n");
    return 2;
}

// The folder that holds "Pelmarot/data", or empty.
fs::path dataHomeOf(const fs::path& recording) {
    const std::string s = fs::absolute(recording).lexically_normal().string();
    const auto at = s.find("/Pelmarot/data/");
    return at == std::string::npos ? fs::path() : fs::path(s.substr(0, at));
}

}  // namespace

int main(int argc, char** argv) {
    // The allocator set up as the program sets it up, before any thread.
    tuneAllocatorForMedia();
    std::vector<std::string> args(argv + 1, argv + argc);
    // PM_EXPORT_DEBUG=1: the export's debug lines (the time each stage took) in its output.
    if (const char* d = std::getenv("PM_EXPORT_DEBUG"); d && *d && *d != '0') spdlog::set_level(spdlog::level::debug);
    std::optional<CropRect> crop;
    bool allowCopy = true;
    while (!args.empty() && args.front().rfind("--", 0) == 0) {
        if (args.front() == "--crop" && args.size() > 1) {
            CropRect c;
            if (std::sscanf(args[1].c_str(), "%lf,%lf,%lf,%lf", &c.x, &c.y, &c.width, &c.height) != 4) return usage();
            crop = c;
            args.erase(args.begin(), args.begin() + 2);
        } else if (args.front() == "--no-copy") {
            allowCopy = false;
            args.erase(args.begin());
        } else {
            return usage();
        }
    }
    if (args.size() < 4) return usage();
    const fs::path output = fs::absolute(args[0]);
    const double from = std::atof(args[1].c_str()), to = std::atof(args[2].c_str());
    const fs::path home = dataHomeOf(args[3]);
    if (home.empty()) {
        std::fprintf(stderr, "pelmarot-export: %s does not lie in a Pelmarot/data folder\n", args[3].c_str());
        return 2;
    }
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    QCoreApplication app(argc, argv);

    // The recordings, end to end from an arbitrary start date.
    constexpr double kFirstStart = 1.7e9;
    std::vector<VideoClipPtr> clips;
    double at = kFirstStart;
    ExportRange range;
    range.startIndex = range.endIndex = -1;
    // A recording lasts as long as its picture (the sound may run a little
    // longer); the next one starts where it ends. The program knows its
    // recordings' lengths before an export (the recorder's fragments tell
    // them, read as the studio reads them); the export's own reading of each
    // movie is what is timed, so the lengths are read a few recordings at a
    // time, their waits for the disk overlapping.
    constexpr size_t kMeasuredAhead = 4;
    std::deque<std::future<double>> lengths;
    size_t measured = 3;
    for (size_t i = 3; i < args.size(); ++i) {
        while (measured < args.size() && measured < i + kMeasuredAhead) {
            lengths.push_back(std::async(std::launch::async, [file = fs::absolute(args[measured])] {
                const auto fragmented = measureFragmentedMovie(file);
                return fragmented ? fragmented->seconds : 0.0;
            }));
            ++measured;
        }
        const fs::path file = fs::absolute(args[i]);
        double length = lengths.front().get();
        lengths.pop_front();
        if (!(length > 0)) {
            std::string why;
            auto info = probeMediaAsset(file, &why);
            if (!info) {
                std::fprintf(stderr, "pelmarot-export: cannot read %s: %s\n", file.c_str(), why.c_str());
                return 1;
            }
            length =
                info->video && info->video->durationSeconds > 0 ? info->video->durationSeconds : info->durationSeconds;
        }
        auto clip = VideoClip::make(static_cast<std::int64_t>(i), file, ScreenRecordingType::screen, at);
        clip->setLength(length);
        clip->setCompleted(true);
        const double end = at + length;
        const auto index = static_cast<std::int64_t>(clips.size());
        if (range.startIndex < 0 && kFirstStart + from < end) {
            range.startIndex = index;
            range.startTime = kFirstStart + from;
        }
        if (kFirstStart + to <= end + 1e-9 && range.endIndex < 0) {
            range.endIndex = index;
            range.endTime = kFirstStart + to;
        }
        clips.push_back(clip);
        at = end;
    }
    if (range.startIndex < 0 || range.endIndex < 0) {
        std::fprintf(stderr, "pelmarot-export: %g to %g s lies outside the recordings (%g s)\n", from, to,
                     at - kFirstStart);
        return 2;
    }
    range.duration = to - from;
    range.cropRect = crop;

    ExportSettings settings;
    settings.allowStreamCopy = allowCopy;
    auto exporter = PelmarotClipExporter::make(clips, range, output, output.parent_path(), settings);
    int status = 1;
    exporter->finishCallback = [&] {
        status = 0;
        app.quit();
    };
    exporter->errorCallback = [&](const MediaError& e) {
        std::fprintf(stderr, "pelmarot-export: %s\n", e.description().c_str());
        app.quit();
    };
    if (!exporter->exportClip().didStart) return 1;
    app.exec();
    if (auto session = exporter->session()) std::fprintf(stderr, "%s\n", exportPathName(session->pathTaken()));
    return status;
}
