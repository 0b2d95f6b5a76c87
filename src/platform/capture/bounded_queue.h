#pragma once
// A bounded queue between the capture threads.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace pm::capture_detail {

template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    // Adds without waiting; false when the queue is full or closed.
    bool tryPush(T value) {
        std::lock_guard lock(m_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(value));
        cv_.notify_all();
        return true;
    }
    // Waits for room; false when the queue was closed.
    bool push(T value) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(value));
        cv_.notify_all();
        return true;
    }
    // Waits for an item; none once the queue is closed and empty.
    std::optional<T> pop() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        cv_.notify_all();
        return v;
    }
    // No further pushes; pops drain what is left.
    void close() {
        std::lock_guard lock(m_);
        closed_ = true;
        cv_.notify_all();
    }
    std::size_t size() const {
        std::lock_guard lock(m_);
        return items_.size();
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool closed_ = false;
};

}  // namespace pm::capture_detail
