/*
 * Wires the shell's objects on top of the root, backend, device and recorder services: the update
 * task, the application delegate and the tray's windows. Each maker fills an Environment with
 * pointers, shared pointers and lambdas over the services, then builds its object through make or
 * make_shared. makeTrayWindows needs the delegate to exist first, because it hands each window to
 * it through its setters. Callbacks from the windows back to the delegate hold only a weak
 * pointer, so the windows do not keep the delegate alive. Services captured by reference must
 * outlive what is built from them.
 */
#include "app/shell_wiring.h"

#include "app/action_executor.h"
#include "app/annotation/annotation_controller.h"
#include "app/camera/camera_presenter.h"
#include "app/crash_report.h"
#include "app/desktop/desktop_controller.h"
#include "app/desktop/desktop_view_model.h"
#include "app/diagnostics.h"
#include "app/launch_tasks.h"
#include "app/onboarding/onboarding.h"
#include "app/single_instance.h"
#include "app/status/status_window.h"
#include "app/status/web_app.h"
#include "app/studio_presenter.h"
#include "app/terminate.h"
#include "app/tips/tips.h"
#include "app/update_task.h"
#include "app/user_preference.h"
#include "backend_client/pulse.h"
#include "library/media_library.h"
#include "recording/annotation/annotation_view_model.h"
#include "recording/camera/camera_view_model.h"
#include "share/export_queue.h"
#include "support/log.h"
#include "uikit/localized.h"

