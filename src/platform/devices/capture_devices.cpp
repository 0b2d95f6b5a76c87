/*
 * Implements the device layer. Plain helpers render transport codes as text, classify Pulse
 * sources and V4L2 cameras by transport, mirror RGB images and measure loudness. SystemBackend
 * lists, opens and watches devices through the pulse and v4l2 helpers, and adds a generated test
 * camera when the environment asks for one. Camera and microphone IDs are checked against a fresh
 * listing before anything is opened. Hot-plug handlers are relayed onto the worker queue and
 * guarded by a shared alive flag, which the subscription token clears when destroyed.
 */
#include "platform/devices/capture_devices.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include "platform/devices/camera_stream.h"
#include "platform/devices/pulse_audio.h"
#include "platform/devices/v4l2_cameras.h"
#include "platform/dispatch.h"

namespace pm::devices {

// Byte i is taken from shift 24−8i, most significant first. kTransportUSB gives "usb ", and a code
// of 0 gives four spaces.
std::string transportText(std::uint32_t code) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        auto b = std::uint8_t(code >> (24 - 8 * i));
        if (b == 0)
            s[std::size_t(i)] = ' ';
        else if (b < 0x20 || b > 0x7e)
            s[std::size_t(i)] = '?';
        else
            s[std::size_t(i)] = char(b);
    }
    return s;
}

// The order of checks decides the result: the monitor flag wins over the bus, the bus over the
// device class, and an empty bus is judged last. A usb source with class "monitor" is USB; a
// source with no bus and form factor "internal" is built-in.
std::uint32_t pulseTransport(const PulseSourceTraits& t) {
    if (t.isMonitor) return kTransportVirtual;
    if (t.bus == "bluetooth") return kTransportBluetooth;
    if (t.bus == "usb") return kTransportUSB;
    if (t.bus == "firewire") return kTransportFireWire;
    if (t.bus == "pci" || t.bus == "isa" || t.bus == "platform") return kTransportBuiltIn;
    if (t.deviceClass == "abstract" || t.deviceClass == "filter" || t.deviceClass == "monitor")
        return kTransportVirtual;
    if (t.bus.empty() && t.formFactor == "internal") return kTransportBuiltIn;
    // No bus at all: a software source (null source, network tunnel, ...).
    if (t.bus.empty()) return kTransportVirtual;
    // Any other named bus counts as built-in.
    return kTransportBuiltIn;
}

// The driver is lowercased, so "V4L2 Loopback" matches. Virtual drivers win over the bus. Any
// other bus, including "platform" or none, is built-in.
std::uint32_t cameraTransport(const CameraTraits& t) {
    std::string driver = t.driver;
    std::transform(driver.begin(), driver.end(), driver.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (driver.find("loopback") != std::string::npos || driver.find("vivid") != std::string::npos)
        return kTransportVirtual;
    if (t.bus == "usb") return kTransportUSB;
    if (t.bus == "pci") return kTransportPCI;
    if (t.bus == "firewire" || t.bus == "ieee1394") return kTransportFireWire;
    return kTransportBuiltIn;
}

// Walks inward from both ends, swapping whole 3-byte pixels, so width 3 swaps pixels 0 and 2 and
// leaves pixel 1. Assumes rgb holds width×height×3 bytes.
void mirrorHorizontally(RgbImage& image) {
    if (image.empty()) return;
    const std::size_t w = std::size_t(image.width);
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* row = image.rgb.data() + std::size_t(y) * w * 3;
        for (std::size_t a = 0, b = w - 1; a < b; ++a, --b) {
            std::swap_ranges(row + a * 3, row + a * 3 + 3, row + b * 3);
        }
    }
}

// Only the first channel of each frame counts: with 2 channels and count 6, samples 0, 2 and 4 are
// squared, and a trailing partial frame is ignored. A constant 0.5 gives a mean square of 0.25,
// about −6.02 dBFS. Silence, or less than one frame, gives −inf.
float rmsPowerDbfs(const float* samples, std::size_t count, std::size_t channels) {
    if (!samples || channels == 0 || count < channels) return -INFINITY;
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i + channels <= count; i += channels) {
        double v = samples[i];
        sum += v * v;
        ++n;
    }
    if (n == 0 || sum <= 0) return -INFINITY;
    return float(10.0 * std::log10(sum / double(n)));
}

// Only the exact value "1" enables the test devices.
bool testDevicesEnabled() {
    const char* v = std::getenv("PELMAROT_TEST_DEVICES");
    return v && std::string(v) == "1";
}

namespace {

constexpr const char* kTestCameraID = "pelmarot-test-camera";

// The alive flag is cleared before the inner subscription is released, so relayed handlers still
// waiting on the queue skip onChange.
class WrappedSubscription : public Subscription {
public:
    explicit WrappedSubscription(std::unique_ptr<Subscription> inner, std::shared_ptr<std::atomic<bool>> alive)
        : inner_(std::move(inner)), alive_(std::move(alive)) {}
    ~WrappedSubscription() override {
        *alive_ = false;
        inner_.reset();
    }

private:
    std::unique_ptr<Subscription> inner_;
    std::shared_ptr<std::atomic<bool>> alive_;
};

class SystemBackend : public DeviceBackend {
public:
    SystemBackend(bool testDevices, Queue& workers) : test_(testDevices), workers_(workers) {}

