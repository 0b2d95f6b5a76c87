// Device records, transport codes and which devices are listed.
#include <gtest/gtest.h>

#include "fake_device_backend.h"
#include "recording/devices/av_capture_manager.h"
#include "recording/devices/devices.h"

namespace pm {
namespace {

using devices::fourCC;
using test::FakeDeviceBackend;

// transportText writes the code's four bytes as four characters, high byte first, so fourCC and
// transportText round-trip. A zero byte becomes a space, so 0 gives four spaces. A byte outside
// printable ASCII becomes '?'.
TEST(TransportText, WritesFourCharactersMostSignificantFirst) {
    struct Case {
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {fourCC("blue"), "blue"}, {fourCC("usb "), "usb "}, {0, "    "},
        {0x61620063u, "ab c"},  // a zero byte is a space
        {0xff616263u, "?abc"},  // bytes outside printable ASCII
    };
    // 0x61620063 splits into 0x61, 0x62, 0x00 and 0x63, giving 'a', 'b', a space and 'c': "ab c".
    for (const auto& c : cases) EXPECT_EQ(devices::transportText(c.code), c.text) << c.text;
}

// pulseTransport chooses by bus first: bluetooth gives blue, usb gives "usb ", firewire gives
// 1394. The monitor flag forces virt even on pci. Abstract or filter classes, or no bus and no
// class, give virt. A sound source whose third field is "internal" gives bltn, with or without a
// bus.
TEST(TransportCodes, PulseSourcesByBus) {
    struct Case {
        devices::PulseSourceTraits traits;
        const char* expected;
    } cases[] = {
        {{"bluetooth", "sound", "headset", false}, "blue"},
        {{"usb", "sound", "", false}, "usb "},
        {{"pci", "sound", "internal", false}, "bltn"},
        {{"firewire", "sound", "", false}, "1394"},
        {{"pci", "sound", "", true}, "virt"},   // a monitor of a sink
        {{"", "abstract", "", false}, "virt"},  // a null source
        {{"", "filter", "", false}, "virt"},    // echo cancel and the like
        {{"", "", "", false}, "virt"},          // no bus at all
        {{"", "sound", "internal", false}, "bltn"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(devices::transportText(devices::pulseTransport(c.traits)), c.expected)
            << c.traits.bus << "/" << c.traits.deviceClass;
    }
}

// The loopback driver name is matched without regard to case and gives virt whatever the bus.
// Otherwise usb gives "usb ", pci gives "pci ", and platform gives bltn.
TEST(TransportCodes, CamerasByBusAndDriver) {
    EXPECT_EQ(devices::transportText(devices::cameraTransport({"usb", "uvcvideo"})), "usb ");
    EXPECT_EQ(devices::transportText(devices::cameraTransport({"", "v4l2 loopback"})), "virt");
    EXPECT_EQ(devices::transportText(devices::cameraTransport({"platform", "V4L2 Loopback"})), "virt");
    EXPECT_EQ(devices::transportText(devices::cameraTransport({"pci", "bttv"})), "pci ");
    EXPECT_EQ(devices::transportText(devices::cameraTransport({"platform", "ipu"})), "bltn");
}

// A record has exactly eight keys. The transport is stored as its four-character text, and the set
// fields are copied across as they are.
TEST(DeviceRecord, CarriesEveryKey) {
    devices::DeviceInfo d = FakeDeviceBackend::device("src.1", "usb ", "Desk Mic");
    d.modelID = "m1";
    d.manufacturer = "Acme";
    d.suspended = true;
    DeviceRecord r = makeDeviceRecord(d);
    EXPECT_EQ(r["uniqueID"], "src.1");
    EXPECT_EQ(r["modelID"], "m1");
    EXPECT_EQ(r["localizedName"], "Desk Mic");
    EXPECT_EQ(r["manufacturer"], "Acme");
    EXPECT_EQ(r["transportType"], "usb ");
    EXPECT_EQ(r["connected"], true);
    EXPECT_EQ(r["inUseByAnotherApplication"], false);
    EXPECT_EQ(r["suspended"], true);
    EXPECT_EQ(r.size(), 8u);
}

// The list drops virt devices and devices with no transport (e, made with nullptr). Of the two
// virtual microphones, c is kept but d, whose name differs only in case, is dropped, so the name
// match that spares them is case-sensitive. The expected result is a, c, f.
TEST(DeviceLists, LeaveOutVirtualAndTransportlessDevicesButKrisp) {
    FakeDeviceBackend b;
    b.audio = {FakeDeviceBackend::device("a", "bltn"),
               FakeDeviceBackend::device("b", "virt", "Monitor of Speakers"),
               FakeDeviceBackend::device("c", "virt", "krisp microphone"),
               FakeDeviceBackend::device("d", "virt", "Krisp Microphone"),
               FakeDeviceBackend::device("e", nullptr),
               FakeDeviceBackend::device("f", "blue")};
    AVCaptureManager m(b);
    DeviceList list = m.audioDeviceInfoList();
    std::vector<std::string> ids;
    for (const auto& r : list) ids.push_back(r["uniqueID"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "f"}));
}

// The list is not cached: each call queries the backend again, so it follows every setVideo. A
// camera marked virt is left out, giving an empty list.
TEST(DeviceLists, AskTheDeviceLayerAfreshEachTime) {
    FakeDeviceBackend b;
    b.setVideo({FakeDeviceBackend::device("cam1", "usb ")});
    AVCaptureManager m(b);
    EXPECT_EQ(m.videoDeviceInfoList().size(), 1u);
    b.setVideo({FakeDeviceBackend::device("cam1", "usb "), FakeDeviceBackend::device("cam2", "bltn")});
    EXPECT_EQ(m.videoDeviceInfoList().size(), 2u);
    b.setVideo({FakeDeviceBackend::device("cam0", "virt")});
    EXPECT_TRUE(m.videoDeviceInfoList().empty());
    EXPECT_TRUE(m.muxedDeviceInfoList().empty());
}

// deviceInfo looks among all devices, not the filtered lists, so a virt device that the lists
// leave out is still found; an unknown ID gives nullopt.
TEST(DeviceLists, DeviceInfoFindsUnlistedDevicesToo) {
    FakeDeviceBackend b;
    b.audio = {FakeDeviceBackend::device("mon", "virt")};
    AVCaptureManager m(b);
    ASSERT_TRUE(m.deviceInfo("mon").has_value());
    EXPECT_EQ((*m.deviceInfo("mon"))["transportType"], "virt");
    EXPECT_FALSE(m.deviceInfo("nothing").has_value());
}

// Devices::audio keeps virtual devices too, each as a {name, id} object. Devices::muxed drops p2,
// whose name differs from p1's only in case, so its name match is case-sensitive.
TEST(Devices, AudioListsEveryDeviceAndMuxedOnlyPhones) {
    FakeDeviceBackend b;
    b.audio = {FakeDeviceBackend::device("a", "bltn", "Built-in"), FakeDeviceBackend::device("m", "virt", "Monitor")};
    b.muxed = {FakeDeviceBackend::device("p1", "usb ", "iPhone"), FakeDeviceBackend::device("p2", "usb ", "iphone"),
               FakeDeviceBackend::device("p3", "usb ", "iPad")};
    nlohmann::json audio = Devices::audio(b);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[1], (nlohmann::json{{"name", "Monitor"}, {"id", "m"}}));
    nlohmann::json muxed = Devices::muxed(b);
    ASSERT_EQ(muxed.size(), 2u);
    EXPECT_EQ(muxed[0]["id"], "p1");
    EXPECT_EQ(muxed[1]["id"], "p3");
}

}  // namespace
}  // namespace pm
