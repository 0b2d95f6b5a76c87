// The desktop controller's view model against fakes: when the controller
// shows, its layout across recordings, the camera-option menu and what it
// writes, and record taps during a start or stop.
#include <gtest/gtest.h>

#include "app/app_settings.h"
#include "app/desktop/desktop_view_model.h"
#include "app/status/status_fakes.h"
#include "platform/clock.h"
#include "platform/defaults.h"
#include "platform/notifications.h"
#include "recording/fake_recording_control.h"
#include "support/fake_account_state.h"
#include "support/preference_keys.h"
#include "support/util.h"

namespace pm {
namespace {

using State = RecordManager::State;
using Calls = std::vector<std::string>;
using T = LargeControllerType;

const DesktopControllerMode kCompact = DesktopControllerMode::compact();
const DesktopControllerMode kOnlyRecord = DesktopControllerMode::large(T::OnlyRecord);
const DesktopControllerMode kRecordClosed = DesktopControllerMode::large(T::RecordClosed);
const DesktopControllerMode kAnnotationClosed = DesktopControllerMode::large(T::AnnotationClosed);

// The controller: every call of its view protocols as a line.
class FakeController : public test::RecordingControlsOf<DesktopViewModelToView> {
public:
    std::vector<CameraOptions> options;
    std::vector<std::string> marked;
    void showController(long long cameraFrame, DesktopControllerMode mode) override {
        calls.push_back("showController " + std::to_string(cameraFrame) + " " + mode.name());
    }
    void orderOut() override { calls.push_back("orderOut"); }
    void setCameraOptions(const std::vector<CameraOptions>& items, const std::vector<std::string>& selected) override {
        calls.push_back("setCameraOptions");
        options = items;
        marked = selected;
    }

    // The controller-window lines only.
    Calls windowCalls() const {
        Calls out;
        for (const auto& c : calls)
            if (c.rfind("showController", 0) == 0 || c == "orderOut") out.push_back(c);
        return out;
    }
};

class DesktopViewModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* key : {PreferenceKey::micOn, PreferenceKey::cameraOn, PreferenceKey::isRecording,
                                PreferenceKey::cameraFrame, PreferenceKey::videoDisplayMode})
            settings.defaults.remove(key);
        executor = std::make_shared<test::FakeExecutor>();
        mic = std::make_shared<test::FakeMicLevel>();
        studio = std::make_shared<test::FakeStudio>();
        view = std::make_shared<FakeController>();
        vm = DesktopViewModel::make(environment(), studio, [](const std::string& key) { return "<" + key + ">"; });
        vm->setDesktopViewModelDelegate(view);
        vm->setStatusViewState([this] { return popoverOpen; });
    }

    StatusViewModel::Environment environment() {
        StatusViewModel::Environment env;
        env.recording = &recording;
        env.account = pm::test::accountStateOf([this] { return signedIn; });
        env.devices = devices;
        env.actionExecutor = executor;
        env.micLevel = mic;
        env.setActivationPolicy = [](bool) {};
        env.center = center;
        env.preferences = &settings.preferences;
        env.clock = &systemClock();  // the program's clock, as main hands it
        return env;
    }

    // Counts the posts of a notification in `center`.
    struct PostCounter {
        PostCounter(NotificationCenter& center, const char* name)
            : token(center.addObserver(name, [this](const std::string&) { ++count; })) {}
        int count = 0;
        ObserverToken token;
    };

    test::AppSettings settings;
    // The program's notification centre, as main hands it: the one the
    // settings post in.
    std::shared_ptr<NotificationCenter> center = settings.center;
    test::FakeRecordingControl recording;
    State& state = recording.recordState;
    bool signedIn = true;
    // Granted; the device lists cannot be read.
    std::shared_ptr<test::FakeStatusDevices> devices = std::make_shared<test::FakeStatusDevices>();
    bool popoverOpen = false;
    std::shared_ptr<test::FakeExecutor> executor;
    std::shared_ptr<test::FakeMicLevel> mic;
    std::shared_ptr<test::FakeStudio> studio;
    std::shared_ptr<FakeController> view;
    std::shared_ptr<DesktopViewModel> vm;
};