namespace pm {

std::shared_ptr<UpdateTask> makeUpdateTask(const RootServices& root, BackendServices& backend,
                                           const RecordingControl& recording) {
    auto& defaults = root.defaults;
    UpdateTask::Environment update;
    update.account = &backend.accountSession;
    update.recording = &recording;
    update.networkReachable = [] { return networkReachable(); };
    // The settings are read on each call, so a changed setting takes effect on the next update
    // check.
    update.backendBaseURL = [&defaults] { return backendBaseURLForUpdates(defaults); };
    // The update task shares the root's alert presenter, not a copy of it.
    update.alerts = root.alerts;
    update.session = &backend.httpSession;
    update.timers = &root.timers;
    update.shell = &root.shell;
    return UpdateTask::make(std::move(update));
}

std::shared_ptr<AppDelegate> makeAppDelegate(const RootServices& root, BackendServices& backend,
                                             DeviceServices& devices, RecordManager& recordManager,
                                             std::shared_ptr<PelmarotActionExecutor> executor,
                                             std::shared_ptr<UpdateTask> updates, PelmarotMediaLibrary& library,
                                             CachedTips& tips, CrashReporter& crashReporter, FileLogger& logFile,
                                             ShareAccounts& shareAccounts, std::vector<std::string> arguments,
                                             std::shared_ptr<SinglePelmarotTask> singleInstance) {
    auto& account = backend.accountSession;
    auto& gatekeeper = devices.gatekeeper;
    // The gatekeeper is captured by reference and asked anew on each call. This one lambda is
    // shared by the delegate's environment and the open-menu task.
    const auto gatekeeperStatus = [&gatekeeper] { return gatekeeper.currentStatus(); };
    AppDelegate::Environment env;
    env.alerts = root.alerts;
    env.preferences = &root.preferences;
    env.gatekeeperStatus = gatekeeperStatus;
    env.account = heldAccountState(account);
    env.executor = executor;
    env.updates = std::move(updates);
    env.center = &root.center;
    env.workers = &root.workers;
    // Fills the delegate's recording and wireRecorder entries before the delegate is made.
    useRecordManager(env, recordManager, root.center, root.defaults, root.timers);
    env.tipLoadTask = std::make_shared<TipLoadTask>(tips);
    env.onboardTask = std::make_shared<OnboardTask>(
        OnboardTask::defaultEnvironment(account, gatekeeper, *executor, devices.permissionWindow, root.center));
    env.openMenuTask = std::make_shared<OpenMenuTask>(
        OpenMenuTask::Environment{[gatekeeperStatus] { return gatekeeperStatus().allowRecording; },
                                  heldAccountState(account), &root.defaults, &root.center});
    // Each call fetches the library's export queue again and builds an approval whose two closures
    // share that one queue handle: whether quitting may go on, and the message shown when it may
    // not.
    env.exportQueueApproval = [&library]() -> AppTerminateApprovalPtr {
        auto queue = library.exportQueue();
        return std::make_shared<ClosureTerminateApproval>([queue] { return queue->canTerminate(); },
                                                          [queue] { return queue->terminateMessage(); });
    };
    env.diagnosticsTask =
        std::make_shared<Diagonstics>(Diagonstics::applicationEnvironment(crashReporter, logFile, root.defaults));
    env.session = &account;
    env.shareAccounts = &shareAccounts;
    // The heartbeat is made from the account session, the backend's short version string and the
    // root's timers.
    env.pulse =
        std::make_shared<AppPulseTask>(backend.accountSession, backendAppShortVersion(backend.hooks), root.timers);
    // The log file is captured by reference and asked for its failure at each call.
    env.logFileProblem = [&logFile] { return logFile.failure(); };
    // Both by-value parameters are moved into the environment, which then owns them.
    env.arguments = std::move(arguments);
    env.singleInstance = std::move(singleInstance);
    return AppDelegate::make(std::move(env));
}

namespace {

// The tray: status item and popover, with its settings menu's entries.
std::shared_ptr<StatusWindow> makeStatusWindow(const RootServices& root, const std::weak_ptr<AppDelegate>& weak,
                                               std::shared_ptr<StudioWindowPresenter> studio, BackendServices& backend,
                                               DeviceServices& devices, RecorderServices& recorder,
                                               std::shared_ptr<PelmarotActionExecutor> executor, CachedTips& tips) {
    auto& account = backend.accountSession;
    // "Edit timeline" opens the studio over the last hour.
    auto statusEnvironment = StatusViewModel::defaultEnvironment(
        StatusViewModel::Services{recorder.recordManager, account, devices.gatekeeper, devices.picker, devices.micLevel,
                                  executor, root.center, root.preferences, root.clock});
    // Does nothing once the delegate has ended.
    statusEnvironment.editTimeline = [weak] {
        if (auto d = weak.lock()) d->launchStudio(StudioMode::lastHour);
    };
    auto tipsEnvironment = TipsViewModel::defaultEnvironment(
        TipsViewModel::Services{tips, devices.gatekeeper, account, *executor, root.center, root.shell});
    auto status = std::make_shared<StatusWindow>(std::move(studio), root.windowStack, root.windows, root.shell,
                                                 std::move(statusEnvironment), std::move(tipsEnvironment));
    // The account session is captured by reference.
    status->popover().contentViewController()->openWebApp = [&account] { openWebAppFromMenu(account); };
    // The settings menu's update entry, titled and enabled by the update task.
    status->popover().contentViewController()->validateUpdateItem = [weak] {
        // When the delegate has ended, the entry takes a default-constructed MenuItemState; its
        // title is turned into a QString for the menu.
        const auto state = weak.lock() ? weak.lock()->validateUpdateMenuItem() : AppDelegate::MenuItemState{};
        return std::pair<QString, bool>(QString::fromStdString(state.title), state.enabled);
    };
    status->popover().contentViewController()->checkForUpdates = [weak] {
        // Does nothing once the delegate has ended.
        if (auto d = weak.lock()) d->checkForUpdates();
    };
    return status;
}

}  // namespace

TrayWindows makeTrayWindows(const RootServices& root, const std::shared_ptr<AppDelegate>& delegate,
                            std::shared_ptr<StudioWindowPresenter> studio, BackendServices& backend,
                            DeviceServices& devices, RecorderServices& recorder,
                            std::shared_ptr<PelmarotActionExecutor> executor, CachedTips& tips) {
    // Every closure below gets this weak pointer, not `delegate`, so the tray's windows do not
    // keep the delegate alive.
    const std::weak_ptr<AppDelegate> weak = delegate;
    auto& account = backend.accountSession;
    auto& gatekeeper = devices.gatekeeper;
    TrayWindows tray;
    // The status window is made first: the desktop controller and the camera window read its
    // popover below.
    tray.status = makeStatusWindow(root, weak, studio, backend, devices, recorder, executor, tips);
    delegate->setStatusPresenter(tray.status);
    // The lambdas below capture this popover by reference, so it must outlive tray.status's
    // popover users.
    auto& popover = tray.status->popover();

    // The desktop controller: the popover's record, camera and microphone
    // controls floating on the desktop, with the drawing toolbar. It shows
    // while signed in, with the popover open and the camera on or during a
    // recording (without a tray, during a recording also signed out); the
    // application delegate's callbacks reach it after the popover's.
    tray.desktopViewModel = DesktopViewModel::make(
        StatusViewModel::defaultEnvironment(StatusViewModel::Services{recorder.recordManager, account, gatekeeper,
                                                                      devices.picker, devices.micLevel, executor,
                                                                      root.center, root.preferences, root.clock}),
        studio, [](const std::string& key) { return localized(QString::fromStdString(key)).toStdString(); });
    // The desktop view model has its own StatusViewModel environment, separate from the popover's,
    // and asks at each call whether the popover is shown.
    tray.desktopViewModel->setStatusViewState([&popover] { return popover.isShown(); });
    tray.desktopController = std::make_shared<DesktopController>(root.windowStack);
    // Without a tray the bar shows plainly that it records, and Stop.
    tray.desktopController->withoutTray = [&popover] { return popover.isWindowMode(); };
    // The same function is handed to the view model, so the controller and the view model read the
    // tray mode from one source.
    tray.desktopViewModel->setWithoutTray(tray.desktopController->withoutTray);
    // Only a weak pointer to the controller is held, so a tray change after the controller ends
    // does nothing.
    popover.trayChanged = [weakController = std::weak_ptr<DesktopController>(tray.desktopController)] {
        if (auto controller = weakController.lock()) controller->trayChanged();
    };
    // The one view model is shared by the controller and the status window.
    tray.desktopController->setViewModel(tray.desktopViewModel);
    tray.status->setDesktopViewModel(tray.desktopViewModel);

    // The camera window follows the account, the recording, the camera
    // settings and the popover; its close button asks the desktop
    // controller's view model to switch the camera off.
    CameraViewModel::Environment cameraEnvironment;
    cameraEnvironment.account = heldAccountState(account);
    cameraEnvironment.recording = &recorder.recordManager;
    // Reads the gatekeeper's current status at each call, not once here.
    cameraEnvironment.allowRecording = [&gatekeeper] { return gatekeeper.currentStatus().allowRecording; };
    cameraEnvironment.firstScreenWidth = [] { return firstScreenWidth(); };
    // The camera session is built from the device picker and the user's settings.
    cameraEnvironment.session = makeCaptureCameraSession(devices.picker, root.defaults);
    cameraEnvironment.defaults = &root.defaults;
    cameraEnvironment.center = &root.center;
    tray.camera = std::make_shared<CameraWindowPresenter>(root.windowStack, root.windows, std::move(cameraEnvironment));
    // The presenter reads whether the popover is shown and is linked to the desktop view model,
    // whose camera switch it uses.
    tray.camera->link([&popover] { return popover.isShown(); }, tray.desktopViewModel);
    delegate->setCameraPresenter(tray.camera);

    // Drawing on the screen while recording: the canvas shows while a
    // recording runs and a tool is chosen; the desktop controller's drawing
    // toolbar chooses it and shows the canvas's tool and colour.
    // No `isRecording` of its own: it reads the setting "isRecording".
    tray.annotationViewModel = AnnotationViewModel::make(
        {.isRecording = {}, .defaults = &root.defaults, .center = &root.center, .windows = &root.windows});
    // The controller draws into recorder.screenOverlay, the same overlay the capture sessions were
    // made with, so the drawings reach the captured picture.
    delegate->setAnnotation(
        tray.annotationViewModel,
        AnnotationController::make(tray.annotationViewModel, *recorder.screenOverlay, root.windowStack,
                                   AnnotationController::Environment{.windows = &root.windows}));
    // The desktop controller's drawing toolbar uses the same annotation view model the delegate
    // was given.
    tray.desktopController->setAnnotationViewModel(tray.annotationViewModel);
    // The members are shared pointers, so the returned struct shares these objects with the
    // delegate and with each other.
    return tray;
}

}  // namespace pm
