#include "app/app_delegate.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>

#include "app/action_executor.h"
#include "app/alert_presenter.h"
#include "app/diagnostics.h"
#include "app/single_instance.h"
#include "app/studio_clips.h"
#include "app/update_task.h"
#include "app/user_preference.h"
#include "backend/pulse.h"
#include "platform/dispatch.h"
#include "platform/notifications.h"
#include "recording/devices/device_state_change_listener.h"
#include "recording/record_manager.h"
#include "support/analytics.h"
#include "support/log.h"
#include "support/util.h"
#include "app/app_strings.h"

namespace pm {
namespace {

// The backend's heartbeat as a launch task.
class AppPulseLaunchTask final : public AppLaunchTask {
public:
    void execute() override { pulse_.execute(); }

private:
    AppPulseTask pulse_;
};

class SharedUpdateLaunchTask final : public AppLaunchTask {
public:
    void execute() override { UpdateTask::shared().execute(); }
};

}  // namespace

std::shared_ptr<AppDelegate> AppDelegate::make(Environment env) {
    std::shared_ptr<AppDelegate> d(new AppDelegate(std::move(env)));
    d->init();
    return d;
}

AppDelegate::AppDelegate(Environment env) : env_(std::move(env)) {
    if (!env_.alerts) env_.alerts = makeModalAlertPresenter();
    if (!env_.gatekeeperStatus) env_.gatekeeperStatus = [] { return GatekeeperStatus{true, 0, 0}; };
    if (!env_.isSignedIn) env_.isSignedIn = [] { return LicensingManager::shared().isSignedIn(); };
    if (!env_.quitApplication) env_.quitApplication = [] { QCoreApplication::quit(); };
    if (!env_.setActivationPolicy) {
        env_.setActivationPolicy = [](bool accessory) {
            spdlog::debug("[AppDelegate] Activation policy: {}", accessory ? "accessory" : "regular");
        };
    }
    if (!env_.completedRecordings) env_.completedRecordings = [] { return RecordManager::allRecordedVideos(false); };
    if (!env_.recordStartDate) env_.recordStartDate = [] { return RecordManager::shared().recordStartDate(); };
    if (!env_.now) {
        env_.now = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
    }
    if (!env_.wireRecorder) {
        env_.wireRecorder = [](std::weak_ptr<AppDelegate> delegate) {
            auto& manager = RecordManager::shared();
            manager.setDelegate(std::weak_ptr<RecorderDelegate>(delegate.lock()));
            auto listener = DeviceStateChangeListener::make();
            manager.setDeviceChangeListener(listener);
            listener->setRecordInitiator(RecordManager::sharedPtr());
        };
    }
}

AppDelegate::~AppDelegate() = default;

PelmarotActionExecutor& AppDelegate::executor() {
    return env_.executor ? *env_.executor : PelmarotActionExecutor::shared();
}

void AppDelegate::init() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // 1. URL events.
    urlEventDelegate_ = std::make_unique<URLEventDelegate>();

    // 2. The launch list; whether the update checks join it is decided now.
    LaunchTaskList list;
    auto diagnostics = std::make_shared<Diagonstics>(
        Diagonstics::Environment{nullptr, nullptr, nullptr, env_.installCrashHandler, nullptr});
    list.diagnostics = diagnostics;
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
        single.alerts = env_.alerts;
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
    recorder.isRecordingSetting = [] { return Util::boolean(PreferenceKey::isRecording, PreferenceDefault::isRecording); };
    recorder.becomeAccessory = [weak] {
        if (auto self = weak.lock()) self->env_.setActivationPolicy(true);
    };
    recorder.startRecording = [weak] {
        RecordManager::shared().start(false, false);
        // Recording again without a click: the user is told, and the tray
        // shows the recording state.
        if (auto self = weak.lock()) self->announceResumedRecording();
    };
    list.recorderStart = std::make_shared<RecorderStart>(std::move(recorder));
    list.saveLocation = std::make_shared<SecurityScopedSaveLocationStart>();
    list.appPulse = std::make_shared<AppPulseLaunchTask>();
    list.openMenu = env_.openMenuTask;
    list.firstLaunchState = std::make_shared<FirstLaunchState>();
    list.update = std::make_shared<SharedUpdateLaunchTask>();
    list.launchAtLogin = std::make_shared<LaunchAtLogin>();
    launchTaskDelegator_ = makeLaunchTaskDelegator(list, env_.isSignedIn());
    launchTaskDelegator_->halted = [weak] {
        auto self = weak.lock();
        return !self || self->terminating_;
    };

    // 3. The terminate tasks.
    terminateTaskDelegator_ = std::make_unique<AppTerminateTaskDelegator>(
        std::vector<AppTerminateTaskPtr>{std::make_shared<SecurityScopedSaveLocationStop>(),
                                         std::make_shared<AnalyticsTask>()});
}

void AppDelegate::applicationDidFinishLaunching() {
    if (launched_) return;
    launched_ = true;
    urlEventDelegate_->applicationWillFinishLaunching();
    launchTaskDelegator_->execute();
    spdlog::info("[AppDelegate] Application did Finish Launch");
}

