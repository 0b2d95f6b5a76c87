#pragma once
// Fakes of the services the status view model talks to.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/action_executor.h"
#include "app/status/status_view_model.h"

namespace pm::test {

// Records every call of the record controls' view protocol as a line;
// `Base` is that protocol or one that refines it.
template <class Base = RecordControlsView>
class RecordingControlsOf : public Base {
public:
    std::vector<std::string> calls;
    // Holds only the latest problem passed to explainCaptureProblem; each call overwrites it,
    // while `calls` gains one line per call.
    std::string explainedProblem;

    void showCameraOn() override { calls.push_back("showCameraOn"); }
    void showCameraOff() override { calls.push_back("showCameraOff"); }
    void showNoCamera() override { calls.push_back("showNoCamera"); }
    void showMicOn() override { calls.push_back("showMicOn"); }
    void showMicOff() override { calls.push_back("showMicOff"); }
    void showNoMic() override { calls.push_back("showNoMic"); }
    void enableDeviceMenus() override { calls.push_back("enableDeviceMenus"); }
    void showRecordStarting() override { calls.push_back("showRecordStarting"); }
    void showRecordStopped() override { calls.push_back("showRecordStopped"); }
    void showRecording() override { calls.push_back("showRecording"); }
    void disableRecordButton() override { calls.push_back("disableRecordButton"); }
    void showStartRecordError() override { calls.push_back("showStartRecordError"); }
    void beginRecordTransition() override { calls.push_back("beginRecordTransition"); }
    void endRecordTransition() override { calls.push_back("endRecordTransition"); }
    void explainCaptureProblem(const std::string& problem) override {
        calls.push_back("explainCaptureProblem");
        explainedProblem = problem;
    }
};

// Records every call of the popover's view protocol as a line.
template <class Base = StatusViewModelToView>
class RecordingViewOf : public RecordingControlsOf<Base> {
public:
    using RecordingControlsOf<Base>::calls;
    // setCameras and setMics replace these lists whole and store the selected identifier beside
    // them, so a test sees only the latest list pushed to the view.
    std::vector<Device> cameras, mics;
    std::string selectedCamera, selectedMic;
    // Every level is kept in order, not just the last, so a test can check a sequence of meter
    // updates.
    std::vector<float> levels;
    std::string captureProblem;

    void showLoggedIn() override { calls.push_back("showLoggedIn"); }
    void showLoggedOut() override { calls.push_back("showLoggedOut"); }
    void showPermissionRequest() override { calls.push_back("showPermissionRequest"); }
    void updateMicLevel(float level) override {
        calls.push_back("updateMicLevel");
        levels.push_back(level);
    }
    void showWindow() override { calls.push_back("showWindow"); }
    void hideWindow() override { calls.push_back("hideWindow"); }
    void setCameras(const std::vector<Device>& devices, const std::string& selected) override {
        calls.push_back("setCameras");
        cameras = devices;
        selectedCamera = selected;
    }
    void setMics(const std::vector<Device>& devices, const std::string& selected) override {
        calls.push_back("setMics");
        mics = devices;
        selectedMic = selected;
    }
    void showCaptureProblem(const std::string& problem) override {
        calls.push_back("showCaptureProblem");
        captureProblem = problem;
    }
    // Returned unchanged by confirmResumeClosingEditor; left false, the fake view declines
    // whenever the view model asks.
    bool resumeClosesEditor = false;  // the answer to the question
    bool confirmResumeClosingEditor() override {
        calls.push_back("confirmResumeClosingEditor");
        return resumeClosesEditor;
    }
};

using RecordingView = RecordingViewOf<>;

class FakeExecutor : public PelmarotActionType {
public:
    std::vector<std::string> calls;
    // Set by startRecording/stopRecording so a test can see what the view
    // model did before and after.
    std::function<void(const std::string&)> onCall;
    // Every override goes through here: the call is logged before onCall runs, so onCall can
    // already find it in `calls`.
    void note(const std::string& c) {
        calls.push_back(c);
        if (onCall) onCall(c);
    }
    void openFAQ() override { note("openFAQ"); }
    void login() override { note("login"); }
    void snooze30Minutes() override { note("snooze30Minutes"); }
    void snoozeNextHour() override { note("snoozeNextHour"); }
    void snoozeNext24Hours() override { note("snoozeNext24Hours"); }
    void startRecording() override { note("startRecording"); }
    void stopRecording() override { note("stopRecording"); }
    void showPreferences() override { note("showPreferences"); }
    void quitIfPossible() override { note("quitIfPossible"); }
};

class FakeMicLevel : public MicLevelSource {
public:
    // Holds the callback setDidChange gave last; a test calls it to push a level as a real source
    // would, and it stays empty until the view model sets it.
    std::function<void(float)> didChange;
    // Plain counters: they record how often observing was started and stopped, with no check that
    // the two calls alternate.
    int starts = 0;
    int stops = 0;
    void setDidChange(std::function<void(float)> f) override { didChange = std::move(f); }
    void startObserving() override { ++starts; }
    void stopObserving() override { ++stops; }
};

// The permission state and the device lists as a test sets them; a list
// left unset cannot be read (it counts as a device present).
class FakeStatusDevices : public StatusDevices {
public:
    // Starts in the granted state; tests change permission by replacing the whole value, e.g. with
    // false and a first count of 0.
    GatekeeperStatus status{true, 3, 3};
    // Tests assign parsed JSON arrays here; an empty array such as "[]" is a readable list with no
    // devices, unlike an unset value.
    std::optional<nlohmann::json> cameras, mics;
    std::optional<std::string> picked;
    std::string mic;
    // Logs every identifier the view model chooses, in order and with repeats, so a test sees each
    // choice rather than only the current one.
    std::vector<std::string> chosenCameras, chosenMics;

    GatekeeperStatus permissionStatus() const override { return status; }
    std::optional<nlohmann::json> videoDeviceInfoList() const override { return cameras; }
    std::optional<nlohmann::json> audioDeviceInfoList() const override { return mics; }
    std::optional<std::string> pickedCamera() const override { return picked; }
    std::string micID() const override { return mic; }
    void setUserChosenCamera(const std::string& identifier) override { chosenCameras.push_back(identifier); }
    void setUserChosenMic(const std::string& identifier) override { chosenMics.push_back(identifier); }
};

class FakeStudio : public RecordedVideoState {
public:
    bool visible = false;
    int closes = 0;
    bool hasVisibleWindow() const override { return visible; }
    // Counts each close, even one made while the window is already hidden, then marks it hidden.
    void closeWindow() override {
        ++closes;
        visible = false;
    }
};

}  // namespace pm::test
