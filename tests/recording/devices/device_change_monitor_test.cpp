// Devices coming and going: a changed choice posts the picker's
// notifications; anything else posts nothing.
#include <gtest/gtest.h>

#include <functional>

#include "fake_device_backend.h"
#include "platform/dispatch.h"
#include "recording/annotation/annotation_view_model.h"
#include "recording/camera/camera_view_model.h"
#include "recording/devices/device_change_monitor.h"
#include "recording/devices/device_picker.h"
#include "recording/devices/device_state_change_listener.h"
#include "recording/devices/fake_chosen_devices.h"
#include "recording/devices/mic_strength_observer.h"
#include "support/scratch_settings.h"
#include "support/test_util.h"
#include "support/util.h"

namespace pm {
namespace {

using namespace std::chrono_literals;
using test::FakeDeviceBackend;

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        center = NotificationCenter::make();
        tokens.push_back(center->addObserver("MicChanged", [this](const std::string& n) { posts.push_back(n); }));
        tokens.push_back(center->addObserver("CameraChanged", [this](const std::string& n) { posts.push_back(n); }));
        backend.setAudio({FakeDeviceBackend::device("builtin", "bltn")});
        backend.setVideo({FakeDeviceBackend::device("cam1", "usb ")});
        DeviceChangeMonitorEnvironment env;
        env.backend = &backend;
        env.devices = &picker;
        env.center = center.get();
        env.coalesceDelay = 0;
        monitor = DeviceChangeMonitor::make(env);
        monitor->start();
        ASSERT_EQ(monitor->lastMicID(), "builtin");
    }
    // Fires a device event and waits until the monitor has looked at the
    // devices as they now are, and its posts are in. A look counted is not
    // enough: the device layer calls the monitor once for each kind of
    // device, so a look that began before the change (the last one's second
    // call) may be the one counted, and the look that sees the change post
    // in the next step. The monitor's choices, read on its own queue, are
    // the current ones only once that look is over, its posts queued on the
    // main queue; the marker queued after them arrives after them.
    void change() {
        int before = monitor->checks();
        backend.fireChange();
        ASSERT_TRUE(test::runMainLoopUntil(
            [&] {
                return monitor->checks() > before && monitor->lastMicID() == picker.micID() &&
                       monitor->lastCameraID() == picker.cameraID();
            },
            5s));
        bool reached = false;
        mainQueue().async([&reached] { reached = true; });
        ASSERT_TRUE(test::runMainLoopUntil([&] { return reached; }, 5s));
    }

    UserDefaults settings{test::makeTempDir("settings") / "defaults.json"};
    FakeDeviceBackend backend;
    DevicePicker picker{std::make_shared<AVCaptureManager>(backend), settings};
    std::shared_ptr<NotificationCenter> center;
    std::vector<ObserverToken> tokens;
    std::vector<std::string> posts;
    std::shared_ptr<DeviceChangeMonitor> monitor;
};

// The device watchers follow the picker, the device layer and the recording
// manager handed to them: one made without them stops the start where it is
// made, instead of following some other picker, device layer or manager.
TEST(DeviceWatchersTest, MadeWithoutTheirRolesStopTheStart) {
    FakeDeviceBackend backend;
    const test::FakeChosenDevices chosen("builtin", "cam1");
    const auto monitorWith = [&backend, &chosen](bool choices, bool devices) {
        DeviceChangeMonitorEnvironment env;
        if (choices) env.devices = &chosen;
        if (devices) env.backend = &backend;
        return env;
    };
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* says;
    } cases[] = {
        {"the monitor without the picker's choices", [&] { DeviceChangeMonitor::make(monitorWith(false, true)); },
         "without the device picker's choices"},
        {"the monitor without the device layer", [&] { DeviceChangeMonitor::make(monitorWith(true, false)); },
         "without the device layer to watch"},
        {"the listener without the manager", [] { DeviceStateChangeListener::make({}); },
         "without the recording manager's state"},
        {"the listener without its timers",
         [] {
             const auto center = NotificationCenter::make();
             DeviceStateChangeListenerEnvironment env;
             env.managerState = [] { return RecordManager::State::Idle; };
             env.micOn = [] { return true; };
             env.center = center.get();
             DeviceStateChangeListener::make(env);
         },
         "device state change listener was made without its timers"},
        {"the picker without the device layer", [] { DevicePicker picker(nullptr, test::scratchSettings()); },
         "picker was made without a capture manager"},
    };
    for (const auto& c : cases) EXPECT_DEATH(c.make(), c.says) << c.what;
}

