#pragma once
// The chosen microphone and camera in tests (ChosenDevices): the test sets
// them, from any thread.
#include <mutex>
#include <string>

#include "recording/devices/chosen_devices.h"

namespace pm::test {

class FakeChosenDevices final : public ChosenDevices {
public:
    explicit FakeChosenDevices(std::string mic = {}, std::string camera = {})
        : mic_(std::move(mic)), camera_(std::move(camera)) {}
    std::string micID() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return mic_;
    }
    std::string cameraID() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return camera_;
    }
    void chooseMic(std::string id) {
        std::lock_guard<std::mutex> lock(mutex_);
        mic_ = std::move(id);
    }

private:
    mutable std::mutex mutex_;
    std::string mic_;
    std::string camera_;
};

}  // namespace pm::test
