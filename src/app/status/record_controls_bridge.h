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
    // False while no camera is connected: the camera switch then shows off
    // and takes no click.
    bool hasCamera = true;
    // Shows the start-record error (none: the modal alert).
    std::function<void()> presentStartRecordError;
    // Tells why the screen cannot be recorded (none: the modal alert).
    std::function<void(const QString&)> presentCaptureProblem;
};

template <class ViewProtocol>
class RecordControlsBridge : public ViewProtocol {
public:
    void showCameraOn() override {
        if (const auto c = controls()) setSwitch(c->camera, c->hasCamera);
    }
    void showCameraOff() override {
        if (const auto c = controls()) setSwitch(c->camera, false);
    }
    void showMicOn() override {
        if (const auto c = controls()) setSwitch(c->mic, true);
    }
    void showMicOff() override {
        if (const auto c = controls()) setSwitch(c->mic, false);
    }
    void enableDeviceMenus() override {
        const auto c = controls();
        if (!c || !c->mic || !c->camera) return;
        c->mic->setEnabled(true);
        c->camera->setEnabled(c->hasCamera);
    }
    void showRecordStarting() override { setRecord(std::nullopt, true); }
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
            runModalAlert(AlertStyle::critical, localized("StartRecordError"), QString());
    }
    void explainCaptureProblem(const std::string& problem) override {
        const auto c = controls();
        if (!c) return;
        const QString text = QString::fromStdString(problem);
        if (c->presentCaptureProblem)
            c->presentCaptureProblem(text);
        else
            runModalAlert(AlertStyle::critical, localized("ScreenCannotBeRecorded"), text);
    }

protected:
    // The view's controls now; none once the view has gone.
    virtual std::optional<RecordControls> controls() const = 0;
    // The record button now shows `recording` (on) or not.
    virtual void recordButtonDidChange(bool recording) { (void)recording; }

private:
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
};

}  // namespace pm
