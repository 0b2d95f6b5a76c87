// Pelmarot: a tray screen recorder.
#include <QApplication>
#include <QDialog>
#include <QIcon>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <functional>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/action_executor.h"
#include "app/alert_presenter.h"
#include "app/annotation/annotation_controller.h"
#include "app/app_delegate.h"
#include "app/app_strings.h"
#include "app/backend_wiring.h"
#include "app/camera/camera_presenter.h"
#include "app/command_line.h"
#include "app/crash_report.h"
#include "app/desktop/desktop_controller.h"
#include "app/diagnostics.h"
#include "app/launch_tasks.h"
#include "app/local_backend_keeper.h"
#include "app/media_browser_presenter.h"
#include "app/onboarding/onboarding.h"
#include "app/permissions/gatekeeper.h"
#include "app/permissions/permission_window.h"
#include "app/recording_wiring.h"
#include "app/single_instance.h"
#include "app/status/app_resources.h"
#include "app/status/status_window.h"
#include "app/status/web_app.h"
#include "app/studio_presenter.h"
#include "app/terminate.h"
#include "app/tips/tips.h"
#include "app/update_task.h"
#include "app/user_preference.h"
#include "backend_client/event_logger.h"
#include "backend_client/licensing_manager.h"
#include "backend_client/pulse.h"
#include "backend_client/requests.h"
#include "backend_client/secure_preferences.h"
#include "library/media_library.h"
#include "media/capture/capture_session.h"
#include "media/capture/screen_overlay.h"
#include "media/ffmpeg_messages.h"
#include "platform/allocator.h"
#include "platform/defaults.h"
#include "platform/desktop_shell.h"
#include "platform/dispatch.h"
#include "platform/display_session.h"
#include "platform/folders.h"
#include "platform/http/http_client.h"
#include "platform/keychain/keychain.h"
#include "platform/notifications.h"
#include "platform/shared_teardown.h"
#include "platform/system.h"
#include "platform/window_system.h"
#include "recording/devices/device_change_monitor.h"
#include "recording/devices/device_picker.h"
#include "recording/devices/mic_strength_observer.h"
#include "recording/engine/pelmarot_corvane.h"
#include "recording/record_manager.h"
#include "share/clip_save.h"
#include "share/export_queue.h"
#include "share/interrupted_uploads.h"
#include "share/share_accounts.h"
#include "support/desktop_platform.h"
#include "support/export_location.h"
#include "support/file_sweeper.h"
#include "support/formats.h"
#include "support/log.h"
#include "support/qt_messages.h"
#include "support/util.h"
#include "uikit/kit.h"
#include "uikit/localized.h"
#include "uikit/window_stack.h"

namespace {

int gSignalFds[2] = {-1, -1};
// What a terminate signal does once the shell exists.
std::function<void()> gSignalQuit;

void onTerminateSignal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(gSignalFds[1], &c, 1);
}

