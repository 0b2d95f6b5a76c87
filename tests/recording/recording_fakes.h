/*
 * FakeTimers reads and moves a FakeClock, so the timers and the code under test see one shared
 * fake time. Each timer is a shared Entry, which advance and the Timer handle returned to the
 * caller both reach. advance posts each due task to its queue and waits for it before looking for
 * the next, so tasks run in due order. FakeRecorder guards its microphone, start list and hold
 * state with one mutex. holdStarts can therefore block a startRecord on another thread until the
 * test calls cancelStart.
 */
#pragma once
// Fakes for the recording manager's tests: a settable clock, timers that fire
// when the test moves the clock, a recorder that only records its commands,
// a sleep monitor driven by the test, and a log sink that keeps the lines.
#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "recording/recorder_protocol.h"
#include "recording/screen_watch_dog.h"
#include "support/analytics.h"
#include "support/log.h"
#include "support/log_capture.h"
#include "support/manual_timers.h"

namespace pm::test {

class FakeClock : public Clock {
public:
    explicit FakeClock(double start = 1600000000.0) : now_(start) {}
    // Atomic because tasks on other queues read the time while the test thread moves it.
    double now() const override { return now_.load(); }
    void set(double t) { now_.store(t); }

private:
    std::atomic<double> now_;
};

class FakeTimers : public TimerFactory {
public:
    explicit FakeTimers(FakeClock& clock) : clock_(clock) {}

    // due is an absolute clock time, and an interval of 0 marks a one-shot. Entries with valid
    // false are dropped by advance and not counted by pending.
    struct Entry {
        Queue* queue;
        double due;
        double interval;
        Task task;
        std::atomic<bool> valid{true};
    };
    using Handle = EntryHandle<Entry>;

    std::unique_ptr<Timer> oneShot(Queue& queue, double delay, Task task) override {
        return add(queue, delay, 0, std::move(task));
    }
    // The first firing comes one interval from now, not immediately.
    std::unique_ptr<Timer> repeating(Queue& queue, double interval, Task task) override {
        return add(queue, interval, interval, std::move(task));
    }

    // Moves the clock forward, firing every due timer in order on its queue
    // (and waiting for that queue to run it).
    void advance(double seconds) {
        const double target = clock_.now() + seconds;
        for (;;) {
            std::shared_ptr<Entry> next;
            {
                std::lock_guard lock(mutex_);
                std::erase_if(entries_, [](const auto& e) { return !e->valid; });
                // The strict < lets the earlier-added entry win a tie in due time.
                for (auto& e : entries_)
                    if (e->due <= target && (!next || e->due < next->due)) next = e;
            }
            if (!next) break;
            // max keeps time from going backwards when an entry was already due at the current
            // time.
            clock_.set(std::max(clock_.now(), next->due));
            // For example, interval 0.5 and advance(1.2) from time 0 fires at 0.5 and 1.0. Due
            // then becomes 1.5, which is past the target, so the loop stops.
            if (next->interval > 0) {
                next->due += next->interval;
            } else {
                next->valid = false;
            }
            auto task = next->task;
            next->queue->async(task);
            // Main-queue tasks run only when Qt's posted events are processed, so this runs the
            // task now.
            if (next->queue == &mainQueue()) {
                QCoreApplication::sendPostedEvents(nullptr, 0);
                QCoreApplication::processEvents();
            } else if (!next->queue->isCurrent()) {
                next->queue->sync([] {});
            }
        }
        // Reaches the full target even when no timer was due.
        clock_.set(target);
    }

    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->valid.load(); });
    }

private:
    std::unique_ptr<Timer> add(Queue& queue, double delay, double interval, Task task) {
        auto e = std::make_shared<Entry>();
        e->queue = &queue;
        e->due = clock_.now() + delay;
        e->interval = interval;
        e->task = std::move(task);
        std::lock_guard lock(mutex_);
        entries_.push_back(e);
        return std::make_unique<Handle>(e);
    }
    FakeClock& clock_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

class FakeRecorder : public RecorderProtocol {
public:
    std::shared_ptr<RecorderDelegate> delegate() const override { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<RecorderDelegate> d) override { delegate_ = std::move(d); }
    RecordQuality quality() const override { return quality_; }
    void setQuality(RecordQuality q) override { quality_ = q; }
    std::optional<std::string> micID() const override {
        std::lock_guard lock(mutex_);
        return micID_;
    }
    void setMicID(std::optional<std::string> m) override {
        std::lock_guard lock(mutex_);
        micID_ = std::move(m);
    }
    // The URL is recorded before any hold, so started() shows a start that is still blocked.
    void startRecord(const std::filesystem::path& url) override {
        std::unique_lock lock(mutex_);
        started_.push_back(url);
        if (!holdStarts_) return;
        // As the desktop's screen sharing dialog holds a start: until
        // cancelStart (or a minute, when nothing ends the wait).
        waiting_ = true;
        // The one-minute bound ends a test that never cancels, instead of hanging it.
        cancelled_.wait_for(lock, std::chrono::minutes(1), [this] { return cancels_ > 0; });
        waiting_ = false;
    }
    void stopRecord() override { ++stops_; }
    // Counted even when no start is waiting, so a start that comes later returns at once.
    void cancelStart() override {
        std::lock_guard lock(mutex_);
        ++cancels_;
        cancelled_.notify_all();
    }
    // Starts wait until cancelStart from now on (once it came, no longer).
    void holdStarts() {
        std::lock_guard lock(mutex_);
        holdStarts_ = true;
        cancels_ = 0;
    }
    // Lets the test poll until the starting thread is actually blocked before it cancels.
    bool startWaiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    int cancels() const {
        std::lock_guard lock(mutex_);
        return cancels_;
    }

    std::vector<std::filesystem::path> started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int stops() const { return stops_; }

private:
    mutable std::mutex mutex_;
    std::weak_ptr<RecorderDelegate> delegate_;
    std::atomic<RecordQuality> quality_{RecordQuality::low};
    std::optional<std::string> micID_;
    std::vector<std::filesystem::path> started_;
    std::atomic<int> stops_{0};
    std::condition_variable cancelled_;
    bool holdStarts_ = false, waiting_ = false;
    int cancels_ = 0;
};

// sleep and wake invoke the callbacks set on the monitor, when set, on the caller's thread.
class FakeSleepMonitor : public SleepMonitor {
public:
    void setHoldsSleepDelay(bool hold) override { holds_ = hold; }
    bool holdsSleepDelay() const override { return holds_; }
    void sleep() {
        if (onWillSleep) onWillSleep();
    }
    void wake() {
        if (onDidWake) onDidWake();
    }

private:
    std::atomic<bool> holds_{false};
};

// Events are kept in call order. The overload without properties stores an empty property set.
class FakeAnalytics : public AnalyticsClient {
public:
    void track(const std::string& name) override {
        std::lock_guard lock(mutex_);
        events_.push_back({name, {}});
    }
    void track(const std::string& name, const AnalyticsProperties& p) override {
        std::lock_guard lock(mutex_);
        events_.push_back({name, p});
    }
    std::vector<std::pair<std::string, AnalyticsProperties>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, AnalyticsProperties>> events_;
};

}  // namespace pm::test
