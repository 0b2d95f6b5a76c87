#pragma once
// The composition and export session: renders parts of several movie files,
// laid end to end, into one MPEG-4 file (H.264 video, AAC audio).
//
// Each part names a stretch of one movie and how its picture lands on the
// output picture (a uniform scale and a move, in output pixels). When every
// part keeps its picture unchanged and the movies share their encoding, the
// session copies whole groups of pictures and re-encodes only the partial ones
// at the cut points; otherwise it decodes and re-encodes everything.
//
// The export runs on the session's own worker threads. Progress is read with
// progress() from any thread; the completion runs on a worker thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/media_time.h"

namespace pm {

// Error codes of the session, in the platform's media error space.
namespace MediaErrorCode {
inline constexpr int unknown = -11800;
inline constexpr int diskFull = -11807;
inline constexpr int exportFailed = -11820;
inline constexpr int decodeFailed = -11821;
inline constexpr int invalidSourceMedia = -11822;
inline constexpr int outputNotAllowed = -11838;
inline constexpr int cancelled = -11847;
}  // namespace MediaErrorCode

struct MediaError {
    int code = MediaErrorCode::unknown;
    std::string message;
    // "Error Domain=MediaExport Code=<code> \"<message>\""
    std::string description() const;
};

// Maps an FFmpeg/POSIX error (negative AVERROR value) to a session error.
MediaError mediaErrorFromAVError(int averror, const std::string& context);

// Where a part's picture lands: output = scale * source + (tx, ty).
struct PartTransform {
    double scale = 1;
    double tx = 0;
    double ty = 0;
    bool isIdentity() const { return scale == 1 && tx == 0 && ty == 0; }
};

struct CompositionPart {
    std::filesystem::path file;
    MediaTime start;     // inside the file
    MediaTime duration;  // of footage taken
    PartTransform transform;
};

struct CompositionDescription {
    std::vector<CompositionPart> parts;
    int renderWidth = 0;  // made even (rounded down) by the session
    int renderHeight = 0;
    MediaTime frameDuration{1, 30};  // of the re-encoded picture stream
};

struct ExportSettings {
    // The only folder the session writes into; an output path outside it is
    // refused before anything is removed. Empty refuses every path.
    std::filesystem::path allowedFolder;
    std::string preset = "faster";  // libx264 preset of a full re-encode
    int crf = 20;
    int audioBitRate = 128000;
    bool allowStreamCopy = true;        // false forces a full re-encode
    bool optimizeForNetworkUse = true;  // the movie header at the front
    int threads = 0;                    // 0: as many as the machine has
};

enum class ExportStatus { waiting, exporting, completed, failed, cancelled };
enum class ExportPath { none, streamCopy, reencode };
const char* exportPathName(ExportPath path);

class CompositionExportSession : public std::enable_shared_from_this<CompositionExportSession> {
public:
    CompositionExportSession(CompositionDescription composition, std::filesystem::path output, ExportSettings settings);
    ~CompositionExportSession();

    // Starts the export once. Any file at the output path is removed first
    // (only when the path lies inside the allowed folder). `done` runs once
    // on a worker thread when the export has ended, whatever the outcome.
    void exportAsynchronously(std::function<void()> done);
    // Asks a running export to stop; it ends with status cancelled and the
    // partial output removed.
    void cancelExport();

    float progress() const { return progress_.load(); }
    ExportStatus status() const { return status_.load(); }
    std::optional<MediaError> error() const;
    ExportPath pathTaken() const { return path_.load(); }
    const std::filesystem::path& outputPath() const { return output_; }
    const CompositionDescription& composition() const { return composition_; }

    // Blocks until the export has ended (tests, benchmarks).
    void waitUntilFinished();

private:
    void run();
    void finish(ExportStatus status, std::optional<MediaError> error);

    CompositionDescription composition_;
    std::filesystem::path output_;
    ExportSettings settings_;
    std::atomic<float> progress_{0};
    std::atomic<ExportStatus> status_{ExportStatus::waiting};
    std::atomic<ExportPath> path_{ExportPath::none};
    std::atomic<bool> cancelRequested_{false};
    mutable std::mutex mutex_;
    std::optional<MediaError> error_;
    std::function<void()> done_;
    std::thread worker_;
    bool started_ = false;
    bool finished_ = false;
    std::condition_variable finishedCv_;
};

}  // namespace pm
