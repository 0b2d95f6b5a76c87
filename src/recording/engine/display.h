#pragma once
// Display helpers of the capture side.
#include <cstdint>
#include <optional>
#include <string>

namespace pm {

// The id of the main display (the XRandR primary output, else the first
// connected output with a mode), read at its first use and then kept for the
// life of the process. 0 when no X display can be reached.
std::uint32_t mainDisplayID();

// The timescale of the capture's frame durations.
inline constexpr std::int32_t captureTimescale = 600;

// The name of a display (an XRandR output id) from its EDID: "Unknown screen"
// when the display has no output or no EDID, "Unnamed screen" when the EDID
// names no product.
std::string displayName(std::uint32_t displayId);

}  // namespace pm
