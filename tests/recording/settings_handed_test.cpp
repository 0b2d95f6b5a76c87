// The recording room's objects read and write the settings they are handed,
// and one made without them stops the start where it is made.
#include <gtest/gtest.h>

#include <functional>

#include "platform/defaults.h"
#include "platform/notifications.h"
#include "recording/annotation/annotation_view_model.h"
#include "recording/camera/camera_view_model.h"
#include "recording/devices/device_state_change_listener.h"
#include "recording/record_manager.h"
#include "recording_fakes.h"
#include "support/fake_account_state.h"
#include "support/preference_keys.h"
#include "support/test_util.h"
#include "support/util.h"

namespace pm {
namespace {

class CanvasView : public AnnotationViewModelToAnnotationView {
public:
    void showCanvas() override { shown = true; }
    void hideCanvas() override { shown = false; }
    void setCanvasNeedsDisplay() override {}
    QPointF canvasPoint(ScreenPoint p) override { return QPointF(p.x, p.y); }
    bool shown = false;
};

// Each object that keeps or reads a setting is handed the settings by the
// program's start; one made without them stops there, naming what is missing,
// instead of reading settings nobody chose.
TEST(RecordingSettingsDeathTest, MadeWithoutTheirSettingsStopTheStart) {
    // The threadsafe style starts a fresh copy of the test program for each death test instead of
    // forking this one while it runs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto center = NotificationCenter::make();
    // what names the case in failure output, make builds the object from an environment with no
    // settings, and says is the message the dying process must print.
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* says;
    } cases[] = {
        {"the recording manager",
         [] {
             // Only what the manager needs besides settings is filled in: a fake sleep monitor and
             // a factory of fake recorders.
             RecordManagerEnvironment env;
             env.sleepMonitor = std::make_shared<test::FakeSleepMonitor>();
             env.makeRecorder = [] { return std::make_shared<test::FakeRecorder>(); };
             RecordManager::make(env);
         },
         "recording manager was made without the settings"},
        {"the camera view model",
         [&center] {
             CameraViewModel::Environment env;
             env.center = center.get();
             CameraViewModel model(std::move(env));
         },
         "camera view model was made without the settings"},
        {"the annotation view model",
         [&center] {
             // Handed a notification center but no settings, and with its escape-key monitor kept
             // off.
             AnnotationViewModel::Environment env;
             env.center = center.get();
             env.startEscapeKeyMonitor = false;
             AnnotationViewModel::make(env);
         },
         "annotation view model was made without the settings"},
        {"the device state change listener",
         [&center] {
             DeviceStateChangeListenerEnvironment env;
             env.center = center.get();
             // The listener is given a function reporting an idle manager state instead of a
             // manager.
             env.managerState = [] { return RecordManager::State::Idle; };
             DeviceStateChangeListener::make(env);
         },
         "device state change listener was made without the settings"},
    };
    // EXPECT_DEATH matches `says` as a regular expression against the dying process's error
    // output, so each case must die with its own message.
    for (const auto& c : cases) EXPECT_DEATH(c.make(), c.says) << c.what;
}

// Two view models handed two settings files each read and write their own:
// the camera's frame size and switch, and the recording state the canvas
// follows.
TEST(RecordingSettingsTest, ViewModelsKeepToTheSettingsTheyAreHanded) {
    UserDefaults first(test::makeTempDir("settings") / "defaults.json");
    UserDefaults second(test::makeTempDir("settings") / "defaults.json");
    // The first file starts with frame size 0 and a recording running, the second with frame size
    // 1 and none running.
    first.set(PreferenceKey::cameraFrameSize, std::int64_t(0));
    second.set(PreferenceKey::cameraFrameSize, std::int64_t(1));
    first.set(PreferenceKey::isRecording, true);
    second.set(PreferenceKey::isRecording, false);

    auto center = NotificationCenter::make();
    const auto cameraOver = [&center](UserDefaults& defaults) {
        CameraViewModel::Environment env;
        env.center = center.get();
        env.defaults = &defaults;
        // The camera view model also asks for the first screen's width, and 1920 is supplied here.
        env.firstScreenWidth = [] { return std::optional<double>(1920); };
        return std::make_unique<CameraViewModel>(std::move(env));
    };
    auto firstCamera = cameraOver(first);
    auto secondCamera = cameraOver(second);
    // A stored 0 reads as Small and a stored 1 as Large, each model reading its own file.
    EXPECT_EQ(firstCamera->frameSize(), CameraFrameSize::Small);
    EXPECT_EQ(secondCamera->frameSize(), CameraFrameSize::Large);
    // Saving on the first model writes 1 into the first file only. The second model still reads
    // Large from its own file.
    firstCamera->saveCameraFrameSize(CameraFrameSize::Large);
    EXPECT_EQ(Util::optionalInteger(first, PreferenceKey::cameraFrameSize), 1);
    EXPECT_EQ(secondCamera->frameSize(), CameraFrameSize::Large);
    secondCamera->closeRequested();  // no desktop controller: the camera is switched off here
    EXPECT_EQ(Util::optionalBool(second, PreferenceKey::cameraOn), false);
    EXPECT_FALSE(first.contains(PreferenceKey::cameraOn)) << "the other view model's switch is not this one's";

    const auto canvasOver = [&center](UserDefaults& defaults, const std::shared_ptr<CanvasView>& view) {
        AnnotationViewModel::Environment env;
        env.center = center.get();
        env.defaults = &defaults;
        env.startEscapeKeyMonitor = false;
        auto model = AnnotationViewModel::make(env);
        model->setDelegate(view);
        // Choosing the pen shows the canvas only when the model's own settings say a recording
        // runs, so the two views end up differing.
        model->setAnnotation(AnnotationType::Pen);
        return model;
    };
    const auto firstView = std::make_shared<CanvasView>();
    const auto secondView = std::make_shared<CanvasView>();
    const auto firstCanvas = canvasOver(first, firstView);
    const auto secondCanvas = canvasOver(second, secondView);
    EXPECT_TRUE(firstView->shown) << "its settings say a recording runs";
    EXPECT_FALSE(secondView->shown) << "its settings say none runs";
}

}  // namespace
}  // namespace pm
