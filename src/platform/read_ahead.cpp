/*
 * The read-ahead thread. The constructor clamps each range to its file's current size and lays the
 * ranges end to end in one run, with startOf_ giving each range's offset. The reader's reached
 * calls move reached_ forward, and run sends POSIX_FADV_WILLNEED hints one step at a time, staying
 * within window_ bytes of reached_.
 */
#include "platform/read_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace pm {

ReadAhead::ReadAhead(std::vector<Range> ranges, std::uint64_t window, std::uint64_t step)
    : ranges_(std::move(ranges)), window_(window), step_(std::max<std::uint64_t>(1, std::min(step, window))) {
    std::uint64_t at = 0;
    for (Range& r : ranges_) {
        struct stat st {};
        const std::uint64_t size =
            ::stat(r.file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        r.to = std::min(r.to, size);
        r.from = std::min(r.from, r.to);
        startOf_.push_back(at);
        at += r.to - r.from;
    }
    startOf_.push_back(at);
    // No thread for an empty run or a zero window; reached then only updates counters.
    if (at > 0 && window_ > 0) thread_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void ReadAhead::reached(std::size_t index, std::uint64_t at) {
    if (index >= ranges_.size()) return;
    const Range& r = ranges_[index];
    const std::uint64_t g = startOf_[index] + (std::clamp(at, r.from, r.to) - r.from);
    // Only forward movement is published; an earlier position is ignored.
    if (g <= published_) return;
    published_ = g;
    reached_.store(g);
    // The reader takes the mutex only once the thread may be waiting for this much progress, so
    // most calls are only atomic stores.
    if (g >= wakeAt_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_one();
    }
}

void ReadAhead::run() {
    const std::uint64_t total = startOf_.back();
    std::uint64_t done = 0;  // bytes of the run asked for (or passed over)
    std::size_t open = ranges_.size();
    int fd = -1;
    while (done < total) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Room for one more step once the reader has passed this.
            wakeAt_.store(done + step_ > window_ ? done + step_ - window_ : 0);
            wake_.wait(lock, [&] { return stop_ || reached_.load() + window_ >= done + step_; });
            if (stop_) break;
        }
        // What the reader has passed needs no asking.
        done = std::max(done, reached_.load());
        if (done >= total) break;
        const std::size_t i =
            static_cast<std::size_t>(std::upper_bound(startOf_.begin(), startOf_.end(), done) - startOf_.begin() - 1);
        const Range& r = ranges_[i];
        if (open != i) {
            if (fd >= 0) ::close(fd);
            fd = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
            open = i;
        }
        const std::uint64_t at = r.from + (done - startOf_[i]);
        // The step is cut at the range's end, so the next pass starts at the following range.
        const std::uint64_t n = std::min(step_, r.to - at);
        if (fd >= 0) posix_fadvise(fd, static_cast<off_t>(at), static_cast<off_t>(n), POSIX_FADV_WILLNEED);
        done += n;
    }
    if (fd >= 0) ::close(fd);
}

}  // namespace pm
