#pragma once
// A bounded queue between the capture threads.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace pm::capture_detail {

template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    // Adds without waiting; false when the queue is full or closed.
    bool tryPush(T value) {
        std::lock_guard lock(m_);
        if (closed_ || full_ >= capacity_) return false;
        add(std::move(value), false);
        return true;
    }
    // Adds a light item without waiting: one that holds no memory of its
    // own (a repeat of what an item before it holds). It takes none of the
    // capacity, so a full queue still takes it, up to `maxItems` items in
    // all; false when that many are queued or the queue is closed.
    bool tryPushLight(T value, std::size_t maxItems) {
        std::lock_guard lock(m_);
        if (closed_ || items_.size() >= maxItems) return false;
        add(std::move(value), true);
        return true;
    }
    // Waits for room; false when the queue was closed.
    bool push(T value) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return closed_ || full_ < capacity_; });
        if (closed_) return false;
        add(std::move(value), false);
        return true;
    }
    // Waits for an item; none once the queue is closed and empty.
    std::optional<T> pop() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front().first);
        if (!items_.front().second) --full_;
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
    std::size_t capacity() const { return capacity_; }
    std::size_t size() const {
        std::lock_guard lock(m_);
        return items_.size();
    }

private:
    void add(T value, bool light) {
        items_.emplace_back(std::move(value), light);
        if (!light) ++full_;
        cv_.notify_all();
    }

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::pair<T, bool>> items_;  // an item and whether it is light
    std::size_t full_ = 0;                  // the items that are not light
    std::size_t capacity_;
    bool closed_ = false;
};

}  // namespace pm::capture_detail
