/*
 * Test doubles for the support tests. ManualTimers records every timer it is asked for and runs
 * the tasks only when fireAll() is called, on the caller's thread. Each Entry shares a bool with
 * the Handle it returns, so cancelling or dropping a handle silences its entry. FakeShell,
 * FixedClock and RecordingAnalytics store what they are asked so tests can compare it afterwards.
 * LogCapture replaces every log sink with its own for as long as it lives.
 */
#pragma once
// Fakes and helpers for the support tests: manual timers, a log capture and
// a recording analytics client.
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/desktop_shell.h"
#include "support/analytics.h"
#include "support/log.h"
#include "support/log_capture.h"

namespace pm::test {

// Timers that fire only when the test says so, synchronously.
class ManualTimers final : public TimerFactory {
public:
    // One requested timer. `alive` is shared with the Handle given to the caller and is the only
    // link between them; `interval` is kept but never used to decide when the timer fires.
    struct Entry {
        double interval;
        bool repeats;
        Task task;
        std::shared_ptr<bool> alive;
    };
    class Handle final : public Timer {
    public:
        explicit Handle(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {}
        // Dropping the handle cancels the timer, so a caller that discards the returned pointer
        // gets a timer that never fires.
        ~Handle() override { *alive_ = false; }
        void cancel() override { *alive_ = false; }
        bool isValid() const override { return *alive_; }

    private:
        std::shared_ptr<bool> alive_;
    };

    std::unique_ptr<Timer> oneShot(Queue&, double delay, Task task) override {
        return add(delay, false, std::move(task));
    }
    std::unique_ptr<Timer> repeating(Queue&, double interval, Task task) override {
        return add(interval, true, std::move(task));
    }
    // Fires every live timer once; one-shots end.
    void fireAll() {
        // Iterates over a copy so a task may start new timers without invalidating the loop.
        // Timers added during this pass are not fired until the next call.
        auto copy = entries;
        for (auto& e : copy) {
            if (!*e.alive) continue;
            // A one-shot is marked dead before its task runs, so the task already sees its own
            // timer as invalid.
            if (!e.repeats) *e.alive = false;
            e.task();
        }
    }
    size_t liveCount() const {
        size_t n = 0;
        for (const auto& e : entries) n += *e.alive ? 1 : 0;
        return n;
    }
    std::vector<Entry> entries;

private:
    std::unique_ptr<Timer> add(double interval, bool repeats, Task task) {
        auto alive = std::make_shared<bool>(true);
        entries.push_back({interval, repeats, std::move(task), alive});
        return std::make_unique<Handle>(alive);
    }
};

// The desktop's browser, file manager and notifications, remembering what
// they were asked.
struct FakeShell : NullDesktopShell {
    bool openURL(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
    void showInFiles(const std::filesystem::path& path, bool folder, std::function<void(const QString&)>) override {
        // A folder reveal is recorded with a "folder " prefix so tests can tell the two kinds
        // apart.
        revealed.push_back(folder ? "folder " + path.string() : path.string());
    }
    bool postNotification(const std::string& title, const std::string& message) override {
        posted.push_back(title + ": " + message);
        return true;
    }
    std::vector<std::string> revealed, opened, posted;
};

class FixedClock final : public Clock {
public:
    explicit FixedClock(double t) : t_(t) {}
    double now() const override { return t_; }
    void set(double t) { t_ = t; }

private:
    double t_;
};

// Collects what the logging facility writes while it lives (the only sink).
class LogCapture {
public:
    LogCapture() {
        initLogging();
        // Drops every sink attached earlier, so the capture sees each line exactly once and
        // nothing else receives it.
        detachAllLogSinks();
        attachLogSink(sink_);
    }
    // Detaches all sinks, not only this one, so a capture nested inside another leaves the outer
    // one detached.
    ~LogCapture() { detachAllLogSinks(); }
    std::string text() { return sink_->text(); }
    bool contains(const std::string& s) { return sink_->contains(s); }
    size_t count(const std::string& s) { return sink_->count(s); }

private:
    std::shared_ptr<LogLines> sink_ = std::make_shared<LogLines>();
};

// An analytics client that remembers what it was asked to track.
class RecordingAnalytics final : public AnalyticsClient {
public:
    struct Event {
        std::string name;
        AnalyticsProperties properties;
        // Tells the one-argument overload apart from a call that passes empty properties.
        bool hasProperties;
    };
    void track(const std::string& name) override {
        std::lock_guard lock(mutex);
        events.push_back({name, {}, false});
    }
    void track(const std::string& name, const AnalyticsProperties& properties) override {
        std::lock_guard lock(mutex);
        events.push_back({name, properties, true});
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.name);
        return out;
    }
    // Guards `events` only through the three methods; reading `events` directly bypasses the lock.
    std::mutex mutex;
    std::vector<Event> events;
};

}  // namespace pm::test
