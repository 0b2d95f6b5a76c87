// The status view model against fakes: its state table, its actions and its
// device lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "app/app_settings.h"
#include "app/status/status_fakes.h"
#include "app/status/status_view_model.h"
#include "platform/clock.h"
#include "platform/defaults.h"
#include "platform/display_session.h"
#include "platform/notifications.h"
#include "recording/fake_recording_control.h"
#include "support/fake_account_state.h"
#include "support/preference_keys.h"
#include "support/support_fakes.h"
#include "support/util.h"

namespace pm {
namespace {

using State = RecordManager::State;
using Calls = std::vector<std::string>;

struct World {
    test::FakeRecordingControl recording;
    State& state = recording.recordState;
    bool signedIn = true;
    bool allowed = true;
    std::vector<bool> policy;  // activation policy changes (true: accessory)
    std::vector<std::string> chosenCameras, chosenMics;
    nlohmann::json videoList = nlohmann::json::parse(R"([{"uniqueID": "cam-1", "localizedName": "Front"}])");
    nlohmann::json audioList = nlohmann::json::parse(R"([{"uniqueID": "mic-1", "localizedName": "Built-in"}])");
    std::optional<std::string> picked;
    std::string micID;
    std::string captureProblem;  // why the screen cannot be recorded; empty: it can
    std::string shareProblem;    // why the desktop's screen sharing failed the last time
    std::function<bool()> askPortalAgain;  // none: the portal is never asked again
};

// The permission state and the devices of the world.
class WorldDevices : public StatusDevices {
public:
    explicit WorldDevices(World& world) : world_(world) {}
    GatekeeperStatus permissionStatus() const override {
        return GatekeeperStatus{world_.allowed, world_.allowed ? 3 : 2, 3};
    }
    std::optional<nlohmann::json> videoDeviceInfoList() const override { return world_.videoList; }
    std::optional<nlohmann::json> audioDeviceInfoList() const override { return world_.audioList; }
    std::optional<std::string> pickedCamera() const override { return world_.picked; }
    std::string micID() const override { return world_.micID; }
    void setUserChosenCamera(const std::string& identifier) override { world_.chosenCameras.push_back(identifier); }
    void setUserChosenMic(const std::string& identifier) override { world_.chosenMics.push_back(identifier); }

private:
    World& world_;
};

class StatusViewModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* key : {PreferenceKey::micOn, PreferenceKey::cameraOn, PreferenceKey::isRecording,
                                PreferenceKey::camera, PreferenceKey::mic})
            settings.defaults.remove(key);
        executor = std::make_shared<test::FakeExecutor>();
        mic = std::make_shared<test::FakeMicLevel>();
        studio = std::make_shared<test::FakeStudio>();
        view = std::make_shared<test::RecordingView>();
        vm = StatusViewModel::make(environment(), studio);
        vm->setDelegate(view);
    }

    StatusViewModel::Environment environment() {
        StatusViewModel::Environment env;
        env.recording = &world.recording;
        env.account = pm::test::accountStateOf([this] { return world.signedIn; });
        env.devices = std::make_shared<WorldDevices>(world);
        env.actionExecutor = executor;
        env.micLevel = mic;
        env.setActivationPolicy = [this](bool accessory) { world.policy.push_back(accessory); };
        env.editTimeline = [this] { view->calls.push_back("studio over the last hour"); };
        env.screenCaptureProblem = [this] { return world.captureProblem; };
        env.screenShareProblem = [this] { return world.shareProblem; };
        env.askPortalAgain = [this] { return world.askPortalAgain && world.askPortalAgain(); };
        env.center = center;
        env.preferences = &settings.preferences;
        env.clock = &systemClock();  // the program's clock, as main hands it
        return env;
    }

    bool isRecordingSetting() { return Util::boolean(settings.defaults, PreferenceKey::isRecording, false); }

    test::AppSettings settings;
    World world;
    // The program's notification centre, as main hands it: the one the
    // settings post in.
    std::shared_ptr<NotificationCenter> center = settings.center;
    std::shared_ptr<test::FakeExecutor> executor;
    std::shared_ptr<test::FakeMicLevel> mic;
    std::shared_ptr<test::FakeStudio> studio;
    std::shared_ptr<test::RecordingView> view;
    std::shared_ptr<StatusViewModel> vm;
};

