/*
 * Implements the desktop controller's view model on top of StatusViewModel: it decides whether the
 * floating controller window shows, keeps its current and previous layout, and fills and applies
 * the camera drop-down. make builds the object, runs init and only then subscribes to
 * notifications, because the handlers hold a weak pointer that weak_from_this can give only once a
 * shared_ptr owns the object. A record-state change goes through didUpdateRecordState: the layout
 * rule first, then the window decision, then the base class. Camera option identifiers "0" to "4"
 * map onto two stored settings, the video display mode and the camera frame.
 */
#include "app/desktop/desktop_view_model.h"

#include <spdlog/spdlog.h>

#include <charconv>

#include "app/user_preference.h"
#include "support/preference_keys.h"

namespace pm {

namespace {

// The handler registered for this name re-evaluates the window only while recording is allowed.
constexpr const char* kStatusViewStateChanged = "StatusViewStateChanged";

// The record-state rule of the layout: a recording under way opens the
// drawing panel beside the record panel; once it ends only the record panel
// stays. Other layouts (compact among them) are left as they are.
void applyRecordStateRule(RecordManager::State state, DesktopControllerMode& mode, DesktopControllerMode& previous) {
    using T = LargeControllerType;
    // For example, a recording ending in AnnotationClosed stores AnnotationClosed as previous and
    // switches to OnlyRecord, so the expanded layout can be restored later.
    switch (state) {
        case RecordManager::State::Idle:
        case RecordManager::State::Error:
            if (mode.isLarge(T::RecordClosed) || mode.isLarge(T::AnnotationClosed)) {
                previous = mode;
                mode = DesktopControllerMode::large(T::OnlyRecord);
            }
            break;
        // Previous is forced to OnlyRecord rather than kept, so leaving RecordClosed later returns
        // to the record-only layout.
        case RecordManager::State::Starting:
        case RecordManager::State::Recording:
        case RecordManager::State::Stopping:
            if (mode.isLarge(T::OnlyRecord)) {
                mode = DesktopControllerMode::large(T::RecordClosed);
                previous = DesktopControllerMode::large(T::OnlyRecord);
            }
            break;
    }
}

}  // namespace

// The range check comes before the cast, so values such as -1 or 5 give nullopt instead of an enum
// value that has no case.
std::optional<CameraDropDownOptions> cameraDropDownOptionFromRawValue(long long raw) {
    if (raw < 0 || raw > 4) return std::nullopt;
    return static_cast<CameraDropDownOptions>(raw);
}

std::shared_ptr<DesktopViewModel> DesktopViewModel::make(Environment env,
                                                         std::shared_ptr<RecordedVideoState> recordedVideoState,
                                                         std::function<std::string(const std::string&)> localize) {
    // Built with new because the constructor is protected, which std::make_shared cannot reach.
    std::shared_ptr<DesktopViewModel> vm(
        new DesktopViewModel(std::move(env), std::move(recordedVideoState), std::move(localize)));
    vm->init();
    vm->observeControllerNotifications();
    return vm;
}

DesktopViewModel::DesktopViewModel(Environment env, std::shared_ptr<RecordedVideoState> recordedVideoState,
                                   std::function<std::string(const std::string&)> localize)
    : StatusViewModel(std::move(env), std::move(recordedVideoState)), localize_(std::move(localize)) {}

void DesktopViewModel::observeControllerNotifications() {
    // The handlers hold only a weak pointer, so the centre does not keep the view model alive;
    // once it is gone, lock yields null and the handler does nothing.
    std::weak_ptr<StatusViewModel> weak = weak_from_this();
    auto refresh = [weak](const std::string&) {
        if (auto self = std::static_pointer_cast<DesktopViewModel>(weak.lock())) self->updateControllerWindow();
    };
    // The camera notifications matter because the window's visibility depends on
    // settings().cameraOn().
    observers_.push_back(center().addObserver(PreferenceNotification::CameraSettingsChanged, refresh));
    observers_.push_back(center().addObserver(PreferenceNotification::CameraStateChanged, refresh));
    // The popover opening or closing matters only once recording is allowed.
    observers_.push_back(center().addObserver(kStatusViewStateChanged, [weak](const std::string&) {
        auto self = std::static_pointer_cast<DesktopViewModel>(weak.lock());
        if (self && self->env_.devices->permissionStatus().allowRecording) self->updateControllerWindow();
    }));
}

bool DesktopViewModel::recordingUnderWay() const {
    const auto state = env_.recording->state();
    return state == RecordManager::State::Starting || state == RecordManager::State::Recording ||
           state == RecordManager::State::Stopping;
}

bool DesktopViewModel::transitionUnderWay() const {
    const auto state = env_.recording->state();
    return state == RecordManager::State::Starting || state == RecordManager::State::Stopping;
}

// ---- The window ----

void DesktopViewModel::updateControllerWindow() {
    // A missing popover callback counts as closed. Signed in, the window shows for the camera in
    // an open popover or for a recording under way. Signed out, it shows only during a recording
    // with withoutTray_ set and answering true; for example, signed out and recording with no
    // withoutTray_ callback, the window is ordered out.
    const bool popoverOpen = statusViewIsShown_ && statusViewIsShown_();
    const bool cameraShown = popoverOpen && settings().cameraOn();
    const bool underWay = recordingUnderWay();
    const bool show = env_.account->isSignedIn() ? cameraShown || underWay : underWay && withoutTray_ && withoutTray_();
    auto view = desktopDelegate_.lock();
    // With no linked view, or one already destroyed, the decision has no effect.
    if (!view) return;
    // mode_ and the camera frame are read afresh on each call, so layout and frame changes appear
    // only through this method.
    if (show)
        view->showController(settings().cameraFrame(), mode_);
    else
        view->orderOut();
}

void DesktopViewModel::adjustModeForRecordState() {
    // The copy lets the log line fire only when the rule actually changed the layout.
    const auto before = mode_;
    applyRecordStateRule(env_.recording->state(), mode_, previousMode_);
    if (!(before == mode_)) spdlog::debug("[DesktopViewModel] Layout {} for the recording state", mode_.name());
}

// Leaving compact restores the saved layout and then reapplies the record rule, because that
// layout may have been saved under another state: a saved OnlyRecord while a recording now runs
// becomes RecordClosed. Entering compact needs no rule, since the rule leaves compact alone.
void DesktopViewModel::toggleCompact() {
    if (mode_.isCompact()) {
        mode_ = previousMode_;
        previousMode_ = DesktopControllerMode::compact();
        adjustModeForRecordState();
    } else {
        previousMode_ = mode_;
        mode_ = DesktopControllerMode::compact();
    }
    spdlog::debug("[DesktopViewModel] Layout {} (resize)", mode_.name());
    updateControllerWindow();
}

// The record rule is not applied here, so the chosen layout holds until the next record-state
// update.
void DesktopViewModel::changeMode(DesktopControllerMode to) {
    spdlog::debug("[DesktopViewModel] Layout {} (was {})", to.name(), mode_.name());
    previousMode_ = mode_;
    mode_ = to;
    updateControllerWindow();
}

void DesktopViewModel::didUpdateRecordState() {
    // The layout is settled before updateControllerWindow, so the window opens in the mode that
    // fits the new state, and the base class is told last.
    adjustModeForRecordState();
    updateControllerWindow();
    StatusViewModel::didUpdateRecordState();
}

void DesktopViewModel::didUpdateUserState() {
    updateControllerWindow();
    StatusViewModel::didUpdateUserState();
}

// ---- Recording ----

void DesktopViewModel::record() {
    // Only Starting and Stopping block; Idle, Error and Recording reach the base class.
    if (transitionUnderWay()) {
        spdlog::info("[DesktopViewModel] A start or stop is under way: record ignored");
        return;
    }
    StatusViewModel::record();
}

void DesktopViewModel::stopRecord() {
    // A start under way is given up by a stop (the button shows stop then).
    if (env_.recording->state() == RecordManager::State::Stopping) {
        spdlog::info("[DesktopViewModel] A stop is under way: stop ignored");
        return;
    }
    StatusViewModel::stopRecord();
}

// ---- Camera options ----

std::vector<CameraOptions> DesktopViewModel::cameraOptions() const {
    // The keys follow the enum's raw order, so each option's identifier is its raw value as text:
    // raw 2 gives {"2", localize("Circular")}, or the bare key when localize_ is empty.
    static const char* const keys[] = {"Mirrored", "Natural", "Circular", "Fullscreen", "Oval"};
    std::vector<CameraOptions> options;
    for (int raw = 0; raw < 5; ++raw) {
        const std::string key = keys[raw];
        options.push_back(CameraOptions{std::to_string(raw), localize_ ? localize_(key) : key});
    }
    return options;
}

std::vector<std::string> DesktopViewModel::selectedCameraOptions() const {
    // The camera window shows the default shape for a frame it does not know
    // and the natural picture for any mode but 1: the marks say the same.
    static const char* const shapes[] = {"2", "3", "4"};  // circular, full screen, oval
    // Camera frames 0, 1 and 2 mark "2", "3" and "4", the reverse of selectCameraOption's mapping.
    // Display mode 1 marks "0" (mirrored), and any other mode marks "1".
    return {shapes[settings().cameraFrame()], settings().videoDisplayMode() == 1 ? "0" : "1"};
}

void DesktopViewModel::updateCameraMenu() {
    if (auto view = desktopDelegate_.lock()) view->setCameraOptions(cameraOptions(), selectedCameraOptions());
}

void DesktopViewModel::selectCameraOption(const std::string& identifier) {
    // The whole identifier must be a decimal integer: "2" is accepted, while "", " 2", "2x" and
    // out-of-range digits fail and are logged as unknown.
    long long raw = -1;
    const char* end = identifier.data() + identifier.size();
    const auto [at, error] = std::from_chars(identifier.data(), end, raw);
    const auto option = error == std::errc() && at == end ? cameraDropDownOptionFromRawValue(raw) : std::nullopt;
    if (!option) {
        spdlog::warn("[DesktopViewModel] Unknown camera option \"{}\"", identifier);
        return;
    }
    // Each case writes one setting: the picture options set display mode 1 or 0, and the shape
    // options set frame 0, 1 or 2.
    switch (*option) {
        case CameraDropDownOptions::Mirrored: settings().setVideoDisplayMode(1); break;
        case CameraDropDownOptions::Natural: settings().setVideoDisplayMode(0); break;
        case CameraDropDownOptions::CicularCamera: settings().setCameraFrame(0); break;
        case CameraDropDownOptions::FullScreenCamera: settings().setCameraFrame(1); break;
        case CameraDropDownOptions::Oval: settings().setCameraFrame(2); break;
    }
}

}  // namespace pm
