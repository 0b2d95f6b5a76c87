#pragma once
// Timers the test drives by hand on the calling thread, with a clock of their
// own (`now`): advance() moves it and fires what falls due, in due order;
// fireNext() jumps to the earliest pending timer and fires it. Dropping a
// timer's handle cancels it, as with the system's timers.
#include <algorithm>
#include <memory>
#include <vector>

#include "platform/clock.h"

namespace pm::test {

// A fake timer's handle over its entry's `valid` flag; dropping it cancels.
template <class Entry>
class EntryHandle : public Timer {
public:
    explicit EntryHandle(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
    ~EntryHandle() override { e_->valid = false; }
    void cancel() override { e_->valid = false; }
    bool isValid() const override { return e_->valid; }

private:
    std::shared_ptr<Entry> e_;
};

class SteppedTimers : public TimerFactory {
public:
    struct Entry {
        double due;
        double interval;  // 0 for a one-shot
        Task task;
        bool valid = true;
    };
    using Handle = EntryHandle<Entry>;

    std::unique_ptr<Timer> oneShot(Queue&, double delay, Task task) override { return add(delay, 0, std::move(task)); }
    std::unique_ptr<Timer> repeating(Queue&, double interval, Task task) override {
        return add(interval, interval, std::move(task));
    }

    void advance(double seconds) {
        const double target = now + seconds;
        while (auto next = earliest()) {
            if (next->due > target + 1e-9) break;  // sums of fractions fall a hair late
            fire(*next);
        }
        now = std::max(now, target);
    }
    // False when nothing is pending.
    bool fireNext() {
        auto next = earliest();
        if (!next) return false;
        fire(*next);
        return true;
    }
    int pending() const {
        return static_cast<int>(
            std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->valid; }));
    }

    double now = 0;

private:
    std::unique_ptr<Timer> add(double delay, double interval, Task task) {
        std::erase_if(entries_, [](const auto& e) { return !e->valid; });
        auto e = std::make_shared<Entry>(Entry{now + delay, interval, std::move(task)});
        entries_.push_back(e);
        return std::make_unique<Handle>(e);
    }
    std::shared_ptr<Entry> earliest() const {
        std::shared_ptr<Entry> next;
        for (const auto& e : entries_)
            if (e->valid && (!next || e->due < next->due)) next = e;
        return next;
    }
    void fire(Entry& e) {
        now = std::max(now, e.due);
        if (e.interval > 0)
            e.due += e.interval;
        else
            e.valid = false;
        auto task = e.task;  // the task may drop the last handle
        task();
    }

    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace pm::test
