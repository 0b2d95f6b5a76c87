#pragma once
// Which camera and which microphone to use: the user's pick in this run,
// else (microphone) a Bluetooth or wireless microphone, else the saved
// device, else the first one listed.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "recording/devices/av_capture_manager.h"
#include "recording/devices/chosen_devices.h"
#include "recording/devices/device_record.h"

namespace pm {

class DevicePicker : public ChosenDevices {
public:
    // The program makes one picker in its main and hands it down, with the
    // capture manager of the device layer main made (required: without one
    // the start stops here) and the settings the saved camera and microphone
    // are read from.
    DevicePicker(std::shared_ptr<AVCaptureManager> captureManager, const UserDefaults& settings);

    AVCaptureManager& captureManager() const { return *captureManager_; }

    // The picks of this run (written on the main thread by the status view
    // model's select(videoDevice:) / select(mic:); any thread may read them).
    std::optional<std::string> userChosenCamera() const;
    void setUserChosenCamera(std::optional<std::string> id);
    std::optional<std::string> userChosenMic() const;
    void setUserChosenMic(std::optional<std::string> id);

    // First rule that answers: empty list → none; the chosen ID when listed;
    // the first device of the first preferred transport that has one; the
    // saved ID when listed; the first device.
    static std::optional<std::string> pickDevice(const std::optional<std::string>& chosenID,
                                                 const std::optional<std::string>& savedID, const DeviceList& devices,
                                                 const std::vector<std::string>& preferredTransports);

    // The transports a microphone is preferred by, in order.
    static const std::vector<std::string>& micTransportPreference();

    // The microphone to use now; the empty string when there is none. Safe on
    // any thread.
    std::string micID() const override;
    // The camera to use now, as every camera user computes it; the empty
    // string when there is none.
    std::string cameraID() const override;

private:
    std::shared_ptr<AVCaptureManager> captureManager_;
    const UserDefaults& settings_;
    mutable std::mutex mutex_;
    std::optional<std::string> userChosenCamera_;
    std::optional<std::string> userChosenMic_;
};

}  // namespace pm
