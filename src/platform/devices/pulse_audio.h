#pragma once
// PulseAudio sources: listing, change events and loudness streams, over one
// process-wide connection on a threaded main loop.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/devices/capture_devices.h"

namespace pm::devices::pulse {

struct SourceRecord {
    std::string name;
    std::string description;
    std::string driver;
    std::string vendor;             // "device.vendor.name"
    std::string product;            // "device.product.name" or "device.product.id"
    std::string monitorOfSinkName;  // the sink's name for a monitor, else empty
    std::string sinkModule;         // the module name of that sink ("module-null-sink", ...)
    PulseSourceTraits traits;
    bool suspended = false;
    bool running = false;
};

// Whether a sound server answers (connecting when not connected yet).
bool serverAnswers();

// The sources of the sound server in its order; empty when no server answers.
std::vector<SourceRecord> listSources();

// Calls `onChange` on the Pulse thread when a source appears, disappears or
// changes. Null when no server answers.
std::unique_ptr<Subscription> subscribeSources(std::function<void()> onChange);

// A record stream on `sourceName` (48 kHz float, the first channel) reporting
// the RMS power of every fragment. Null when the stream cannot be made.
std::unique_ptr<LevelStream> openLevelStream(const std::string& sourceName, PowerHandler onPower);

}  // namespace pm::devices::pulse