// Signed in it shows with the popover and the camera, or during a recording.
// Signed out a tray icon says that it records; without a tray the bar is what
// says so, and Stop, so it shows during a recording then too.
TEST_F(DesktopViewModelTest, ShowsWhileSignedInWithThePopoverAndCameraOrARecording) {
    struct Case {
        bool signedIn, popoverOpen, cameraOn;
        State state;
        bool shown, shownWithoutTray;
    };
    const std::vector<Case> cases = {
        // The popover open with the camera on accompanies the camera preview.
        {true, true, true, State::Idle, true, true},
        {true, true, false, State::Idle, false, false},
        {true, false, true, State::Idle, false, false},
        {true, true, true, State::Error, true, true},
        {true, true, false, State::Error, false, false},
        // A recording under way keeps it on the desktop, camera or not.
        {true, false, false, State::Starting, true, true},
        {true, false, false, State::Recording, true, true},
        {true, false, false, State::Stopping, true, true},
        {true, true, false, State::Recording, true, true},
        // Signed out, only a recording under way without a tray.
        {false, true, true, State::Idle, false, false},
        {false, true, true, State::Error, false, false},
        {false, false, true, State::Recording, false, true},
        {false, true, true, State::Starting, false, true},
        {false, false, false, State::Stopping, false, true},
    };
    for (bool trayless : {false, true}) {
        vm->setWithoutTray([trayless] { return trayless; });
        for (const auto& c : cases) {
            signedIn = c.signedIn;
            popoverOpen = c.popoverOpen;
            state = c.state;
            Util::set(settings.defaults, DefaultsValue(c.cameraOn), PreferenceKey::cameraOn);
            view->calls.clear();
            vm->updateControllerWindow();
            const std::string mode = vm->mode().name();
            const bool shown = trayless ? c.shownWithoutTray : c.shown;
            EXPECT_EQ(view->windowCalls(), (Calls{shown ? "showController 2 " + mode : "orderOut"}))
                << "without tray " << trayless << ", signed in " << c.signedIn << ", popover " << c.popoverOpen
                << ", camera " << c.cameraOn << ", " << RecordManager::stateName(c.state);
        }
    }
}

TEST_F(DesktopViewModelTest, NotificationsRefreshTheWindowButThePopoverOnlyWithEveryPermission) {
    popoverOpen = true;
    auto& center = *this->center;
    // The first opening after launch shows the compact form.
    center.post("StatusViewStateChanged");
    EXPECT_EQ(view->windowCalls(), (Calls{"showController 2 Compact"}));

    // A permission is missing: the popover's changes are not followed...
    devices->status = GatekeeperStatus{false, 2, 3};
    view->calls.clear();
    popoverOpen = false;
    center.post("StatusViewStateChanged");
    EXPECT_TRUE(view->windowCalls().empty());
    // ...but the camera's are.
    center.post(PreferenceNotification::CameraStateChanged);
    EXPECT_EQ(view->windowCalls(), (Calls{"orderOut"}));

    // A new camera frame changes the level on the refresh that follows.
    devices->status = GatekeeperStatus{true, 3, 3};
    popoverOpen = true;
    view->calls.clear();
    Util::set(settings.defaults, DefaultsValue(std::int64_t{1}), PreferenceKey::cameraFrame);
    center.post(PreferenceNotification::CameraSettingsChanged);
    EXPECT_EQ(view->windowCalls(), (Calls{"showController 1 Compact"}));

    // Without its controller the refresh does nothing.
    view->calls.clear();
    vm->setDesktopViewModelDelegate({});
    center.post(PreferenceNotification::CameraSettingsChanged);
    EXPECT_TRUE(view->calls.empty());
}

