#include "app/app_delegate.h"

#include <QCoreApplication>
#include <QDir>

#include <chrono>

#include "app/action_executor.h"
#include "app/alert_presenter.h"
#include "app/app_strings.h"
#include "app/diagnostics.h"
#include "app/onboarding/onboarding.h"
#include "app/permissions/user_privacy_controller.h"
#include "app/single_instance.h"
#include "app/studio_clips.h"
#include "app/update_task.h"
#include "app/user_preference.h"
#include "backend_client/pulse.h"
#include "platform/dispatch.h"
#include "platform/display_session.h"
#include "platform/notifications.h"
#include "recording/annotation/annotation_view_model.h"
#include "recording/record_manager.h"
#include "support/analytics.h"
#include "support/console.h"
#include "support/log.h"
#include "support/unwrap.h"

namespace pm {
namespace {

// The recording of a delegate handed none: nothing records, nothing is left
// to resume, a quit is approved.
RecordingControl& noRecording() {
    class NoRecording final : public RecordingControl {
    public:
        RecordState state() const override { return RecordState::Idle; }
        void start(bool, bool) override {}
        void stop() override {}
        void pause(double) override {}
        std::optional<double> scheduledStartRecordingTime() const override { return std::nullopt; }
        void setScheduledStartRecordingTime(std::optional<double>) override {}
        std::optional<double> recordStartDate() const override { return std::nullopt; }
        VideoClipPtr currentRecordVideo() const override { return nullptr; }
        bool lastStartRecorded() const override { return true; }
        bool restoreKeptPause() override { return false; }
        bool canTerminate() const override { return true; }
        std::string terminateMessage() const override { return {}; }
    };
    static NoRecording none;
    return none;
}

// The backend's heartbeat as a launch task (none: nothing is sent).
class AppPulseLaunchTask final : public AppLaunchTask {
public:
    explicit AppPulseLaunchTask(std::shared_ptr<AppPulseTask> pulse) : pulse_(std::move(pulse)) {}
    void execute() override {
        if (pulse_) pulse_->execute();
    }

private:
    std::shared_ptr<AppPulseTask> pulse_;
};

// The update checks as a launch task; without an update task it does nothing.
class UpdateLaunchTask final : public AppLaunchTask {
public:
    explicit UpdateLaunchTask(std::shared_ptr<UpdateTask> updates) : updates_(std::move(updates)) {}
    void execute() override {
        if (updates_) updates_->execute();
    }

private:
    std::shared_ptr<UpdateTask> updates_;
};

}  // namespace

std::shared_ptr<AppDelegate> AppDelegate::make(Environment env) {
    std::shared_ptr<AppDelegate> d(new AppDelegate(std::move(env)));
    d->init();
    return d;
}

AppDelegate::AppDelegate(Environment env) : env_(std::move(env)) {
    if (!env_.alerts) fatalError("The application delegate was made without its alerts");
    if (!env_.center) fatalError("The application delegate was made without the notification centre");
    if (!env_.preferences)
        fatalError("The application delegate was made without the user's settings: AppDelegate's preferences");
    if (!env_.workers)
        fatalError("The application delegate was made without the program's workers: AppDelegate's workers");
    if (!env_.session)
        fatalError("The application delegate was made without the account session: AppDelegate's session");
    if (!env_.gatekeeperStatus) env_.gatekeeperStatus = [] { return GatekeeperStatus{true, 0, 0}; };
    // QCoreApplication::quit() would first ask every window to close, and a
    // window that declines (the studio asks before it closes) would cancel
    // the quit the user has just approved.
    if (!env_.quitApplication) env_.quitApplication = [] { QCoreApplication::exit(0); };
    if (!env_.recording) env_.recording = &noRecording();
    if (!env_.setActivationPolicy) {
        env_.setActivationPolicy = [](bool accessory) {
            spdlog::debug("[AppDelegate] Activation policy: {}", accessory ? "accessory" : "regular");
        };
    }
    if (!env_.completedRecordings) env_.completedRecordings = [] { return RecordManager::allRecordedVideos(false); };
    if (!env_.clock) env_.clock = &systemClock();
    if (!env_.wireRecorder) env_.wireRecorder = [](std::weak_ptr<AppDelegate>) {};
    if (!env_.logFileProblem) env_.logFileProblem = [] { return std::optional<std::string>(); };
    if (!env_.settingsProblems) env_.settingsProblems = [] { return Diagonstics::settingsWarnings(); };
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::init() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // 1. URL events.
    if (!env_.shareAccounts)
        fatalError(
            "The application delegate was made without the share destinations' accounts: "
            "AppDelegate's shareAccounts");
    urlEventDelegate_ = std::make_unique<URLEventDelegate>(
        applicationURLHandlers(std::make_shared<LicenseURLHandler>(*env_.session), *env_.shareAccounts));

    // 2. The launch list; whether the update checks join it is decided now.
    LaunchTaskList list;
    list.diagnostics = env_.diagnosticsTask;
    list.logAppInfo = std::make_shared<LogAppInfo>();
    list.tipLoad = env_.tipLoadTask;
    auto openURL = [weak](const std::string& url) {
        if (auto self = weak.lock()) self->urlEventDelegate().handleURLEvent(url);
    };
    auto activate = [weak] {
        if (auto self = weak.lock()) {
            if (self->env_.activate) {
                self->env_.activate();
            } else {
                self->applicationShouldHandleReopen();
            }
        }
    };
    auto terminate = [weak] {
        if (auto self = weak.lock()) self->terminate();
    };
    if (env_.singleInstance) {
        singleInstance_ = env_.singleInstance;
        singleInstance_->setHandlers(openURL, activate, terminate);
    } else {
        SinglePelmarotTask::Environment single;
        single.openURL = openURL;
        single.activate = activate;
        single.terminate = terminate;
        singleInstance_ = std::make_shared<SinglePelmarotTask>(std::move(single), env_.arguments);
    }
    list.singleInstance = singleInstance_;
    list.onboard = env_.onboardTask;
    list.killLauncher = std::make_shared<KillLauncher>();
    RecorderStart::Environment recorder;
    recorder.currentStatus = env_.gatekeeperStatus;
    recorder.wireRecorder = [weak, wire = env_.wireRecorder] { wire(weak); };
    recorder.preferences = env_.preferences;
    recorder.recording = env_.recording;
    recorder.becomeAccessory = [weak] {
        if (auto self = weak.lock()) self->env_.setActivationPolicy(true);
    };
    // Recording again without a click: the user is told, and the tray shows
    // the recording state.
    recorder.announceResumed = [weak](bool afterPause) {
        if (auto self = weak.lock()) self->announceResumedRecording(afterPause);
    };
    list.recorderStart = std::make_shared<RecorderStart>(std::move(recorder));
    list.saveLocation = std::make_shared<SecurityScopedSaveLocationStart>(*env_.preferences);
    list.appPulse = std::make_shared<AppPulseLaunchTask>(env_.pulse);
    list.openMenu = env_.openMenuTask;
    list.firstLaunchState = std::make_shared<FirstLaunchState>(env_.preferences->defaults());
    list.update = std::make_shared<UpdateLaunchTask>(env_.updates);
    list.launchAtLogin = std::make_shared<LaunchAtLogin>(*env_.preferences);
    // Once the permission window has everything granted, it runs the two
    // steps the launch skipped for lack of permissions.
    setPermissionLaunchSteps([openMenu = list.openMenu, recorderStart = list.recorderStart] {
        if (openMenu) openMenu->execute();
        if (recorderStart) recorderStart->execute();
    });
    launchTaskDelegator_ = makeLaunchTaskDelegator(list, isSignedIn());
    launchTaskDelegator_->halted = [weak] {
        auto self = weak.lock();
        return !self || self->terminating_;
    };

    // 3. The terminate tasks.
    terminateTaskDelegator_ = std::make_unique<AppTerminateTaskDelegator>(std::vector<AppTerminateTaskPtr>{
        std::make_shared<SecurityScopedSaveLocationStop>(*env_.preferences), std::make_shared<AnalyticsTask>()});
}

void AppDelegate::applicationDidFinishLaunching() {
    if (launched_) return;
    launched_ = true;
    urlEventDelegate_->applicationWillFinishLaunching();
    launchTaskDelegator_->execute();
    // Without a tray nothing else would show the way to record. Beside the
    // first-run window when that shows, not over its pages.
    if (status_) {
        const auto onboard = std::dynamic_pointer_cast<OnboardTask>(env_.onboardTask);
        const auto* firstRun = onboard ? onboard->onboardexperience() : nullptr;
        if (firstRun && firstRun->isVisible())
            status_->showWithoutTrayBeside(firstRun->frameGeometry());
        else
            status_->showWithoutTray();
    }
    tellStartUpProblems();
    spdlog::info("[AppDelegate] Application did Finish Launch");
}

void AppDelegate::tellStartUpProblems() {
    const auto tell = [this](const char* title, const QString& message) {
        spdlog::info("[AppDelegate] Told the user: {}", shellLocalized(title).toStdString());
        if (status_) status_->showNotification(shellLocalized(title), message);
    };
    if (const auto problem = env_.logFileProblem())
        tell("NoLogFileTitle", shellLocalized("NoLogFileMessage").arg(QString::fromStdString(*problem)));
    // Settings the program could not read: it runs with the defaults, and
    // the user learns why the choices made earlier are gone.
    const QString home = QDir::cleanPath(QDir::homePath());
    for (std::string problem : env_.settingsProblems()) {
        if (problem.rfind("[Core] ", 0) == 0) problem.erase(0, 7);
        QString text = QString::fromStdString(problem);
        if (home.size() > 1) text.replace(home + QLatin1Char('/'), QStringLiteral("~/"));
        tell("SettingsResetTitle", shellLocalized("SettingsResetMessage").arg(text));
    }
    // The account read the saved sign-in before the log had anywhere to go:
    // the reason is logged again here.
    switch (env_.session->savedSignInProblem()) {
        case SecureReadProblem::none: break;
        case SecureReadProblem::damaged:
            spdlog::error(
                "[AppDelegate] The saved sign-in could not be read (the secure store is damaged): signed out");
            tell("SignInLostTitle", shellLocalized("SignInDamagedMessage"));
            break;
        case SecureReadProblem::keyringUnavailable:
            spdlog::error("[AppDelegate] The saved sign-in could not be read (the keyring is locked or absent)");
            tell("SignInLostTitle", shellLocalized("SignInKeyringLockedMessage"));
            break;
    }
}

void AppDelegate::terminate() {
    if (terminating_ || approving_) return;
    approving_ = true;
    const auto reply = applicationShouldTerminate();
    approving_ = false;
    if (reply == TerminateReply::terminateNow) finishTermination();
}

void AppDelegate::terminateWithoutApproval() {
    if (terminating_) {
        // Already ending: ending the main loop again is harmless and makes
        // sure no window or nested loop holds the process.
        env_.quitApplication();
        return;
    }
    if (quitAfterRecordingStops_) return;
    const auto state = env_.recording->state();
    if (state == RecordState::Recording || state == RecordState::Stopping) {
        spdlog::info("[AppDelegate] Quitting: the recording stops first");
        quitAfterRecordingStops_ = true;
        env_.recording->stop();
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        mainQueue().asyncAfter(env_.recordingStopTimeoutSeconds, [weak] {
            auto self = weak.lock();
            if (!self || self->terminating_) return;
            spdlog::warn("[AppDelegate] The recording did not stop in time; quitting anyway");
            self->finishTermination();
        });
        return;
    }
    finishTermination();
}

TerminateReply AppDelegate::applicationShouldTerminate() {
    if (!appTerminateApprover_) {
        std::vector<AppTerminateApprovalPtr> approvals;
        if (env_.exportQueueApproval) {
            approvals.push_back(env_.exportQueueApproval());
        } else {
            spdlog::debug("[AppDelegate] No export queue to ask before quitting");
        }
        if (studio_) approvals.push_back(studio_->terminateApproval());
        recordingApproval_ = std::make_shared<ClosureTerminateApproval>(
            [recording = env_.recording] { return recording->canTerminate(); },
            [recording = env_.recording] { return recording->terminateMessage(); });
        approvals.push_back(recordingApproval_);
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        appTerminateApprover_ =
            std::make_unique<AppTerminateApprover>(std::move(approvals), env_.alerts, [weak](bool yes) {
                if (auto self = weak.lock()) self->replyToApplicationShouldTerminate(yes);
            });
    }
    return appTerminateApprover_->approve();
}

void AppDelegate::replyToApplicationShouldTerminate(bool yes) {
    if (!yes) return;
    // The user chose to quit a running recording: the next launch must not
    // start recording again by itself.
    if (recordingApproval_ && !recordingApproval_->canTerminate()) env_.preferences->setRecording(false);
    finishTermination();
}

void AppDelegate::finishTermination() {
    if (terminating_) return;
    terminating_ = true;
    if (env_.recording->state() == RecordState::Starting) {
        // The desktop's dialog or the first picture was still awaited: the
        // start is given up, and the next launch does not record by itself.
        spdlog::info("[AppDelegate] Quitting while the recording starts: the start is given up");
        env_.recording->stop();
        env_.preferences->setRecording(false);
    }
    spdlog::info("[AppDelegate] Terminating");
    env_.quitApplication();
}

bool AppDelegate::applicationShouldHandleReopen() {
    // Started again from the launcher on a desktop without a tray: the
    // popover's window is the program's front.
    if (status_ && status_->showWithoutTray()) return true;
    if (isSignedIn() && env_.gatekeeperStatus().allowRecording && browser_) browser_->bringForward();
    // Signed out, the first-run window (when it is open) is what comes forward.
    if (auto onboard = std::dynamic_pointer_cast<OnboardTask>(env_.onboardTask)) {
        if (auto* window = onboard->onboardexperience(); window && window->isVisible()) window->showOnboarding();
    }
    // A second start ended at once; this copy says that it runs.
    spdlog::info("[AppDelegate] Pelmarot was started again: it says that it runs");
    if (status_)
        status_->showNotification(shellLocalized("MultipleInstanceMessage"), shellLocalized("MultipleInstanceHint"));
    return true;
}

// ---- Recorder callbacks ----

void AppDelegate::recordWillStart() { updateRecordingViews(); }

void AppDelegate::recordDidStartWithVideo(const std::filesystem::path&) {
    // A recording runs, also one that a pause started again when it ended:
    // a kill or a crash now resumes it at the next launch. Not during a quit
    // or a sign-out, whose own steps decide.
    const auto& executor = env_.executor;
    if (!executor || (!executor->quitting() && !executor->shouldCleanup())) env_.preferences->setRecording(true);
    updateRecordingViews();
}

void AppDelegate::recordDidStopWithVideo(const std::filesystem::path&, std::int64_t) {
    // Quit from the menu stopped the recording: it is not resumed at the
    // next launch.
    const auto& executor = env_.executor;
    if (executor && executor->quitting()) env_.preferences->setRecording(false);
    recordingStopped();
}

void AppDelegate::recordingStopped(std::function<void()> thenInStudio) {
    const auto& executor = env_.executor;
    updateRecordingViews();
    if (quitAfterRecordingStops_) {
        finishTermination();
        return;
    }
    if (executor) executor->recordingDidStop();
    if (!executor || !executor->quitting()) launchStudio(StudioMode::afterRecording, std::move(thenInStudio));
}

void AppDelegate::recordDidFinishWithVideo(const std::filesystem::path&) {}

void AppDelegate::recordDidErrorWithVideo(const std::filesystem::path& url, const RecorderError& error) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    mainQueue().async([weak, url, error] {
        if (auto self = weak.lock()) self->handleRecordingError(url, error);
    });
}

