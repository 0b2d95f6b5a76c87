#pragma once
// A timer that runs its handler every `timeInterval` seconds and can be
// suspended and resumed any number of times. Its ticking source is made on
// first use and starts suspended; ticks that fall due while suspended are
// delivered once, together, when it is resumed.
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/dispatch.h"

namespace pm {

class RepeatingTimer {
public:
    enum class State { suspended, resumed };

    // Handlers run on `queue`; the queue and the timers must outlive the timer.
    RepeatingTimer(double timeInterval, Queue& queue, TimerFactory& timers);
    // Cancels the source; a tick already under way runs nothing.
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    double timeInterval() const { return timeInterval_; }
    Queue& queue() const { return queue_; }
    State state() const;

    Task eventHandler() const;
    void setEventHandler(Task handler);

    // Resumed already: nothing. Else the source resumes.
    void resume();
    // Not resumed: nothing. Else the source is suspended.
    void suspend();

private:
    struct Source;
    std::shared_ptr<Source> source();  // made on first use

    const double timeInterval_;
    Queue& queue_;
    TimerFactory& timers_;
    mutable std::mutex mutex_;
    std::shared_ptr<Source> source_;
    std::unique_ptr<Timer> timer_;
    Task eventHandler_;
    State state_ = State::suspended;
};

}  // namespace pm
