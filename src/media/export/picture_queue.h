#pragma once
// Placed pictures with their composition times, between the re-encode's
// picture thread (it decodes and places) and its encoding thread (the
// session's worker). Bounded to a few pictures; thread-safe (one mutex).
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "media/ffmpeg_util.h"

namespace pm::media_export {

class PictureQueue {
public:
    // Waits for room; false once stopped. Picture thread.
    bool push(ff::FramePtr f, double t) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return q_.size() < kDepth || stopped_; });
        if (stopped_) return false;
        q_.emplace_back(std::move(f), t);
        cv_.notify_all();
        return true;
    }
    // Waits for a picture; false once closed and empty, or stopped. Encoding thread.
    bool pop(ff::FramePtr& f, double& t) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return !q_.empty() || closed_ || stopped_; });
        if (q_.empty() || stopped_) return false;
        f = std::move(q_.front().first);
        t = q_.front().second;
        q_.pop_front();
        cv_.notify_all();
        return true;
    }
    // No more pictures come. Picture thread.
    void close() {
        std::lock_guard<std::mutex> lock(m_);
        closed_ = true;
        cv_.notify_all();
    }
    // Wakes and refuses both sides. Any thread.
    void stop() {
        std::lock_guard<std::mutex> lock(m_);
        stopped_ = true;
        cv_.notify_all();
    }
    // Any thread.
    bool stopped() {
        std::lock_guard<std::mutex> lock(m_);
        return stopped_;
    }

private:
    static constexpr size_t kDepth = 8;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::pair<ff::FramePtr, double>> q_;
    bool closed_ = false, stopped_ = false;
};

}  // namespace pm::media_export