void AppDelegate::endRecordingThatDidNotStop(const std::filesystem::path& url) {
    // The recorder never finished after Stop: the recording ended as its
    // movie stood. It goes on as a stop (a quit waiting for it goes on, the
    // studio opens), and the user is told why it may end early.
    spdlog::warn("[Recorder] {} did not finish after Stop: it ended as it stood", url.filename().string());
    env_.preferences->setRecording(false);
    env_.setActivationPolicy(false);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    recordingStopped([weak] {
        if (auto self = weak.lock())
            self->env_.alerts->runModalAlert(AlertStyle::informational, shellLocalized("RecordingEndedAsItStoodTitle"),
                                             shellLocalized("RecordingEndedAsItStoodDescription"));
    });
}

void AppDelegate::handleRecordingError(const std::filesystem::path& url, const RecorderError& error) {
    QString title, message;
    const bool diskFull = error.code == kRecorderDiskFullCode;
    if (error.code == capture_codes::kScreenShareCancelled || error.code == RecordManager::kStartStoppedCode) {
        // The user's own answer in the desktop's dialog, or the user's stop
        // before the recording began: nothing to tell. The next recording
        // asks again. (A desktop that closed the sharing before any dialog
        // could be seen left a word under the record button.)
        spdlog::info("[Recorder] {}: not recording", error.code == capture_codes::kScreenShareCancelled
                                                         ? "The screen sharing was cancelled"
                                                         : "Stopped before the recording began");
        if (error.code == capture_codes::kScreenShareCancelled) env_.center->post(kDisplaySessionChanged);
        env_.preferences->setRecording(false);
        env_.setActivationPolicy(false);
        updateRecordingViews();
        showWindowAfterFailedStart();
        return;
    }
    if (error.code == RecordManager::kStopTimeoutCode) {
        endRecordingThatDidNotStop(url);
        return;
    }
    if (error.code == capture_codes::kScreenShareFailed)
        // The popover keeps the reason in view (screenShareProblem).
        env_.center->post(kDisplaySessionChanged);
    if (diskFull) {
        title = shellLocalized("RecordDiskFullTitle");
        message = shellLocalized("RecordDiskFullDescription");
    } else if (error.code == capture_codes::kScreenShareEnded) {
        title = shellLocalized("ScreenShareEndedTitle");
        message = shellLocalized("ScreenShareEndedDescription");
    } else if (error.code == RecordManager::kStartTimeoutCode) {
        // The capture ran but no picture came: through the portal the
        // desktop had shared the screen by then.
        title = shellLocalized("RecordingFailed");
        message =
            shellLocalized(currentDisplaySession().capture == CaptureMethod::Portal ? "NoPictureFromShareDescription"
                                                                                    : "NoPictureFromScreenDescription");
    } else {
        title = shellLocalized("RecordingFailed");
        message = QString::fromStdString(error.localizedDescription());
    }
    spdlog::error("[Recorder] Recording failed ({}): {}", error.code, error.description);
    // A failed recording is no longer running: the next launch must not
    // start recording again on its own.
    env_.preferences->setRecording(false);
    // The studio opens after a full disk and after the desktop ended the
    // share; otherwise the start ended without a recording.
    const bool studioFollows = diskFull || error.code == capture_codes::kScreenShareEnded;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The desktop ending the share is the user's own doing there: told, not
    // alarmed about.
    const AlertStyle style =
        error.code == capture_codes::kScreenShareEnded ? AlertStyle::informational : AlertStyle::critical;
    auto alert = [weak, style, title, message, studioFollows] {
        auto self = weak.lock();
        if (!self) return;
        // The views first: the alert waits for the user, and the record
        // button must not show a recording meanwhile.
        self->updateRecordingViews();
        self->env_.alerts->runModalAlert(style, title, message);
        self->env_.setActivationPolicy(false);
        self->updateRecordingViews();
        if (!studioFollows) self->showWindowAfterFailedStart();
    };
    // With a full disk the studio opens first, so that what was recorded can
    // be saved elsewhere; the alert follows it.
    if (diskFull) {
        launchStudio(StudioMode::afterRecording, alert);
    } else {
        alert();
    }
}

