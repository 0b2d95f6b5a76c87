#pragma once
// The recording in the shell's tests (RecordingControl): its state and what
// the last run left are the test's to set; it notes what it is asked in
// `calls` ("start", "resume" for a start that goes on from the last run's
// recording, "stop", "pause <hours>", "restore pause") and records nothing.
#include <optional>
#include <string>
#include <vector>

#include "recording/recording_control.h"

namespace pm::test {

class FakeRecordingControl final : public RecordingControl {
public:
    RecordState state() const override { return recordState; }
    void start(bool, bool resume) override { calls->push_back(resume ? "resume" : "start"); }
    void stop() override { calls->push_back("stop"); }
    void pause(double forHours) override { calls->push_back("pause " + std::to_string(forHours)); }
    std::optional<double> scheduledStartRecordingTime() const override { return pauseEnd; }
    void setScheduledStartRecordingTime(std::optional<double> time) override { pauseEnd = time; }
    std::optional<double> recordStartDate() const override { return startDate; }
    VideoClipPtr currentRecordVideo() const override { return current; }
    bool lastStartRecorded() const override { return wasRunning; }
    bool restoreKeptPause() override {
        calls->push_back("restore pause");
        return keptPauseEnded;
    }
    bool canTerminate() const override { return approvesQuit; }
    std::string terminateMessage() const override { return "recording"; }

    RecordState recordState = RecordState::Idle;
    std::optional<double> pauseEnd;
    std::optional<double> startDate;
    VideoClipPtr current;
    bool wasRunning = true;
    bool keptPauseEnded = false;
    bool approvesQuit = true;
    std::vector<std::string> ownCalls;
    // Where the calls are noted: its own list unless the test shares one.
    std::vector<std::string>* calls = &ownCalls;
};

// An idle recording for the tests that hand one and look at none of it.
inline FakeRecordingControl& idleRecording() {
    static auto* recording = new FakeRecordingControl;
    return *recording;
}

}  // namespace pm::test
