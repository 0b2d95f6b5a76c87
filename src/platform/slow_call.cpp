/*
 * A watcher thread waits on `ended_` up to `after`; unless the destructor has set `done_` by then,
 * it marks the call slow and runs `onSlow`. The destructor wakes the watcher and joins it before
 * it reads `slow_`.
 */
#include "platform/slow_call.h"

namespace pm {

SlowCallNotice::SlowCallNotice(std::chrono::milliseconds after, std::function<void()> onSlow,
                               std::function<void(double seconds)> onDone)
    : start_(std::chrono::steady_clock::now()), onDone_(std::move(onDone)) {
    watch_ = std::thread([this, after, onSlow = std::move(onSlow)] {
        std::unique_lock lock(mutex_);
        if (ended_.wait_for(lock, after, [this] { return done_; })) return;
        slow_ = true;
        lock.unlock();
        if (onSlow) onSlow();
    });
}

SlowCallNotice::~SlowCallNotice() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    ended_.notify_all();
    // After the join, onSlow has returned and slow_ no longer changes.
    watch_.join();
    if (slow_ && onDone_) onDone_(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

}  // namespace pm
