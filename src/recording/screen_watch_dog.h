#pragma once
// Stops the recording when the computer is about to sleep.
#include <functional>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/dispatch.h"

namespace pm {

// Sleep and wake of the computer. Handlers run on the main queue. While a
// sleep delay is held, the system waits (a few seconds at most) before it
// sleeps, so a movie can be finished first.
class SleepMonitor {
public:
    virtual ~SleepMonitor() = default;
    std::function<void()> onWillSleep;
    std::function<void()> onDidWake;
    // Takes or releases the sleep delay. Any thread; repeated calls with the
    // same value do nothing.
    virtual void setHoldsSleepDelay(bool hold) = 0;
    virtual bool holdsSleepDelay() const = 0;
};

// logind's PrepareForSleep signal and delay inhibitor over the system bus.
// Without a system bus or logind it reports nothing and holds nothing.
std::shared_ptr<SleepMonitor> makeLogindSleepMonitor();

class ScreenWatchDog {
public:
    // Seconds after a wake before startRecording is called.
    static constexpr double kWakeDelay = 5.0;

    ScreenWatchDog(std::shared_ptr<SleepMonitor> monitor, TimerFactory& timers, Queue& mainQueue);
    ~ScreenWatchDog();
    ScreenWatchDog(const ScreenWatchDog&) = delete;
    ScreenWatchDog& operator=(const ScreenWatchDog&) = delete;

    // Called a while after the computer wakes (nobody sets it today).
    std::function<void()> startRecording;
    // Called when the computer is about to sleep.
    std::function<void()> stopRecording;

    // The two handlers (main thread).
    void screenWillSleep();
    void screenDidWake();

    SleepMonitor& monitor() { return *monitor_; }

private:
    std::shared_ptr<SleepMonitor> monitor_;
    TimerFactory& timers_;
    Queue& main_;
    std::unique_ptr<Timer> timer_;
    // Wake timers replaced by a later wake still fire.
    std::vector<std::unique_ptr<Timer>> earlierTimers_;
    std::shared_ptr<bool> alive_;
};

}  // namespace pm