void AppDelegate::showWindowAfterFailedStart() {
    // The popover's window went out of the way (minimised) when Record was
    // pressed; without a tray nothing else of the program is on screen.
    if (status_ && status_->showWithoutTray())
        spdlog::info("[AppDelegate] The start ended without a recording: the window is shown again");
}

// ---- Account callbacks ----

void AppDelegate::didLogin(const std::string&) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    mainQueue().async([weak, updates = env_.updates, preferences = env_.preferences, center = env_.center] {
        auto self = weak.lock();
        if (self && self->status_) self->status_->refreshCameraPreview();
        if (self && self->camera_) self->camera_->refreshPreview();
        center->post("OnBoardExperienceCompleted");
        if (self) self->updateUserViews();
        UsageAnalytics::trackFirstLogin(preferences->defaults());
        if (updates) updates->startUpdateChecks();
    });
}

void AppDelegate::didUpdateUser(const std::string&) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    mainQueue().async([weak] {
        if (auto self = weak.lock()) self->updateUserViews();
    });
}

void AppDelegate::didLogout() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    mainQueue().async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->updateUserViews();
        if (self->browser_) self->browser_->close();
        if (self->studio_) self->studio_->close();
    });
}

// ---- Studio ----

void AppDelegate::setStudioPresenter(std::shared_ptr<StudioPresenter> p) {
    studio_ = std::move(p);
    if (!studio_) return;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    studio_->setDidClose([weak] {
        auto self = weak.lock();
        // However it closed (also "Close the editor?" answered Yes without a
        // save), no recording waits in a studio any more.
        if (self && self->browser_) {
            self->browser_->setHasUnsavedVideo(false);
            self->browser_->refresh();
        }
        // Without a tray (and often without a task bar) nothing else of the
        // program would be on screen once the studio has gone.
        if (self && self->status_ && self->status_->showWithoutTray())
            spdlog::info("[AppDelegate] The studio closed: the window is shown again");
    });
}

