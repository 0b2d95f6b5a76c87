/*
 * Builds JSON arrays of name and id pairs for the connected displays and for the audio and muxed
 * devices the backend reports, in the order they are returned.
 */
#include "recording/devices/devices.h"

#include "platform/devices/display_list.h"
#include "recording/engine/display.h"

namespace pm {

nlohmann::json Devices::screens() {
    nlohmann::json list = nlohmann::json::array();
    for (std::uint32_t id : devices::connectedDisplayIDs()) {
        list.push_back({{"name", displayName(id)}, {"id", id}});
    }
    return list;
}

nlohmann::json Devices::audio(devices::DeviceBackend& b) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : b.devices(devices::MediaType::Audio)) {
        list.push_back({{"name", d.localizedName}, {"id", d.uniqueID}});
    }
    return list;
}

nlohmann::json Devices::muxed(devices::DeviceBackend& b) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : b.devices(devices::MediaType::Muxed)) {
        // Only muxed devices with one of these two exact localized names are kept; every other
        // muxed device is left out of the list.
        if (d.localizedName == "iPhone" || d.localizedName == "iPad") {
            list.push_back({{"name", d.localizedName}, {"id", d.uniqueID}});
        }
    }
    return list;
}

}  // namespace pm