TEST_F(DesktopViewModelTest, LayoutAcrossRecordings) {
    struct Step {
        std::string event;
        DesktopControllerMode mode, previous;
    };
    // Each event is the recording manager's new state, a resize or an expand button.
    const std::vector<Step> steps = {
        {"resize", kOnlyRecord, kCompact},
        {"Starting", kRecordClosed, kOnlyRecord},
        {"Recording", kRecordClosed, kOnlyRecord},
        {"expand record", kAnnotationClosed, kRecordClosed},
        {"expand drawing", kRecordClosed, kAnnotationClosed},
        {"Stopping", kRecordClosed, kAnnotationClosed},
        {"Idle", kOnlyRecord, kRecordClosed},
        // Compact survives a recording; expanded during it, the drawing panel opens.
        {"resize", kCompact, kOnlyRecord},
        {"Recording", kCompact, kOnlyRecord},
        {"resize", kRecordClosed, kOnlyRecord},
        // Shrunk during a recording that then ends: back with the record panel only.
        {"resize", kCompact, kRecordClosed},
        {"Idle", kCompact, kRecordClosed},
        {"resize", kOnlyRecord, kRecordClosed},
        // A failed recording counts as ended.
        {"Recording", kRecordClosed, kOnlyRecord},
        {"expand record", kAnnotationClosed, kRecordClosed},
        {"Error", kOnlyRecord, kAnnotationClosed},
        {"Error", kOnlyRecord, kAnnotationClosed},
    };
    signedIn = true;
    EXPECT_EQ(vm->mode(), kCompact);
    EXPECT_EQ(vm->previousMode(), kOnlyRecord);
    for (const auto& s : steps) {
        view->calls.clear();
        if (s.event == "resize") {
            vm->toggleCompact();
        } else if (s.event == "expand record") {
            vm->changeMode(kAnnotationClosed);
        } else if (s.event == "expand drawing") {
            vm->changeMode(kRecordClosed);
        } else {
            state = s.event == "Starting"    ? State::Starting
                    : s.event == "Recording" ? State::Recording
                    : s.event == "Stopping"  ? State::Stopping
                    : s.event == "Idle"      ? State::Idle
                                             : State::Error;
            vm->didUpdateRecordState();
        }
        EXPECT_EQ(vm->mode().name(), s.mode.name()) << "after " << s.event;
        EXPECT_EQ(vm->previousMode().name(), s.previous.name()) << "after " << s.event;
        // Every event refreshes the window in the new layout (shown while
        // recording; the popover is closed here).
        const bool underWay = state == State::Starting || state == State::Recording || state == State::Stopping;
        ASSERT_FALSE(view->windowCalls().empty()) << s.event;
        EXPECT_EQ(view->windowCalls().front(), underWay ? "showController 2 " + s.mode.name() : "orderOut") << s.event;
    }
}

TEST_F(DesktopViewModelTest, RecordStateCallbackRefreshesWindowThenTheButtons) {
    state = State::Recording;
    vm->didUpdateRecordState();
    EXPECT_EQ(view->calls, (Calls{"showController 2 Compact", "showRecording", "endRecordTransition",
                                  "enableDeviceMenus", "showCameraOn", "showMicOn"}));
    // The account callback refreshes the window first, then the user state.
    signedIn = false;
    view->calls.clear();
    vm->didUpdateUserState();
    EXPECT_EQ(view->calls, (Calls{"orderOut"}));
}

TEST_F(DesktopViewModelTest, CameraOptionsMarkTheStoredShapeAndPicture) {
    struct Case {
        std::optional<std::int64_t> cameraFrame, videoDisplayMode;
        std::vector<std::string> marked;
        long long frameShown;  // the frame handed to the window (its level)
    };
    const std::vector<Case> cases = {
        {0, 0, {"2", "1"}, 0},
        {1, 1, {"3", "0"}, 1},
        {2, 0, {"4", "1"}, 2},
        {std::nullopt, std::nullopt, {"4", "1"}, 2},
        // Values the settings store never writes: the camera window shows the
        // default oval and the natural picture, and the menu marks those.
        {3, 2, {"4", "1"}, 2},
        {-1, -1, {"4", "1"}, 2},
        {99, 1, {"4", "0"}, 2},
    };
    popoverOpen = true;
    for (const auto& c : cases) {
        for (auto [key, value] : {std::pair{PreferenceKey::cameraFrame, c.cameraFrame},
                                  std::pair{PreferenceKey::videoDisplayMode, c.videoDisplayMode}}) {
            if (value)
                Util::set(settings.defaults, DefaultsValue(*value), key);
            else
                settings.defaults.remove(key);
        }
        view->calls.clear();
        vm->updateCameraMenu();
        EXPECT_EQ(view->marked, c.marked) << c.cameraFrame.value_or(-100) << "/" << c.videoDisplayMode.value_or(-100);
        vm->updateControllerWindow();
        EXPECT_EQ(view->windowCalls(), (Calls{"showController " + std::to_string(c.frameShown) + " Compact"}));
    }
    EXPECT_EQ(
        view->options,
        (std::vector<CameraOptions>{
            {"0", "<Mirrored>"}, {"1", "<Natural>"}, {"2", "<Circular>"}, {"3", "<Fullscreen>"}, {"4", "<Oval>"}}));
}

