#include "support/file_sweeper.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "platform/files.h"
#include "support/console.h"
#include "support/util.h"

namespace pm {
namespace fs = std::filesystem;

FileSweeper& FileSweeper::shared() {
    static FileSweeper sweeper;
    return sweeper;
}

FileSweeper::FileSweeper(Clock& clock, TimerFactory& timers, Queue& timerQueue, fs::path recordingsFolder)
    : clock_(clock), timers_(timers), timerQueue_(timerQueue), recordingsFolder_(std::move(recordingsFolder)) {}

FileSweeper::~FileSweeper() {
    *alive_ = false;
    if (timer_) timer_->cancel();
}

void FileSweeper::setRecordingLister(RecordingLister lister) {
    std::lock_guard lock(mutex_);
    lister_ = std::move(lister);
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

void FileSweeper::deleteVideos(double olderThan) {
    const auto all = list(true);
    std::vector<const SweptRecording*> old;
    for (const auto& r : all) {
        if (r.startTime < olderThan) old.push_back(&r);
    }
    spdlog::info("[Core] Total videos found: {}", all.size());
    spdlog::info("[Core] Old videos, ready to be deleted found: {}", old.size());
    for (const auto* r : old) deleteVideo(*r);
}

void FileSweeper::deleteVideos(std::chrono::system_clock::time_point olderThan) {
    deleteVideos(std::chrono::duration<double>(olderThan.time_since_epoch()).count());
}

void FileSweeper::deleteVideo(const SweptRecording& recording) {
    spdlog::info("[Core] Deleting file {}", recording.localPath.filename().string());
    const fs::path folder = recordingsFolder();
    for (const auto& path : {recording.localPath, recording.metadataFile}) {
        // Paths come from sidecars on disk: never remove anything outside the
        // recordings folder.
        if (!isInsideFolder(folder, path)) {
            spdlog::warn("[Core] Error deleting file {}: not inside the recordings folder", path.string());
            return;
        }
        std::error_code ec;
        const auto status = fs::symlink_status(path, ec);
        if (fs::is_directory(status)) {
            spdlog::warn("[Core] Error deleting file {}: is a directory", path.string());
            return;
        }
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
    std::weak_ptr<bool> alive = alive_;
    (worker ? *worker : globalQueue()).async([this, alive, olderThan, done = std::move(done)] {
        if (auto a = alive.lock(); a && *a) deleteVideos(olderThan);
        if (done) mainQueue().async(done);
    });
}

void FileSweeper::deleteAll() { deleteVideos(clock_.now()); }

void FileSweeper::start() {
    std::lock_guard lock(mutex_);
    if (timer_) timer_->cancel();
    std::weak_ptr<bool> alive = alive_;
    timer_ = timers_.repeating(timerQueue_, kSweepInterval, [this, alive] {
        auto a = alive.lock();
        if (!a || !*a) return;
        tick();
    });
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
    deleteVideos(clock_.now() - kRetention);
    sizeSweep();
}

void FileSweeper::sizeSweep() {
    auto finished = list(false);
    std::stable_sort(finished.begin(), finished.end(),
                     [](const SweptRecording& a, const SweptRecording& b) { return a.startTime > b.startTime; });
    std::uint64_t total = 0;
    for (const auto& r : finished) {
        if (total >= kSizeLimit) {
            deleteVideo(r);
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
