// The device picker's rules and the microphone it chooses.
#include <gtest/gtest.h>

#include "fake_device_backend.h"
#include "recording/devices/device_picker.h"
#include "support/test_util.h"
#include "support/util.h"

namespace pm {
namespace {

using test::FakeDeviceBackend;

// Each record carries only uniqueID and transportType, the two keys pickDevice reads in these
// cases.
DeviceList listOf(std::initializer_list<std::pair<const char*, const char*>> devices) {
    DeviceList l = nlohmann::json::array();
    for (auto& [id, transport] : devices) l.push_back({{"uniqueID", id}, {"transportType", transport}});
    return l;
}

// The rules, in order: an empty list gives nothing, even with a chosen and a saved ID. A listed
// chosen ID wins. Next comes the first device whose transport matches a preference, taken in
// preference order. Then a listed saved ID. Then the first device.
TEST(PickDevice, FirstRuleThatAnswersWins) {
    const std::vector<std::string> mic = {"blue", "wrls"};
    const std::vector<std::string> none;
    struct Case {
        const char* name;
        std::optional<std::string> chosen, saved;
        DeviceList devices;
        std::vector<std::string> prefs;
        std::optional<std::string> expected;
    } cases[] = {
        {"empty list", "a", "a", nlohmann::json::array(), mic, std::nullopt},
        {"chosen listed", "usb1", std::nullopt, listOf({{"bt", "blue"}, {"usb1", "usb "}}), mic, "usb1"},
        {"chosen gone, bluetooth preferred over saved", "gone", "usb1", listOf({{"usb1", "usb "}, {"bt", "blue"}}), mic,
         "bt"},
        {"bluetooth before wireless whatever the order", std::nullopt, std::nullopt,
         listOf({{"w", "wrls"}, {"b", "blue"}}), mic, "b"},
        {"two bluetooth: the first", std::nullopt, std::nullopt, listOf({{"b1", "blue"}, {"b2", "blue"}}), mic, "b1"},
        {"wireless when no bluetooth", std::nullopt, "u", listOf({{"u", "usb "}, {"w", "wrls"}}), mic, "w"},
        {"saved listed", std::nullopt, "u2", listOf({{"u1", "usb "}, {"u2", "usb "}}), mic, "u2"},
        {"saved gone, no preference: the first", std::nullopt, "gone", listOf({{"u1", "usb "}, {"u2", "bltn"}}), none,
         "u1"},
        {"camera: chosen, no preference", "c2", "c1", listOf({{"c1", "blue"}, {"c2", "usb "}}), none, "c2"},
        {"comparison is case-sensitive", "U1", "U2", listOf({{"u1", "usb "}, {"u2", "usb "}}), none, "u1"},
    };
    // For example, in "wireless when no bluetooth" the saved u is listed, but the wrls preference
    // answers first and gives w.
    for (const auto& c : cases) {
        EXPECT_EQ(DevicePicker::pickDevice(c.chosen, c.saved, c.devices, c.prefs), c.expected) << c.name;
    }
}

// An element that is not an object, or whose uniqueID is not a string, never matches, and a rule
// that lands on one gives nothing.
TEST(PickDevice, ElementsWithoutStringsNeverMatch) {
    DeviceList l = nlohmann::json::array();
    l.push_back(42);                                            // not a record
    l.push_back({{"uniqueID", 7}, {"transportType", "blue"}});  // ID not a string
    l.push_back({{"uniqueID", "u"}, {"transportType", "usb "}});
    // The first bluetooth device has no string ID: the preference gives
    // nothing, the saved ID answers.
    EXPECT_EQ(DevicePicker::pickDevice(std::nullopt, "u", l, {"blue"}), "u");
    // The first element has no ID: nothing.
    EXPECT_EQ(DevicePicker::pickDevice(std::nullopt, std::nullopt, l, {"blue"}), std::nullopt);
    // A chosen ID equal to a non-string never matches.
    EXPECT_EQ(DevicePicker::pickDevice(std::string("7"), std::nullopt, l, {}), std::nullopt);
}

// A fresh temp directory per case keeps saved choices from one case out of the next.
class PickerTest : public ::testing::Test {
protected:
    // The picker's own settings, empty at the start of each case.
    UserDefaults settings{test::makeTempDir("settings") / "defaults.json"};
    FakeDeviceBackend backend;
    DevicePicker picker{std::make_shared<AVCaptureManager>(backend), settings};
};

// With no devices both IDs come back as empty strings, not as an absent value.
TEST_F(PickerTest, NoDevicesGiveEmptyStrings) {
    EXPECT_EQ(picker.micID(), "");
    EXPECT_EQ(picker.cameraID(), "");
}

// The saved "mic" setting names usb-mic, but the bluetooth preference outranks a saved ID; a pick
// made through setUserChosenMic outranks the preference.
TEST_F(PickerTest, HeadsetWinsOverSavedMicrophoneUntilTheUserPicks) {
    backend.setAudio({FakeDeviceBackend::device("usb-mic", "usb "), FakeDeviceBackend::device("headset", "blue")});
    Util::setString(settings, std::string("usb-mic"), "mic");
    EXPECT_EQ(picker.micID(), "headset");
    picker.setUserChosenMic(std::string("usb-mic"));
    EXPECT_EQ(picker.micID(), "usb-mic");
}

// A microphone picked by the user is returned even when it is not listed, unlike the chosen rule
// in pickDevice, which needs the ID to be listed.
TEST_F(PickerTest, PickedMicrophoneStaysWhenUnplugged) {
    backend.setAudio({FakeDeviceBackend::device("a", "usb ")});
    picker.setUserChosenMic(std::string("gone"));
    EXPECT_EQ(picker.micID(), "gone");
}

// The saved virtual source is filtered out of the list, so the saved rule fails and the first
// listed microphone, a, is taken.
TEST_F(PickerTest, VirtualMicrophonesAreNeverPicked) {
    backend.setAudio({FakeDeviceBackend::device("sink.monitor", "virt"), FakeDeviceBackend::device("a", "bltn")});
    Util::setString(settings, std::string("sink.monitor"), "mic");
    EXPECT_EQ(picker.micID(), "a");
}

// A chosen camera that is unplugged falls back to the first listed one, c1, but the choice is
// kept, so c2 is picked again once it is listed.
TEST_F(PickerTest, UnpluggedCameraFallsBackAndReturnsWhenPluggedIn) {
    backend.setVideo({FakeDeviceBackend::device("c1", "bltn"), FakeDeviceBackend::device("c2", "usb ")});
    picker.setUserChosenCamera(std::string("c2"));
    Util::setString(settings, std::string("c2"), "camera");
    EXPECT_EQ(picker.cameraID(), "c2");
    backend.setVideo({FakeDeviceBackend::device("c1", "bltn")});
    EXPECT_EQ(picker.cameraID(), "c1");
    backend.setVideo({FakeDeviceBackend::device("c1", "bltn"), FakeDeviceBackend::device("c2", "usb ")});
    EXPECT_EQ(picker.cameraID(), "c2");
}

}  // namespace
}  // namespace pm
