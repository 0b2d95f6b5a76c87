// The permission window's rules: the count and Done, the rows' states, the
// requests, the one screen poll, and the end once everything is granted.
#include <gtest/gtest.h>

#include "app/app_settings.h"
#include "app/permissions/user_privacy_controller.h"
#include "platform/notifications.h"
#include "support/manual_timers.h"
#include "support/test_util.h"

namespace pm {
namespace {

struct FakeView final : UserPrivacyControllerToView {
    std::vector<std::string> calls;
    int given = -1, total = -1;
    bool doneEnabled = false;
    void reloadRows() override { calls.push_back("reload"); }
    void showStatus(int g, int t, bool d) override {
        given = g;
        total = t;
        doneEnabled = d;
        calls.push_back("status");
    }
    void orderOut() override { calls.push_back("orderOut"); }
    void bringToFront() override { calls.push_back("front"); }
    void stopPlayback() override { calls.push_back("stopPlayback"); }
};

std::vector<UserPrivacyItem> threeItems() {
    return {{"Screen", "s", UserPrivacyType::screen, ""},
            {"Camera", "c", UserPrivacyType::camera, ""},
            {"Mic", "m", UserPrivacyType::mic, ""}};
}

struct PrivacyRig {
    bool camera = true, mic = false, screen = true, active = true;
    int relaunches = 0, launchSteps = 0, allGiven = 0;
    std::vector<UserPrivacyType> enabled, opened;
    std::vector<std::function<void()>> queued;
    test::SteppedTimers timers;
    test::AppSettings settings;  // each rig's own, kept while its gatekeeper is
    // The program's notification centre, as main hands it: the one the
    // settings post in.
    std::shared_ptr<NotificationCenter> center = settings.center;
    std::shared_ptr<Gatekeeper> gate;
    std::shared_ptr<UserPrivacyController> controller;
    FakeView view;

    explicit PrivacyRig(std::vector<UserPrivacyItem> items = threeItems()) {
        Gatekeeper::Environment g;
        g.defaults = &settings.defaults;
        g.cameraAccessible = [this] { return camera; };
        g.micAccessible = [this] { return mic; };
        g.screenCaptureAllowed = [this] { return screen; };
        g.openPrivacySettings = [this](UserPrivacyType t) { opened.push_back(t); };
        g.dispatchMain = [this](std::function<void()> f) { queued.push_back(std::move(f)); };
        gate = Gatekeeper::make(g);
        UserPrivacyController::Environment env;
        env.gateKeeper = gate.get();
        env.center = center.get();
        env.loadItems = [items] { return items; };
        env.timers = &timers;
        env.isApplicationActive = [this] { return active; };
        env.relaunch = [this] { ++relaunches; };
        env.runLaunchSteps = [this] { ++launchSteps; };
        env.trackEnable = [this](UserPrivacyType t) { enabled.push_back(t); };
        env.trackAllGiven = [this] { ++allGiven; };
        controller = UserPrivacyController::make(env);
        controller->attach(&view);
    }
    void deliver() {
        auto q = std::move(queued);
        queued.clear();
        for (auto& f : q) f();
    }
};

TEST(UserPrivacyController, CountDoneAndRowsFollowTheGatekeeper) {
    PrivacyRig rig;  // the microphone cannot be opened
    EXPECT_EQ(rig.view.given, 2);
    EXPECT_EQ(rig.view.total, 3);
    EXPECT_FALSE(rig.view.doneEnabled);
    EXPECT_TRUE(rig.controller->isGranted(UserPrivacyType::screen));
    EXPECT_TRUE(rig.controller->isGranted(UserPrivacyType::camera));
    EXPECT_FALSE(rig.controller->isGranted(UserPrivacyType::mic));
    // 421 for the screen row, 93 for each device row.
    EXPECT_EQ(rig.controller->permissionListTotalHeight(), 607);
    EXPECT_EQ(PrivacyRig(std::vector<UserPrivacyItem>{}).controller->permissionListTotalHeight(), 0);

    // A press while the microphone still cannot be opened opens the sound
    // settings (where there are any) and changes nothing.
    rig.controller->enable(UserPrivacyType::mic);
    EXPECT_EQ(rig.opened, std::vector<UserPrivacyType>{UserPrivacyType::mic});
    EXPECT_TRUE(rig.queued.empty());
    EXPECT_EQ(rig.enabled, std::vector<UserPrivacyType>{UserPrivacyType::mic});

    // Once the sound server runs, the next press grants it: the rows are
    // read again, the count and Done follow, the window goes and the skipped
    // launch steps run, once.
    rig.mic = true;
    rig.controller->enable(UserPrivacyType::mic);
    rig.view.calls.clear();
    rig.deliver();
    EXPECT_EQ(rig.view.calls, (std::vector<std::string>{"reload", "status", "orderOut", "stopPlayback"}));
    EXPECT_EQ(rig.view.given, 3);
    EXPECT_TRUE(rig.view.doneEnabled);
    EXPECT_EQ(rig.launchSteps, 1);
    EXPECT_EQ(rig.allGiven, 1);

    // A late answer or Done afterwards does not wire the recorder again.
    rig.controller->enable(UserPrivacyType::camera);
    rig.deliver();
    rig.controller->finish();
    EXPECT_EQ(rig.launchSteps, 1);
    EXPECT_EQ(rig.allGiven, 1);
}

TEST(UserPrivacyController, ScreenPollIsOneTimerAndRelaunchesOnceWhileActive) {
    PrivacyRig rig;
    rig.screen = false;
    rig.mic = true;
    rig.active = false;
    for (int i = 0; i < 3; ++i) rig.controller->enable(UserPrivacyType::screen);
    EXPECT_EQ(rig.timers.pending(), 1);  // every press keeps the one poll
    ASSERT_NE(rig.controller->screenPermissionPoll(), nullptr);
    rig.timers.advance(2.0);
    EXPECT_EQ(rig.relaunches, 0);  // not allowed yet

    rig.screen = true;  // granted in the system settings, which are in front
    rig.timers.advance(2.0);
    EXPECT_EQ(rig.relaunches, 0);

    rig.active = true;  // back in the application
    rig.timers.advance(0.5);
    EXPECT_EQ(rig.relaunches, 1);
    rig.timers.advance(5.0);
    EXPECT_EQ(rig.relaunches, 1);  // the poll ended with the relaunch
    EXPECT_EQ(rig.timers.pending(), 0);
}

TEST(UserPrivacyController, BringFrontNotificationReachesTheWindow) {
    PrivacyRig rig;
    rig.view.calls.clear();
    NotificationCenter::make()->post(UserPrivacyController::kBringFrontUserPrivacy);  // another centre's
    EXPECT_TRUE(rig.view.calls.empty());
    rig.center->post(UserPrivacyController::kBringFrontUserPrivacy);
    rig.center->post(UserPrivacyController::kBringFrontUserPrivacy);
    EXPECT_EQ(rig.view.calls, (std::vector<std::string>{"front", "front"}));
    rig.controller.reset();  // a controller that is gone hears nothing
    rig.center->post(UserPrivacyController::kBringFrontUserPrivacy);
    EXPECT_EQ(rig.view.calls.size(), 2u);
}

}  // namespace
}  // namespace pm
