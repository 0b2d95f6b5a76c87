#pragma once
// Device records and device lists as the rest of the recorder sees them: a
// list is a JSON array whose elements are (normally) objects with the keys
// below; readers skip any element that is not an object.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/devices/capture_devices.h"

namespace pm {

using DeviceRecord = nlohmann::json;  // an object
using DeviceList = nlohmann::json;    // an array of (normally) DeviceRecord

namespace device_keys {
inline constexpr const char* kUniqueID = "uniqueID";
inline constexpr const char* kModelID = "modelID";
inline constexpr const char* kLocalizedName = "localizedName";
inline constexpr const char* kManufacturer = "manufacturer";
inline constexpr const char* kTransportType = "transportType";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kInUseByAnotherApplication = "inUseByAnotherApplication";
inline constexpr const char* kSuspended = "suspended";
}  // namespace device_keys

// The record of one device.
DeviceRecord makeDeviceRecord(const devices::DeviceInfo& info);

// Whether a record belongs in a device list: virtual devices ("virt") and
// devices without a transport ("    ") are left out, except a microphone
// named exactly "krisp microphone".
bool isListedDevice(const DeviceRecord& record);

// The string under `key` of a list element; empty when the element is not an
// object or the value is missing or not a string.
std::string recordString(const nlohmann::json& element, const char* key, bool* present = nullptr);

}  // namespace pm
