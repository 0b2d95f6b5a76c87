#pragma once
// The displays of the X server as XRandR output ids.
#include <cstdint>
#include <vector>

namespace pm::devices {

// The connected outputs that drive a CRTC, in the server's order; empty when
// no X display can be reached.
std::vector<std::uint32_t> connectedDisplayIDs();

}  // namespace pm::devices