TEST_F(StatusViewModelTest, RecordStateTable) {
    struct Case {
        State state;
        Calls expected;
    };
    const std::vector<Case> cases = {
        {State::Starting, {"showRecordStarting", "beginRecordTransition"}},
        {State::Stopping, {"disableRecordButton", "beginRecordTransition"}},
        {State::Idle, {"showRecordStopped", "endRecordTransition"}},
        {State::Error, {"showRecordStopped", "endRecordTransition"}},
        {State::Recording, {"showRecording", "endRecordTransition"}},
    };
    for (const auto& c : cases) {
        world.state = c.state;
        view->calls.clear();
        vm->refreshRecordState();
        EXPECT_EQ(view->calls, c.expected) << RecordManager::stateName(c.state);
    }
    // The model callback refreshes the record state, then the switches.
    world.state = State::Recording;
    Util::set(settings.defaults, DefaultsValue(false), PreferenceKey::cameraOn);
    view->calls.clear();
    vm->didUpdateRecordState();
    EXPECT_EQ(view->calls,
              (Calls{"showRecording", "endRecordTransition", "enableDeviceMenus", "showCameraOff", "showMicOn"}));
}

TEST_F(StatusViewModelTest, UserStateTable) {
    struct Case {
        bool signedIn, allowed;
        Calls refresh;        // refreshUserState()
        Calls didUpdateUser;  // didUpdateUserState()
    };
    const std::vector<Case> cases = {
        {true, true, {"showLoggedIn", "showCaptureProblem"}, {"showWindow", "showLoggedIn", "showCaptureProblem"}},
        {true, false, {"showPermissionRequest", "showCaptureProblem"}, {"showPermissionRequest", "showCaptureProblem"}},
        {false, true, {"showLoggedOut", "showCaptureProblem"}, {}},
        {false, false, {"showLoggedOut", "showCaptureProblem"}, {}},
    };
    for (const auto& c : cases) {
        world.signedIn = c.signedIn;
        world.allowed = c.allowed;
        view->calls.clear();
        vm->refreshUserState();
        EXPECT_EQ(view->calls, c.refresh) << c.signedIn << c.allowed;
        view->calls.clear();
        vm->didUpdateUserState();
        EXPECT_EQ(view->calls, c.didUpdateUser) << c.signedIn << c.allowed;
    }
}

TEST_F(StatusViewModelTest, RecordAcrossStudioVisibility) {
    // Studio visible: refused, nothing changes.
    studio->visible = true;
    vm->record();
    EXPECT_EQ(view->calls, (Calls{"hideWindow", "showStartRecordError"}));
    EXPECT_TRUE(executor->calls.empty());
    EXPECT_FALSE(isRecordingSetting());
    EXPECT_TRUE(world.policy.empty());

    // Studio hidden: the button is disabled before the start, the setting
    // is stored after it, then the policy and the window.
    studio->visible = false;
    view->calls.clear();
    bool disabledBeforeStart = false;
    executor->onCall = [&](const std::string& c) {
        if (c == "startRecording") disabledBeforeStart = view->calls == Calls{"disableRecordButton"};
    };
    int recordingStatePosts = 0;
    auto token = center->addObserver(PreferenceNotification::DidUpdateRecordingState,
                                     [&](const std::string&) { ++recordingStatePosts; });
    vm->record();
    EXPECT_TRUE(disabledBeforeStart);
    EXPECT_EQ(executor->calls, (Calls{"startRecording"}));
    EXPECT_TRUE(isRecordingSetting());
    EXPECT_EQ(recordingStatePosts, 1);
    EXPECT_EQ(world.policy, (std::vector<bool>{true}));
    EXPECT_EQ(view->calls, (Calls{"disableRecordButton", "hideWindow"}));

    view->calls.clear();
    vm->stopRecord();
    EXPECT_EQ(executor->calls, (Calls{"startRecording", "stopRecording"}));
    EXPECT_EQ(view->calls, (Calls{"disableRecordButton", "hideWindow"}));
    EXPECT_FALSE(isRecordingSetting());
    EXPECT_EQ(world.policy, (std::vector<bool>{true, false}));
}

