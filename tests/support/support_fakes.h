#pragma once
// Fakes and helpers for the support tests: manual timers, a log capture and
// a recording analytics client.
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "support/analytics.h"
#include "support/log.h"

namespace pm::test {

// Timers that fire only when the test says so, synchronously.
class ManualTimers final : public TimerFactory {
public:
    struct Entry {
        double interval;
        bool repeats;
        Task task;
        std::shared_ptr<bool> alive;
    };
    class Handle final : public Timer {
    public:
        explicit Handle(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {}
        ~Handle() override { *alive_ = false; }
        void cancel() override { *alive_ = false; }
        bool isValid() const override { return *alive_; }

    private:
        std::shared_ptr<bool> alive_;
    };

    std::unique_ptr<Timer> oneShot(Queue&, double delay, Task task) override { return add(delay, false, std::move(task)); }
    std::unique_ptr<Timer> repeating(Queue&, double interval, Task task) override {
        return add(interval, true, std::move(task));
    }
    // Fires every live timer once; one-shots end.
    void fireAll() {
        auto copy = entries;
        for (auto& e : copy) {
            if (!*e.alive) continue;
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

class FixedClock final : public Clock {
public:
    explicit FixedClock(double t) : t_(t) {}
    double now() const override { return t_; }
    void set(double t) { t_ = t; }

private:
    double t_;
};

// Collects what the logging facility writes while it lives.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
        initLogging();
        detachAllLogSinks();
        attachLogSink(sink_);
        sink_->set_pattern("[%l] %v");
    }
    ~LogCapture() { detachAllLogSinks(); }
    std::string text() {
        sink_->flush();
        return stream_.str();
    }
    bool contains(const std::string& s) { return text().find(s) != std::string::npos; }
    size_t count(const std::string& s) {
        const std::string t = text();
        size_t n = 0;
        for (auto p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
        return n;
    }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// An analytics client that remembers what it was asked to track.
class RecordingAnalytics final : public AnalyticsClient {
public:
    struct Event {
        std::string name;
        AnalyticsProperties properties;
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
    std::mutex mutex;
    std::vector<Event> events;
};

}  // namespace pm::test
