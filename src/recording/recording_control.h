#pragma once
// The recording as the shell drives it: its state, the start, stop and pause,
// what the last run left (a recording under way, a kept pause) and whether a
// quit may go on. RecordManager is the program's; the shell's tests hand a
// fake.
#include <optional>
#include <string>

#include "model/video_clip.h"

namespace pm {

enum class RecordState : int { Idle = 0, Starting = 1, Recording = 2, Stopping = 3, Error = 4 };

class RecordingControl {
public:
    virtual ~RecordingControl() = default;

    virtual RecordState state() const = 0;
    // `ignorePause`: also during a pause; `resume`: goes on from the
    // recording an earlier run left running.
    virtual void start(bool ignorePause, bool resume) = 0;
    virtual void stop() = 0;
    virtual void pause(double forHours) = 0;
    // The end of a pause (seconds since 1970), none without one.
    virtual std::optional<double> scheduledStartRecordingTime() const = 0;
    virtual void setScheduledStartRecordingTime(std::optional<double> time) = 0;
    // When a start was last asked for (seconds since 1970).
    virtual std::optional<double> recordStartDate() const = 0;
    // The clip being recorded, if any.
    virtual VideoClipPtr currentRecordVideo() const = 0;
    // Whether the latest start became a recording.
    virtual bool lastStartRecorded() const = 0;
    // At launch: goes on with a pause the last run kept; true when its end
    // passed while the program was not running (the caller starts recording).
    virtual bool restoreKeptPause() = 0;
    // Quit approval and the text that asks for it.
    virtual bool canTerminate() const = 0;
    virtual std::string terminateMessage() const = 0;
};

}  // namespace pm