TEST_F(DesktopViewModelTest, ChoosingAnOptionWritesItsSettingAndPostsTheChange) {
    struct Case {
        std::string identifier;
        const char* key;
        std::int64_t value;
    };
    const std::vector<Case> cases = {
        {"0", PreferenceKey::videoDisplayMode, 1}, {"1", PreferenceKey::videoDisplayMode, 0},
        {"2", PreferenceKey::cameraFrame, 0},      {"3", PreferenceKey::cameraFrame, 1},
        {"4", PreferenceKey::cameraFrame, 2},
    };
    popoverOpen = true;
    PostCounter posts(*center, PreferenceNotification::CameraSettingsChanged);
    for (const auto& c : cases) {
        // Start from the other values, so that each choice is seen to write.
        Util::set(settings.defaults, DefaultsValue(std::int64_t{7}), PreferenceKey::videoDisplayMode);
        Util::set(settings.defaults, DefaultsValue(std::int64_t{7}), PreferenceKey::cameraFrame);
        const int before = posts.count;
        view->calls.clear();
        vm->selectCameraOption(c.identifier);
        EXPECT_EQ(Util::integer(settings.defaults, c.key, -1), c.value) << c.identifier;
        EXPECT_EQ(posts.count, before + 1) << c.identifier;
        // The post refreshes the controller at the level of the new frame.
        const long long frame = settings.preferences.cameraFrame();
        EXPECT_EQ(view->windowCalls(), (Calls{"showController " + std::to_string(frame) + " Compact"})) << c.identifier;
    }

    // Anything else changes nothing and posts nothing.
    Util::set(settings.defaults, DefaultsValue(std::int64_t{1}), PreferenceKey::videoDisplayMode);
    Util::set(settings.defaults, DefaultsValue(std::int64_t{0}), PreferenceKey::cameraFrame);
    const int before = posts.count;
    for (const std::string identifier : {"5", "-1", "", "x", "1x", " 2", "02a", "99999999999999999999"}) {
        vm->selectCameraOption(identifier);
        EXPECT_EQ(Util::integer(settings.defaults, PreferenceKey::videoDisplayMode, -1), 1) << identifier;
        EXPECT_EQ(Util::integer(settings.defaults, PreferenceKey::cameraFrame, -1), 0) << identifier;
    }
    EXPECT_EQ(posts.count, before);
}

// Record is ignored while a start or stop is under way; Stop only while a
// stop is (a stop while starting gives the start up).
TEST_F(DesktopViewModelTest, RecordTapsDuringAStartOrStopAreIgnored) {
    struct Case {
        State state;
        Calls onRecord, onStop;
    };
    const std::vector<Case> cases = {
        {State::Idle, {"startRecording"}, {"stopRecording"}},      {State::Starting, {}, {"stopRecording"}},
        {State::Recording, {"startRecording"}, {"stopRecording"}}, {State::Stopping, {}, {}},
        {State::Error, {"startRecording"}, {"stopRecording"}},
    };
    for (const auto& c : cases) {
        state = c.state;
        executor->calls.clear();
        vm->record();
        EXPECT_EQ(executor->calls, c.onRecord) << RecordManager::stateName(c.state);
        executor->calls.clear();
        vm->stopRecord();
        EXPECT_EQ(executor->calls, c.onStop) << RecordManager::stateName(c.state);
    }
}

TEST_F(DesktopViewModelTest, TheCameraWindowsCloseButtonSwitchesTheCameraOff) {
    popoverOpen = true;
    Util::set(settings.defaults, DefaultsValue(false), PreferenceKey::micOn);
    PostCounter posts(*center, PreferenceNotification::CameraStateChanged);
    CameraViewModelDelegate& link = *vm;
    link.stopCamera();
    EXPECT_FALSE(Util::boolean(settings.defaults, PreferenceKey::cameraOn, true));
    EXPECT_FALSE(Util::boolean(settings.defaults, PreferenceKey::micOn, true));  // the microphone is left alone
    EXPECT_EQ(posts.count, 1);
    // With the camera off and no recording the controller goes away.
    EXPECT_EQ(view->windowCalls(), (Calls{"orderOut"}));
}

TEST_F(DesktopViewModelTest, NeverDrivesTheLevelMeter) {
    vm->viewWillAppear();
    center->post(PreferenceNotification::MicStateChanged);
    EXPECT_EQ(mic->starts, 0);
    EXPECT_TRUE(vm->isShown());
    // Disappearing still stops the shared observer, as the popover's does.
    vm->viewWillDisappear();
    EXPECT_EQ(mic->stops, 1);
}

}  // namespace
}  // namespace pm
