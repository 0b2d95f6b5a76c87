#pragma once
// Injected time for the kit's widget tests: a settable clock and timers that
// fire only when the test advances time.
#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/clock.h"

namespace pm::test {

class FakeClock : public Clock {
public:
    double now() const override { return t; }
    double t = 1000.0;
};

class FakeTimers : public TimerFactory {
public:
    struct Entry {
        double due;
        double interval;
        bool repeats;
        std::shared_ptr<std::atomic<bool>> alive;
        std::shared_ptr<Task> task;
    };

    class Handle : public Timer {
    public:
        explicit Handle(std::shared_ptr<std::atomic<bool>> alive) : alive_(std::move(alive)) {}
        ~Handle() override { cancel(); }
        void cancel() override { *alive_ = false; }
        bool isValid() const override { return *alive_; }

    private:
        std::shared_ptr<std::atomic<bool>> alive_;
    };

    std::unique_ptr<Timer> oneShot(Queue&, double delay, Task task) override { return add(delay, false, std::move(task)); }
    std::unique_ptr<Timer> repeating(Queue&, double interval, Task task) override {
        return add(interval, true, std::move(task));
    }

    // Runs every timer due within `seconds`, in time order.
    void advance(double seconds) {
        const double target = now + seconds;
        for (;;) {
            auto it = std::min_element(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
                if (*a.alive != *b.alive) return bool(*a.alive);
                return a.due < b.due;
            });
            if (it == entries.end() || !*it->alive || it->due > target + 1e-9) break;
            Entry e = *it;
            now = e.due;
            if (e.repeats) {
                it->due += e.interval;
            } else {
                *it->alive = false;
            }
            (*e.task)();
        }
        now = target;
        entries.erase(std::remove_if(entries.begin(), entries.end(), [](const Entry& e) { return !*e.alive; }),
                      entries.end());
    }
    int pendingCount() const {
        return int(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return bool(*e.alive); }));
    }

    double now = 0;
    std::vector<Entry> entries;

private:
    std::unique_ptr<Timer> add(double delay, bool repeats, Task task) {
        auto alive = std::make_shared<std::atomic<bool>>(true);
        entries.push_back({now + delay, delay, repeats, alive, std::make_shared<Task>(std::move(task))});
        return std::make_unique<Handle>(alive);
    }
};

}  // namespace pm::test
