#pragma once
// The application delegate: builds the shell's object graph, runs the launch
// tasks when launching has finished, funnels every quit request through the
// quit approval, and is the recording manager's delegate and the account
// manager's listener.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/launch_tasks.h"
#include "app/presenters.h"
#include "app/terminate.h"
#include "app/url_event.h"
#include "backend_client/licensing_manager.h"
#include "backend_client/pulse.h"
#include "platform/clock.h"
#include "recording/recorder_protocol.h"
#include "recording/recording_control.h"
#include "support/account_state.h"

namespace pm {

class AlertPresenter;
class AnnotationController;
class AnnotationViewModel;
class AnnotationViewModelType;
class PelmarotActionExecutor;
class Queue;
class SinglePelmarotTask;
class UpdateTask;
class UserPreference;

class AppDelegate : public RecorderDelegate,
                    public LicensingManagerListener,
                    public std::enable_shared_from_this<AppDelegate> {
public:
    struct Environment {
        std::shared_ptr<AlertPresenter> alerts;              // required
        // The program's notification centre (required): the display session's
        // change, the recording state and the onboarding's end are posted there.
        NotificationCenter* center = nullptr;
        std::vector<std::string> arguments;                  // the process arguments (URLs among them)
        std::function<GatekeeperStatus()> gatekeeperStatus;  // default: allowed (X11 grants no permissions)
        std::shared_ptr<const AccountState> account;         // none: signed out
        // Ends the main loop (default: QCoreApplication::exit(0), which asks
        // no window: the approval has already decided).
        std::function<void()> quitApplication;
        // The recording (default: none, nothing records): one under way
        // (Recording or Stopping) a quit without approval first stops, a
        // start waiting for the desktop's share or its first picture a quit
        // gives up, the quit approval, the studio's time window, and what
        // the last run left (a recording to resume, a kept pause). It
        // outlives the delegate.
        RecordingControl* recording = nullptr;
        // How long a quit without approval waits for the recording to stop.
        double recordingStopTimeoutSeconds = 10.0;
        std::function<void(bool accessory)> setActivationPolicy;  // default: logs only
        std::function<void()> activate;                           // default: the media browser comes forward
        // Parts made elsewhere that join the launch list at their places.
        // The diagnostics (the log's sinks, the crash reporter) come first.
        AppLaunchTaskPtr diagnosticsTask;
        AppLaunchTaskPtr tipLoadTask;
        AppLaunchTaskPtr onboardTask;
        AppLaunchTaskPtr openMenuTask;
        // The export queue as a quit approver (the media library's).
        std::function<AppTerminateApprovalPtr()> exportQueueApproval;
        // The executor whose quit waits for the recording to stop (default: none).
        std::shared_ptr<PelmarotActionExecutor> executor;
        // The update checks: a launch task while signed in, started again at
        // sign-in, and the update menu item (default: none).
        std::shared_ptr<UpdateTask> updates;
        // Default: the recordings on disk. Called off the main thread, on
        // `workers`.
        std::function<std::vector<VideoClipPtr>()> completedRecordings;
        // The program's workers, where the studio's recordings are listed
        // (required).
        Queue* workers = nullptr;
        // The clock of the studio's time window (default: the system's; it
        // outlives the delegate).
        const Clock* clock = nullptr;
        // Makes the delegate the recording manager's delegate at launch (default: nothing).
        std::function<void(std::weak_ptr<AppDelegate>)> wireRecorder;
        // The single-instance task when the program claimed its place before
        // making the delegate (default: made here from `arguments`).
        std::shared_ptr<SinglePelmarotTask> singleInstance;
        // The account session: the sign-in callback URL's token goes to its
        // activate(), and what it could not read of the sign-in saved by an
        // earlier run is said at launch (required: the delegate stops the
        // program without it; it outlives the delegate).
        AccountSession* session = nullptr;
        // The share destinations' accounts, whose browser sign-ins come back
        // as URLs (required: the delegate stops the program without them).
        ShareAccounts* shareAccounts = nullptr;
        // The user's settings: the recording flag, the launch and terminate
        // steps that keep a setting (required; it outlives the delegate).
        UserPreference* preferences = nullptr;
        // The backend's heartbeat for the account session (none: no beat).
        std::shared_ptr<AppPulseTask> pulse;
        // Why today's log file could not be opened: main hands the file log's
        // word, once the launch has attached the sinks (default: none).
        std::function<std::optional<std::string>()> logFileProblem;
        // What the settings store said of an unreadable settings file it set
        // aside (default: the diagnostics' list, once they started).
        std::function<std::vector<std::string>()> settingsProblems;
    };

    static std::shared_ptr<AppDelegate> make(Environment env);
    ~AppDelegate() override;

    // ---- Application ----
    // Runs the launch list, then tells the user what went wrong at start
    // that the program could run without (no log file, a sign-in lost).
    void applicationDidFinishLaunching();
    // The launch's last step: a notification for each such problem.
    void tellStartUpProblems();
    // The one quit funnel: asks the approval, then quits.
    void terminate();
    // A quit nobody can refuse (SIGTERM, SIGINT): a running recording is
    // stopped and finished first (for a bounded time), then the terminate
    // tasks run and the process ends. Repeated requests end it as well.
    void terminateWithoutApproval();
    TerminateReply applicationShouldTerminate();
    bool applicationShouldHandleReopen();
    bool isTerminating() const { return terminating_; }

    URLEventDelegate& urlEventDelegate() { return *urlEventDelegate_; }
    ApplaunchTaskDelegator& launchTaskDelegator() { return *launchTaskDelegator_; }
    AppTerminateTaskDelegator& terminateTaskDelegator() { return *terminateTaskDelegator_; }
    AppTerminateApprover* appTerminateApprover() { return appTerminateApprover_.get(); }
    SinglePelmarotTask* singleInstanceTask() { return singleInstance_.get(); }

    void setStatusPresenter(std::shared_ptr<StatusPresenter> p) { status_ = std::move(p); }
    // The studio; its window closing brings the program's window back where
    // there is no tray.
    void setStudioPresenter(std::shared_ptr<StudioPresenter> p);
    void setMediaBrowserPresenter(std::shared_ptr<MediaBrowserPresenter> p) { browser_ = std::move(p); }
    void setCameraPresenter(std::shared_ptr<CameraPresenter> p) { camera_ = std::move(p); }
    // The drawing canvas: its view model follows every recording-state report.
    void setAnnotation(std::shared_ptr<AnnotationViewModel> viewModel,
                       std::shared_ptr<AnnotationController> controller);
    // The annotation view model as the desktop controller holds it.
    std::shared_ptr<AnnotationViewModelType> annotationViewModel() const;

    // ---- RecorderDelegate ----
    void recordWillStart() override;
    void recordDidStartWithVideo(const std::filesystem::path& url) override;
    void recordDidStopWithVideo(const std::filesystem::path& url, std::int64_t type) override;
    void recordDidFinishWithVideo(const std::filesystem::path& url) override;
    void recordDidErrorWithVideo(const std::filesystem::path& url, const RecorderError& error) override;

    // ---- LicensingManagerListener ----
    void didLogin(const std::string& firstName) override;
    void didUpdateUser(const std::string& errorDescription) override;
    void didLogout() override;

    // ---- Studio ----
    // Opens the studio on the recordings on disk. They are listed off the
    // main thread (every sidecar is read); `then` runs on the main queue once
    // the studio is shown, or once there turned out to be nothing to show.
    void launchStudio(StudioMode mode, std::function<void()> then = {});
    void presentStudio(StudioMode mode, std::function<void()> then = {});
    // Loads the recordings the mode selects into the studio; false when there
    // is none or no studio window.
    bool loadStudioClips(const std::vector<VideoClipPtr>& recordings, StudioMode mode);

    void updateRecordingViews();
    void updateUserViews();
    // A recording that was running when the program last ended started
    // again at launch: the views show it and a notification says so.
    // The tray says that a recording runs that the user did not start now:
    // one that ran when the program ended, or one a pause's end started.
    void announceResumedRecording(bool afterPause = false);
    // A saved clip's share link is on the clipboard: the user is told.
    void announceLinkCopied(const std::string& clipName);

    // ---- The studio window's delegate calls ----
    // The frame size for a proposed frame height: the content height is the
    // proposed height less two title bars; the answer is the studio's content
    // size for it plus one title bar. The proposed width is not used.
    std::pair<double, double> studioWindowWillResize(double proposedHeight, double titleBarHeight);
    // Never closes directly: the studio's close warning decides.
    bool studioWindowShouldClose();
    void studioWindowWillClose();

    // ---- The update menu item ----
    void checkForUpdates();
    struct MenuItemState {
        std::string title;
        bool enabled = false;
    };
    MenuItemState validateUpdateMenuItem();

private:
    bool isSignedIn() const { return env_.account && env_.account->isSignedIn(); }
    explicit AppDelegate(Environment env);
    void init();
    void handleRecordingError(const std::filesystem::path& url, const RecorderError& error);
    // After a stop: the views, a quit waiting for it, else the studio with
    // the recording (`thenInStudio` runs once it is shown).
    void recordingStopped(std::function<void()> thenInStudio = {});
    void endRecordingThatDidNotStop(const std::filesystem::path& url);
    // Without a tray: the window again, after a start that ended without a
    // recording (it was minimised when Record was pressed).
    void showWindowAfterFailedStart();
    void showStudio(const std::vector<VideoClipPtr>& recordings, StudioMode mode);
    void replyToApplicationShouldTerminate(bool terminate);
    void finishTermination();

    Environment env_;
    std::unique_ptr<URLEventDelegate> urlEventDelegate_;
    std::unique_ptr<ApplaunchTaskDelegator> launchTaskDelegator_;
    std::unique_ptr<AppTerminateTaskDelegator> terminateTaskDelegator_;
    std::unique_ptr<AppTerminateApprover> appTerminateApprover_;
    std::shared_ptr<SinglePelmarotTask> singleInstance_;
    AppTerminateApprovalPtr recordingApproval_;
    std::shared_ptr<StatusPresenter> status_;
    std::shared_ptr<StudioPresenter> studio_;
    std::shared_ptr<MediaBrowserPresenter> browser_;
    std::shared_ptr<CameraPresenter> camera_;
    std::shared_ptr<AnnotationViewModel> annotationViewModel_;
    std::shared_ptr<AnnotationController> annotationController_;
    bool launched_ = false;
    bool approving_ = false;
    bool terminating_ = false;
    bool quitAfterRecordingStops_ = false;
};

}  // namespace pm
