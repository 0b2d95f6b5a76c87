#pragma once
// PulseAudio sources: listing, change events and loudness streams, over a
// connection on a threaded main loop that the device layer makes once and
// hands to every call.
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

// The connection to the sound server: its main loop starts when it is made,
// the server is reached on first use (and again after it went away). Every
// subscription and stream made over it must end before it does.
class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    class Loop;
    Loop& loop() { return *loop_; }

private:
    std::unique_ptr<Loop> loop_;
};

// Whether a sound server answers (connecting when not connected yet).
bool serverAnswers(Connection& connection);

// The sources of the sound server in its order; empty when no server answers.
std::vector<SourceRecord> listSources(Connection& connection);

// Calls `onChange` on the Pulse thread when a source appears, disappears or
// changes. Null when no server answers.
std::unique_ptr<Subscription> subscribeSources(Connection& connection, std::function<void()> onChange);

// A record stream on `sourceName` (48 kHz float, the first channel) reporting
// the RMS power of every fragment. Null when the stream cannot be made.
std::unique_ptr<LevelStream> openLevelStream(Connection& connection, const std::string& sourceName,
                                             PowerHandler onPower);

}  // namespace pm::devices::pulse
