#pragma once
// The button presses of an X display (platform/input_watch.h), through the
// XInput2 watch of every application (global_input_monitor.h).
#include <memory>
#include <string>

#include "platform/input_watch.h"

namespace pm::x11 {

// Watches the display named (empty: the one global monitors watch,
// monitoredDisplayName(), read when a watch starts) on a connection of each
// watch's own.
std::shared_ptr<InputWatch> makeInputWatch(std::string displayName);

}  // namespace pm::x11
