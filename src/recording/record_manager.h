#pragma once
// The one owner of screen recording: the recording state machine, the movie
// file names, the JSON sidecars and the reports to the application.
//
// Commands may be called from any thread and return at once; all state
// changes run on the serial queue "com.pelmarot.recordmanager". Reports to
// the delegate arrive on the main queue.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/video_clip.h"
#include "platform/clock.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "recording/recorder_protocol.h"
#include "recording/recording_control.h"
#include "recording/screen_watch_dog.h"
#include "support/account_state.h"
#include "support/repeating_timer.h"

namespace pm {

// How a list of clips is cut at a date (the shell applies it to the list
// of recordings before it hands them to the editor).
enum class RecordedVideosFilterType : int {
    endtime = 0,    // keep a clip whose start + length lies after the date
    startTime = 1,  // keep a clip whose start lies after the date
};
// The clips of `clips` that the filter keeps for `date` (seconds since 1970).
std::vector<VideoClipPtr> filterRecordedVideos(const std::vector<VideoClipPtr>& clips, double date,
                                               RecordedVideosFilterType type);

// "pelmarot-screenrecord-" + the local time formatted "yyyy-MMdd-HH.mm.ss" + ".mp4".
std::string recordingFileName(const std::tm& localTime);

// What the manager takes from outside; main hands the program's
// (applicationRecordingEnvironment), tests their own.
struct RecordManagerEnvironment {
    // The clock and the timers (pauses, the start's watch). Required: the
    // manager stops the start without them.
    Clock* clock = nullptr;
    TimerFactory* timers = nullptr;
    std::shared_ptr<Queue> queue;    // null = a serial queue "com.pelmarot.recordmanager"
    Queue* mainQueue = nullptr;      // null = pm::mainQueue()
    // Makes the recorder on first use (the program's: a DefaultRecorder over
    // the engines' environment main filled). Required: the manager stops the
    // start without it.
    std::function<std::shared_ptr<RecorderProtocol>()> makeRecorder;
    // The user's settings: the running clip number, the end of the user's
    // pause and the camera and microphone choices. Required.
    UserDefaults* defaults = nullptr;
    // Whether a user is signed in (the account's device token is present).
    // Null = not signed in. Read on the manager's queue.
    std::shared_ptr<const AccountState> account;
    // The unique id of the chosen or default microphone, empty text when
    // there is none (the device picker). Null = empty text.
    std::function<std::string()> microphoneID;
    // The localised text for a key. Null = the key itself.
    std::function<std::string(const std::string&)> localizedString;
    // Sleep and wake of the computer (the program's: logind over the system
    // bus). Required.
    std::shared_ptr<SleepMonitor> sleepMonitor;
    // Seconds a start may wait for the recorder's first report before the
    // recording counts as failed. 0 or less: no bound.
    double startingTimeout = 20;
    // Seconds a stop may wait for the recorder's finish before the recording
    // ends as it stands. 0 or less: no bound.
    double stoppingTimeout = 30;
};

class RecordManager : public RecorderDelegate,
                      public RecordInitiator,
                      public RecordingControl,
                      public std::enable_shared_from_this<RecordManager> {
public:
    using State = RecordState;
    enum class Action : int { None = 0, Start = 1, Stop = 2, Restart = 3 };
    static const char* stateName(State state);

    // The program makes one manager in its main and hands it down.
    static std::shared_ptr<RecordManager> make(RecordManagerEnvironment env);

    ~RecordManager() override;

    // ---- Commands (any thread) ----
    void start(bool ignorePause, bool resume) override;
    void stop() override;
    void restart(bool ignorePause) override;
    void pause(double forHours) override;

    // ---- Read from the main thread ----
    State state() const override { return state_.load(); }
    // When a start was last asked for (seconds since 1970).
    std::optional<double> recordStartDate() const override;
    VideoClipPtr currentRecordVideo() const override;
    // The end of a pause (seconds since 1970); present while the user has
    // paused. Kept in the settings, so that a pause outlives the process.
    std::optional<double> scheduledStartRecordingTime() const override;
    void setScheduledStartRecordingTime(std::optional<double> time) override;
    // At launch: a pause kept by an earlier run goes on until its end, when
    // recording starts as it would have. True when that end has passed while
    // the program was not running (the pause is over: the caller starts
    // recording); false without a kept pause or while it lasts.
    bool restoreKeptPause() override;
    // Whether the latest start became a recording (kept in the settings, so
    // that the next launch knows a recording from a start that never got
    // its screen).
    bool lastStartRecorded() const override;
    ScreenRecordingType activeRecordingType() const;
    ScreenRecordingType previousRecordingType() const;
    std::int64_t latestRecordedVideoIndex() const;

    std::shared_ptr<RecorderDelegate> delegate() const;
    void setDelegate(std::weak_ptr<RecorderDelegate> delegate);
    std::shared_ptr<DeviceListener> deviceChangeListener() const;
    void setDeviceChangeListener(std::shared_ptr<DeviceListener> listener);

    // Quit approval: false exactly while Recording.
    bool canTerminate() const override { return state() != State::Recording; }
    std::string terminateMessage() const override;

    // ---- Recordings on disk (any thread; touches no state of a manager) ----
    // Every clip whose sidecar decodes and whose movie exists, completed ones
    // only unless incomplete ones are asked for. In the folder's order.
    static std::vector<VideoClipPtr> allRecordedVideos(bool includeIncomplete);
    // The same over another folder whose clips live below `applicationSupport`.
    static std::vector<VideoClipPtr> recordedVideos(const std::filesystem::path& folder, bool includeIncomplete);

    // ---- Recordings an earlier run left unfinished ----
    // A recording whose process was killed, crashed or ran out of room keeps
    // the "completed" false of its start. Each such movie in `folder` that
    // nothing has written to for `quietSeconds` (another running copy may
    // still be writing a fresher one) gets its playable length measured from
    // its fragments and its sidecar marked completed. A movie with nothing
    // playable is left as it is. A movie dated ahead of the clock is dated
    // now, as one written just now. `skip` names movies not to touch. Runs on
    // the caller's thread; returns the clips it completed, and the movies
    // left for being written too recently in `tooFresh` when given.
    static std::vector<VideoClipPtr> recoverRecordings(
        const std::filesystem::path& folder, double quietSeconds,
        const std::function<bool(const std::filesystem::path&)>& skip = {},
        std::vector<std::filesystem::path>* tooFresh = nullptr);
    // A start that the process did not outlive (killed or crashed while the
    // desktop's dialog was open, before the first picture) leaves a movie of
    // a header and no picture, without a sidecar. Each such movie of ours in
    // `folder` (its name a recording's, under `kEmptyMovieBytes`, nothing
    // playable) untouched for `quietSeconds` is removed; `skip` names movies
    // not to touch. Returns the movies removed.
    static std::vector<std::filesystem::path> removeEmptyMovies(
        const std::filesystem::path& folder, double quietSeconds,
        const std::function<bool(const std::filesystem::path&)>& skip = {});
    static constexpr std::uintmax_t kEmptyMovieBytes = 65536;
    // Recovers the recordings folder on a background queue, leaving alone the
    // movies this manager records; `done` runs there with the recovered clips.
    // A movie written too recently (a program killed just before this one
    // started) is looked at again once it has been quiet long enough.
    void recoverInterruptedRecordings(std::function<void(std::vector<VideoClipPtr>)> done = {});
    // Seconds a movie must have been left untouched before it is recovered.
    static constexpr double kRecoveryQuietSeconds = 10;

    // ---- Reports from the recorder (main thread) ----
    void recordDidStartWithVideo(const std::filesystem::path& url) override;
    void recordDidStartWithVideo(const std::filesystem::path& url, double startTime) override;
    void recordDidFinishWithVideo(const std::filesystem::path& url) override;
    void recordDidErrorWithVideo(const std::filesystem::path& url, const RecorderError& error) override;

    // ---- Used by the recorder settings, on the queue ----
    void setRecordingTypes(ScreenRecordingType previous, ScreenRecordingType active);
    bool isSignedIn() const;
    std::string microphoneID() const;

    Queue& queue() const { return *queue_; }
    ScreenWatchDog& watchDog() { return *watchDog_; }
    // The recorder, or null before the first start (tests).
    std::shared_ptr<RecorderProtocol> recorder() const;

    // User-defaults key of the running clip number.
    static constexpr const char* kIndexKey = "com.pelmarot.recorder.index";
    // User-defaults key of the end of the user's pause (seconds since 1970).
    static constexpr const char* kPauseEndKey = "com.pelmarot.recorder.pauseEnd";
    // User-defaults key set when the recorder reports the start of a
    // recording, removed when the next start begins.
    static constexpr const char* kRecordedKey = "com.pelmarot.recorder.recorded";
    // Error code of a start that got no report from the recorder in time:
    // the capture ran (the desktop shared the screen) but no picture came.
    // The movie and its sidecar are removed; the manager is idle again.
    static constexpr int kStartTimeoutCode = -11861;
    // Error code of a start the user stopped before the recording began
    // (nothing recorded, nothing kept, nothing to tell).
    static constexpr int kStartStoppedCode = -11862;
    // Error code of a stop the recorder never finished: the recording ended
    // as its movie stood (whole fragments), its sidecar completed with the
    // length that plays. The manager is idle again.
    static constexpr int kStopTimeoutCode = -11863;

private:
    explicit RecordManager(RecordManagerEnvironment env);
    void recoverInterruptedRecordings(std::function<void(std::vector<VideoClipPtr>)> done, int passesLeft);
    void init();

    // On the queue.
    void startInternal();
    void stopInternal();
    void setState(State next);
    void setStateSilently(State next);
    void scheduleToRecord(double seconds);
    void scheduledRecord();
    void stopMaintainenceTimer();
    void observeScreenWatchDog();
    void startingTimedOut(const VideoClipPtr& clip, const std::filesystem::path& url);
    void stoppingTimedOut(const VideoClipPtr& clip);
    // A start that will not become a recording: the capture is stopped, its
    // empty movie and sidecar removed, and whatever the recorder still
    // reports of that movie is ignored. The manager goes idle.
    void giveUpStart(const std::filesystem::path& url);
    void removeGivenUpMovie(const std::filesystem::path& url);
    std::filesystem::path nextRecordingURL();
    void saveMetadata(const std::filesystem::path& url, bool completed);
    void postToDelegate(std::function<void(RecorderDelegate&)> call);

    RecordManagerEnvironment env_;
    Clock& clock_;
    TimerFactory& timers_;
    Queue& main_;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<Queue> recoveryQueue_;

    // Queue-owned.
    std::int64_t latestRecordedVideoIndex_ = 0;
    Action pendingAction_ = Action::None;
    std::map<std::string, VideoClipPtr> videoInfoMap_;
    // Movies whose start was given up (timed out or stopped while starting):
    // a start the recorder reports late is not taken for a recording.
    std::set<std::string> givenUp_;
    std::unique_ptr<RepeatingTimer> maintainerTimer_;  // never created
    std::vector<std::unique_ptr<Timer>> pauseTimers_;
    std::unique_ptr<Timer> startingTimer_;
    std::unique_ptr<Timer> stoppingTimer_;
    // The queue's; set there under mutex_, which stop() reads it under.
    std::shared_ptr<RecorderProtocol> recorder_;

    std::atomic<State> state_{State::Idle};
    std::unique_ptr<ScreenWatchDog> watchDog_;

    // Read from other threads: guarded by mutex_.
    mutable std::mutex mutex_;
    ScreenRecordingType activeRecordingType_ = ScreenRecordingType::screen;
    ScreenRecordingType previousRecordingType_ = ScreenRecordingType::screen;
    VideoClipPtr currentRecordVideo_;
    std::optional<double> scheduledStartRecordingTime_;
    std::optional<double> recordStartDate_;
    std::weak_ptr<RecorderDelegate> delegate_;
    std::shared_ptr<DeviceListener> deviceChangeListener_;
};

}  // namespace pm
