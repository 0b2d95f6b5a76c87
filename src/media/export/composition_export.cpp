// The export session: checks the parts against their files, picks the path
// (stream copy, else re-encode) and reports the outcome. The public methods
// are called from any thread; the export itself runs on the session's worker
// thread (see media/export/ for the stages and their threads).
#include "media/export/composition_export.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <sstream>

#include "media/export/export_part.h"
#include "media/export/reencode.h"
#include "media/export/stream_copy.h"
#include "media/ffmpeg_util.h"
#include "media/media_asset.h"
#include "platform/files.h"

namespace pm {
namespace fs = std::filesystem;
using namespace ff;
using namespace media_export;

std::string MediaError::description() const {
    std::ostringstream s;
    s << "Error Domain=MediaExport Code=" << code << " \"" << message << "\"";
    return s.str();
}

MediaError mediaErrorFromAVError(int averror, const std::string& context) {
    MediaError e;
    e.message = context.empty() ? errorText(averror) : context + ": " + errorText(averror);
    if (averror == AVERROR(ENOSPC) || averror == AVERROR(EDQUOT) || averror == AVERROR(EFBIG))
        e.code = MediaErrorCode::diskFull;
    else if (averror == AVERROR_INVALIDDATA)
        e.code = MediaErrorCode::decodeFailed;
    else
        e.code = MediaErrorCode::exportFailed;
    return e;
}

const char* exportPathName(ExportPath path) {
    switch (path) {
        case ExportPath::none: return "none";
        case ExportPath::streamCopy: return "stream copy";
        case ExportPath::reencode: return "re-encode";
    }
    return "?";
}

namespace {

// Puts the whole movie written at `partial` on disk and gives it the name
// `output`; 0 or the errno value.
int placeWholeMovie(const fs::path& partial, const fs::path& output) {
    const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (synced) return synced;
    if (::rename(partial.c_str(), output.c_str()) != 0) return errno;
    const int dir = ::open(output.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

// What the part's movie holds: the first part's (`first`) is kept open in
// `in` (opened when not handed) and its video and sound parameters are
// noted; of the others only what the editor's probe knows is read. `fileEnd`:
// the length of the movie's picture. The error when the movie cannot serve.
std::optional<MediaError> checkPartFile(const CompositionPart& cp, bool first, std::unique_ptr<IndexedMovie>& in,
                                        Part& p, double& fileEnd) {
    if (first) {
        int err = 0;
        if (!in) in = IndexedMovie::open(cp.file.string(), &err);
        if (!in)
            return MediaError{MediaErrorCode::invalidSourceMedia,
                              "cannot read " + cp.file.string() + ": " + errorText(err)};
        AVFormatContext* movie = in->movie();
        const int v = av_find_best_stream(movie, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (v < 0) return MediaError{MediaErrorCode::invalidSourceMedia, "no video in " + cp.file.string()};
        const AVStream* vs = movie->streams[v];
        fileEnd = vs->duration != AV_NOPTS_VALUE && vs->duration > 0 ? vs->duration * av_q2d(vs->time_base)
                                                                     : double(movie->duration) / AV_TIME_BASE;
        const int a = av_find_best_stream(movie, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        p.hasAudio = a >= 0;
        p.video = copyParameters(vs->codecpar);
        if (p.hasAudio) p.audio = copyParameters(movie->streams[a]->codecpar);
        if (!p.video || (p.hasAudio && !p.audio)) return MediaError{MediaErrorCode::exportFailed, "out of memory"};
        return std::nullopt;
    }
    std::string why;
    const std::optional<MediaAssetInfo> info = probeMediaAsset(cp.file, &why);
    if (!info) return MediaError{MediaErrorCode::invalidSourceMedia, "cannot read " + cp.file.string() + ": " + why};
    if (!info->video) return MediaError{MediaErrorCode::invalidSourceMedia, "no video in " + cp.file.string()};
    fileEnd = info->video->durationSeconds > 0 ? info->video->durationSeconds : info->durationSeconds;
    p.hasAudio = info->audio.has_value();
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- session

CompositionExportSession::CompositionExportSession(CompositionDescription composition, fs::path output,
                                                   ExportSettings settings)
    : composition_(std::move(composition)), output_(std::move(output)), settings_(std::move(settings)) {}

CompositionExportSession::~CompositionExportSession() = default;

std::optional<MediaError> CompositionExportSession::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

void CompositionExportSession::exportAsynchronously(std::function<void()> done) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return;
        started_ = true;
        done_ = std::move(done);
    }
    status_ = ExportStatus::exporting;
    // The worker keeps the session alive until the export has ended.
    std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void CompositionExportSession::cancelExport() { cancelRequested_ = true; }

void CompositionExportSession::waitUntilFinished() {
    std::unique_lock<std::mutex> lock(mutex_);
    finishedCv_.wait(lock, [&] { return finished_ || !started_; });
}

void CompositionExportSession::finish(ExportStatus status, std::optional<MediaError> error) {
    std::function<void()> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = std::move(error);
        done = std::move(done_);
    }
    if (status == ExportStatus::completed) progress_ = 1.0f;
    status_ = status;
    if (done) done();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    finishedCv_.notify_all();
}

void CompositionExportSession::run() {
    const auto fail = [&](int code, const std::string& message) {
        finish(ExportStatus::failed, MediaError{code, message});
    };
    if (settings_.allowedFolder.empty() || !isInsideFolder(settings_.allowedFolder, output_)) {
        spdlog::error("[Export] Refusing to write outside the export folder: {}", output_.string());
        fail(MediaErrorCode::outputNotAllowed, "the output lies outside the export folder");
        return;
    }
    const int RW = composition_.renderWidth & ~1, RH = composition_.renderHeight & ~1;
    if (RW <= 0 || RH <= 0) {
        fail(MediaErrorCode::exportFailed, "empty picture size");
        return;
    }
    std::error_code ec;
    fs::remove(output_, ec);
    // The movie is written under a name of its own and takes the output's
    // name only once whole: a render cut off by the end of the program never
    // leaves a part of a movie under the name the user sees.
    const fs::path partial = partialFilePath(output_);
    fs::remove(partial, ec);
    const auto began = std::chrono::steady_clock::now();

    // Each part, kept inside its file: never before its start, never past its end.
    // The first part's movie is taken from the editor's probe (else opened)
    // here and stays open; of the others only what the probe knows is read
    // (its answers are kept): each is taken from the probe (else opened)
    // when its part is read, and its encoding checked then. A movie the
    // editor has just probed has its index read once.
    std::vector<Part> parts;
    std::vector<std::unique_ptr<IndexedMovie>> inputs;
    MediaTime offset = MediaTime::zero();
    Context ctx{parts,     offset, RW, RH, composition_.frameDuration, settings_, partial.string(), cancelRequested_,
                progress_, inputs};
    // The stream copy starts the first part's cut point as soon as that
    // part is checked, beside the checks of the others.
    std::optional<StreamCopy> copy;
    if (settings_.allowStreamCopy) copy.emplace(ctx);
    for (const CompositionPart& cp : composition_.parts) {
        Part p;
        std::unique_ptr<IndexedMovie> in;
        double fileEnd = 0;
        if (parts.empty()) in = takeOpenedMovie(cp.file.string());
        if (const auto error = checkPartFile(cp, parts.empty(), in, p, fileEnd)) {
            fail(error->code, error->message);
            return;
        }
        if (!(fileEnd > 0)) fileEnd = 0;
        MediaTime start = cp.start < MediaTime::zero() ? MediaTime::zero() : cp.start;
        MediaTime end = cp.start + cp.duration;
        const MediaTime fileEndT{static_cast<std::int64_t>(std::floor(fileEnd * 600 + 1e-6)), 600};
        if (end > fileEndT) end = fileEndT;
        if (end <= start) {
            spdlog::warn("[Export] Part of {} lies outside the movie; left out", cp.file.string());
            continue;
        }
        p.file = cp.file.string();
        p.start = start;
        p.duration = end - start;
        p.offset = offset;
        p.transform = cp.transform;
        p.fileSeconds = fileEnd;
        offset = offset + p.duration;
        inputs.push_back(std::move(in));
        parts.push_back(std::move(p));
        if (copy && parts.size() == 1 && parts.front().transform.isIdentity()) copy->startFirstCut();
    }
    if (parts.empty()) {
        fail(MediaErrorCode::invalidSourceMedia, "nothing to export");
        return;
    }
    spdlog::debug("[Export] Checked {} parts in {:.3f} s", parts.size(),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    ctx.total = offset;

    bool identity = true;
    for (const Part& p : parts) identity = identity && p.transform.isIdentity();
    Outcome outcome;
    bool copied = false;
    if (copy && identity) {
        outcome = copy->run();
        if (outcome.kind == Outcome::ok) {
            copied = true;
            path_ = ExportPath::streamCopy;
            const std::size_t cuts = copy->cutPointsReencoded();
            if (cuts == 0)
                spdlog::info("[Export] Stream copy: every picture copied as recorded, none encoded again ({} parts)",
                             parts.size());
            else
                spdlog::info(
                    "[Export] Stream copy: whole groups of pictures copied, {} cut point{} re-encoded ({} parts)", cuts,
                    cuts == 1 ? "" : "s", parts.size());
            if (copy->usedOwnHeaders())
                spdlog::info(
                    "[Export] No encoder settings reproduce the recordings' headers: the cut points carry headers "
                    "of their own");
        } else if (outcome.kind == Outcome::unsupported) {
            spdlog::info("[Export] Stream copy not possible ({}); re-encoding", outcome.reason);
            fs::remove(partial, ec);
            progress_ = 0;
        }
    } else if (!settings_.allowStreamCopy) {
        spdlog::info("[Export] Stream copy turned off; re-encoding");
    } else {
        spdlog::info("[Export] Pictures are scaled or cropped; re-encoding");
    }
    if (!copied && (outcome.kind == Outcome::ok || outcome.kind == Outcome::unsupported)) {
        Reencode re(ctx);
        path_ = ExportPath::reencode;
        outcome = re.run();
        if (outcome.kind == Outcome::ok)
            spdlog::info("[Export] Re-encoded {} parts with libx264 ({}, crf {})", parts.size(), settings_.preset,
                         settings_.crf);
        else if (outcome.kind == Outcome::unsupported)
            outcome = Outcome::fail(MediaError{MediaErrorCode::exportFailed, outcome.reason});
    }
    spdlog::debug("[Export] {} ended after {:.3f} s", exportPathName(path_.load()),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    if (outcome.kind == Outcome::ok) {
        if (const int err = placeWholeMovie(partial, output_)) {
            fs::remove(partial, ec);
            finish(ExportStatus::failed, mediaErrorFromAVError(AVERROR(err), "keep the movie"));
            return;
        }
        finish(ExportStatus::completed, std::nullopt);
        return;
    }
    fs::remove(partial, ec);
    if (outcome.kind == Outcome::cancelled) {
        finish(ExportStatus::cancelled, MediaError{MediaErrorCode::cancelled, "the export was cancelled"});
    } else {
        finish(ExportStatus::failed, outcome.error);
    }
}

}  // namespace pm
