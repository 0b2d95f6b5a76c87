#pragma once
// The record button and the camera and microphone switches as the popover
// and the desktop controller both show them: one implementation of the
// record controls' view protocol over the controls a view names. A view's
// bridge derives from it with its own view protocol (which refines the record
// controls') and adds only what that view shows besides. Main thread only.
#include <QString>

#include <functional>
#include <optional>
#include <string>

#include "app/status/status_view_model.h"
#include "uikit/custom_button.h"
#include "uikit/dropdown.h"
#include "uikit/localized.h"
#include "uikit/modal_alert.h"

namespace pm {

// One view's record controls; a control not made yet (a window not loaded)
// is null and left alone.
struct RecordControls {
    CustomButton* record = nullptr;
    CustomDropdown* camera = nullptr;
    CustomDropdown* mic = nullptr;
    // Shows the start-record error (none: the modal alert).
    std::function<void()> presentStartRecordError;
    // Tells why the screen cannot be recorded (none: the modal alert).
    std::function<void(const QString&)> presentCaptureProblem;
    // Our windows' stack, where those modal alerts take their level.
    WindowStack* stack = nullptr;
};

template <class ViewProtocol>
class RecordControlsBridge : public ViewProtocol {
public:
    void showCameraOn() override { showCamera(true, true); }
    void showCameraOff() override { showCamera(true, false); }
    void showNoCamera() override { showCamera(false, false); }
    void showMicOn() override { showMic(true, true); }
    void showMicOff() override { showMic(true, false); }
    void showNoMic() override { showMic(false, false); }
    void enableDeviceMenus() override {
        const auto c = controls();
        if (!c || !c->mic || !c->camera) return;
        c->mic->setEnabled(hasMic_);
        c->camera->setEnabled(hasCamera_);
    }
    // Stop, and a tap stops: the start is given up.
    void showRecordStarting() override { setRecord(false, true); }
    void showRecordStopped() override { setRecord(false, false); }
    void showRecording() override { setRecord(false, true); }
    void disableRecordButton() override {
        if (const auto c = controls(); c && c->record) c->record->setIgnoreTap(true);
    }
    void showStartRecordError() override {
        const auto c = controls();
        if (!c) return;
        if (c->presentStartRecordError)
            c->presentStartRecordError();
        else
            runModalAlert(*c->stack, AlertStyle::critical, localized("StartRecordError"), QString());
    }
    void explainCaptureProblem(const std::string& problem) override {
        const auto c = controls();
        if (!c) return;
        const QString text = QString::fromStdString(problem);
        if (c->presentCaptureProblem)
            c->presentCaptureProblem(text);
        else
            runModalAlert(*c->stack, AlertStyle::critical, localized("ScreenCannotBeRecorded"), text);
    }

protected:
    // The view's controls now; none once the view has gone.
    virtual std::optional<RecordControls> controls() const = 0;
    // The record button now shows `recording` (on) or not.
    virtual void recordButtonDidChange(bool recording) { (void)recording; }
    // A camera was connected or went (the view's own words for it).
    virtual void cameraAvailabilityDidChange(bool available) { (void)available; }
    bool hasCamera() const { return hasCamera_; }
    bool hasMic() const { return hasMic_; }

private:
    // Without a camera the switch shows off and takes no click.
    void showCamera(bool available, bool on) {
        const bool changed = available != hasCamera_;
        hasCamera_ = available;
        if (const auto c = controls(); c && c->camera) setSwitch(c->camera, available && on);
        enableDeviceMenus();
        if (changed) cameraAvailabilityDidChange(available);
    }

    // Without a microphone the switch shows off and takes no click.
    void showMic(bool available, bool on) {
        hasMic_ = available;
        if (const auto c = controls(); c && c->mic) setSwitch(c->mic, available && on);
        enableDeviceMenus();
    }

    static void setSwitch(CustomDropdown* d, bool on) {
        if (!d) return;
        d->setToggleState(on);
        d->toggleStateDidChange();
    }
    // `ignoreTap` none: the button keeps taking or ignoring taps as it does.
    void setRecord(std::optional<bool> ignoreTap, bool on) {
        const auto c = controls();
        if (!c || !c->record) return;
        if (ignoreTap) c->record->setIgnoreTap(*ignoreTap);
        c->record->setToggleState(on);
        c->record->updateAppearance();
        recordButtonDidChange(on);
    }

    bool hasCamera_ = true;
    bool hasMic_ = true;
};

}  // namespace pm
