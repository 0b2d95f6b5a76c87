/*
 * Turns the SleepMonitor's sleep and wake handlers into the stopRecording and startRecording
 * callbacks. The start is delayed by kWakeDelay through a one-shot timer on the main queue. A flag
 * that only the watchdog owns lets handlers and timers that outlive it do nothing.
 */
#include "recording/screen_watch_dog.h"

#include <spdlog/spdlog.h>

namespace pm {

ScreenWatchDog::ScreenWatchDog(std::shared_ptr<SleepMonitor> monitor, TimerFactory& timers, Queue& mainQueue)
    : monitor_(std::move(monitor)), timers_(timers), main_(mainQueue), alive_(std::make_shared<bool>(true)) {
    // Handlers keep a weak copy of alive_, so after the watchdog is destroyed they skip the call
    // instead of using a freed this.
    std::weak_ptr<bool> alive = alive_;
    monitor_->onWillSleep = [this, alive] {
        if (alive.lock()) screenWillSleep();
    };
    monitor_->onDidWake = [this, alive] {
        if (alive.lock()) screenDidWake();
    };
}

ScreenWatchDog::~ScreenWatchDog() {
    monitor_->onWillSleep = nullptr;
    monitor_->onDidWake = nullptr;
    monitor_->setHoldsSleepDelay(false);
}

void ScreenWatchDog::screenWillSleep() {
    spdlog::info("[ScreenWatchDog] Screen will sleep ");
    // A sleep cancels the pending wake timer, so a wake followed quickly by a sleep does not start
    // recording from that timer.
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    if (stopRecording) stopRecording();
}

void ScreenWatchDog::screenDidWake() {
    spdlog::info("[ScreenWatchDog] Screen did wake ");
    // A timer already pending stays scheduled and fires too.
    if (timer_) earlierTimers_.push_back(std::move(timer_));
    // Timers that are no longer valid are dropped, so the list does not grow with every wake.
    std::erase_if(earlierTimers_, [](const auto& t) { return !t->isValid(); });
    std::weak_ptr<bool> alive = alive_;
    timer_ = timers_.oneShot(main_, kWakeDelay, [this, alive] {
        if (!alive.lock()) return;
        if (startRecording) startRecording();
    });
}

}  // namespace pm