// The device watchers and the camera and drawing view models post and hear
// in the program's notification centre, which main hands them: one made
// without it stops the start where it is made, naming it, instead of
// posting where nobody listens.
TEST(RecordingRolesTest, MadeWithoutTheNotificationCentreStopTheStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FakeDeviceBackend backend;
    const test::FakeChosenDevices chosen("builtin", "cam1");
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* says;
    } cases[] = {
        {"the device change monitor",
         [&] {
             DeviceChangeMonitorEnvironment env;
             env.devices = &chosen;
             env.backend = &backend;
             DeviceChangeMonitor::make(env);
         },
         "device change monitor was made without the notification centre"},
        {"the device state change listener",
         [] {
             DeviceStateChangeListenerEnvironment env;
             env.managerState = [] { return RecordManager::State::Idle; };
             env.micOn = [] { return true; };
             DeviceStateChangeListener::make(env);
         },
         "device state change listener was made without the notification centre"},
        {"the camera view model", [] { CameraViewModel model{CameraViewModel::Environment{}}; },
         "camera view model was made without the notification centre"},
        {"the drawing view model",
         [] {
             AnnotationViewModel::Environment env;
             env.startEscapeKeyMonitor = false;
             AnnotationViewModel::make(env);
         },
         "drawing view model was made without the notification centre"},
    };
    for (const auto& c : cases) EXPECT_DEATH(c.make(), c.says) << c.what;
}

TEST_F(MonitorTest, ChangedChoicesPostAndOtherChangesDoNot) {
    struct Step {
        const char* what;
        std::vector<devices::DeviceInfo> audio, video;
        std::vector<std::string> posts;
    } steps[] = {
        {"a virtual source appears",
         {FakeDeviceBackend::device("builtin", "bltn"), FakeDeviceBackend::device("x.monitor", "virt")},
         {FakeDeviceBackend::device("cam1", "usb ")},
         {}},
        {"a headset is plugged in",
         {FakeDeviceBackend::device("builtin", "bltn"), FakeDeviceBackend::device("headset", "blue")},
         {FakeDeviceBackend::device("cam1", "usb ")},
         {"MicChanged"}},
        {"a second camera after the first",
         {FakeDeviceBackend::device("builtin", "bltn"), FakeDeviceBackend::device("headset", "blue")},
         {FakeDeviceBackend::device("cam1", "usb "), FakeDeviceBackend::device("cam2", "usb ")},
         {}},
        {"the headset and the first camera go",
         {FakeDeviceBackend::device("builtin", "bltn")},
         {FakeDeviceBackend::device("cam2", "usb ")},
         {"MicChanged", "CameraChanged"}},
        {"the last microphone goes", {}, {FakeDeviceBackend::device("cam2", "usb ")}, {"MicChanged"}},
    };
    for (const auto& s : steps) {
        posts.clear();
        backend.setAudio(s.audio);
        backend.setVideo(s.video);
        change();
        EXPECT_EQ(posts, s.posts) << s.what;
    }
    EXPECT_EQ(monitor->lastMicID(), "");
    EXPECT_EQ(monitor->lastCameraID(), "cam2");
}

TEST_F(MonitorTest, APickMadeInThisRunIsNotOverruled) {
    picker.setUserChosenMic(std::string("builtin"));
    backend.setAudio({FakeDeviceBackend::device("builtin", "bltn"), FakeDeviceBackend::device("headset", "blue")});
    change();
    EXPECT_TRUE(posts.empty());
}

TEST_F(MonitorTest, StoppedMonitorIgnoresEvents) {
    monitor->stop();
    backend.setAudio({FakeDeviceBackend::device("headset", "blue")});
    backend.fireChange();
    monitor->devicesChanged();
    test::runMainLoopFor(50ms);
    EXPECT_EQ(monitor->checks(), 0);
    EXPECT_TRUE(posts.empty());
}

TEST(SystemDeviceBackend, OpensOnlyListedDevices) {
    const auto deviceLayer = devices::makeSystemDeviceBackend(globalQueue());
    auto& b = *deviceLayer;
    devices::VideoFormat f{640, 480, "yuyv422", {{1.0 / 30, 1.0 / 30}}};
    EXPECT_EQ(b.openCamera("/dev/video0", f, 0, [](devices::RgbImage&&) {}), nullptr);
    if (!devices::testDevicesEnabled()) {
        EXPECT_EQ(b.openCamera("pelmarot-test-camera", f, 0, [](devices::RgbImage&&) {}), nullptr);
    }
    EXPECT_EQ(b.openLevelStream("", [](float) {}), nullptr);
    EXPECT_EQ(b.openLevelStream("no-such-source", [](float) {}), nullptr);
    EXPECT_TRUE(b.formats("/dev/video0").empty());
    EXPECT_TRUE(b.devices(devices::MediaType::Muxed).empty());
}

}  // namespace
}  // namespace pm