    std::vector<DeviceInfo> devices(MediaType type) override {
        std::vector<DeviceInfo> out;
        if (type == MediaType::Audio) {
            for (auto& s : pulse::listSources(pulse_)) {
                DeviceInfo d;
                d.uniqueID = s.name;
                d.localizedName = s.description;
                d.manufacturer = s.vendor;
                d.modelID = s.product;
                d.transportType = pulseTransport(s.traits);
                // The test desktop's null-sink monitors stand in for microphones.
                if (test_ && s.traits.isMonitor && s.sinkModule == "module-null-sink")
                    d.transportType = kTransportBuiltIn;
                out.push_back(std::move(d));
            }
        } else if (type == MediaType::Video) {
            // The test camera is listed ahead of the real cameras.
            if (test_) out.push_back(testCamera());
            for (auto& c : v4l2::listCameras()) out.push_back(c.info);
        }
        return out;
    }

    std::vector<VideoFormat> formats(const std::string& uniqueID) override {
        // The test camera's ID is answered only while the test devices are on; any other ID is
        // looked up among the cameras listed right now.
        if (test_ && uniqueID == kTestCameraID) return testFormats();
        for (auto& c : v4l2::listCameras()) {
            if (c.info.uniqueID == uniqueID) return v4l2::listFormats(c.devnode);
        }
        return {};
    }

    std::unique_ptr<CameraStream> openCamera(const std::string& uniqueID, const VideoFormat& format,
                                             double frameDuration, FrameHandler onFrame) override {
        if (format.width <= 0 || format.height <= 0) return nullptr;
        // The frame rate comes from the requested duration, else the first range's minimum, else
        // 30. A duration of 0.04 gives 25 and 1/15 gives 15; max(1) keeps a very long duration at
        // 1 fps.
        int rate = 30;
        double d = frameDuration > 0                 ? frameDuration
                   : !format.frameRateRanges.empty() ? format.frameRateRanges.front().minFrameDuration
                                                     : 0;
        if (d > 0) rate = std::max(1, int(std::lround(1.0 / d)));
        if (test_ && uniqueID == kTestCameraID) {
            // For example "testsrc2=size=640x360:rate=30,realtime". The realtime filter paces the
            // generated frames to the clock.
            std::string graph = "testsrc2=size=" + std::to_string(format.width) + "x" + std::to_string(format.height) +
                                ":rate=" + std::to_string(rate) + ",realtime";
            return openFfmpegCamera("lavfi", graph, {}, std::move(onFrame));
        }
        // Only a camera that is listed right now is opened.
        for (auto& c : v4l2::listCameras()) {
            if (c.info.uniqueID != uniqueID) continue;
            std::map<std::string, std::string> opts{
                {"video_size", std::to_string(format.width) + "x" + std::to_string(format.height)},
                {"framerate", std::to_string(rate)}};
            // The input format is sent only when the format names one, leaving the choice to the
            // driver otherwise.
            if (!format.pixelFormat.empty()) opts["input_format"] = format.pixelFormat;
            return openFfmpegCamera("v4l2", c.devnode, opts, std::move(onFrame));
        }
        return nullptr;
    }

    std::unique_ptr<LevelStream> openLevelStream(const std::string& uniqueID, PowerHandler onPower) override {
        // An empty ID is refused without asking the sound server.
        if (uniqueID.empty()) return nullptr;
        // Only a source the sound server lists right now is opened.
        bool listed = false;
        for (auto& s : pulse::listSources(pulse_)) listed = listed || s.name == uniqueID;
        if (!listed) return nullptr;
        return pulse::openLevelStream(pulse_, uniqueID, std::move(onPower));
    }

    std::unique_ptr<Subscription> subscribe(MediaType type, std::function<void()> onChange) override {
        // The flag is shared by every queued relay and the returned token.
        auto alive = std::make_shared<std::atomic<bool>>(true);
        // Hop off the device thread so that handlers may list devices again.
        auto hop = [alive, workers = &workers_, onChange = std::move(onChange)] {
            workers->async([alive, onChange] {
                if (*alive) onChange();
            });
        };
        std::unique_ptr<Subscription> inner;
        if (type == MediaType::Audio)
            inner = pulse::subscribeSources(pulse_, hop);
        else if (type == MediaType::Video)
            inner = v4l2::watchCameras(hop);
        // Null when the helper could not subscribe, and also for Muxed, which neither branch
        // handles.
        if (!inner) return nullptr;
        return std::make_unique<WrappedSubscription>(std::move(inner), alive);
    }

private:
    static DeviceInfo testCamera() {
        DeviceInfo d;
        d.uniqueID = kTestCameraID;
        d.localizedName = "Pelmarot Test Camera";
        d.manufacturer = "Pelmarot";
        d.modelID = "testsrc2";
        d.transportType = kTransportBuiltIn;
        return d;
    }
    static std::vector<VideoFormat> testFormats() {
        // Each range is pinned to a single frame duration.
        FrameDurationRange r30{1.0 / 30, 1.0 / 30};
        FrameDurationRange r15{1.0 / 15, 1.0 / 15};
        // 640x480 offers 15 fps only.
        return {{320, 240, "rgb24", {r30, r15}}, {640, 360, "rgb24", {r30, r15}}, {640, 480, "rgb24", {r15}}};
    }

    bool test_;
    // Where the change handlers run, off the device thread.
    Queue& workers_;
    // The sound server's connection, made with the backend: its sources'
    // lists, change events and level streams go through it.
    pulse::Connection pulse_;

public:
    // Asks through the backend's own connection.
    bool soundServerAnswers() override { return pulse::serverAnswers(pulse_); }
};

}  // namespace

// The environment is read once, when the backend is made.
std::unique_ptr<DeviceBackend> makeSystemDeviceBackend(Queue& workers) {
    return std::make_unique<SystemBackend>(testDevicesEnabled(), workers);
}

}  // namespace pm::devices
