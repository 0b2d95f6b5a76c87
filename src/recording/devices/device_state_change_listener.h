#pragma once
// Restarts a running recording into a new movie file when the microphone is
// switched on or off or another microphone is picked, after the changes have
// settled. Changes while the recording manager is starting or stopping wait
// until it has settled; changes while nothing is recorded are ignored.
#include <functional>
#include <memory>

#include "platform/clock.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/notifications.h"
#include "recording/record_manager.h"
#include "recording/recorder_protocol.h"

namespace pm {

struct DeviceStateChangeListenerEnvironment {
    TimerFactory* timers = nullptr;        // the program's (required)
    Queue* mainQueue = nullptr;            // null = pm::mainQueue()
    NotificationCenter* center = nullptr;  // the program's (required)
    // The recording manager's state; required (make stops the start without it).
    std::function<RecordManager::State()> managerState;
    // The "micOn" setting. Null = the one stored in `defaults` (default true).
    std::function<bool()> micOn;
    // The user's settings; required unless `micOn` is given.
    const UserDefaults* defaults = nullptr;
    // While the manager is starting or stopping, how often its state is
    // looked at again (seconds).
    double settleInterval = 0.1;
};

class DeviceStateChangeListener : public DeviceListener,
                                  public std::enable_shared_from_this<DeviceStateChangeListener> {
public:
    static constexpr double kRepeatDelay = 1.5;

    static std::shared_ptr<DeviceStateChangeListener> make(DeviceStateChangeListenerEnvironment env = {});
    ~DeviceStateChangeListener() override;

    // DeviceListener. Setting the initiator (re)registers for "MicStateChanged"
    // and "MicChanged"; assigning again replaces the registration.
    std::shared_ptr<RecordInitiator> recordInitiator() const override { return recordInitiator_.lock(); }
    void setRecordInitiator(std::weak_ptr<RecordInitiator> initiator) override;

    void deviceStateChanged();  // "MicStateChanged"
    void micChanged();          // "MicChanged"
    // Main thread.
    void scheduleCheck();
    void checkAndRestart();

    bool hasPendingCheck() const { return timer_ && timer_->isValid(); }
    bool isWaitingForManager() const { return recheckTimer_ && recheckTimer_->isValid(); }

private:
    explicit DeviceStateChangeListener(DeviceStateChangeListenerEnvironment env);
    RecordManager::State managerState() const;

    DeviceStateChangeListenerEnvironment env_;
    std::weak_ptr<RecordInitiator> recordInitiator_;
    std::unique_ptr<Timer> timer_;
    std::unique_ptr<Timer> recheckTimer_;
    ObserverToken micStateToken_;
    ObserverToken micChangedToken_;
};

}  // namespace pm
