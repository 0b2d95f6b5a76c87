// The camera view model against a fake camera session and a recording view:
// when the camera shows, what a camera change and the settings do to a shown
// camera, and the frame size.
#include <gtest/gtest.h>

#include "platform/defaults.h"
#include "recording/camera/camera_view_model.h"
#include "recording/fake_recording_control.h"
#include "support/fake_account_state.h"
#include "support/test_util.h"
#include "support/util.h"

namespace pm {
namespace {

using State = RecordManager::State;

// Each open and close is logged in calls. Open hands out a new preview layer only while opens is
// true; otherwise it leaves the layer null and reports failure. The view model can then be driven
// through a camera that cannot be opened.
struct FakeSession : CameraSession {
    std::string picked = "cam-1";
    bool opens = true;
    std::vector<std::string> calls;  // "open cam-1", "close"
    std::shared_ptr<CapturePreviewLayer> layer;
    std::string pickedCameraID() override { return picked; }
    bool open(const std::string& id) override {
        calls.push_back("open " + id);
        layer = opens ? std::make_shared<CapturePreviewLayer>() : nullptr;
        return opens;
    }
    void close() override {
        calls.push_back("close");
        layer.reset();
    }
    // Delivering is false when no layer is held or when streamEnded is set. The second case is how
    // a test makes a shown camera look stopped while its layer is still held.
    bool delivering() override { return layer != nullptr && !streamEnded; }
    bool streamEnded = false;
    std::shared_ptr<CapturePreviewLayer> previewLayer() override { return layer; }
};

// The view logs show, hide, attach, mode, buttons and display in the order they arrive, so a test
// can compare the whole sequence. setCaptureLayer and setLevel only store their argument and log
// nothing. hideCamera drops the layer, so a hidden view never keeps one.
struct RecordingView : CameraViewModelToView {
    std::vector<std::string> calls;
    bool visible = false;
    CameraMode mode = CameraMode::MiniCircular;
    bool large = false;
    // The value -1 marks "never set" for level and displayMode, since the tests expect 30, 23, 0
    // or 1 once the view model has applied them.
    int level = -1;
    long long displayMode = -1;
    std::shared_ptr<CapturePreviewLayer> layer;
    void showCamera() override {
        calls.push_back("show");
        visible = true;
    }
    void hideCamera() override {
        calls.push_back("hide");
        visible = false;
        layer.reset();
    }
    void setCaptureLayer(std::shared_ptr<CapturePreviewLayer> l) override { layer = std::move(l); }
    void attachCaptureLayer() override { calls.push_back("attach"); }
    void applyMode(CameraMode m, bool l) override {
        calls.push_back("mode");
        mode = m;
        large = l;
    }
    void setLevel(WindowLevel l) override { level = l.rawValue; }
    void updateFrameSizeButtons(CameraMode, bool) override { calls.push_back("buttons"); }
    void applyDisplayMode(long long m) override {
        calls.push_back("display");
        displayMode = m;
    }
};

// The delegate switches the camera off the way a controller would: it writes cameraOn false into
// the shared defaults and posts CameraStateChanged. The view model then learns of it through the
// notification. center and defaults are not owned, and they must be set before stopCamera runs.
struct StopCameraDelegate : CameraViewModelDelegate {
    NotificationCenter* center = nullptr;
    UserDefaults* defaults = nullptr;
    int stops = 0;
    void stopCamera() override {
        ++stops;
        Util::set(*defaults, DefaultsValue(false), PreferenceKey::cameraOn);
        center->post(PreferenceNotification::CameraStateChanged);
    }
};

class CameraViewModelTest : public ::testing::Test {
protected:
    void SetUp() override { make(); }
    // The view model is dropped while the center, session and view it was given are still alive.
    void TearDown() override { vm.reset(); }
    // The view model is rebuilt from the fixture's current fields. The lambdas capture this, so
    // later changes to signedIn, allowed, screenWidth and popoverShown are read at call time
    // without rebuilding. session and view are taken when make runs, so replacing them needs
    // another make.
    void make() {
        // The old view model is reset first, so at most one exists at a time on the shared center.
        vm.reset();
        CameraViewModel::Environment env;
        env.account = pm::test::accountStateOf([this] { return signedIn; });
        env.recording = &recording;
        env.allowRecording = [this] { return allowed; };
        env.firstScreenWidth = [this] { return screenWidth; };
        env.session = session;
        env.center = center.get();
        env.defaults = &defaults;
        vm = std::make_unique<CameraViewModel>(std::move(env));
        vm->setDelegate(view);
        vm->setStatusViewState([this] { return popoverShown; });
    }
    // This puts every reason to show the camera to false, idle with the popover closed, and
    // refreshes so a shown camera hides between phases of a test.
    void hideAll() {
        state = State::Idle;
        popoverShown = false;
        vm->refreshPreview(false);
    }
    // The flag the status-view lambda returns is changed first, then the notification is posted.
    // The view model acts on the post and reads the flag through the lambda.
    void setPopover(bool shown) {
        popoverShown = shown;
        center->post("StatusViewStateChanged");
    }

