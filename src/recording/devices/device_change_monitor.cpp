/*
 * Watches the backend's audio and video device events. After a short coalescing wait, it compares
 * the picker's current microphone and camera with the last ones seen, working on a serial queue; a
 * change is logged and posted as a notification on the main queue. start records the starting
 * choice on that same queue, so every check compares against it. Events that arrive close together
 * are merged, so at most one check waits at a time.
 */
#include "recording/devices/device_change_monitor.h"

#include <spdlog/spdlog.h>

#include "support/preference_keys.h"
#include "support/unwrap.h"

namespace pm {

// Made only through make, because start and devicesChanged need weak_from_this, which works only
// for an object owned by a shared_ptr.
std::shared_ptr<DeviceChangeMonitor> DeviceChangeMonitor::make(DeviceChangeMonitorEnvironment env) {
    return std::shared_ptr<DeviceChangeMonitor>(new DeviceChangeMonitor(std::move(env)));
}

DeviceChangeMonitor::DeviceChangeMonitor(DeviceChangeMonitorEnvironment env)
    : env_(std::move(env)), queue_(makeSerialQueue("com.pelmarot.deviceMonitor")) {
    // A missing required piece ends the program here, at construction, rather than on the first
    // event.
    if (!env_.devices) fatalError("The device change monitor was made without the device picker's choices (devices)");
    if (!env_.backend) fatalError("The device change monitor was made without the device layer to watch");
    if (!env_.center) fatalError("The device change monitor was made without the notification centre");
    if (!env_.mainQueue) env_.mainQueue = &mainQueue();
}

DeviceChangeMonitor::~DeviceChangeMonitor() {
    // running_ is cleared first, so a check that is already queued returns without posting.
    running_ = false;
    audioSubscription_.reset();
    videoSubscription_.reset();
}

std::string DeviceChangeMonitor::currentMic() const { return env_.devices->micID(); }

std::string DeviceChangeMonitor::currentCamera() const { return env_.devices->cameraID(); }

void DeviceChangeMonitor::start() {
    // A second start while running does nothing.
    if (running_.exchange(true)) return;
    std::weak_ptr<DeviceChangeMonitor> weak = weak_from_this();
    // Queued ahead of any check on the same serial queue, so the first check compares against this
    // baseline.
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->lastMic_ = self->currentMic();
        self->lastCamera_ = self->currentCamera();
    });
    devices::DeviceBackend& backend = *env_.backend;
    // Holds the monitor weakly, so events that arrive after it is destroyed are ignored.
    auto onChange = [weak] {
        if (auto self = weak.lock()) self->devicesChanged();
    };
    audioSubscription_ = backend.subscribe(devices::MediaType::Audio, onChange);
    videoSubscription_ = backend.subscribe(devices::MediaType::Video, onChange);
    if (!audioSubscription_) spdlog::warn("[Devices] Microphone changes cannot be watched");
}

void DeviceChangeMonitor::stop() {
    running_ = false;
    audioSubscription_.reset();
    videoSubscription_.reset();
}

void DeviceChangeMonitor::devicesChanged() {
    if (!running_) return;
    // For example, three events within 0.2 s schedule a single check; the second and third return
    // here.
    if (checkPending_.exchange(true)) return;  // a look is already on its way
    std::weak_ptr<DeviceChangeMonitor> weak = weak_from_this();
    queue_->asyncAfter(env_.coalesceDelay, [weak] {
        if (auto self = weak.lock()) self->check();
    });
}

void DeviceChangeMonitor::check() {
    // Cleared before the devices are read, so an event arriving during this check schedules
    // another check instead of being lost.
    checkPending_ = false;
    if (!running_) return;
    checks_++;
    std::string mic = currentMic();
    std::string camera = currentCamera();
    bool micChanged = mic != lastMic_;
    bool cameraChanged = camera != lastCamera_;
    lastMic_ = mic;
    lastCamera_ = camera;
    // For example, a microphone change from "A" to "B" with the camera unchanged posts only
    // MicChanged.
    if (!micChanged && !cameraChanged) return;
    if (micChanged) spdlog::info("[Devices] Microphone is now \"{}\"", mic);
    if (cameraChanged) spdlog::info("[Devices] Camera is now \"{}\"", camera);
    NotificationCenter* center = env_.center;
    // Captures the centre rather than this, so the posts still go out if the monitor is gone.
    env_.mainQueue->async([center, micChanged, cameraChanged] {
        if (micChanged) center->post(PreferenceNotification::MicChanged);
        if (cameraChanged) center->post(PreferenceNotification::CameraChanged);
    });
}

std::string DeviceChangeMonitor::lastMicID() {
    std::string v;
    // sync runs after any check already queued, so the value reflects looks that were scheduled
    // before the call.
    queue_->sync([this, &v] { v = lastMic_; });
    return v;
}

std::string DeviceChangeMonitor::lastCameraID() {
    std::string v;
    queue_->sync([this, &v] { v = lastCamera_; });
    return v;
}

}  // namespace pm
