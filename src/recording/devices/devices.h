#pragma once
// Lists of the capture sources of the computer: screens, audio devices and
// muxed (audio-and-video) devices of attached phones and tablets. Each entry
// has the string keys "name" and "id".
#include <nlohmann/json.hpp>

#include "platform/devices/capture_devices.h"

namespace pm {

class Devices {
public:
    Devices() = delete;
    // "name": the display's product name, "id": its display id (a number).
    static nlohmann::json screens();
    // "name": the device's name, "id": its unique ID.
    static nlohmann::json audio(devices::DeviceBackend& backend);
    // Muxed devices named exactly "iPhone" or "iPad" (none on this system).
    static nlohmann::json muxed(devices::DeviceBackend& backend);
};

}  // namespace pm
