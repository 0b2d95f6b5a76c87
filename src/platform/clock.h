#pragma once
// Injected time: a wall clock and a factory of one-shot and repeating timers,
// so code with delays, timeouts and periods can be tested in milliseconds.
#include <functional>
#include <memory>

#include "platform/dispatch.h"

namespace pm {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970.
    virtual double now() const = 0;
};

// The system's wall clock.
Clock& systemClock();

// A scheduled timer. Destroying it, or calling cancel(), stops further firings.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
    virtual bool isValid() const = 0;
};

class TimerFactory {
public:
    virtual ~TimerFactory() = default;
    // Fires once on `queue` after `delay` seconds.
    virtual std::unique_ptr<Timer> oneShot(Queue& queue, double delay, Task task) = 0;
    // Fires on `queue` every `interval` seconds, first after one interval.
    virtual std::unique_ptr<Timer> repeating(Queue& queue, double interval, Task task) = 0;
};

// Timers over the queues' own delayed posts.
TimerFactory& systemTimers();

}  // namespace pm
