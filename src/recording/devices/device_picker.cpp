/*
 * Resolves the microphone and camera to use from the user's pick in this run, the saved setting
 * and the capture manager's current device lists, through the shared rule in pickDevice. The
 * user's picks sit behind one mutex, so the main thread can write them while other threads read.
 * Every call reads the lists afresh; nothing is cached.
 */
#include "recording/devices/device_picker.h"

#include "support/preference_keys.h"
#include "support/unwrap.h"
#include "support/util.h"

namespace pm {

DevicePicker::DevicePicker(std::shared_ptr<AVCaptureManager> captureManager, const UserDefaults& settings)
    : captureManager_(std::move(captureManager)), settings_(settings) {
    // Without the manager, micID and cameraID would have no lists to read, so construction ends
    // the program instead.
    if (!captureManager_) fatalError("The device picker was made without a capture manager (the device layer)");
}

std::optional<std::string> DevicePicker::userChosenCamera() const {
    std::lock_guard<std::mutex> g(mutex_);
    return userChosenCamera_;
}

void DevicePicker::setUserChosenCamera(std::optional<std::string> id) {
    std::lock_guard<std::mutex> g(mutex_);
    userChosenCamera_ = std::move(id);
}

std::optional<std::string> DevicePicker::userChosenMic() const {
    std::lock_guard<std::mutex> g(mutex_);
    return userChosenMic_;
}

void DevicePicker::setUserChosenMic(std::optional<std::string> id) {
    std::lock_guard<std::mutex> g(mutex_);
    userChosenMic_ = std::move(id);
}

const std::vector<std::string>& DevicePicker::micTransportPreference() {
    // Order matters: a device with the first code wins over one with the second.
    static const std::vector<std::string> prefs = {"blue", "wrls"};
    return prefs;
}

std::optional<std::string> DevicePicker::pickDevice(const std::optional<std::string>& chosenID,
                                                    const std::optional<std::string>& savedID,
                                                    const DeviceList& devices,
                                                    const std::vector<std::string>& preferredTransports) {
    // A JSON value that is not an array also gives no device.
    if (!devices.is_array() || devices.empty()) return std::nullopt;
    auto listed = [&devices](const std::string& id) {
        for (const auto& d : devices) {
            bool present = false;
            // The match and the present flag must both hold, so a record without a string ID never
            // matches.
            if (recordString(d, device_keys::kUniqueID, &present) == id && present) return true;
        }
        return false;
    };
    if (chosenID && listed(*chosenID)) return chosenID;
    // For example, with devices [{X, usb}, {Y, wrls}], saved X and no pick: no device has the
    // first code, so the second code returns Y before the saved X is looked at.
    for (const auto& code : preferredTransports) {
        bool found = false;
        for (const auto& d : devices) {
            bool hasTransport = false;
            if (recordString(d, device_keys::kTransportType, &hasTransport) != code || !hasTransport) continue;
            // The first device collected decides; without a string ID this
            // rule gives nothing.
            bool hasID = false;
            std::string id = recordString(d, device_keys::kUniqueID, &hasID);
            if (hasID) return id;
            found = true;
            // Stops at the first matching device and leaves the transport search entirely, so
            // later preferred codes are not tried.
            break;
        }
        if (found) break;
    }
    if (savedID && listed(*savedID)) return savedID;
    bool hasID = false;
    // The final fallback looks only at the first record; if that record has no string ID the
    // result is none, even when later records have one.
    std::string first = recordString(devices.front(), device_keys::kUniqueID, &hasID);
    if (hasID) return first;
    return std::nullopt;
}

std::string DevicePicker::micID() const {
    // The user's microphone pick is returned even when that device is not listed now, unlike the
    // camera pick, which pickDevice checks against the list.
    if (auto chosen = userChosenMic()) return *chosen;
    auto picked = pickDevice(std::nullopt, Util::string(settings_, PreferenceKey::mic),
                             captureManager_->audioDeviceInfoList(), micTransportPreference());
    return picked.value_or(std::string());
}

std::string DevicePicker::cameraID() const {
    auto picked = pickDevice(userChosenCamera(), Util::string(settings_, PreferenceKey::camera),
                             captureManager_->videoDeviceInfoList(), {});
    return picked.value_or(std::string());
}

}  // namespace pm
