// The camera settings window over a device layer whose cameras, like V4L2
// ones, can be read by one session at a time: its own session never takes
// the camera from the camera bubble, and it shows the camera once the bubble
// let it go.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>

#include "app/camera/camera_presenter.h"
#include "app/camera/camera_settings.h"
#include "platform/defaults.h"
#include "recording/devices/fake_device_backend.h"
#include "recording/fake_recording_control.h"
#include "support/fake_account_state.h"
#include "support/scratch_settings.h"
#include "support/util.h"
#include "uikit/test_window_stack.h"

namespace pm {
namespace {

struct ExclusiveCameras : test::FakeDeviceBackend {
    std::unique_ptr<devices::CameraStream> openCamera(const std::string& id, const devices::VideoFormat& format,
                                                      double frameDuration, devices::FrameHandler onFrame) override {
        for (const auto& c : cameras)
            if (c->id == id && c->open) return nullptr;  // busy, as V4L2 answers
        return FakeDeviceBackend::openCamera(id, format, frameDuration, std::move(onFrame));
    }
    int openStreams(const std::string& id) const {
        int n = 0;
        for (const auto& c : cameras) n += c->id == id && c->open;
        return n;
    }
};

class CameraSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* key : {PreferenceKey::camera, PreferenceKey::mic, PreferenceKey::cameraOn})
            test::sharedSettings().remove(key);
        backend.video = {test::FakeDeviceBackend::device("cam-A", "usb "),
                         test::FakeDeviceBackend::device("cam-B", "usb ")};
        backend.audio = {test::FakeDeviceBackend::device("mic-1", "usb ")};
        const devices::VideoFormat format{640, 480, "rgb24", {{1.0 / 30, 1.0 / 30}}};
        backend.formatsByID = {{"cam-A", {format}}, {"cam-B", {format}}};
    }
    void TearDown() override {
        for (const char* key : {PreferenceKey::camera, PreferenceKey::mic}) test::sharedSettings().remove(key);
    }
    void select(QComboBox* box, const QString& id) {
        box->setCurrentIndex(box->findData(id));
        ASSERT_GE(box->currentIndex(), 0);
    }

    ExclusiveCameras backend;
};

TEST_F(CameraSettingsTest, OwnSessionLeavesTheBubblesCameraAlone) {
    // The camera settings window below keeps the chosen camera in the
    // program's settings: the bubble and the picker are handed the same.
    UserDefaults& defaults = test::sharedSettings();
    DevicePicker picker(std::make_shared<AVCaptureManager>(backend), defaults);
    bool popoverShown = true;
    // The program's notification centre, which the bubble hears and the
    // settings window posts in, as main hands both.
    const auto center = NotificationCenter::make();
    CameraViewModel::Environment env;
    env.center = center.get();
    env.account = pm::test::accountStateOf([] { return true; });
    env.recording = &test::idleRecording();
    env.allowRecording = [] { return true; };
    env.session = makeCaptureCameraSession(picker, defaults);
    env.defaults = &defaults;
    CameraWindowPresenter bubble(test::windowStack(), test::windowSystem(), std::move(env));
    bubble.link([&] { return popoverShown; });
    bubble.refreshPreview();
    ASSERT_TRUE(bubble.view().window()->isVisible());
    ASSERT_EQ(backend.openStreams("cam-A"), 1);

    CameraSettings settings(backend, test::windowStack(), test::windowSystem(), defaults, *center);
    ASSERT_EQ(settings.video()->count(), 2);
    ASSERT_EQ(settings.mic()->count(), 1);

    // Choosing a camera moves the bubble to it; the window's own session
    // finds it busy and says so, and the bubble goes on reading it.
    select(settings.video(), QStringLiteral("cam-B"));
    settings.videoChanged();
    EXPECT_EQ(Util::string(defaults, PreferenceKey::camera), "cam-B");
    EXPECT_EQ(backend.openStreams("cam-A"), 0);
    EXPECT_EQ(backend.openStreams("cam-B"), 1);
    EXPECT_TRUE(bubble.view().window()->isVisible());
    EXPECT_FALSE(settings.cameraView().window()->isVisible());
    EXPECT_EQ(settings.findChild<QLabel*>(QStringLiteral("status"))->text(), QStringLiteral("The camera is in use."));

    // Once the bubble has closed its session, the window shows the camera.
    popoverShown = false;
    bubble.refreshPreview();
    EXPECT_EQ(backend.openStreams("cam-B"), 0);
    settings.setupCamera();
    EXPECT_EQ(backend.openStreams("cam-B"), 1);
    EXPECT_TRUE(settings.cameraView().window()->isVisible());
    EXPECT_TRUE(settings.findChild<QLabel*>(QStringLiteral("status"))->text().isEmpty());

    // Closing the window ends its session and hides its camera.
    settings.close();
    EXPECT_EQ(backend.openStreams("cam-B"), 0);
    EXPECT_FALSE(settings.cameraView().window()->isVisible());

    select(settings.mic(), QStringLiteral("mic-1"));
    settings.micChanged();
    EXPECT_EQ(Util::string(defaults, PreferenceKey::mic), "mic-1");
}

}  // namespace
}  // namespace pm
