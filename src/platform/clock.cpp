/*
 * Supplies the system wall clock and timers built on a queue's delayed posts. Each QueueTimer and
 * its pending posts share one TimerState, whose flag stops them once cleared.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>

namespace pm {
namespace {

class SystemClock final : public Clock {
public:
    double now() const override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
};

// Shared state between a timer and the posts it has in flight: a cancelled
// timer's posts find `alive` false and do nothing.
struct TimerState {
    std::atomic<bool> alive{true};
};

class QueueTimer final : public Timer {
public:
    QueueTimer(Queue& queue, double delay, bool repeats, Task task) : state_(std::make_shared<TimerState>()) {
        schedule(queue, delay, repeats, std::make_shared<Task>(std::move(task)), state_);
    }
    ~QueueTimer() override { cancel(); }
    void cancel() override { state_->alive = false; }
    bool isValid() const override { return state_->alive; }

private:
    // Each firing posts the next one before running the task, so a repeating period runs from one
    // firing's start to the next. A one-shot clears alive first, so isValid is false inside its
    // own task.
    static void schedule(Queue& queue, double delay, bool repeats, std::shared_ptr<Task> task,
                         std::shared_ptr<TimerState> state) {
        // queue is captured by reference and must outlive the posts in flight. task and state are
        // shared pointers, so a post can still read the flag after the timer is destroyed.
        queue.asyncAfter(delay, [&queue, delay, repeats, task, state] {
            if (!state->alive) return;
            if (repeats) {
                schedule(queue, delay, repeats, task, state);
            } else {
                state->alive = false;
            }
            (*task)();
        });
    }
    std::shared_ptr<TimerState> state_;
};

class SystemTimers final : public TimerFactory {
public:
    std::unique_ptr<Timer> oneShot(Queue& queue, double delay, Task task) override {
        return std::make_unique<QueueTimer>(queue, delay, false, std::move(task));
    }
    std::unique_ptr<Timer> repeating(Queue& queue, double interval, Task task) override {
        return std::make_unique<QueueTimer>(queue, interval, true, std::move(task));
    }
};

}  // namespace

Clock& systemClock() {
    static SystemClock c;
    return c;
}

TimerFactory& systemTimers() {
    static SystemTimers t;
    return t;
}

}  // namespace pm