void AppDelegate::launchStudio(StudioMode mode, std::function<void()> then) {
    spdlog::info("[AppDelegate] Launch Studio");
    presentStudio(mode, std::move(then));
}

void AppDelegate::presentStudio(StudioMode mode, std::function<void()> then) {
    if (browser_) {
        browser_->setHasUnsavedVideo(true);
        browser_->refresh();
    }
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto list = env_.completedRecordings;
    env_.workers->async([weak, list, mode, then] {
        auto recordings = list();
        mainQueue().async([weak, recordings = std::move(recordings), mode, then] {
            if (auto self = weak.lock()) self->showStudio(recordings, mode);
            if (then) then();
        });
    });
}

void AppDelegate::showStudio(const std::vector<VideoClipPtr>& recordings, StudioMode mode) {
    if (!loadStudioClips(recordings, mode)) return;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    studio_->present([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->studio_) self->studio_->close();
        if (self->browser_) {
            self->browser_->setHasUnsavedVideo(false);
            self->browser_->refresh();
            self->browser_->bringForward();
            self->browser_->showMyVideos();
        }
    });
}

bool AppDelegate::loadStudioClips(const std::vector<VideoClipPtr>& recordings, StudioMode mode) {
    auto clips = selectStudioClips(recordings, mode, env_.clock->now(), env_.recording->recordStartDate());
    if (clips.empty()) {
        // "Edit timeline" over an hour without recordings: said, not silent.
        if (mode == StudioMode::lastHour) {
            spdlog::info("[AppDelegate] No recording in the last hour to edit");
            env_.alerts->runModalAlert(AlertStyle::informational,
                                       shellLocalized("No screen recording in the last 15 minutes"),
                                       shellLocalized("NoRecordingToEditHint"));
        }
        return false;
    }
    if (!studio_) {
        spdlog::info("[AppDelegate] {} recording(s) ready, but there is no studio window", clips.size());
        return false;
    }
    studio_->loadVideos(clips, mode);
    return true;
}

