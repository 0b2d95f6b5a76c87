/*
 * Drives the tray popover. Through its Environment it reads the recording state, the account,
 * permissions, device lists and settings, and it pushes what to show to a delegate and a controls
 * view. The view's actions come back as methods here, which call the action executor, write
 * settings, post notifications and hide the window. Only make() builds a usable instance: init()
 * runs once a shared owner exists and registers the open, close and portal observers with weak
 * pointers. Device observers are added at the first appearance. The mic meter runs only while the
 * popover is shown, the mic is on, recording is allowed and the user is signed in.
 */
#include "app/status/status_view_model.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>

#include "app/action_executor.h"
#include "app/permissions/gatekeeper.h"
#include "app/status/status_strings.h"
#include "app/user_preference.h"
#include "backend_client/licensing_manager.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/display_session.h"
#include "platform/notifications.h"
#include "recording/devices/device_picker.h"
#include "recording/devices/mic_strength_observer.h"
#include "support/analytics.h"
#include "support/preference_keys.h"
#include "support/unwrap.h"
#include "support/util.h"
#include "uikit/localized.h"

namespace pm {

namespace {

// Notification names observed in init: posting the first asks the delegate to show the window,
// posting the second asks it to hide it.
constexpr const char* kOpenStatusWindow = "OpenStatusWindow";
constexpr const char* kCloseStatusWindow = "CloseStatusWindow";

// Adapts the program's MicStrengthObserver to MicLevelSource. setDidChange replaces the observer's
// single callback, so only one listener at a time receives levels. The observer is held by
// reference and must outlive this adapter.
class ObserverMicLevelSource final : public MicLevelSource {
public:
    explicit ObserverMicLevelSource(MicStrengthObserver& observer) : observer_(observer) {}
    void setDidChange(std::function<void(float)> didChange) override { observer_.didChange = std::move(didChange); }
    void startObserving() override { observer_.startObserving(); }
    void stopObserving() override { observer_.stopObserving(); }

private:
    MicStrengthObserver& observer_;
};

// The program's gatekeeper and device picker; the lists come from a capture
// manager of the view model's own over the picker's device layer.
class ProgramStatusDevices final : public StatusDevices {
public:
    // Builds its own capture manager over the backend of the picker's manager, and the popover's
    // lists come from it. pickedCamera, however, matches against the picker manager's own video
    // list.
    ProgramStatusDevices(Gatekeeper& gatekeeper, DevicePicker& picker, UserPreference& preferences)
        : gatekeeper_(gatekeeper),
          picker_(picker),
          preferences_(preferences),
          captureManager_(std::make_shared<AVCaptureManager>(picker.captureManager().backend())) {}

