/*
 * Holds the permission window's rules and drives its view through UserPrivacyControllerToView.
 * make checks the required environment pointers and returns a shared_ptr, which the weak_from_this
 * callbacks need: the gatekeeper's change hook, the "BringFrontUserPrivacy" observer and the
 * screen poll. Camera and mic requests are answered through didPermissionChange, which leads to
 * permissionsChanged. A screen request starts a poll that relaunches the program once recording is
 * allowed. finish hides the view and runs the process-wide launch steps at most once per
 * controller.
 */
#include "app/permissions/user_privacy_controller.h"

#include <spdlog/spdlog.h>

#include "support/analytics.h"
#include "support/unwrap.h"
#include "support/util.h"

namespace pm {

namespace {
std::function<void()>& launchSteps() {
    // A function-local static, empty until setPermissionLaunchSteps is called.
    static std::function<void()> steps;
    return steps;
}
}  // namespace

void setPermissionLaunchSteps(std::function<void()> steps) { launchSteps() = std::move(steps); }

void runPermissionLaunchSteps() {
    if (launchSteps()) {
        launchSteps()();
    } else {
        spdlog::info("[Permissions] no launch steps are set");
    }
}

// The gatekeeper, centre and timers are left null here, and make rejects any of them that the
// caller does not fill in.
UserPrivacyController::Environment UserPrivacyController::defaultEnvironment() {
    Environment env;
    env.loadItems = [] {
        UserPrivacyItemsLoader loader;
        loader.load();
        return loader.userPrivacyItems;
    };
    env.isApplicationActive = [] { return true; };
    env.relaunch = [] { Util::relaunchApp(); };
    env.runLaunchSteps = [] { runPermissionLaunchSteps(); };
    env.trackEnable = [](UserPrivacyType type) { UsageAnalytics::trackPermissionEnable(rawValue(type)); };
    env.trackAllGiven = [] { UsageAnalytics::track(AnalyticsEvent::GiveAllPermissions); };
    return env;
}

std::shared_ptr<UserPrivacyController> UserPrivacyController::make(Environment env) {
    if (!env.gateKeeper) fatalError("The permission window was made without the gatekeeper whose answers it shows");
    if (!env.center) fatalError("The permission window was made without the notification centre");
    if (!env.timers) fatalError("The permission window was made without its timers");
    // The constructor is private, so make_shared cannot reach it. The controller must be owned by
    // a shared_ptr, or weak_from_this would give empty pointers and no callback would ever run.
    return std::shared_ptr<UserPrivacyController>(new UserPrivacyController(std::move(env)));
}

UserPrivacyController::UserPrivacyController(Environment env) : env_(std::move(env)) {
    // Loaded once, when the controller is made.
    if (env_.loadItems) privacyItems_ = env_.loadItems();
}

UserPrivacyController::~UserPrivacyController() = default;

Gatekeeper& UserPrivacyController::gateKeeper() {
    Gatekeeper& gate = *env_.gateKeeper;
    // The hook is wired on first use, not in the constructor, because weak_from_this is still
    // empty while the constructor runs. It replaces any didPermissionChange the gatekeeper already
    // had.
    if (!gateKeeperWired_) {
        gateKeeperWired_ = true;
        std::weak_ptr<UserPrivacyController> weak = weak_from_this();
        gate.didPermissionChange = [weak] {
            if (auto self = weak.lock()) self->permissionsChanged();
        };
    }
    return gate;
}

void UserPrivacyController::attach(UserPrivacyControllerToView* view) {
    view_ = view;
    updateStatus();
    // The observer is added only once, however many times a view attaches or detaches.
    if (!bringFrontObserver_) {
        std::weak_ptr<UserPrivacyController> weak = weak_from_this();
        bringFrontObserver_ = env_.center->addObserver(kBringFrontUserPrivacy, [weak](const std::string&) {
            if (auto self = weak.lock()) self->showUserPrivacy();
        });
    }
}

bool UserPrivacyController::isGranted(UserPrivacyType type) {
    auto& gate = gateKeeper();
    switch (type) {
        case UserPrivacyType::screen: return gate.isScreenRecordingAllowed();
        case UserPrivacyType::camera: return gate.isCameraGranted();
        case UserPrivacyType::mic: return gate.isMicGranted();
    }
    return false;
}

DeviceAbsence UserPrivacyController::absence(UserPrivacyType type) {
    switch (type) {
        case UserPrivacyType::screen: return DeviceAbsence::none;
        // A missing camera is reported as an absence, so the row explains it instead of offering a
        // grant.
        case UserPrivacyType::camera: return gateKeeper().hasCamera() ? DeviceAbsence::none : DeviceAbsence::noCamera;
        case UserPrivacyType::mic:
            switch (gateKeeper().micAbsence()) {
                case MicAbsence::none: return DeviceAbsence::none;
                case MicAbsence::noSoundServer: return DeviceAbsence::noSoundServer;
                case MicAbsence::noMicrophone: return DeviceAbsence::noMicrophone;
            }
    }
    return DeviceAbsence::none;
}

int UserPrivacyController::rowHeight(UserPrivacyType type) const {
    // The screen row is 421 high for its note and movie; the other rows are 93.
    return type == UserPrivacyType::screen ? kScreenRowHeight : kDeviceRowHeight;
}

int UserPrivacyController::permissionListTotalHeight() const {
    int total = 0;
    for (const auto& item : privacyItems_) total += rowHeight(item.type);
    return total;
}

void UserPrivacyController::showUserPrivacy() {
    if (view_) view_->bringToFront();
}

void UserPrivacyController::enable(UserPrivacyType type) {
    auto& gate = gateKeeper();
    switch (type) {
        case UserPrivacyType::screen:
            gate.requestScreen();
            // Only the screen request starts polling; camera and mic answers arrive through the
            // gatekeeper's change hook.
            startScreenPermissionPoll();
            break;
        case UserPrivacyType::camera: gate.requestCamera(); break;
        case UserPrivacyType::mic: gate.requestMic(); break;
    }
    if (env_.trackEnable) env_.trackEnable(type);
}

void UserPrivacyController::startScreenPermissionPoll() {
    // One poll at most: another press of the button keeps the running one
    // (each further timer would only repeat the same test, and relaunch
    // again).
    if (!screenPermissionPoll_ || !screenPermissionPoll_->isValid()) {
        std::weak_ptr<UserPrivacyController> weak = weak_from_this();
        screenPermissionPoll_ = env_.timers->repeating(mainQueue(), kScreenPermissionPollInterval, [weak] {
            if (auto self = weak.lock()) self->pollTick();
        });
    }
    pollTick();  // once at once
}

void UserPrivacyController::pollTick() {
    // Both tests must hold. While the application is inactive, the poll keeps running and the next
    // tick tries again.
    if (!gateKeeper().currentStatus().allowRecording) return;
    if (!(env_.isApplicationActive && env_.isApplicationActive())) return;
    spdlog::info("[Permissions] screen recording is allowed: relaunching");
    // The poll is cancelled before relaunching, so a later tick cannot relaunch a second time.
    if (screenPermissionPoll_) screenPermissionPoll_->cancel();  // one relaunch
    if (env_.relaunch) env_.relaunch();
}

void UserPrivacyController::updateStatus() {
    const auto status = gateKeeper().currentStatus();
    // Done is enabled exactly when recording is allowed.
    if (view_) view_->showStatus(status.numberofPermissionGiven, status.total, status.allowRecording);
}

void UserPrivacyController::permissionsChanged() {
    if (view_) view_->reloadRows();
    updateStatus();
    // An answer that completes the grants closes the window without waiting for Done.
    if (gateKeeper().currentStatus().allowRecording) finish();
}

void UserPrivacyController::finish() {
    // The view is hidden first and its movie stopped last, on every call, even when the launch
    // steps have already run.
    if (view_) view_->orderOut();
    // The steps wire the recorder: once per process, however often the
    // window finishes (Done after the last grant, a late answer).
    if (!launchStepsRun_) {
        launchStepsRun_ = true;
        if (env_.runLaunchSteps) env_.runLaunchSteps();
        if (env_.trackAllGiven) env_.trackAllGiven();
    }
    if (view_) view_->stopPlayback();
}

}  // namespace pm