std::pair<double, double> AppDelegate::studioWindowWillResize(double proposedHeight, double titleBarHeight) {
    const double contentHeight = proposedHeight - titleBarHeight * 2;
    const auto size =
        studio_ ? studio_->contentSize(contentHeight) : std::pair<double, double>{contentHeight, contentHeight};
    return {size.first, size.second + titleBarHeight};
}

bool AppDelegate::studioWindowShouldClose() {
    if (studio_) studio_->showCloseWarning();
    return false;
}

void AppDelegate::studioWindowWillClose() {
    consoleOut("Window closed. Restart recording.\n");
    if (browser_) {
        browser_->setHasUnsavedVideo(false);
        browser_->refresh();
    }
}

void AppDelegate::checkForUpdates() {
    if (env_.updates) env_.updates->checkForUpdates();
}

AppDelegate::MenuItemState AppDelegate::validateUpdateMenuItem() {
    if (!env_.updates) return {};
    return {env_.updates->menuTitle(), env_.updates->isMenuEnabled()};
}

void AppDelegate::announceResumedRecording(bool afterPause) {
    spdlog::info("[AppDelegate] Told the user that the recording goes on");
    updateRecordingViews();
    if (status_)
        status_->showNotification(
            shellLocalized("RecordingResumedTitle"),
            shellLocalized(afterPause ? "RecordingAfterPauseMessage" : "RecordingResumedMessage"));
}

void AppDelegate::announceLinkCopied(const std::string& clipName) {
    spdlog::info("[AppDelegate] Told the user that the share link is on the clipboard");
    if (status_)
        status_->showNotification(shellLocalized("LinkCopiedTitle"),
                                  shellLocalized("LinkCopiedMessage").arg(QString::fromStdString(clipName)));
}

void AppDelegate::setAnnotation(std::shared_ptr<AnnotationViewModel> viewModel,
                                std::shared_ptr<AnnotationController> controller) {
    annotationViewModel_ = std::move(viewModel);
    annotationController_ = std::move(controller);
}

std::shared_ptr<AnnotationViewModelType> AppDelegate::annotationViewModel() const { return annotationViewModel_; }

void AppDelegate::updateRecordingViews() {
    if (camera_) camera_->refreshPreview();
    if (status_) status_->updateRecordingViews();
    if (annotationViewModel_) annotationViewModel_->didUpdateRecordState();
    if (browser_) browser_->refresh();
}

void AppDelegate::updateUserViews() {
    if (status_) status_->updateUserViews();
    if (browser_) browser_->syncLibrary();
}

}  // namespace pm
