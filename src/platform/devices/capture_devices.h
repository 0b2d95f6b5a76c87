#pragma once
// Capture devices of this computer: microphones (PulseAudio sources) and
// cameras (V4L2 nodes), their formats, hot-plug events, a camera picture
// stream and a microphone loudness stream.
//
// With PELMAROT_TEST_DEVICES=1 in the environment the backend also offers a
// generated test camera (FFmpeg's lavfi testsrc2) and treats the monitors of
// PulseAudio null sinks as microphones; a normal run never does.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pm {
class Queue;
}

namespace pm::devices {

enum class MediaType { Video, Audio, Muxed };

// Four-character transport codes, most significant byte first.
constexpr std::uint32_t fourCC(const char (&s)[5]) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}
constexpr std::uint32_t kTransportBuiltIn = fourCC("bltn");
constexpr std::uint32_t kTransportUSB = fourCC("usb ");
constexpr std::uint32_t kTransportBluetooth = fourCC("blue");
constexpr std::uint32_t kTransportWireless = fourCC("wrls");
constexpr std::uint32_t kTransportVirtual = fourCC("virt");
constexpr std::uint32_t kTransportPCI = fourCC("pci ");
constexpr std::uint32_t kTransportFireWire = fourCC("1394");
constexpr std::uint32_t kTransportHDMI = fourCC("hdmi");
constexpr std::uint32_t kTransportDisplayPort = fourCC("dprt");
constexpr std::uint32_t kTransportThunderbolt = fourCC("thun");

// The code as four characters; a zero byte is written as a space, a byte
// outside printable ASCII as '?'.
std::string transportText(std::uint32_t code);

// One capture device as the system sees it.
struct DeviceInfo {
    std::string uniqueID;  // Pulse source name, or the camera's stable path
    std::string modelID;
    std::string localizedName;  // human-readable name
    std::string manufacturer;
    std::uint32_t transportType = 0;
    bool connected = true;
    bool inUseByAnotherApplication = false;
    bool suspended = false;
};

// Transport of a Pulse source from its properties ("device.bus",
// "device.class", ...). A monitor of a sink is virtual.
struct PulseSourceTraits {
    std::string bus;          // "device.bus"
    std::string deviceClass;  // "device.class"
    std::string formFactor;   // "device.form_factor"
    bool isMonitor = false;
};
std::uint32_t pulseTransport(const PulseSourceTraits& traits);

// Transport of a V4L2 camera from its udev properties.
struct CameraTraits {
    std::string bus;     // ID_BUS / ID_USB_DRIVER parent subsystem ("usb", "pci", "platform", ...)
    std::string driver;  // kernel driver name ("uvcvideo", "v4l2 loopback", ...)
};
std::uint32_t cameraTransport(const CameraTraits& traits);

// A picture format of a camera with its supported frame-duration range (s).
struct FrameDurationRange {
    double minFrameDuration = 0;
    double maxFrameDuration = 0;
};
struct VideoFormat {
    int width = 0;
    int height = 0;
    std::string pixelFormat;  // FFmpeg pixel-format or codec name for the input
    std::vector<FrameDurationRange> frameRateRanges;
};

// A picture as RGB bytes (3 per pixel, rows without padding).
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    double presentationTime = 0;  // seconds since the stream opened
    bool empty() const { return width <= 0 || height <= 0; }
};

// Flips each row left to right (a mirror image).
void mirrorHorizontally(RgbImage& image);

// A running camera: frames arrive on a reader thread and are handed to the
// consumer as given. Destroying the stream stops it and joins its thread.
class CameraStream {
public:
    virtual ~CameraStream() = default;
    virtual bool running() const = 0;
};

using FrameHandler = std::function<void(RgbImage&&)>;

// A running microphone loudness stream: the RMS power (dBFS) of the first
// channel of every audio fragment, reported on a Pulse thread. Destroying it
// (or stop()) ends the record stream; no callback runs afterwards.
class LevelStream {
public:
    virtual ~LevelStream() = default;
    virtual void stop() = 0;
};
using PowerHandler = std::function<void(float dbfs)>;

// RMS power of float samples in dBFS; -inf for silence or no samples.
float rmsPowerDbfs(const float* samples, std::size_t count, std::size_t channels = 1);

// Token of a hot-plug subscription; destroying it unsubscribes.
class Subscription {
public:
    virtual ~Subscription() = default;
};

// The device layer. All methods may be called from any thread; lists are
// asked afresh on every call.
class DeviceBackend {
public:
    virtual ~DeviceBackend() = default;
    virtual std::vector<DeviceInfo> devices(MediaType type) = 0;
    // Formats of an enumerated camera; empty for an unknown ID.
    virtual std::vector<VideoFormat> formats(const std::string& uniqueID) = 0;
    // Opens an enumerated camera in the given format. Frames go to `onFrame`
    // on the reader thread. Null when the ID is not an enumerated camera or the
    // device cannot be opened.
    virtual std::unique_ptr<CameraStream> openCamera(const std::string& uniqueID, const VideoFormat& format,
                                                     double frameDuration, FrameHandler onFrame) = 0;
    // Opens a loudness stream on an enumerated microphone. Null for an ID that
    // is not listed or when the sound server refuses.
    virtual std::unique_ptr<LevelStream> openLevelStream(const std::string& uniqueID, PowerHandler onPower) = 0;
    // Calls `onChange` (on a device-layer thread) whenever a device of the
    // media type appears, disappears or changes.
    virtual std::unique_ptr<Subscription> subscribe(MediaType type, std::function<void()> onChange) = 0;
    // Whether the sound server answers: without one no microphone can be
    // opened, whatever the device list says.
    virtual bool soundServerAnswers() = 0;
};

// Whether the test devices are enabled (PELMAROT_TEST_DEVICES=1).
bool testDevicesEnabled();

// This computer's device layer: the cameras' device nodes (and the test
// camera when the test devices are enabled) and the sound server's sources,
// through a sound server connection of its own. The program makes one at
// start and hands it to whoever lists or opens devices. The handlers of a
// subscription run on `workers`.
std::unique_ptr<DeviceBackend> makeSystemDeviceBackend(Queue& workers);

}  // namespace pm::devices