    GatekeeperStatus permissionStatus() const override { return gatekeeper_.currentStatus(); }
    std::optional<nlohmann::json> videoDeviceInfoList() const override {
        return captureManager_->videoDeviceInfoList();
    }
    std::optional<nlohmann::json> audioDeviceInfoList() const override {
        return captureManager_->audioDeviceInfoList();
    }
    // The camera comes from DevicePicker::pickDevice, given the user's choice in the picker, the
    // saved camera setting and the picker manager's video list. Without a match the result is
    // none.
    std::optional<std::string> pickedCamera() const override {
        return DevicePicker::pickDevice(picker_.userChosenCamera(),
                                        Util::string(preferences_.defaults(), PreferenceKey::camera),
                                        picker_.captureManager().videoDeviceInfoList(), {});
    }
    std::string micID() const override { return picker_.micID(); }
    void setUserChosenCamera(const std::string& identifier) override { picker_.setUserChosenCamera(identifier); }
    void setUserChosenMic(const std::string& identifier) override { picker_.setUserChosenMic(identifier); }

private:
    Gatekeeper& gatekeeper_;
    DevicePicker& picker_;
    UserPreference& preferences_;
    std::shared_ptr<AVCaptureManager> captureManager_;
};

}  // namespace

// A value that is not an array gives an empty list, and entries that are not objects are skipped.
// A missing or non-string field becomes an empty string. For example,
// [{"uniqueID":"a","localizedName":"Cam"}, 5, {}] gives two devices: ("a", "Cam") and ("", "").
std::vector<Device> makeDeviceList(const nlohmann::json& infoList) {
    std::vector<Device> list;
    if (!infoList.is_array()) return list;
    auto text = [](const nlohmann::json& object, const char* key) {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const auto& entry : infoList) {
        if (!entry.is_object()) continue;
        list.push_back(Device{text(entry, "uniqueID"), text(entry, "localizedName")});
    }
    return list;
}

// Wires the program's services into an Environment. Everything taken by address is borrowed and
// must outlive the view model; devices and micLevel are adapters owned through shared pointers.
StatusViewModel::Environment StatusViewModel::defaultEnvironment(const Services& services) {
    Environment env;
    env.recording = &services.recording;
    env.clock = &services.clock;
    env.account = heldAccountState(services.account);
    env.devices =
        std::make_shared<ProgramStatusDevices>(services.gatekeeper, services.devicePicker, services.preferences);
    env.actionExecutor = services.actionExecutor;
    env.preferences = &services.preferences;
    env.micLevel = std::make_shared<ObserverMicLevelSource>(services.micLevel);
    // The centre outlives the view model: held, not owned.
    env.center = std::shared_ptr<NotificationCenter>(std::shared_ptr<NotificationCenter>(), &services.center);
    env.screenCaptureProblem = [] { return currentDisplaySession().captureProblem; };
    // The answer is posted asynchronously on the main queue, so the kDisplaySessionChanged
    // observer registered in init refreshes the capture notice on the main thread.
    env.askPortalAgain = [center = &services.center] {
        return askSilentPortalAgain(
            [center] { mainQueue().async([center] { center->post(kDisplaySessionChanged); }); });
    };
    env.screenShareProblem = [] { return screenShareProblem(); };
    env.setActivationPolicy = [](bool accessory) {
        // An X11 tray application has no dock entry or menu bar to switch.
        spdlog::debug("[StatusViewModel] activation policy {}", accessory ? "accessory" : "regular");
    };
    return env;
}

// Construction and init are split because weak_from_this only works once the object is owned by a
// shared_ptr, which is not yet true inside the constructor.
std::shared_ptr<StatusViewModel> StatusViewModel::make(Environment env,
                                                       std::shared_ptr<RecordedVideoState> recordedVideoState) {
    std::shared_ptr<StatusViewModel> vm(new StatusViewModel(std::move(env), std::move(recordedVideoState)));
    vm->init();
    return vm;
}

// Only the centre, the settings and the clock are checked here. Each missing one ends the program
// with fatalError.
StatusViewModel::StatusViewModel(Environment env, std::shared_ptr<RecordedVideoState> recordedVideoState)
    : env_(std::move(env)), recordedVideoState_(std::move(recordedVideoState)) {
    if (!env_.center) fatalError("The status view model was made without the notification centre");
    if (!env_.preferences)
        fatalError("The status view model was made without the user's settings: StatusViewModel's preferences");
    if (!env_.clock) fatalError("The status view model was made without the program's clock: StatusViewModel's clock");
}

NotificationCenter& StatusViewModel::center() const { return *env_.center; }

// The tokens in observers_ live as long as the model. Each lambda locks a weak pointer, so a
// notification that arrives after the model is destroyed does nothing.
void StatusViewModel::init() {
    std::weak_ptr<StatusViewModel> weak = weak_from_this();
    observers_.push_back(center().addObserver(kOpenStatusWindow, [weak](const std::string&) {
        if (auto self = weak.lock()) self->openWindow();
    }));
    observers_.push_back(center().addObserver(kCloseStatusWindow, [weak](const std::string&) {
        if (auto self = weak.lock()) self->closeWindow();
    }));
    // The desktop portal answered after the start: the notice follows.
    observers_.push_back(center().addObserver(kDisplaySessionChanged, [weak](const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        if (auto d = self->delegate()) d->showCaptureProblem(self->captureNotice());
    }));
}

// viewWillAppear calls this every time, and the flag makes it register only once. CameraChanged
// goes to cameraChanged, which, unlike deviceStateChanged, leaves the mic meter as it is.
void StatusViewModel::observeDeviceNotifications() {
    if (observingDevices_) return;
    observingDevices_ = true;
    std::weak_ptr<StatusViewModel> weak = weak_from_this();
    auto deviceBody = [weak](const std::string&) {
        if (auto self = weak.lock()) self->deviceStateChanged();
    };
    observers_.push_back(center().addObserver(PreferenceNotification::CameraStateChanged, deviceBody));
    observers_.push_back(center().addObserver(PreferenceNotification::MicStateChanged, deviceBody));
    observers_.push_back(center().addObserver(PreferenceNotification::MicChanged, deviceBody));
    observers_.push_back(center().addObserver(PreferenceNotification::CameraChanged, [weak](const std::string&) {
        if (auto self = weak.lock()) self->cameraChanged();
    }));
}

// ---- Model side ----

void StatusViewModel::didUpdateRecordState() {
    refreshRecordState();
    refreshToggles();
}

// When signed out nothing happens here. When signed in with recording allowed, the window is shown
// before its content is refreshed.
void StatusViewModel::didUpdateUserState() {
    if (!env_.account->isSignedIn()) return;
    if (env_.devices->permissionStatus().allowRecording) {
        if (auto d = delegate()) d->showWindow();
    }
    refreshUserState();
}

void StatusViewModel::openWindow() {
    if (auto d = delegate()) d->showWindow();
}

void StatusViewModel::closeWindow() {
    if (auto d = delegate()) d->hideWindow();
}

// The meter follows the mic setting only while the popover is shown. When it is hidden, the meter
// is stopped whatever the setting.
void StatusViewModel::deviceStateChanged() {
    refreshToggles();
    refreshRecordState();
    if (isShown_ && settings().micOn())
        startMicLevel();
    else
        stopMicLevel();
}

void StatusViewModel::cameraChanged() {
    refreshToggles();
    refreshRecordState();
}

// ---- Refreshes ----

void StatusViewModel::refreshUserState() {
    // Chooses one of three contents: signed out, signed in with recording allowed, or signed in
    // waiting for permission. The notice is sent in every case, as an empty string when there is
    // no problem, so an old notice is cleared.
    auto d = delegate();
    if (!d) return;
    if (env_.account->isSignedIn()) {
        if (env_.devices->permissionStatus().allowRecording)
            d->showLoggedIn();
        else
            d->showPermissionRequest();
    } else {
        d->showLoggedOut();
    }
    d->showCaptureProblem(captureNotice());
}

std::string StatusViewModel::captureProblem() const {
    return env_.screenCaptureProblem ? env_.screenCaptureProblem() : std::string();
}

// A capture problem takes precedence over a screen-share problem. With neither, or with neither
// function set, the result is empty.
std::string StatusViewModel::captureNotice() const {
    if (std::string problem = captureProblem(); !problem.empty()) return problem;
    return env_.screenShareProblem ? env_.screenShareProblem() : std::string();
}

// Maps the recorder's state to the button. While recording, the elapsed time is clamped at zero
// when the clip's start lies after the clock's now: for example, now 100 with a start at 40 shows
// 60 seconds, and a start at 105 shows 0.
void StatusViewModel::refreshRecordState() {
    auto d = controlsView();
    if (!d) return;
    switch (env_.recording->state()) {
        case RecordManager::State::Starting:
            // The button shows stop while the recording starts, and a stop
            // then gives the start up (a share may wait long for its first
            // picture): it takes the tap.
            d->showRecordStarting();
            d->beginRecordTransition();
            break;
        case RecordManager::State::Stopping:
            d->disableRecordButton();
            d->beginRecordTransition();
            break;
        case RecordManager::State::Idle:
        case RecordManager::State::Error:
            d->showRecordStopped();
            d->endRecordTransition();
            break;
        case RecordManager::State::Recording:
            d->showRecording();
            if (const auto clip = env_.recording->currentRecordVideo())
                d->showRecordingFor(std::max(0.0, env_.clock->now() - clip->startTime()));
            d->endRecordTransition();
            break;
    }
}

void StatusViewModel::refreshToggles() {
    // The device menus are enabled on every refresh, and then each toggle picks one of three
    // looks: no device, on, or off.
    auto d = controlsView();
    if (!d) return;
    d->enableDeviceMenus();
    // Without a camera every view says so, whatever the setting.
    if (!hasCamera())
        d->showNoCamera();
    else if (settings().cameraOn())
        d->showCameraOn();
    else
        d->showCameraOff();
    // The same for the microphone.
    if (!hasMicrophone())
        d->showNoMic();
    else if (settings().micOn())
        d->showMicOn();
    else
        d->showMicOff();
}

// A list that cannot be had (none) counts as a camera being present. Only a list that parses to no
// devices gives false; for example, "[]" gives false. hasMicrophone follows the same rule.
bool StatusViewModel::hasCamera() const {
    const auto list = env_.devices->videoDeviceInfoList();
    return !list || !makeDeviceList(*list).empty();
}

bool StatusViewModel::hasMicrophone() const {
    const auto list = env_.devices->audioDeviceInfoList();
    return !list || !makeDeviceList(*list).empty();
}

// ---- Appearing ----

void StatusViewModel::viewWillAppear() {
    // isShown_ is set before the meter starts so that deviceStateChanged sees it. The final
    // updateMicLevel(0) leaves the meter at zero until the first level arrives.
    isShown_ = true;
    if (settings().micOn())
        startMicLevel();
    else
        stopMicLevel();
    refreshUserState();
    refreshRecordState();
    refreshToggles();
    observeDeviceNotifications();
    if (auto d = delegate()) d->updateMicLevel(0);
}

void StatusViewModel::viewWillDisappear() {
    // stopObserving is called again directly, so the source stops even when stopMicLevel returns
    // early because this model does not drive the meter.
    isShown_ = false;
    stopMicLevel();
    if (env_.micLevel) env_.micLevel->stopObserving();
}

// The meter starts only if this model drives it, a source exists, recording is allowed and the
// user is signed in. Otherwise it stays as it was.
void StatusViewModel::startMicLevel() {
    if (!drivesMicLevel() || !env_.micLevel) return;
    if (!env_.devices->permissionStatus().allowRecording) return;
    // Signed out a recording takes no sound: no meter says otherwise.
    if (!env_.account->isSignedIn()) return;
    std::weak_ptr<StatusViewModel> weak = weak_from_this();
    env_.micLevel->setDidChange([weak](float level) {
        auto self = weak.lock();
        if (!self) return;
        if (auto d = self->delegate()) d->updateMicLevel(level);
    });
    env_.micLevel->startObserving();
}

// The callback is cleared after the source stops and the meter is set to zero, so no further level
// reaches the view.
void StatusViewModel::stopMicLevel() {
    if (!drivesMicLevel() || !env_.micLevel) return;
    env_.micLevel->stopObserving();
    if (auto d = delegate()) d->updateMicLevel(0);
    env_.micLevel->setDidChange(nullptr);
}

// ---- Actions ----

void StatusViewModel::signin() {
    env_.actionExecutor->login();
    UsageAnalytics::track(AnalyticsEvent::DidInitiateSignin,
                          {{rawValue(AnalyticsPropertyKey::location), std::string("Menu")}});
    if (auto d = delegate()) d->hideWindow();
}

void StatusViewModel::preferences() {
    env_.actionExecutor->showPreferences();
    if (auto d = delegate()) d->hideWindow();
}

void StatusViewModel::help() {
    env_.actionExecutor->openFAQ();
    if (auto d = delegate()) d->hideWindow();
}

// The window is hidden before the quit is asked for, since the executor may end the program.
void StatusViewModel::quit() {
    if (auto d = delegate()) d->hideWindow();
    env_.actionExecutor->quitIfPossible();
}

// Each snooze passes a member of PelmarotActionType to pause, which calls it on the action
// executor.
void StatusViewModel::snooze30Minutes() { pause(&PelmarotActionType::snooze30Minutes); }
void StatusViewModel::snoozeNextHour() { pause(&PelmarotActionType::snoozeNextHour); }
void StatusViewModel::snoozeNext24Hours() { pause(&PelmarotActionType::snoozeNext24Hours); }

// The order is: hide the window, run the executor's snooze command, clear the saved recording
// flag, and then set the regular activation policy.
void StatusViewModel::pause(void (PelmarotActionType::*command)()) {
    spdlog::info("[StatusViewModel] Pause recording");
    // The popover goes, so that the studio the stop opens is not under it.
    if (auto d = delegate()) d->hideWindow();
    (env_.actionExecutor.get()->*command)();
    // A paused recording is not running: quitting during the pause does not
    // start it again at the next launch. When the pause ends, the recording
    // that starts sets it again.
    settings().setRecording(false);
    if (env_.setActivationPolicy) env_.setActivationPolicy(false);
}

// Gives none when no start is scheduled or the start is not after now. Otherwise the end's local
// HH:MM goes into a text that depends on the calendar day: now 10:00 with an end at 10:30 that day
// gives "PausedUntil" with 10:30, and an end at 02:00 the next day gives "PausedUntilTomorrow".
std::optional<std::string> StatusViewModel::pauseText() const {
    const auto end = env_.recording ? env_.recording->scheduledStartRecordingTime() : std::nullopt;
    if (!end) return std::nullopt;
    const double now = env_.clock->now();
    if (*end <= now) return std::nullopt;
    const auto local = [](double seconds) {
        const auto t = static_cast<std::time_t>(seconds);
        std::tm tm{};
        localtime_r(&t, &tm);
        return tm;
    };
    const std::tm at = local(*end), today = local(now);
    char time[16];
    std::strftime(time, sizeof time, "%H:%M", &at);
    registerStatusStrings();
    const bool sameDay = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
    // A pause is at most a day long: it ends today or tomorrow.
    return localized(sameDay ? "PausedUntil" : "PausedUntilTomorrow").arg(QString::fromLatin1(time)).toStdString();
}

// While the editor is shown, the window is hidden and the delegate is asked to confirm; with no
// delegate the resume is refused. After a yes, the editor is closed before record(), whose own
// editor check then passes.
void StatusViewModel::resumeRecording() {
    spdlog::info("[StatusViewModel] Resume recording");
    if (recordedVideoState_ && recordedVideoState_->hasVisibleWindow()) {
        // A new recording would take the editor's place: the user decides.
        auto d = delegate();
        if (d) d->hideWindow();
        if (!d || !d->confirmResumeClosingEditor()) {
            spdlog::info("[StatusViewModel] The pause goes on: the editor stays");
            return;
        }
        recordedVideoState_->closeWindow();
    }
    record();
}

void StatusViewModel::editTimeline() {
    // The window is hidden first, and the timeline is edited only if the environment supplies
    // editTimeline.
    if (auto d = delegate()) d->hideWindow();
    if (env_.editTimeline) env_.editTimeline();
}

// The checks run in this order: a visible editor, then asking the portal again, then a capture
// problem. Each failing check returns before the button is disabled or the recording is started.
// On success the saved recording flag is set and the window is hidden.
void StatusViewModel::record() {
    spdlog::info("[StatusViewModel] Start record ");
    if (recordedVideoState_ && recordedVideoState_->hasVisibleWindow()) {
        if (auto d = delegate()) d->hideWindow();
        if (auto controls = controlsView()) controls->showStartRecordError();
        return;
    }
    // A portal too slow to answer at login is asked again: until it
    // answers, the reason below says that it is being asked.
    if (env_.askPortalAgain && env_.askPortalAgain())
        spdlog::info("[StatusViewModel] The desktop portal is asked again");
    // Where the screen cannot be captured a recording would be black: say
    // why instead.
    if (const std::string problem = captureProblem(); !problem.empty()) {
        spdlog::warn("[StatusViewModel] Not recording: {}", problem);
        if (auto controls = controlsView()) controls->explainCaptureProblem(problem);
        return;
    }
    if (auto controls = controlsView()) controls->disableRecordButton();
    env_.actionExecutor->startRecording();
    settings().setRecording(true);
    if (env_.setActivationPolicy) env_.setActivationPolicy(true);
    if (auto d = delegate()) d->hideWindow();
}

// The button is disabled and the recording is stopped before the window hides. The saved recording
// flag is then cleared, so a quit now does not restart recording at the next launch.
void StatusViewModel::stopRecord() {
    spdlog::info("[StatusViewModel] Stop record ");
    if (auto controls = controlsView()) controls->disableRecordButton();
    env_.actionExecutor->stopRecording();
    if (auto d = delegate()) d->hideWindow();
    settings().setRecording(false);
    if (env_.setActivationPolicy) env_.setActivationPolicy(false);
}

void StatusViewModel::startCamera() {
    spdlog::info("[StatusViewModel] recording with camera ");
    settings().setCameraOn(true);
}

// Writes the cameraOn default directly and posts CameraStateChanged itself, whereas startCamera
// goes through setCameraOn.
void StatusViewModel::stopCamera() {
    Util::set(settings().defaults(), DefaultsValue(false), PreferenceKey::cameraOn);
    center().post(PreferenceNotification::CameraStateChanged);
}

void StatusViewModel::startMic() {
    spdlog::info("[StatusViewModel] recording with mic ");
    settings().setMicOn(true);
}

void StatusViewModel::stopMic() { settings().setMicOn(false); }

// A list that cannot be had shows as no cameras, and with no picked camera the selection is the
// empty identifier.
void StatusViewModel::loadCameras() {
    auto d = delegate();
    if (!d) return;
    auto list = makeDeviceList(env_.devices->videoDeviceInfoList().value_or(nlohmann::json::array()));
    auto selected = env_.devices->pickedCamera();
    d->setCameras(list, selected.value_or(std::string()));
}

void StatusViewModel::loadMics() {
    auto d = delegate();
    if (!d) return;
    auto list = makeDeviceList(env_.devices->audioDeviceInfoList().value_or(nlohmann::json::array()));
    d->setMics(list, env_.devices->micID());
}

// The choice goes to the picker and to the saved camera setting. The CameraChanged post then
// reaches cameraChanged once device observation has started.
void StatusViewModel::selectVideoDevice(const std::string& identifier) {
    spdlog::info("[StatusViewModel] Select camera ");
    env_.devices->setUserChosenCamera(identifier);
    Util::setString(settings().defaults(), identifier, PreferenceKey::camera);
    center().post(PreferenceNotification::CameraChanged);
}

// The same for the microphone: the picker, the saved mic setting and then a MicChanged post, which
// deviceStateChanged handles.
void StatusViewModel::selectMic(const std::string& identifier) {
    spdlog::info("[StatusViewModel] Select mic ");
    env_.devices->setUserChosenMic(identifier);
    Util::setString(settings().defaults(), identifier, PreferenceKey::mic);
    center().post(PreferenceNotification::MicChanged);
}

}  // namespace pm