// A session whose screen cannot be captured (Wayland without a usable
// portal): the popover says why before Record is pressed, and Record
// explains instead of starting a black recording. Where the screen can be
// captured the notice is empty and Record starts.
TEST_F(StatusViewModelTest, CaptureProblemIsShownBeforeRecordAndRecordExplainsInsteadOfStarting) {
    const std::string problem = "Pelmarot cannot record the screen here. The portal is missing.";
    struct Case {
        std::string problem;
        std::string notice;  // the popover's notice after it appears
        Calls recordCalls;   // the view's calls when Record is pressed
        Calls executorCalls;
        bool recordingSetting;
    };
    const std::vector<Case> cases = {
        {problem, problem, {"explainCaptureProblem"}, {}, false},
        {"", "", {"disableRecordButton", "hideWindow"}, {"startRecording"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        settings.defaults.remove(PreferenceKey::isRecording);
        world.captureProblem = c.problem;
        view->captureProblem = "stale";
        executor->calls.clear();
        vm->viewWillAppear();
        EXPECT_EQ(view->captureProblem, c.notice);
        view->calls.clear();
        vm->record();
        EXPECT_EQ(view->calls, c.recordCalls);
        EXPECT_EQ(view->explainedProblem, c.notice);
        EXPECT_EQ(executor->calls, c.executorCalls);
        EXPECT_EQ(isRecordingSetting(), c.recordingSetting);
        vm->viewWillDisappear();
        view->explainedProblem.clear();
    }
}

// On Wayland the desktop portal is asked after the start: while it is, the
// popover says so and Record explains the wait; the answer, posted when it
// comes, replaces the notice at once in the open popover, and Record starts.
TEST_F(StatusViewModelTest, TheNoticeFollowsThePortalsLateAnswer) {
    const std::string checking = "Pelmarot is still asking the desktop portal whether it may record the screen.";
    world.captureProblem = checking;
    vm->viewWillAppear();
    EXPECT_EQ(view->captureProblem, checking);
    vm->record();
    EXPECT_EQ(view->explainedProblem, checking);
    EXPECT_EQ(executor->calls, Calls{});

    world.captureProblem = "";
    view->calls.clear();
    center->post(kDisplaySessionChanged);
    EXPECT_EQ(view->calls, Calls{"showCaptureProblem"});
    EXPECT_EQ(view->captureProblem, "");
    vm->record();
    EXPECT_EQ(executor->calls, Calls{"startRecording"});
    vm->viewWillDisappear();
}

// A portal too slow to answer at login is asked again at the next Record:
// Record explains that it is being asked instead of refusing for good, and
// once the answer is posted, Record starts.
TEST_F(StatusViewModelTest, RecordAsksASilentPortalAgain) {
    const std::string silent = "Pelmarot cannot record the screen here. The desktop portal did not answer in time.";
    const std::string checking = "Pelmarot is still asking the desktop portal whether it may record the screen.";
    int asked = 0;
    world.askPortalAgain = [&] {
        if (world.captureProblem != silent) return false;
        ++asked;
        world.captureProblem = checking;
        return true;
    };
    world.captureProblem = silent;
    vm->viewWillAppear();
    vm->record();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(view->explainedProblem, checking);
    EXPECT_EQ(executor->calls, Calls{});

    world.captureProblem = "";
    center->post(kDisplaySessionChanged);
    vm->record();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(executor->calls, Calls{"startRecording"});
    vm->viewWillDisappear();
}

// A portal that could not share the screen: its reason, posted when the
// recording failed, stays in the popover's notice (and is there when it
// opens again), yet Record still asks the desktop again. A problem of the
// session itself comes first.
TEST_F(StatusViewModelTest, TheLastScreenSharingFailureStaysInViewAndRecordStillTries) {
    vm->viewWillAppear();
    EXPECT_EQ(view->captureProblem, "");
    const std::string failed =
        "The last recording did not start: the desktop portal could not start sharing the screen.";
    world.shareProblem = failed;
    center->post(kDisplaySessionChanged);
    EXPECT_EQ(view->captureProblem, failed);
    vm->viewWillDisappear();
    view->captureProblem = "stale";
    vm->viewWillAppear();
    EXPECT_EQ(view->captureProblem, failed);
    vm->record();
    EXPECT_EQ(executor->calls, Calls{"startRecording"});
    EXPECT_EQ(view->explainedProblem, "");

    world.captureProblem = "Pelmarot cannot record the screen here.";
    vm->viewWillAppear();
    EXPECT_EQ(view->captureProblem, world.captureProblem);
    vm->viewWillDisappear();
}

TEST_F(StatusViewModelTest, WithoutViewRefreshesAreSilentButRecordingStarts) {
    view.reset();  // the weak delegate is gone
    vm->refreshUserState();
    vm->refreshRecordState();
    vm->openWindow();
    vm->closeWindow();
    vm->loadCameras();
    vm->record();
    EXPECT_EQ(executor->calls, (Calls{"startRecording"}));
    EXPECT_TRUE(isRecordingSetting());
    EXPECT_EQ(world.policy, (std::vector<bool>{true}));
}

TEST_F(StatusViewModelTest, MenuActionsReachExecutorAndWindow) {
    struct Case {
        void (StatusViewModel::*action)();
        Calls executor;
        Calls view;
    };
    const std::vector<Case> cases = {
        {&StatusViewModel::signin, {"login"}, {"hideWindow"}},
        {&StatusViewModel::preferences, {"showPreferences"}, {"hideWindow"}},
        {&StatusViewModel::help, {"openFAQ"}, {"hideWindow"}},
        {&StatusViewModel::quit, {"quitIfPossible"}, {"hideWindow"}},
        // A pause hides the popover, so that the studio its stop opens is not under it.
        {&StatusViewModel::snooze30Minutes, {"snooze30Minutes"}, {"hideWindow"}},
        {&StatusViewModel::snoozeNextHour, {"snoozeNextHour"}, {"hideWindow"}},
        {&StatusViewModel::snoozeNext24Hours, {"snoozeNext24Hours"}, {"hideWindow"}},
        // "Edit timeline" hides the popover, then opens the studio over the last hour.
        {&StatusViewModel::editTimeline, {}, {"hideWindow", "studio over the last hour"}},
    };
    for (const auto& c : cases) {
        executor->calls.clear();
        view->calls.clear();
        ((*vm).*c.action)();
        EXPECT_EQ(executor->calls, c.executor);
        EXPECT_EQ(view->calls, c.view);
    }
    // Quit hides the window before asking the executor.
    bool hiddenFirst = false;
    view->calls.clear();
    executor->onCall = [&](const std::string&) { hiddenFirst = view->calls == Calls{"hideWindow"}; };
    vm->quit();
    EXPECT_TRUE(hiddenFirst);
}

// A paused recording is not running: a quit during the pause must not start
// it again at the next launch.
TEST_F(StatusViewModelTest, PausingARecordingClearsTheRecordingSetting) {
    vm->record();
    ASSERT_TRUE(isRecordingSetting());
    for (auto pause :
         {&StatusViewModel::snooze30Minutes, &StatusViewModel::snoozeNextHour, &StatusViewModel::snoozeNext24Hours}) {
        vm->record();
        ((*vm).*pause)();
        EXPECT_FALSE(isRecordingSetting());
        EXPECT_FALSE(world.policy.back()) << "still an accessory application while paused";
    }
}

// What the settings menu shows of a pause: until when it lasts, in local
// time, and nothing once it was ended or has run out.
TEST_F(StatusViewModelTest, APauseSaysUntilWhenItLastsAndNothingOnceOver) {
    // 10:00 local time on some day.
    std::tm morning{};
    morning.tm_year = 126, morning.tm_mon = 5, morning.tm_mday = 10, morning.tm_hour = 10, morning.tm_isdst = -1;
    const double now = static_cast<double>(std::mktime(&morning));
    const test::FixedClock clock(now);
    std::optional<double>& end = world.recording.pauseEnd;
    auto env = environment();
    env.clock = &clock;
    auto paused = StatusViewModel::make(env, studio);
    struct Case {
        const char* name;
        std::optional<double> end;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {"not paused", std::nullopt, std::nullopt},
        {"for 30 minutes", now + 30 * 60, "Paused until 10:30"},
        {"for 1 hour", now + 60 * 60, "Paused until 11:00"},
        {"for 24 hours", now + 24 * 60 * 60, "Paused until tomorrow, 10:00"},
        {"run out, its timer not yet fired", now - 1, std::nullopt},
        {"ended by Record", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        end = c.end;
        EXPECT_EQ(paused->pauseText(), c.shown);
    }
    // "Resume recording" is the record button: it ends the pause and records.
    executor->calls.clear();
    end = now + 30 * 60;
    paused->resumeRecording();
    EXPECT_EQ(executor->calls, Calls{"startRecording"});
    EXPECT_TRUE(isRecordingSetting());
}

// A pause stops the recording and the editor opens on it: "Resume recording"
// then asks to close the editor (its recording stays in the timeline) rather
// than refusing with "Close the editor before you start a new recording.".
TEST_F(StatusViewModelTest, ResumeWhileTheEditorShowsAsksToCloseItAndRecords) {
    auto paused = StatusViewModel::make(environment(), studio);
    paused->setDelegate(view);
    for (const bool agree : {false, true}) {
        SCOPED_TRACE(agree ? "closes the editor" : "keeps the editor");
        studio->visible = true;
        studio->closes = 0;
        view->calls.clear();
        executor->calls.clear();
        view->resumeClosesEditor = agree;
        paused->resumeRecording();
        EXPECT_EQ(std::count(view->calls.begin(), view->calls.end(), "confirmResumeClosingEditor"), 1);
        EXPECT_EQ(std::count(view->calls.begin(), view->calls.end(), "showStartRecordError"), 0)
            << "the dead end: the error that says to close the editor first";
        EXPECT_EQ(studio->closes, agree ? 1 : 0);
        EXPECT_EQ(executor->calls, agree ? Calls{"startRecording"} : Calls{});
        EXPECT_EQ(isRecordingSetting(), agree);
    }
    // Without the editor nothing is asked.
    view->calls.clear();
    executor->calls.clear();
    paused->resumeRecording();
    EXPECT_EQ(std::count(view->calls.begin(), view->calls.end(), "confirmResumeClosingEditor"), 0);
    EXPECT_EQ(executor->calls, Calls{"startRecording"});
}

TEST_F(StatusViewModelTest, AppearingDrivesLevelMeterOnlyWithPermissions) {
    world.allowed = false;
    vm->viewWillAppear();
    EXPECT_TRUE(vm->isShown());
    EXPECT_EQ(mic->starts, 0);
    EXPECT_FALSE(mic->didChange);
    EXPECT_EQ(view->levels.back(), 0.0f);

    vm->viewWillDisappear();
    world.allowed = true;
    view->calls.clear();
    vm->viewWillAppear();
    EXPECT_EQ(mic->starts, 1);
    ASSERT_TRUE(mic->didChange);
    EXPECT_EQ(view->calls, (Calls{"showLoggedIn", "showCaptureProblem", "showRecordStopped", "endRecordTransition",
                                  "enableDeviceMenus", "showCameraOn", "showMicOn", "updateMicLevel"}));
    mic->didChange(0.5f);
    EXPECT_EQ(view->levels.back(), 0.5f);

    int stopsBefore = mic->stops;
    vm->viewWillDisappear();
    EXPECT_FALSE(vm->isShown());
    EXPECT_EQ(mic->stops, stopsBefore + 2);  // the meter's stop, then the shared observer's
    EXPECT_FALSE(mic->didChange);
    EXPECT_EQ(view->levels.back(), 0.0f);
}

TEST_F(StatusViewModelTest, MicSwitchNotificationsFollowShownState) {
    vm->viewWillAppear();  // registers the device observers
    int starts = mic->starts;
    vm->stopMic();  // posts "MicStateChanged"
    EXPECT_FALSE(Util::boolean(settings.defaults, PreferenceKey::micOn, true));
    EXPECT_EQ(view->calls.back(), "updateMicLevel");  // stopped: level 0
    EXPECT_EQ(mic->starts, starts);
    view->calls.clear();
    vm->startMic();
    EXPECT_EQ(mic->starts, starts + 1);
    EXPECT_EQ((Calls(view->calls.begin(), view->calls.begin() + 4)),
              (Calls{"enableDeviceMenus", "showCameraOn", "showMicOn", "showRecordStopped"}));
    // Hidden: a switch change stops the meter rather than starting it.
    vm->viewWillDisappear();
    starts = mic->starts;
    vm->startMic();
    EXPECT_EQ(mic->starts, starts);
}

// Without a camera both views show the camera switch as "no camera",
// whatever the setting; a camera that comes back shows the setting again.
TEST_F(StatusViewModelTest, WithoutACameraTheSwitchSaysSoWhateverTheSetting) {
    Util::set(settings.defaults, DefaultsValue(true), PreferenceKey::cameraOn);
    world.videoList = nlohmann::json::array();
    view->calls.clear();
    vm->refreshToggles();
    EXPECT_EQ(view->calls, (Calls{"enableDeviceMenus", "showNoCamera", "showMicOn"}));
    world.videoList = nlohmann::json::parse(R"([{"uniqueID": "cam-1", "localizedName": "Front"}])");
    view->calls.clear();
    vm->refreshToggles();
    EXPECT_EQ(view->calls, (Calls{"enableDeviceMenus", "showCameraOn", "showMicOn"}));
    // The same for the microphone: none listed, the switch says so.
    Util::set(settings.defaults, DefaultsValue(true), PreferenceKey::micOn);
    world.audioList = nlohmann::json::array();
    view->calls.clear();
    vm->refreshToggles();
    EXPECT_EQ(view->calls, (Calls{"enableDeviceMenus", "showCameraOn", "showNoMic"}));
    EXPECT_TRUE(Util::boolean(settings.defaults, PreferenceKey::micOn, false));  // the setting stays
}

TEST_F(StatusViewModelTest, CameraSwitches) {
    Util::set(settings.defaults, DefaultsValue(false), PreferenceKey::micOn);
    vm->stopCamera();
    EXPECT_FALSE(Util::boolean(settings.defaults, PreferenceKey::cameraOn, true));
    EXPECT_FALSE(
        Util::boolean(settings.defaults, PreferenceKey::micOn, true));  // stopCamera leaves the microphone alone
    vm->startCamera();
    EXPECT_TRUE(Util::boolean(settings.defaults, PreferenceKey::cameraOn, false));
    EXPECT_TRUE(Util::boolean(settings.defaults, PreferenceKey::micOn, false));  // startCamera turns it on too
}

// Two view models handed two settings files: each switch and each choice is
// written to its own model's file only, and each model shows its own.
TEST_F(StatusViewModelTest, EachModelKeepsToTheSettingsItWasHanded) {
    test::AppSettings other;
    auto otherEnv = environment();
    otherEnv.preferences = &other.preferences;
    otherEnv.center = other.center;
    const auto otherVm = StatusViewModel::make(otherEnv, studio);
    const auto otherView = std::make_shared<test::RecordingView>();
    otherVm->setDelegate(otherView);

    vm->stopMic();
    otherVm->startMic();
    otherVm->stopCamera();
    vm->selectMic("mic-mine");
    otherVm->selectVideoDevice("cam-theirs");
    {
        // Read back from the files themselves.
        UserDefaults mine(settings.file), theirs(other.file);
        EXPECT_EQ(Util::optionalBool(mine, PreferenceKey::micOn), false);
        EXPECT_EQ(Util::string(mine, PreferenceKey::mic), std::optional<std::string>("mic-mine"));
        EXPECT_FALSE(mine.contains(PreferenceKey::cameraOn));
        EXPECT_FALSE(mine.contains(PreferenceKey::camera));
        EXPECT_EQ(Util::optionalBool(theirs, PreferenceKey::micOn), true);
        EXPECT_EQ(Util::optionalBool(theirs, PreferenceKey::cameraOn), false);
        EXPECT_EQ(Util::string(theirs, PreferenceKey::camera), std::optional<std::string>("cam-theirs"));
        EXPECT_FALSE(theirs.contains(PreferenceKey::mic));
    }
    view->calls.clear();
    otherView->calls.clear();
    vm->refreshToggles();
    otherVm->refreshToggles();
    EXPECT_EQ(view->calls, (Calls{"enableDeviceMenus", "showCameraOn", "showMicOff"}));  // the camera's default: on
    EXPECT_EQ(otherView->calls, (Calls{"enableDeviceMenus", "showCameraOff", "showMicOn"}));

    // A sign-out's reset clears only the settings it was handed.
    other.preferences.resetAll();
    EXPECT_FALSE(other.defaults.contains(PreferenceKey::micOn));
    EXPECT_EQ(Util::optionalBool(settings.defaults, PreferenceKey::micOn), false);
    EXPECT_EQ(Util::string(settings.defaults, PreferenceKey::mic), std::optional<std::string>("mic-mine"));
}

TEST_F(StatusViewModelTest, DeviceListsAndChoices) {
    world.videoList = nlohmann::json::parse(R"([
        {"uniqueID": "cam-1", "localizedName": "Front"},
        "not a device",
        {"localizedName": "No id"},
        {"uniqueID": 7, "localizedName": "Bad id"}
    ])");
    world.picked = "cam-1";
    vm->loadCameras();
    EXPECT_EQ(view->cameras, (std::vector<Device>{{"cam-1", "Front"}, {"", "No id"}, {"", "Bad id"}}));
    EXPECT_EQ(view->selectedCamera, "cam-1");

    world.audioList = nlohmann::json::array();
    world.micID = "";
    vm->loadMics();
    EXPECT_TRUE(view->mics.empty());
    EXPECT_EQ(view->selectedMic, "");
    world.picked.reset();
    world.videoList = nlohmann::json::array();
    vm->loadCameras();
    EXPECT_TRUE(view->cameras.empty());
    EXPECT_EQ(view->selectedCamera, "");

    int cameraPosts = 0, micPosts = 0;
    auto t1 = center->addObserver(PreferenceNotification::CameraChanged, [&](const std::string&) { ++cameraPosts; });
    auto t2 = center->addObserver(PreferenceNotification::MicChanged, [&](const std::string&) { ++micPosts; });
    vm->selectVideoDevice("cam-2");
    vm->selectVideoDevice("cam-2");  // the same choice again still stores and posts
    vm->selectMic("mic-9");
    EXPECT_EQ(cameraPosts, 2);
    EXPECT_EQ(micPosts, 1);
    EXPECT_EQ(Util::string(settings.defaults, PreferenceKey::camera), std::optional<std::string>("cam-2"));
    EXPECT_EQ(Util::string(settings.defaults, PreferenceKey::mic), std::optional<std::string>("mic-9"));
    EXPECT_EQ(world.chosenCameras, (std::vector<std::string>{"cam-2", "cam-2"}));
    EXPECT_EQ(world.chosenMics, (std::vector<std::string>{"mic-9"}));
}

TEST_F(StatusViewModelTest, WindowNotifications) {
    center->post("OpenStatusWindow");
    center->post("CloseStatusWindow");
    EXPECT_EQ(view->calls, (Calls{"showWindow", "hideWindow"}));
}

// The model hears and posts only in the centre it was handed: posts in
// another centre reach none of its observations, and its recording state
// reaches only the observers of its own.
TEST_F(StatusViewModelTest, HearsAndPostsOnlyInTheCentreItWasHanded) {
    const auto other = NotificationCenter::make();
    int own = 0, others = 0;
    auto t1 = center->addObserver(PreferenceNotification::DidUpdateRecordingState, [&](const std::string&) { ++own; });
    auto t2 =
        other->addObserver(PreferenceNotification::DidUpdateRecordingState, [&](const std::string&) { ++others; });
    for (const char* name : {"OpenStatusWindow", "CloseStatusWindow", kDisplaySessionChanged,
                             PreferenceNotification::CameraStateChanged, PreferenceNotification::MicChanged})
        other->post(name);
    EXPECT_TRUE(view->calls.empty()) << view->calls.front();

    studio->visible = false;
    vm->record();
    EXPECT_EQ(own, 1);
    EXPECT_EQ(others, 0);
    view->calls.clear();
    center->post("OpenStatusWindow");
    EXPECT_EQ(view->calls, (Calls{"showWindow"}));
}

// The desktop controller's model shares the class but not the level meter.
class DesktopLikeViewModel : public StatusViewModel {
public:
    static std::shared_ptr<DesktopLikeViewModel> make(Environment env) {
        std::shared_ptr<DesktopLikeViewModel> vm(new DesktopLikeViewModel(std::move(env)));
        vm->init();
        return vm;
    }

protected:
    explicit DesktopLikeViewModel(Environment env) : StatusViewModel(std::move(env), nullptr) {}
    bool drivesMicLevel() const override { return false; }
};

TEST_F(StatusViewModelTest, SubclassNeverDrivesLevelMeterButStopsSharedObserver) {
    auto desktop = DesktopLikeViewModel::make(environment());
    desktop->setDelegate(view);
    desktop->viewWillAppear();
    EXPECT_EQ(mic->starts, 0);
    EXPECT_EQ(mic->stops, 0);
    desktop->viewWillDisappear();
    EXPECT_EQ(mic->stops, 1);
}

TEST(DeviceList, SkipsNonArrays) { EXPECT_TRUE(makeDeviceList(nlohmann::json::object()).empty()); }

}  // namespace
}  // namespace pm
