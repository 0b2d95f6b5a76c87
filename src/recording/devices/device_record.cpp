/*
 * Turns a device's info into a JSON record under the shared key names, decides which records a
 * device list shows, and reads string fields from list elements that may not be objects.
 */
#include "recording/devices/device_record.h"

namespace pm {

DeviceRecord makeDeviceRecord(const devices::DeviceInfo& info) {
    using namespace device_keys;
    DeviceRecord r = nlohmann::json::object();
    r[kUniqueID] = info.uniqueID;
    r[kModelID] = info.modelID;
    r[kLocalizedName] = info.localizedName;
    r[kManufacturer] = info.manufacturer;
    // The transport is stored in its text form, which is what isListedDevice compares against.
    r[kTransportType] = devices::transportText(info.transportType);
    r[kConnected] = info.connected;
    r[kInUseByAnotherApplication] = info.inUseByAnotherApplication;
    r[kSuspended] = info.suspended;
    return r;
}

bool isListedDevice(const DeviceRecord& record) {
    const std::string transport = recordString(record, device_keys::kTransportType);
    // A record with no transport string reads as empty here, which differs from the four-space
    // text, so that record stays listed.
    if (transport == "    ") return false;
    if (transport == "virt") return recordString(record, device_keys::kLocalizedName) == "krisp microphone";
    return true;
}

std::string recordString(const nlohmann::json& element, const char* key, bool* present) {
    if (present) *present = false;
    if (!element.is_object()) return {};
    auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return {};
    if (present) *present = true;
    return it->get<std::string>();
}

}  // namespace pm