void AppDelegate::terminate() {
    if (terminating_ || approving_) return;
    approving_ = true;
    const auto reply = applicationShouldTerminate();
    approving_ = false;
    if (reply == TerminateReply::terminateNow) finishTermination();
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
        if (env_.recordingApproval) {
            recordingApproval_ = env_.recordingApproval();
        } else {
            recordingApproval_ = std::make_shared<ClosureTerminateApproval>(
                [] { return RecordManager::shared().canTerminate(); },
                [] { return RecordManager::shared().terminateMessage(); });
        }
        approvals.push_back(recordingApproval_);
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        appTerminateApprover_ = std::make_unique<AppTerminateApprover>(std::move(approvals), env_.alerts, [weak](bool yes) {
            if (auto self = weak.lock()) self->replyToApplicationShouldTerminate(yes);
        });
    }
    return appTerminateApprover_->approve();
}

void AppDelegate::replyToApplicationShouldTerminate(bool yes) {
    if (!yes) return;
    // The user chose to quit a running recording: the next launch must not
    // start recording again by itself.
    if (recordingApproval_ && !recordingApproval_->canTerminate()) UserPreference::setRecording(false);
    finishTermination();
}

void AppDelegate::finishTermination() {
    if (terminating_) return;
    terminating_ = true;
    spdlog::info("[AppDelegate] Terminating");
    env_.quitApplication();
}

bool AppDelegate::applicationShouldHandleReopen() {
    if (env_.isSignedIn() && env_.gatekeeperStatus().allowRecording && browser_) browser_->bringForward();
    return true;
}

// ---- Recorder callbacks ----

void AppDelegate::recordWillStart() { updateRecordingViews(); }

void AppDelegate::recordDidStartWithVideo(const std::filesystem::path&) { updateRecordingViews(); }

void AppDelegate::recordDidStopWithVideo(const std::filesystem::path&, std::int64_t) {
    // Quit from the menu stopped the recording: it is not resumed at the
    // next launch.
    if (executor().quitting()) UserPreference::setRecording(false);
    updateRecordingViews();
    executor().recordingDidStop();
    if (!executor().quitting()) launchStudio(0);
}

void AppDelegate::recordDidFinishWithVideo(const std::filesystem::path&) {}

void AppDelegate::recordDidErrorWithVideo(const std::filesystem::path&, const RecorderError& error) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    mainQueue().async([weak, error] {
        if (auto self = weak.lock()) self->handleRecordingError(error);
    });
}

void AppDelegate::handleRecordingError(const RecorderError& error) {
    QString title, message;
    if (error.code == kRecorderDiskFullCode) {
        launchStudio(0);
        title = shellLocalized("RecordDiskFullTitle");
        message = shellLocalized("RecordDiskFullDescription");
    } else {
        title = shellLocalized("RecordingFailed");
        message = QString::fromStdString(error.localizedDescription());
    }
    spdlog::error("[Recorder] Recording failed ({}): {}", error.code, error.description);
    // A failed recording is no longer running: the next launch must not
    // start recording again on its own.
    UserPreference::setRecording(false);
    env_.alerts->runModalAlert(AlertStyle::critical, title, message);
    env_.setActivationPolicy(false);
    updateRecordingViews();
}

// ---- Account callbacks ----

void AppDelegate::didLogin(const std::string&) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    mainQueue().async([weak] {
        auto self = weak.lock();
        if (self && self->status_) self->status_->refreshCameraPreview();
        NotificationCenter::defaultCenter().post("OnBoardExperienceCompleted");
        if (self) self->updateUserViews();
        UsageAnalytics::trackFirstLogin();
        UpdateTask::shared().startUpdateChecks();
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

void AppDelegate::launchStudio(int mode) {
    spdlog::info("[AppDelegate] Launch Studio");
    presentStudio(mode);
}

void AppDelegate::presentStudio(int mode) {
    if (browser_) {
        browser_->setHasUnsavedVideo(true);
        browser_->refresh();
    }
    if (!loadStudioClips(mode)) return;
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

bool AppDelegate::loadStudioClips(int mode) {
    auto clips = selectStudioClips(env_.completedRecordings(), mode, env_.now(), env_.recordStartDate());
    if (clips.empty()) return false;
    if (!studio_) {
        spdlog::info("[AppDelegate] {} recording(s) ready, but there is no studio window", clips.size());
        return false;
    }
    studio_->loadVideos(clips, mode);
    return true;
}

std::pair<double, double> AppDelegate::studioWindowWillResize(double proposedHeight, double titleBarHeight) {
    const double contentHeight = proposedHeight - titleBarHeight * 2;
    const auto size = studio_ ? studio_->contentSize(contentHeight) : std::pair<double, double>{contentHeight, contentHeight};
    return {size.first, size.second + titleBarHeight};
}

bool AppDelegate::studioWindowShouldClose() {
    if (studio_) studio_->showCloseWarning();
    return false;
}

void AppDelegate::studioWindowWillClose() {
    std::printf("Window closed. Restart recording.\n");
    if (browser_) {
        browser_->setHasUnsavedVideo(false);
        browser_->refresh();
    }
}

void AppDelegate::checkForUpdates() { UpdateTask::shared().checkForUpdates(); }

AppDelegate::MenuItemState AppDelegate::validateUpdateMenuItem() {
    auto& update = UpdateTask::shared();
    return {update.menuTitle(), update.isMenuEnabled()};
}

void AppDelegate::announceResumedRecording() {
    spdlog::info("[AppDelegate] Told the user that the recording goes on");
    updateRecordingViews();
    if (status_) status_->showNotification(shellLocalized("RecordingResumedTitle"), shellLocalized("RecordingResumedMessage"));
}

void AppDelegate::updateRecordingViews() {
    if (status_) status_->updateRecordingViews();
    if (browser_) browser_->refresh();
}

void AppDelegate::updateUserViews() {
    if (status_) status_->updateUserViews();
    if (browser_) browser_->syncLibrary();
}

}  // namespace pm