    // The view model's own settings, in a file of this test.
    UserDefaults defaults{test::makeTempDir("settings") / "defaults.json"};
    bool signedIn = true;
    test::FakeRecordingControl recording;
    // state is a reference into the fake recording control, so assigning it changes the state the
    // view model reads.
    State& state = recording.recordState;
    bool allowed = true;
    bool popoverShown = false;
    // nullopt stands for no screen attached, and the frame-size test feeds it through
    // firstScreenWidth.
    std::optional<double> screenWidth = 1920;
    std::shared_ptr<NotificationCenter> center = NotificationCenter::make();
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
    std::unique_ptr<CameraViewModel> vm;
};

// The table expects the camera shown only when signed in with the camera on, and either Starting
// or Recording, or the popover open. Stopping, Idle and Error show it only with the popover,
// except that Error is listed only without it.
TEST_F(CameraViewModelTest, ShowsOnlyWhenSignedInCameraOnAndRecordingOrPopoverOpen) {
    struct Case {
        bool signedIn, cameraOn;
        State state;
        bool popover;
        bool shown;
    };
    const Case cases[] = {
        {false, true, State::Recording, true, false},  // signed out: never
        {true, false, State::Recording, true, false},  // camera off: never
        {true, true, State::Idle, false, false},      {true, true, State::Idle, true, true},
        {true, true, State::Starting, false, true},   {true, true, State::Recording, false, true},
        {true, true, State::Stopping, false, false},  {true, true, State::Stopping, true, true},
        {true, true, State::Error, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "signedIn " << c.signedIn << " cameraOn " << c.cameraOn << " state "
                                          << int(c.state) << " popover " << c.popover);
        // Each case gets a fresh view and session, and SetUp then rebuilds the view model around
        // them. The defaults persist, which is why cameraOn is set again in every case.
        view = std::make_shared<RecordingView>();
        session = std::make_shared<FakeSession>();
        SetUp();
        signedIn = c.signedIn;
        state = c.state;
        popoverShown = c.popover;
        Util::set(defaults, DefaultsValue(c.cameraOn), PreferenceKey::cameraOn);
        vm->refreshPreview(false);
        EXPECT_EQ(vm->previewShown(), c.shown);
        EXPECT_EQ(view->visible, c.shown);
        // A shown camera costs exactly one open; the hidden cases never touch the session.
        EXPECT_EQ(session->calls.size(), c.shown ? 1u : 0u);
    }
}

TEST_F(CameraViewModelTest, PopoverOpensAndClosesTheCameraUnlessRecording) {
    setPopover(true);
    EXPECT_TRUE(view->visible);
    setPopover(false);
    EXPECT_FALSE(view->visible);
    // Opening and then closing the popover outside a recording gives one open followed by one
    // close.
    EXPECT_EQ(session->calls, (std::vector<std::string>{"open cam-1", "close"}));

    // While recording the popover closing leaves the camera up.
    state = State::Recording;
    setPopover(true);
    setPopover(false);
    EXPECT_TRUE(view->visible);
    EXPECT_TRUE(vm->previewShown());

    // Recording stops with the popover closed: the camera goes.
    state = State::Idle;
    vm->refreshPreview(false);
    EXPECT_FALSE(view->visible);
    EXPECT_EQ(session->calls.back(), "close");
}

// With allowRecording returning false, the popover notification neither shows the view nor opens
// the session.
TEST_F(CameraViewModelTest, PopoverNotificationIgnoredWithoutPermissions) {
    allowed = false;
    setPopover(true);
    EXPECT_FALSE(view->visible);
    EXPECT_TRUE(session->calls.empty());
}

TEST_F(CameraViewModelTest, CameraChangeReopensTheShownCameraAndReappliesSettings) {
    state = State::Recording;
    vm->refreshPreview(false);
    vm->refreshPreview(false);  // already shown: nothing again
    EXPECT_EQ(session->calls, (std::vector<std::string>{"open cam-1"}));

    session->picked = "cam-2";
    // A frame value of 0 is stored before the change, and the test expects MiniCircular at level
    // 30 to be applied after the reopen.
    Util::set(defaults, DefaultsValue(std::int64_t(0)), PreferenceKey::cameraFrame);
    view->calls.clear();
    center->post(PreferenceNotification::CameraChanged);
    EXPECT_EQ(session->calls.back(), "open cam-2");
    // The reopen shows and attaches again, and the expected list pins the order of the settings
    // calls that follow, with display, mode and buttons repeated.
    EXPECT_EQ(view->calls,
              (std::vector<std::string>{"show", "attach", "mode", "buttons", "display", "display", "mode", "buttons"}));
    EXPECT_EQ(view->mode, CameraMode::MiniCircular);
    EXPECT_EQ(view->level, 30);
    // The view must hold the layer made by the cam-2 open, not the earlier one.
    EXPECT_EQ(view->layer, session->layer);
}

TEST_F(CameraViewModelTest, CameraThatCannotBeOpenedShowsNothingAndHidesAShownOne) {
    state = State::Recording;
    session->opens = false;
    vm->refreshPreview(false);
    EXPECT_FALSE(vm->previewShown());
    EXPECT_FALSE(view->visible);

    session->opens = true;
    vm->refreshPreview(false);  // the next refresh tries again
    EXPECT_TRUE(view->visible);

    // The camera disappears: the forced reopen fails and the window hides
    // with its session closed.
    session->opens = false;
    center->post(PreferenceNotification::CameraChanged);
    EXPECT_FALSE(view->visible);
    EXPECT_FALSE(vm->previewShown());
    EXPECT_EQ(session->calls.back(), "close");

    // A shown camera whose stream ended is opened again at the next refresh.
    session->opens = true;
    vm->refreshPreview(false);
    ASSERT_TRUE(view->visible);
    session->calls.clear();
    vm->refreshPreview(false);
    EXPECT_TRUE(session->calls.empty());
    // delivering turns false while the layer is still held, so the refresh opens again, with no
    // close logged in between.
    session->streamEnded = true;
    vm->refreshPreview(false);
    EXPECT_EQ(session->calls, (std::vector<std::string>{"open cam-1"}));
    session->streamEnded = false;
    hideAll();

    state = State::Recording;
    session->picked = "";  // no camera at all: no open tried
    session->calls.clear();
    vm->refreshPreview(false);
    EXPECT_TRUE(session->calls.empty());
    EXPECT_FALSE(view->visible);
}

// popoverShown alone keeps the camera up here, so switching the camera off is the only thing that
// can hide it.
TEST_F(CameraViewModelTest, CameraSwitchedOffHidesAndClosesTheSession) {
    popoverShown = true;
    auto stopper = std::make_shared<StopCameraDelegate>();
    stopper->center = center.get();
    stopper->defaults = &defaults;
    vm->setCameraViewModelDelegate(stopper);
    vm->refreshPreview(false);
    ASSERT_TRUE(view->visible);
    // The close request goes to the delegate, whose stopCamera writes the default and posts. The
    // view hides and the session closes in reaction to that post.
    vm->closeRequested();
    EXPECT_EQ(stopper->stops, 1);
    // The fallback of true means a false result proves the value was written.
    EXPECT_FALSE(Util::boolean(defaults, PreferenceKey::cameraOn, true));
    EXPECT_FALSE(view->visible);
    EXPECT_EQ(session->calls.back(), "close");

    // Without a desktop controller the close button switches it off too.
    Util::set(defaults, DefaultsValue(true), PreferenceKey::cameraOn);
    // With the popover still open, turning the camera on again and posting shows it anew.
    center->post(PreferenceNotification::CameraStateChanged);
    ASSERT_TRUE(view->visible);
    // With no delegate, closeRequested writes cameraOn false itself and hides the view.
    vm->setCameraViewModelDelegate({});
    vm->closeRequested();
    EXPECT_FALSE(Util::boolean(defaults, PreferenceKey::cameraOn, true));
    EXPECT_FALSE(view->visible);
}

TEST_F(CameraViewModelTest, FrameSizeDefaultsToTheScreenAndAStoredValueWins) {
    struct Case {
        std::optional<double> width;
        std::optional<std::int64_t> stored;
        CameraFrameSize expected;
    };
    // Without a stored value, widths of 1920 and 2560 give Large and 1680 gives Small. A stored 0
    // or 1 wins over the width, a stored 7 falls back to the width's default, and a missing screen
    // gives Small.
    const Case cases[] = {
        {1920, std::nullopt, CameraFrameSize::Large},
        {2560, std::nullopt, CameraFrameSize::Large},
        {1680, std::nullopt, CameraFrameSize::Small},
        {1440, 1, CameraFrameSize::Large},
        {2560, 0, CameraFrameSize::Small},
        {1920, 7, CameraFrameSize::Large},                     // out of range: the default
        {std::nullopt, std::nullopt, CameraFrameSize::Small},  // no screen attached
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "width " << c.width.value_or(-1) << " stored " << c.stored.value_or(-1));
        screenWidth = c.width;
        if (c.stored) {
            Util::set(defaults, DefaultsValue(*c.stored), PreferenceKey::cameraFrameSize);
        } else {
            // The key is removed so that a value stored for an earlier case does not leak into
            // this one.
            defaults.remove(PreferenceKey::cameraFrameSize);
        }
        EXPECT_EQ(vm->frameSize(), c.expected);
    }
}

TEST_F(CameraViewModelTest, SavedFrameSizeAndSettingsReachAShownCameraOnly) {
    screenWidth = 1680;
    Util::set(defaults, DefaultsValue(std::int64_t(2)), PreferenceKey::cameraFrame);
    vm->saveCameraFrameSize(CameraFrameSize::Large);  // hidden: nothing happens
    EXPECT_TRUE(view->calls.empty());
    // Large is stored as 1, and Small is stored as 0 further down.
    EXPECT_EQ(Util::optionalInteger(defaults, PreferenceKey::cameraFrameSize), 1);

    popoverShown = true;
    vm->refreshPreview(false);
    EXPECT_TRUE(view->large);
    // The stored frame of 2 comes out as MiniOval once the camera is shown.
    EXPECT_EQ(view->mode, CameraMode::MiniOval);
    EXPECT_EQ(view->displayMode, 0);

    vm->saveCameraFrameSize(CameraFrameSize::Small);
    EXPECT_FALSE(view->large);
    EXPECT_EQ(Util::optionalInteger(defaults, PreferenceKey::cameraFrameSize), 0);

    Util::set(defaults, DefaultsValue(std::int64_t(1)), PreferenceKey::cameraFrame);
    Util::set(defaults, DefaultsValue(std::int64_t(1)), PreferenceKey::videoDisplayMode);
    // CameraSettingsChanged makes the shown view reapply the frame and display mode: a frame of 1
    // gives FullScreen at level 23, and a display mode of 1 reaches the view.
    center->post(PreferenceNotification::CameraSettingsChanged);
    EXPECT_EQ(view->mode, CameraMode::FullScreen);
    EXPECT_EQ(view->level, 23);
    EXPECT_EQ(view->displayMode, 1);
}

}  // namespace
}  // namespace pm
