#pragma once
// The X11 displays as the capture layer sees them: XRandR outputs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pm::x11displays {

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// The primary output, else the first connected output driving a CRTC; 0 when
// there is none or no X display.
std::uint32_t primaryOutputId();
// The screen area an output shows, or none for an unknown/disabled output.
std::optional<Geometry> outputGeometry(std::uint32_t outputId);
// The output's EDID bytes (empty when it has none).
std::vector<std::uint8_t> outputEdid(std::uint32_t outputId);
// The product name in an EDID (descriptor 0xFC), or none.
std::optional<std::string> edidProductName(const std::vector<std::uint8_t>& edid);

}  // namespace pm::x11displays
