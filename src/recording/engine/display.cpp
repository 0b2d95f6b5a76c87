/*
 * Reads display identity through the X11 output helpers: a cached primary output id, and a name
 * taken from the EDID.
 */
#include "recording/engine/display.h"

#include "platform/x11/x11_displays.h"

namespace pm {

std::uint32_t mainDisplayID() {
    // Computed once (thread-safe static initialisation) and never refreshed.
    static const std::uint32_t id = x11displays::primaryOutputId();
    return id;
}

std::string displayName(std::uint32_t displayId) {
    // The steps run in order, so an output with no geometry is rejected before its EDID is read.
    if (!x11displays::outputGeometry(displayId)) return "Unknown screen";
    auto edid = x11displays::outputEdid(displayId);
    if (edid.empty()) return "Unknown screen";
    auto name = x11displays::edidProductName(edid);
    return name ? *name : "Unnamed screen";
}

}  // namespace pm
