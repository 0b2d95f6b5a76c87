#pragma once
// Notices microphones and cameras coming and going. When that changes the
// microphone or the camera the device picker would choose, it posts
// "MicChanged" or "CameraChanged" on the main thread, as a pick by the user
// does, so that the level meter, the camera and a running recording follow.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/devices/capture_devices.h"
#include "platform/dispatch.h"
#include "platform/notifications.h"
#include "recording/devices/chosen_devices.h"

namespace pm {

struct DeviceChangeMonitorEnvironment {
    // The device layer whose changes are watched, and the microphone and the
    // camera the device picker would choose; both are required (make stops
    // the start without them) and outlive the monitor.
    devices::DeviceBackend* backend = nullptr;
    const ChosenDevices* devices = nullptr;
    NotificationCenter* center = nullptr;       // the program's (required)
    Queue* mainQueue = nullptr;                 // null = pm::mainQueue()
    // Events within this time (s) are looked at together.
    double coalesceDelay = 0.2;
};

class DeviceChangeMonitor : public std::enable_shared_from_this<DeviceChangeMonitor> {
public:
    static std::shared_ptr<DeviceChangeMonitor> make(DeviceChangeMonitorEnvironment env = {});
    ~DeviceChangeMonitor();

    // Remembers the current choices and starts listening.
    void start();
    void stop();

    // Looks at the devices again (the device layer's events call this).
    void devicesChanged();

    // The choices last seen (waits for pending looks).
    std::string lastMicID();
    std::string lastCameraID();
    int checks() const { return checks_.load(); }

private:
    explicit DeviceChangeMonitor(DeviceChangeMonitorEnvironment env);
    void check();
    std::string currentMic() const;
    std::string currentCamera() const;

    DeviceChangeMonitorEnvironment env_;
    std::shared_ptr<Queue> queue_;
    std::unique_ptr<devices::Subscription> audioSubscription_;
    std::unique_ptr<devices::Subscription> videoSubscription_;
    std::atomic<bool> checkPending_{false};
    std::atomic<bool> running_{false};
    std::atomic<int> checks_{0};
    std::string lastMic_;     // on the queue
    std::string lastCamera_;  // on the queue
};

}  // namespace pm
