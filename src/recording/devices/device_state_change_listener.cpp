/*
 * Restarts a running recording through the record initiator when the microphone is switched or its
 * on-state changes. Both preference notifications go through scheduleCheck, which folds a burst of
 * changes into one main-queue timer. checkAndRestart then reads the manager's state and either
 * waits, restarts or does nothing. Observers and timer blocks hold only weak references, so once
 * the listener is destroyed its pending work does nothing.
 */
#include "recording/devices/device_state_change_listener.h"

#include "support/preference_keys.h"
#include "support/unwrap.h"
#include "support/util.h"

namespace pm {

// Construction goes only through make so that the object always lives in a shared_ptr, which the
// weak_from_this calls in the observers and timers need.
std::shared_ptr<DeviceStateChangeListener> DeviceStateChangeListener::make(DeviceStateChangeListenerEnvironment env) {
    return std::shared_ptr<DeviceStateChangeListener>(new DeviceStateChangeListener(std::move(env)));
}

DeviceStateChangeListener::DeviceStateChangeListener(DeviceStateChangeListenerEnvironment env) : env_(std::move(env)) {
    if (!env_.managerState)
        fatalError("The device state change listener was made without the recording manager's state");
    if (!env_.micOn && !env_.defaults) fatalError("The device state change listener was made without the settings");
    if (!env_.center) fatalError("The device state change listener was made without the notification centre");
    if (!env_.timers) fatalError("The device state change listener was made without its timers");
    if (!env_.mainQueue) env_.mainQueue = &mainQueue();
}

DeviceStateChangeListener::~DeviceStateChangeListener() = default;

void DeviceStateChangeListener::setRecordInitiator(std::weak_ptr<RecordInitiator> initiator) {
    recordInitiator_ = std::move(initiator);
    std::weak_ptr<DeviceStateChangeListener> weak = weak_from_this();
    // One registration, however often the initiator is assigned.
    micStateToken_ = env_.center->addObserver(PreferenceNotification::MicStateChanged, [weak](const std::string&) {
        if (auto self = weak.lock()) self->deviceStateChanged();
    });
    micChangedToken_ = env_.center->addObserver(PreferenceNotification::MicChanged, [weak](const std::string&) {
        if (auto self = weak.lock()) self->micChanged();
    });
}

void DeviceStateChangeListener::deviceStateChanged() { scheduleCheck(); }

void DeviceStateChangeListener::micChanged() {
    // Only a change that leaves the microphone on is checked: when MicChanged finds the setting
    // off nothing is scheduled, while MicStateChanged always schedules.
    bool on = env_.micOn ? env_.micOn() : Util::boolean(*env_.defaults, PreferenceKey::micOn, PreferenceDefault::micOn);
    if (on) scheduleCheck();
}

void DeviceStateChangeListener::scheduleCheck() {
    // The first change runs on the next main-queue turn with delay 0. A change that arrives while
    // that check is still pending cancels it and waits kRepeatDelay instead, so a burst of changes
    // ends in one check 1.5 s after the last change.
    double delay = 0;
    if (timer_ && timer_->isValid()) {
        timer_->cancel();
        timer_.reset();
        delay = kRepeatDelay;
    }
    std::weak_ptr<DeviceStateChangeListener> weak = weak_from_this();
    timer_ = env_.timers->oneShot(*env_.mainQueue, delay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Keep the fired timer alive until this block ends.
        std::unique_ptr<Timer> fired = std::move(self->timer_);
        // Moving the timer out also empties timer_, so a scheduleCheck made during or after this
        // check starts again with delay 0.
        self->checkAndRestart();
    });
}

RecordManager::State DeviceStateChangeListener::managerState() const { return env_.managerState(); }

void DeviceStateChangeListener::checkAndRestart() {
    using State = RecordManager::State;
    switch (managerState()) {
        case State::Starting:
        case State::Stopping: {
            // Wait for the manager to settle: look again a little later instead
            // of on every turn of the main loop.
            std::weak_ptr<DeviceStateChangeListener> weak = weak_from_this();
            recheckTimer_ = env_.timers->oneShot(*env_.mainQueue, env_.settleInterval, [weak] {
                auto self = weak.lock();
                if (!self) return;
                std::unique_ptr<Timer> fired = std::move(self->recheckTimer_);
                self->scheduleCheck();
            });
            break;
        }
        case State::Recording: {
            auto initiator = recordInitiator_.lock();
            // The state is read a second time, and a restart is asked for only when it is neither
            // Idle nor Error and the initiator still exists.
            State s = managerState();
            if (initiator && s != State::Idle && s != State::Error) initiator->restart(false);
            break;
        }
        case State::Idle:
        case State::Error: break;
    }
}

}  // namespace pm
