#include "support/file_sweeper.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/files.h"
#include "support/export_location.h"
#include "support/util.h"

namespace pm {
namespace fs = std::filesystem;

namespace {

// What the sweep reads of one file itself (a link is not followed).
struct FileFacts {
    bool regular = false;
    double modified = 0;  // seconds since 1970
    std::uint64_t bytes = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

std::optional<FileFacts> factsOf(const fs::path& path) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
    FileFacts f;
    f.regular = S_ISREG(st.st_mode);
    f.modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    f.bytes = f.regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    return f;
}

bool sameDate(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

FileSweeper::FileSweeper(const UserDefaults& defaults, Clock& clock, TimerFactory& timers, Queue& timerQueue,
                         Queue& worker, fs::path recordingsFolder, std::shared_ptr<Queue> sweepQueue)
    : defaults_(defaults),
      clock_(clock),
      timers_(timers),
      timerQueue_(timerQueue),
      worker_(worker),
      recordingsFolder_(std::move(recordingsFolder)),
      sweepQueue_(std::move(sweepQueue)) {}

FileSweeper::~FileSweeper() {
    {
        std::lock_guard lock(life_->mutex);
        life_->alive = false;
    }
    if (timer_) timer_->cancel();
}

void FileSweeper::setRecordingLister(RecordingLister lister) {
    std::lock_guard lock(mutex_);
    lister_ = std::move(lister);
}

void FileSweeper::setRecordingInUse(std::function<bool(const fs::path&)> inUse) {
    std::lock_guard lock(mutex_);
    inUse_ = std::move(inUse);
}

void FileSweeper::setRecordingNeeded(std::function<bool(const fs::path&)> needed) {
    std::lock_guard lock(mutex_);
    needed_ = std::move(needed);
}

void FileSweeper::setExportFolder(std::function<std::optional<fs::path>()> folder) {
    std::lock_guard lock(mutex_);
    exportFolder_ = std::move(folder);
}

std::vector<SweptRecording> FileSweeper::list(bool includeIncomplete) const {
    RecordingLister lister;
    {
        std::lock_guard lock(mutex_);
        lister = lister_;
    }
    if (!lister) return {};
    return lister(includeIncomplete);
}

fs::path FileSweeper::recordingsFolder() const {
    return recordingsFolder_.empty() ? Util::dataDirectory() : recordingsFolder_;
}

void NeededRecordings::set(const std::string& holder, const std::vector<fs::path>& movies) {
    std::lock_guard lock(mutex_);
    if (movies.empty()) {
        held_.erase(holder);
        return;
    }
    held_[holder] = std::set<fs::path>(movies.begin(), movies.end());
}

bool NeededRecordings::contains(const fs::path& movie) const {
    std::lock_guard lock(mutex_);
    for (const auto& [holder, movies] : held_)
        if (movies.count(movie)) return true;
    return false;
}

void FileSweeper::deleteVideos(double olderThan) { deleteOlder(olderThan, false); }

void FileSweeper::deleteOlder(double olderThan, bool spareNeeded) {
    const auto all = list(true);
    std::vector<const SweptRecording*> old;
    for (const auto& r : all) {
        if (r.startTime < olderThan) old.push_back(&r);
    }
    spdlog::info("[Core] Total videos found: {}", all.size());
    spdlog::info("[Core] Old videos, ready to be deleted found: {}", old.size());
    for (const auto* r : old) deleteRecording(*r, spareNeeded);
}

void FileSweeper::deleteVideos(std::chrono::system_clock::time_point olderThan) {
    deleteVideos(std::chrono::duration<double>(olderThan.time_since_epoch()).count());
}

std::string FileSweeper::refusal(const SweptRecording& recording, const fs::path& path, const fs::path& folder,
                                 const std::optional<fs::path>& exports, bool spareNeeded) const {
    std::function<bool(const fs::path&)> inUse, needed;
    {
        std::lock_guard lock(mutex_);
        inUse = inUse_;
        needed = needed_;
    }
    if (inUse && inUse(recording.localPath)) return "it is being recorded";
    if (spareNeeded && needed && needed(recording.localPath)) return "the studio or an unfinished save needs it";
    // Paths come from sidecars on disk, and the folder may hold links: never
    // remove anything that resolves outside the recordings folder.
    if (!isInsideFolder(folder, path)) return "not inside the recordings folder";
    if (exports && isInsideFolder(*exports, path, true)) return "inside the export folder";
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) return "is a directory";
    return {};
}

void FileSweeper::deleteVideo(const SweptRecording& recording) { deleteRecording(recording, false); }

void FileSweeper::deleteRecording(const SweptRecording& recording, bool spareNeeded) {
    spdlog::info("[Core] Deleting file {}", recording.localPath.filename().string());
    const fs::path folder = recordingsFolder();
    std::function<std::optional<fs::path>()> exportFolder;
    {
        std::lock_guard lock(mutex_);
        exportFolder = exportFolder_;
    }
    const auto exports = exportFolder ? exportFolder() : ExportLocation::current(defaults_);
    // Both paths are judged before either is removed: a movie goes only
    // with its sidecar.
    for (const auto& path : {recording.localPath, recording.metadataFile}) {
        if (const auto why = refusal(recording, path, folder, exports, spareNeeded); !why.empty()) {
            spdlog::warn("[Core] Error deleting file {}: {}", path.string(), why);
            return;
        }
    }
    for (const auto& path : {recording.localPath, recording.metadataFile}) {
        std::error_code ec;
        const auto status = fs::symlink_status(path, ec);
        if (!fs::exists(status) && path == recording.localPath) {
            continue;  // the movie is gone already: still remove its sidecar
        }
        if (!fs::remove(path, ec)) {
            if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
            spdlog::warn("[Core] Error deleting file {}", ec.message());
            return;
        }
    }
}

void FileSweeper::deleteVideosInBackground(double olderThan, std::function<void()> done) {
    inBackground([this, olderThan] { deleteVideos(olderThan); }, std::move(done));
}

void FileSweeper::inBackground(std::function<void()> work, std::function<void()> done) {
    worker_.async([life = life_, work = std::move(work), done = std::move(done)] {
        {
            std::lock_guard lock(life->mutex);
            if (life->alive) work();
        }
        if (done) mainQueue().async(done);
    });
}

void FileSweeper::deleteAll() {
    const auto all = found();
    spdlog::info("[Core] Total videos found: {}", all.size());
    spdlog::info("[Core] Old videos, ready to be deleted found: {}", all.size());
    for (const auto& r : all) deleteFound(r, false);
}

void FileSweeper::deleteAllInBackground(std::function<void()> done) {
    inBackground([this] { deleteAll(); }, std::move(done));
}

void FileSweeper::deleteFound(const SweptRecording& recording, bool spareNeeded) {
    if (recording.metadataFile.empty())
        deleteLoose(recording.localPath, spareNeeded);
    else
        deleteRecording(recording, spareNeeded);
}

void FileSweeper::sweepOnQueue() {
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard lock(mutex_);
        if (!sweepQueue_) sweepQueue_ = makeSerialQueue("com.pelmarot.sweeper");
        queue = sweepQueue_;
    }
    queue->async([this, life = life_] {
        std::lock_guard lock(life->mutex);
        if (life->alive) tick();
    });
}

void FileSweeper::start() {
    {
        std::lock_guard lock(mutex_);
        if (timer_) timer_->cancel();
        std::weak_ptr<Life> weak = life_;
        timer_ = timers_.repeating(timerQueue_, kSweepInterval, [this, weak] {
            auto life = weak.lock();
            if (life && life->alive) sweepOnQueue();
        });
    }
    // What an earlier run left past the limits goes now, not in five minutes.
    sweepOnQueue();
}

void FileSweeper::stop() {
    std::lock_guard lock(mutex_);
    if (timer_) timer_->cancel();
}

bool FileSweeper::paused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

void FileSweeper::setPaused(bool paused) {
    std::lock_guard lock(mutex_);
    paused_ = paused;
}

bool FileSweeper::hasTimer() const {
    std::lock_guard lock(mutex_);
    return timer_ != nullptr;
}

bool FileSweeper::timerIsValid() const {
    std::lock_guard lock(mutex_);
    return timer_ && timer_->isValid();
}

std::vector<SweptRecording> FileSweeper::found() const {
    std::vector<SweptRecording> out;
    // The listed recordings' files, by what they are on disk (a path may
    // name the folder otherwise than the listing does).
    std::set<std::pair<dev_t, ino_t>> listed;
    for (auto& r : list(true)) {
        for (const auto& path : {r.localPath, r.metadataFile})
            if (const auto f = factsOf(path)) listed.insert({f->device, f->inode});
        out.push_back(std::move(r));
    }
    // The other recording files: only regular files at the top of the
    // folder, never through a link.
    std::error_code ec;
    for (fs::directory_iterator it(recordingsFolder(), fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        if (path.filename().string().rfind(kRecordingPrefix, 0) != 0) continue;
        const auto f = factsOf(path);
        if (!f || !f->regular || listed.count({f->device, f->inode})) continue;
        out.push_back(SweptRecording{f->modified, path, {}});
    }
    return out;
}

void FileSweeper::readFirstSeen() {
    firstSeenRead_ = true;
    const fs::path file = recordingsFolder() / kFirstSeenFile;
    // Only a regular file of a sensible size, never through a link.
    const auto f = factsOf(file);
    std::string text;
    if (!f || !f->regular || f->bytes > 1024 * 1024 || !readFile(file, text)) return;
    const auto kept = nlohmann::json::parse(text, nullptr, false);
    if (!kept.is_object()) return;
    for (const auto& [movie, seen] : kept.items()) {
        if (!seen.is_object() || !seen.contains("since") || !seen["since"].is_number()) continue;
        const double since = seen["since"].get<double>();
        if (!std::isfinite(since)) continue;
        const auto modified = seen.value("modified", nlohmann::json());
        firstSeenAhead_[fs::path(movie)] =
            Ahead{since, seen.value("start", false), modified.is_number() ? modified.get<double>() : NAN};
    }
}

void FileSweeper::writeFirstSeen() const {
    const fs::path file = recordingsFolder() / kFirstSeenFile;
    std::error_code ec;
    if (firstSeenAhead_.empty()) {
        if (fs::exists(fs::symlink_status(file, ec))) fs::remove(file, ec);
        return;
    }
    nlohmann::json kept = nlohmann::json::object();
    for (const auto& [movie, seen] : firstSeenAhead_) {
        kept[movie.string()] = {
            {"since", seen.since},
            {"start", seen.start},
            {"modified", std::isnan(seen.modified) ? nlohmann::json() : nlohmann::json(seen.modified)}};
    }
    // Written whole beside it, then put in its place (a link there is
    // replaced, never followed).
    std::string why;
    if (!writeFileAtomically(file, kept.dump(), &why))
        spdlog::warn("[Core] Could not keep when recordings dated ahead were first seen: {}", why);
}

std::vector<FileSweeper::Judged> FileSweeper::judge() {
    const double now = clock_.now();
    if (!firstSeenRead_) readFirstSeen();
    std::vector<Judged> out;
    for (auto& r : found()) out.push_back(Judged{std::move(r)});
    std::map<fs::path, Ahead> ahead;
    for (auto& j : out) {
        const auto& r = j.recording;
        const auto movie = factsOf(r.localPath);
        const auto sidecar = factsOf(r.metadataFile);
        const double recordedEnd = r.startTime + (std::isfinite(r.length) && r.length > 0 ? r.length : 0);
        const double modified = movie ? movie->modified : recordedEnd;
        j.bytes = (movie ? movie->bytes : 0) + (sidecar ? sidecar->bytes : 0);
        // A date ahead of the clock (the clock was put back since, or it
        // was ahead when the recording was made) counts as the moment the
        // sweep first saw it so, also once the clock has passed it; the
        // movie's date only until the movie is written again.
        const auto seen = firstSeenAhead_.find(r.localPath);
        const bool startAhead = !(recordedEnd <= now) || (seen != firstSeenAhead_.end() && seen->second.start);
        const bool fileAhead =
            !(modified <= now) || (seen != firstSeenAhead_.end() && seen->second.modified == modified);
        if (!startAhead && !fileAhead) {
            j.ended = std::max(recordedEnd, modified);
            continue;
        }
        const double since = seen != firstSeenAhead_.end() ? seen->second.since : now;
        ahead[r.localPath] = Ahead{since, startAhead, fileAhead ? modified : NAN};
        j.ended = std::max(startAhead ? since : recordedEnd, fileAhead ? since : modified);
        j.ahead = true;
    }
    const bool changed = !std::equal(
        ahead.begin(), ahead.end(), firstSeenAhead_.begin(), firstSeenAhead_.end(), [](const auto& a, const auto& b) {
            return a.first == b.first && a.second.since == b.second.since && a.second.start == b.second.start &&
                   sameDate(a.second.modified, b.second.modified);
        });
    firstSeenAhead_ = std::move(ahead);
    if (changed) writeFirstSeen();
    return out;
}

void FileSweeper::deleteLoose(const fs::path& file, bool spareNeeded) {
    spdlog::info("[Core] Deleting file {}", file.filename().string());
    std::function<std::optional<fs::path>()> exportFolder;
    {
        std::lock_guard lock(mutex_);
        exportFolder = exportFolder_;
    }
    const auto exports = exportFolder ? exportFolder() : ExportLocation::current(defaults_);
    const SweptRecording loose{0, file, {}};
    if (const auto why = refusal(loose, file, recordingsFolder(), exports, spareNeeded); !why.empty()) {
        spdlog::warn("[Core] Error deleting file {}: {}", file.string(), why);
        return;
    }
    const auto f = factsOf(file);
    if (!f || !f->regular) return;  // changed since it was listed
    std::error_code ec;
    if (!fs::remove(file, ec) && ec) spdlog::warn("[Core] Error deleting file {}", ec.message());
}

void FileSweeper::tick() {
    if (paused()) return;
    const double now = clock_.now();
    auto judged = judge();
    // The newest first: they are kept, up to and including the one that
    // brings the total to the size limit. One dated ahead of the clock
    // ranks as the oldest: what was truly recorded last stays before it.
    std::stable_sort(judged.begin(), judged.end(), [](const Judged& a, const Judged& b) {
        if (a.ahead != b.ahead) return b.ahead;
        return a.ended != b.ended ? a.ended > b.ended : a.recording.startTime > b.recording.startTime;
    });
    const auto old =
        std::count_if(judged.begin(), judged.end(), [&](const Judged& j) { return j.ended < now - kRetention; });
    spdlog::info("[Core] Total videos found: {}", judged.size());
    spdlog::info("[Core] Old videos, ready to be deleted found: {}", old);
    std::uint64_t total = 0;
    for (const auto& j : judged) {
        if (j.ended < now - kRetention || total >= kSizeLimit) {
            deleteFound(j.recording, true);
            // What had to stay (being recorded, needed) still takes its room.
            if (!factsOf(j.recording.localPath)) continue;
        }
        total += j.bytes;
    }
}

}  // namespace pm