// SIGTERM and SIGINT end the application cleanly (a running recording is
// finished, the terminate tasks run) without asking anyone: a session that
// ends, or a user who kills the process, cannot answer an alert.
void installTerminateSignals(QApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalFds) != 0) return;
    auto* notifier = new QSocketNotifier(gSignalFds[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char c;
        [[maybe_unused]] auto n = ::read(gSignalFds[0], &c, 1);
        spdlog::info("[App] Terminate signal received");
        if (gSignalQuit) {
            gSignalQuit();
        } else {
            QCoreApplication::exit(0);
        }
    });
    struct sigaction sa {};
    sa.sa_handler = onTerminateSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // First, while this is the only thread: capture and export allocate
    // large blocks many times a second.
    const bool allocatorTuned = pm::tuneAllocatorForMedia();
    QApplication::setApplicationName("Pelmarot");
    QApplication::setOrganizationName("Pelmarot");
    QApplication::setApplicationVersion(PELMAROT_VERSION);
    // --help, --version and mistyped options end here, before the log, the
    // display or the running copy are reached.
    if (argc > 1) {
        const QCoreApplication commandLineReader(argc, argv);
        const auto commandLine = pm::parseCommandLine(QCoreApplication::arguments());
        if (commandLine.action != pm::CommandLine::Action::Run) {
            std::fputs(commandLine.text.toLocal8Bit().constData(),
                       commandLine.action == pm::CommandLine::Action::Error ? stderr : stdout);
            return commandLine.exitCode();
        }
    }
    // Files an earlier version left readable to others become private.
    pm::folders::securePrivateFolders();
    pm::initLogging();
    // The user's settings ("defaults.json" in the settings folder), read once
    // and handed to whatever keeps a setting. Made first, they end last: what
    // main makes below reads them to its end.
    pm::UserDefaults defaults(pm::folders::configDirectory() / "defaults.json");
    // The libraries' own messages go to the log; the terminal keeps our console lines.
    pm::routeQtMessagesToLog();
    pm::routeFfmpegMessagesToLog();
    if (!allocatorTuned) spdlog::warn("[App] The allocator keeps its defaults: threads ran before main");
    pm::desktop::waitForPreviousInstance(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // Task bars and window switchers find the launcher entry and its icon.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(pm::kDesktopEntryId));
    // On Wayland our windows go to XWayland where there is one (see
    // windowPlatformFor); the log says which was chosen once the session is known.
    const std::string windowPlatform = pm::chooseWindowPlatform(argc, argv);
    QApplication app(argc, argv);
    if (!windowPlatform.empty()) {
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            spdlog::info("[Session] Windows on XWayland (Qt platform 'xcb'): they can be placed and kept above others");
        else
            spdlog::warn("[Session] XWayland ($DISPLAY '{}') cannot be reached: windows on Qt's platform '{}'",
                         qEnvironmentVariable("DISPLAY").toStdString(), QGuiApplication::platformName().toStdString());
    }
    // The window system our windows are on and the desktop's shell (the
    // browser, the file manager, the notifications), chosen once for the
    // whole program (X11, also on XWayland; Qt's Wayland; none) and handed
    // down. They end after everything main makes below them, and before the
    // application object.
    const pm::DesktopPlatform desktopPlatform = pm::chooseDesktopPlatform();
    pm::WindowSystem& windows = *desktopPlatform.windows;
    // The system's clock and timers, reached here once and handed to what
    // keeps time.
    pm::Clock& wallClock = pm::systemClock();
    pm::TimerFactory& timers = pm::systemTimers();
    // Our floating windows' stack, made once: every window, menu and alert
    // takes its level in it; its menus wait on the timers.
    pm::WindowStack windowStack(windows, timers);
    QApplication::setWindowIcon(pm::applicationIcon());
    installTerminateSignals(app);
    pm::addApplicationShellStrings();

    // Shared services the shell connects before launching.
    auto alerts = pm::makeModalAlertPresenter(windowStack);
    // The local backend the settings point at: started at launch (below), and
    // before a page of it opens in the browser, which goes only to the
    // user's own backend (another account may hold its port while it is down).
    pm::LocalBackendKeeper localBackend(defaults);
    pm::OwnServiceShell shell(*desktopPlatform.shell, localBackend, [alerts](const std::string& why) {
        alerts->runModalAlert(pm::AlertStyle::critical,
                              QString::fromStdString(pm::localizedString("FailedToOpenWebApp")),
                              QString::fromStdString(why));
    });
    // The day's log file: attached as soon as this copy runs, read by the
    // crash reports and the contact form. spdlog's default logger stays the
    // process's one way to log; this is where its file is.
    pm::FileLogger logFile(pm::folders::logDirectory());
    // Crash reports: the one left by an earlier run is sent at launch.
    pm::CrashReporter crashReporter;

    // One running copy. A later one hands its URLs over (or asks the running
    // one to come forward) and ends here, before any tray, sound or device
    // set-up; its last words go to the day's log.
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    pm::SinglePelmarotTask::Environment singleEnv;
    singleEnv.willReport = [&logFile] { pm::attachFileLogOrStandardError(logFile); };
    auto singleInstance = std::make_shared<pm::SinglePelmarotTask>(std::move(singleEnv), arguments);
    if (!singleInstance->claim()) {
        // Another copy holds the profile but took nothing from this one: the
        // user learns why nothing comes up, and which process to end.
        if (singleInstance->foundUnansweringCopy()) {
            const auto holder = singleInstance->unansweringCopy();
            const QString message =
                holder ? pm::shellLocalized("UnansweringCopyProcessMessage").arg(QString::number(*holder))
                       : pm::shellLocalized("UnansweringCopyMessage");
            alerts->runModalAlert(pm::AlertStyle::critical, pm::shellLocalized("UnansweringCopyTitle"), message);
        }
        return singleInstance->exitCode();
    }
    // The running copy logs to the day's file from here on, before the
    // launch steps: what the start may wait for (the keyring's password)
    // is written down while it waits.
    pm::attachFileLogOrStandardError(logFile);
    singleInstance->logNotes();

    // Without its recordings folder the program cannot record: it says which
    // folder and what to do, and ends here, before anything would stop on it.
    {
        std::filesystem::path folder;
        if (const auto problem = pm::Util::recordingsFolderProblem(&folder)) {
            pm::attachFileLogOrStandardError(logFile);
            spdlog::error("[App] The recordings folder {} cannot be made: {}", folder.string(), *problem);
            std::fprintf(stderr, "Pelmarot: the recordings folder %s cannot be made: %s\n", folder.c_str(),
                         problem->c_str());
            alerts->runModalAlert(pm::AlertStyle::critical, pm::shellLocalized("RecordingsFolderProblemTitle"),
                                  pm::shellLocalized("RecordingsFolderProblemMessage")
                                      .arg(QString::fromStdString(folder.string()), QString::fromStdString(*problem)));
            return 1;
        }
    }

    // The program's one notification centre, handed to every poster and
    // observer of its named notifications. It ends with the process's statics:
    // the probe and the device watchers may still post from their threads
    // while main ends.
    static const std::shared_ptr<pm::NotificationCenter> notificationCenter = pm::NotificationCenter::make();
    pm::NotificationCenter& center = *notificationCenter;
    // The shell's reads and writes of the settings (the switches, the
    // recording flag, the reset at sign-out), handed to the shell's parts;
    // its setters post their changes in that centre.
    pm::UserPreference preferences(defaults, center);
    // X11 or Wayland, and how the screen is reached there. On Wayland the
    // desktop portal is asked on a thread of its own: the tray comes up at
    // once, the popover says it is checking, and shows the answer when it
    // comes.
    pm::startDisplaySessionProbe(
        [] { pm::mainQueue().async([] { notificationCenter->post(pm::kDisplaySessionChanged); }); });

    // The worker threads of one-off jobs in the background.
    pm::Queue& workers = pm::globalQueue();
    // The services, made or reached here once and handed to what uses them.
    // The desktop's keyring: the secure store (and the device identifier kept
    // beside it) and Dropbox's account keep their secrets in it.
    const std::unique_ptr<pm::KeyStore> keyStore = pm::makeSecretServiceKeyStore();
    // The share destinations' accounts (Dropbox's client with them) and the
    // makers of their uploads: the saves, the URL handlers that finish a
    // browser sign-in, the sign-out and the studio use these.
    pm::ShareAccounts shareAccounts(*keyStore, defaults,
                                    [&shell](const std::string& url) { return shell.openURL(url); });
    auto executor = pm::PelmarotActionExecutor::make(
        pm::PelmarotActionExecutor::defaultEnvironment(shareAccounts, preferences, shell));
    // The backend client's roles: its hooks into the shell (its alert among
    // them), its one reaction to failed replies, this computer as the backend
    // sees it, the secure store and the account session. The account session's requests (and
    // the requests made for it: saves, library, heartbeat, share sheet) carry
    // its device token; an invalid session signs it out through the executor.
    const pm::BackendHooks backendHooks = pm::applicationBackendHooks(
        *executor, shell, localBackend,
        [alerts](pm::AlertStyle style, const std::string& title, const std::string& message) {
            alerts->runModalAlert(style, QString::fromStdString(title), QString::fromStdString(message));
        });
    pm::PelmarotAppErrorState backendErrors(backendHooks);
    const pm::DeviceInfo device = pm::DeviceInfo::current(backendHooks);
    pm::SecurePreferences secureStore(defaults, *keyStore);
    // The one HTTP session of the program's requests: the account session
    // carries it to the requests made for it, and the update check and the
    // library's pictures are handed it too.
    pm::http::Session httpSession;
    pm::LicensingManager accountSession(secureStore, backendErrors, device, httpSession);
    pm::PelmarotEventLogger eventLogger(device, accountSession, secureStore);
    // This computer's cameras and microphones, with the sound server's
    // connection. It ends after the device picker, the level meter and the
    // device watchers made below.
    const auto deviceBackend = pm::devices::makeSystemDeviceBackend(workers);
    auto& deviceLayer = *deviceBackend;
    // The permissions recording needs, asked by the popover, the camera
    // window, the tips and the permission window.
    const auto gatekeeperInstance = pm::Gatekeeper::make(pm::Gatekeeper::defaultEnvironment(deviceLayer, defaults));
    pm::Gatekeeper& gatekeeper = *gatekeeperInstance;
    // The permission window, made when permissions are missing at launch or
    // when the popover asks for it.
    const auto permissionWindow = std::make_shared<pm::PermissionWindowPresenter>(
        pm::PermissionWindowPresenter::windowsAsking(gatekeeper, timers, center), center);
    // The device picker, read by the recording manager and the level meter
    // (made below, so ended before it).
    pm::DevicePicker devicePicker(std::make_shared<pm::AVCaptureManager>(deviceLayer), defaults);
    // The microphone level meter of the popover and the desktop controller.
    const auto micLevelObserver = pm::MicStrengthObserver::make(devicePicker, deviceLayer);
    // The recordings folder's sweeper; its timers and queue end with main.
    pm::FileSweeper sweeper(defaults, wallClock, timers, pm::mainQueue(), workers);
    // The recordings the program still needs (the studio's, those of the
    // saves under way and of those the next start finishes), which the
    // periodic sweep passes over. Its holders, made below, let go in their
    // own destructors before it ends.
    pm::NeededRecordings neededRecordings;
    // The saves the next start finishes, kept in the secure store.
    const pm::InterruptedUploads unfinishedSaves(&secureStore, &neededRecordings);

    // The local backend the settings point at answers, whoever started it:
    // after a relaunch or at login there is no script to start it.
    localBackend.ensureRunning();
    // The program's drawings over the screen (the canvas publishes them, the
    // capture lays them into the portal's pictures) and the capture sessions
    // the recording engines make, whose click rings come from the chosen
    // window system's input watch. They end after the engines, made below.
    const auto screenOverlay = std::make_shared<pm::ScreenOverlay>();
    const auto captureSessionMaker = pm::makeFfmpegCaptureSessions({screenOverlay, windows.inputWatch()});
    auto& captureSessions = *captureSessionMaker;
    // What every recording engine is made with: those sessions, the system's
    // timers and main queue, the relaunch of the program, the user's defaults
    // (where the relaunches in a row are counted), the microphone lookup and
    // the pool that keeps the engines alive and counts their rebuilds; it
    // ends, with its engines, after the recording manager that uses them.
    pm::PelmarotCorvanePool enginePool;
    pm::CorvaneEnvironment engines;
    engines.sessions = &captureSessions;
    engines.timers = &timers;
    engines.callbackQueue = &pm::mainQueue();
    engines.relaunch = [] { pm::Util::relaunchApp(); };
    engines.beginActivity = pm::beginProcessActivity;
    engines.defaults = &defaults;
    engines.deviceWithUniqueID = pm::audioDeviceWithUniqueID;
    engines.pool = &enginePool;
    // The recording manager, made once here and handed to the services below.
    const auto recordManagerInstance = pm::RecordManager::make(
        pm::applicationRecordingEnvironment(accountSession, devicePicker, engines, wallClock, timers));
    pm::wireRecordingServices(sweeper);
    pm::wireExecutor(*executor, *recordManagerInstance, accountSession, sweeper, secureStore,
                     {.account = &accountSession,
                      .device = &device,
                      .logger = &logFile,
                      .windows = &windowStack,
                      .settings = &preferences,
                      .localBackend = &localBackend,
                      .timers = &timers,
                      .workers = &workers});
    // The update checks, made once: the launch list, the sign-in and the
    // settings menu's update entry reach the same task.
    pm::UpdateTask::Environment update;
    update.account = &accountSession;
    update.recording = recordManagerInstance.get();
    update.networkReachable = [] { return pm::networkReachable(); };
    update.backendBaseURL = [&defaults] { return pm::backendBaseURLForUpdates(defaults); };
    update.alerts = alerts;
    update.session = &httpSession;
    update.timers = &timers;
    update.shell = &shell;
    const auto updates = pm::UpdateTask::make(std::move(update));

    pm::loadUikitFonts();
    // The media library of the account session owns the library store and
    // the export queue.
    pm::PelmarotMediaLibrary library(accountSession, unfinishedSaves, &neededRecordings);
    // The system's clipboard, made once: the saves put their share link on
    // it, and the share sheet and the browser's Copy link theirs. A saved
    // clip's link on the clipboard is told (the delegate is made below).
    const auto pasteboard = pm::systemPasteboard();
    std::weak_ptr<pm::AppDelegate> linkAnnouncer;
    {
        pm::ClipSaveServices saves;
        saves.account = &accountSession;
        saves.eventLogger = &eventLogger;
        saves.device = &device;
        saves.interruptedUploads = unfinishedSaves;
        saves.shareAccounts = &shareAccounts;
        saves.defaults = &defaults;
        saves.workers = &workers;
        saves.share = pm::libraryShareServices(pasteboard, workers,
                                               [&linkAnnouncer](const std::string&, const std::string& name) {
                                                   if (auto d = linkAnnouncer.lock()) d->announceLinkCopied(name);
                                               });
        library.exportQueue()->setSaveJobs(std::make_shared<pm::ClipSaveJobs>(std::move(saves)));
    }
    // The "My videos" window: its view model lists the library (and fetches
    // the cloud library shortly after the start, when signed in); a failed
    // save brings it forward and asks at once: Retry or Cancel.
    pm::MediaBrowserWindowController::Environment browserEnvironment;
    browserEnvironment.alerts = alerts;
    browserEnvironment.library = &library;
    browserEnvironment.exportFolder = [&defaults] { return pm::ExportLocation::current(defaults); };
    browserEnvironment.windows = &windowStack;
    browserEnvironment.center = &center;
    browserEnvironment.shell = &shell;
    browserEnvironment.timers = &timers;
    browserEnvironment.workers = &workers;
    browserEnvironment.account = pm::heldAccountState(accountSession);
    browserEnvironment.recording = recordManagerInstance.get();
    browserEnvironment.networkReachable = [] { return pm::networkReachable(); };
    browserEnvironment.openWebApplication = [&accountSession] { pm::openWebAppFromMenu(accountSession); };
    browserEnvironment.shareSheet.account = &accountSession;
    browserEnvironment.shareSheet.pasteboard = pasteboard;
    browserEnvironment.shareSheet.ownEmail = [&accountSession]() -> std::optional<std::string> {
        if (const auto& user = accountSession.userInfo()) return user->email;
        return std::nullopt;
    };
    browserEnvironment.shareSheet.deviceName = device.deviceName;
    browserEnvironment.shareSheet.keptOnThisComputer = [&localBackend] {
        return localBackend.localBackendPort().has_value();
    };
    // A save that failed because the local backend stopped (or another
    // account holds its port) says so, and its Retry starts the backend again
    // first.
    browserEnvironment.localService = &localBackend;
    // The failure alert does not hold the program up: one closed by the
    // program's ending is no answer (the save is neither retried nor
    // cancelled). The delegate is made below.
    std::weak_ptr<pm::AppDelegate> terminatingDelegate;
    browserEnvironment.isTerminating = [&terminatingDelegate] {
        const auto d = terminatingDelegate.lock();
        return d && d->isTerminating();
    };
    auto browser = pm::MediaBrowserWindowController::make(std::move(browserEnvironment));
    executor->environment().cleanLibrary = [&library](std::function<void(bool)> done) {
        library.clean([done] { done(true); });
    };

    const auto gatekeeperStatus = [&gatekeeper] { return gatekeeper.currentStatus(); };
    // The tips store, loaded by the launch and read by the popover's tips area.
    pm::CachedTips tips(defaults);
    pm::AppDelegate::Environment env;
    env.alerts = alerts;
    env.preferences = &preferences;
    env.gatekeeperStatus = gatekeeperStatus;
    env.account = pm::heldAccountState(accountSession);
    env.executor = executor;
    env.updates = updates;
    env.center = &center;
    env.workers = &workers;
    pm::useRecordManager(env, *recordManagerInstance, center, defaults, timers);
    env.tipLoadTask = std::make_shared<pm::TipLoadTask>(tips);
    env.onboardTask = std::make_shared<pm::OnboardTask>(
        pm::OnboardTask::defaultEnvironment(accountSession, gatekeeper, *executor, permissionWindow, center));
    env.openMenuTask = std::make_shared<pm::OpenMenuTask>(
        pm::OpenMenuTask::Environment{[gatekeeperStatus] { return gatekeeperStatus().allowRecording; },
                                      pm::heldAccountState(accountSession), &defaults, &center});
    env.exportQueueApproval = [&library]() -> pm::AppTerminateApprovalPtr {
        auto queue = library.exportQueue();
        return std::make_shared<pm::ClosureTerminateApproval>([queue] { return queue->canTerminate(); },
                                                              [queue] { return queue->terminateMessage(); });
    };
    env.diagnosticsTask =
        std::make_shared<pm::Diagonstics>(pm::Diagonstics::applicationEnvironment(crashReporter, logFile, defaults));
    env.session = &accountSession;
    env.shareAccounts = &shareAccounts;
    env.pulse = std::make_shared<pm::AppPulseTask>(accountSession, pm::backendAppShortVersion(backendHooks), timers);
    env.logFileProblem = [&logFile] { return logFile.failure(); };
    env.arguments = arguments;
    env.singleInstance = singleInstance;
    auto delegate = pm::AppDelegate::make(std::move(env));
    delegate->setMediaBrowserPresenter(browser);
    terminatingDelegate = delegate;
    linkAnnouncer = delegate;
    std::weak_ptr<pm::AppDelegate> weak = delegate;
    pm::desktop::setTerminateHandler([weak] {
        if (auto d = weak.lock()) d->terminate();
    });
    gSignalQuit = [weak] {
        if (auto d = weak.lock()) {
            d->terminateWithoutApproval();
        } else {
            QCoreApplication::exit(0);
        }
    };
    pm::installExecutorHooks(*executor, accountSession, weak);

    // Microphones and cameras coming and going: a change of the chosen one is
    // posted, and a running recording restarts into a new file.
    pm::DeviceChangeMonitorEnvironment monitorEnvironment;
    monitorEnvironment.backend = &deviceLayer;
    monitorEnvironment.devices = &devicePicker;
    monitorEnvironment.center = &center;
    auto deviceMonitor = pm::DeviceChangeMonitor::make(std::move(monitorEnvironment));
    deviceMonitor->start();

    // The studio opens the recordings when a recording stops; its saves go
    // through the library's export queue.
    auto studio = std::make_shared<pm::StudioWindowPresenter>(
        pm::applicationStudioServices(library.exportQueue(), accountSession, executor, shareAccounts, windowStack,
                                      defaults),
        neededRecordings);
    delegate->setStudioPresenter(studio);
    // The tray: status item and popover (recording is refused while the studio shows).
    // "Edit timeline" opens the studio over the last hour.
    auto statusEnvironment = pm::StatusViewModel::defaultEnvironment(
        pm::StatusViewModel::Services{*recordManagerInstance, accountSession, gatekeeper, devicePicker,
                                      *micLevelObserver, executor, center, preferences, wallClock});
    statusEnvironment.editTimeline = [weak] {
        if (auto d = weak.lock()) d->launchStudio(pm::StudioMode::lastHour);
    };
    auto tipsEnvironment = pm::TipsViewModel::defaultEnvironment(
        pm::TipsViewModel::Services{tips, gatekeeper, accountSession, *executor, center, shell});
    auto status = std::make_shared<pm::StatusWindow>(studio, windowStack, windows, shell, std::move(statusEnvironment),
                                                     std::move(tipsEnvironment));
    delegate->setStatusPresenter(status);
    status->popover().contentViewController()->openWebApp = [&accountSession] {
        pm::openWebAppFromMenu(accountSession);
    };
    // The settings menu's update entry, titled and enabled by the update task.
    status->popover().contentViewController()->validateUpdateItem = [weak] {
        const auto state = weak.lock() ? weak.lock()->validateUpdateMenuItem() : pm::AppDelegate::MenuItemState{};
        return std::pair<QString, bool>(QString::fromStdString(state.title), state.enabled);
    };
    status->popover().contentViewController()->checkForUpdates = [weak] {
        if (auto d = weak.lock()) d->checkForUpdates();
    };

    // The desktop controller: the popover's record, camera and microphone
    // controls floating on the desktop, with the drawing toolbar. It shows
    // while signed in, with the popover open and the camera on or during a
    // recording (without a tray, during a recording also signed out); the
    // application delegate's callbacks reach it after the popover's.
    auto desktopViewModel = pm::DesktopViewModel::make(
        pm::StatusViewModel::defaultEnvironment(
            pm::StatusViewModel::Services{*recordManagerInstance, accountSession, gatekeeper, devicePicker,
                                          *micLevelObserver, executor, center, preferences, wallClock}),
        studio, [](const std::string& key) { return pm::localized(QString::fromStdString(key)).toStdString(); });
    desktopViewModel->setStatusViewState([&popover = status->popover()] { return popover.isShown(); });
    auto desktopController = std::make_shared<pm::DesktopController>(windowStack);
    // Without a tray the bar shows plainly that it records, and Stop.
    desktopController->withoutTray = [&popover = status->popover()] { return popover.isWindowMode(); };
    desktopViewModel->setWithoutTray(desktopController->withoutTray);
    status->popover().trayChanged = [weak = std::weak_ptr<pm::DesktopController>(desktopController)] {
        if (auto controller = weak.lock()) controller->trayChanged();
    };
    desktopController->setViewModel(desktopViewModel);
    status->setDesktopViewModel(desktopViewModel);

    // The camera window follows the account, the recording, the camera
    // settings and the popover; its close button asks the desktop
    // controller's view model to switch the camera off.
    pm::CameraViewModel::Environment cameraEnvironment;
    cameraEnvironment.account = pm::heldAccountState(accountSession);
    cameraEnvironment.recording = recordManagerInstance.get();
    cameraEnvironment.allowRecording = [gatekeeperStatus] { return gatekeeperStatus().allowRecording; };
    cameraEnvironment.firstScreenWidth = [] { return pm::firstScreenWidth(); };
    cameraEnvironment.session = pm::makeCaptureCameraSession(devicePicker, defaults);
    cameraEnvironment.defaults = &defaults;
    cameraEnvironment.center = &center;
    auto camera = std::make_shared<pm::CameraWindowPresenter>(windowStack, windows, std::move(cameraEnvironment));
    camera->link([&popover = status->popover()] { return popover.isShown(); }, desktopViewModel);
    delegate->setCameraPresenter(camera);

    // Drawing on the screen while recording: the canvas shows while a
    // recording runs and a tool is chosen; the desktop controller's drawing
    // toolbar chooses it and shows the canvas's tool and colour.
    // No `isRecording` of its own: it reads the setting "isRecording".
    auto annotationViewModel = pm::AnnotationViewModel::make(
        {.isRecording = {}, .defaults = &defaults, .center = &center, .windows = &windows});
    delegate->setAnnotation(annotationViewModel,
                            pm::AnnotationController::make(annotationViewModel, *screenOverlay, windowStack,
                                                           pm::AnnotationController::Environment{.windows = &windows}));
    desktopController->setAnnotationViewModel(annotationViewModel);

    QTimer::singleShot(0, &app,
                       [weak, &accountSession, &library, &sweeper, recordManagerInstance, unfinishedSaves,
                        needed = &neededRecordings] {
                           if (auto d = weak.lock()) d->applicationDidFinishLaunching();
                           pm::LocalBackendKeeper::logReport();
                           // Recordings past the sweeper's limits (5 hours, 10 GiB) go now and
                           // every five minutes while the program runs; first the saves the last
                           // run left unfinished are read, so that it passes over the
                           // recordings they are made from.
                           (void)unfinishedSaves.all();
                           pm::startRecordingsSweeper(sweeper, *recordManagerInstance, *needed);
                           // Uploads the last run left unfinished (a logout or shutdown ended
                           // it) go on; the media browser asks Retry or Cancel when one cannot.
                           if (accountSession.isSignedIn()) library.exportQueue()->resumeInterruptedUploads();
                       });
    const int rc = app.exec();
    spdlog::info("[App] Pelmarot quits");
    spdlog::default_logger()->flush();
    pm::desktop::setTerminateHandler(nullptr);
    gSignalQuit = nullptr;
    pm::finishDisplaySessionProbe();
    // The shared services end while the application object still exists.
    pm::tearDownSharedServices();
    return rc;
}
