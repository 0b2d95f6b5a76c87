#include "support/file_sweeper.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "platform/files.h"
#include "support/console.h"
#include "support/export_location.h"
#include "support/util.h"

namespace pm {
namespace fs = std::filesystem;

FileSweeper& FileSweeper::shared() {
    static FileSweeper sweeper;
    return sweeper;
}

FileSweeper::FileSweeper(Clock& clock, TimerFactory& timers, Queue& timerQueue, fs::path recordingsFolder,
                         std::shared_ptr<Queue> sweepQueue)
    : clock_(clock),
      timers_(timers),
      timerQueue_(timerQueue),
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

NeededRecordings& NeededRecordings::shared() {
    static NeededRecordings needed;
    return needed;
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
    const auto exports = exportFolder ? exportFolder() : ExportLocation::current();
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

void FileSweeper::deleteVideosInBackground(double olderThan, std::function<void()> done, Queue* worker) {
    (worker ? *worker : globalQueue()).async([this, life = life_, olderThan, done = std::move(done)] {
        {
            std::lock_guard lock(life->mutex);
            if (life->alive) deleteVideos(olderThan);
        }
        if (done) mainQueue().async(done);
    });
}

void FileSweeper::deleteAll() { deleteVideos(clock_.now()); }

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

void FileSweeper::tick() {
    if (paused()) return;
    deleteOlder(clock_.now() - kRetention, true);
    sizeSweep();
}

void FileSweeper::sizeSweep() {
    auto finished = list(false);
    std::stable_sort(finished.begin(), finished.end(),
                     [](const SweptRecording& a, const SweptRecording& b) { return a.startTime > b.startTime; });
    std::uint64_t total = 0;
    for (const auto& r : finished) {
        if (total >= kSizeLimit) {
            deleteRecording(r, true);
            continue;
        }
        std::error_code ec;
        const auto size = fs::file_size(r.localPath, ec);
        if (ec) {
            consoleOut("Error: %s\n", ec.message().c_str());
            continue;
        }
        total += size;
    }
}

}  // namespace pm
