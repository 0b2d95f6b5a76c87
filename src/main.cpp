// Pelmarot: a tray screen recorder.
#include <QApplication>
#include <QDialog>
#include <QIcon>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/action_executor.h"
#include "app/alert_presenter.h"
#include "app/app_delegate.h"
#include "app/app_strings.h"
#include "app/backend_wiring.h"
#include "app/command_line.h"
#include "app/crash_report.h"
#include "app/library_wiring.h"
#include "app/local_backend_keeper.h"
#include "app/recording_wiring.h"
#include "app/root_services.h"
#include "app/shell_wiring.h"
#include "app/single_instance.h"
#include "app/status/app_resources.h"
#include "app/studio_presenter.h"
#include "app/terminate.h"
#include "app/tips/tips.h"
#include "app/user_preference.h"
#include "library/media_library.h"
#include "media/ffmpeg_messages.h"
#include "platform/allocator.h"
#include "platform/defaults.h"
#include "platform/desktop_shell.h"
#include "platform/dispatch.h"
#include "platform/display_session.h"
#include "platform/folders.h"
#include "platform/keychain/keychain.h"
#include "platform/notifications.h"
#include "platform/shared_teardown.h"
#include "platform/system.h"
#include "platform/window_system.h"
#include "recording/devices/device_change_monitor.h"
#include "recording/record_manager.h"
#include "share/export_queue.h"
#include "share/interrupted_uploads.h"
#include "share/share_accounts.h"
#include "support/desktop_platform.h"
#include "support/file_sweeper.h"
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

// --help, --version and mistyped options: what is printed and the exit
// status; none when the program runs.
std::optional<int> answerCommandLine(int argc, char** argv) {
    if (argc <= 1) return std::nullopt;
    const QCoreApplication commandLineReader(argc, argv);
    const auto commandLine = pm::parseCommandLine(QCoreApplication::arguments());
    if (commandLine.action == pm::CommandLine::Action::Run) return std::nullopt;
    std::fputs(commandLine.text.toLocal8Bit().constData(),
               commandLine.action == pm::CommandLine::Action::Error ? stderr : stdout);
    return commandLine.exitCode();
}

// Where our windows went, when the session is Wayland's (see windowPlatformFor).
void logWindowPlatform(const std::string& windowPlatform) {
    if (windowPlatform.empty()) return;
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        spdlog::info("[Session] Windows on XWayland (Qt platform 'xcb'): they can be placed and kept above others");
    else
        spdlog::warn("[Session] XWayland ($DISPLAY '{}') cannot be reached: windows on Qt's platform '{}'",
                     qEnvironmentVariable("DISPLAY").toStdString(), QGuiApplication::platformName().toStdString());
}

// One running copy. A later one hands its URLs over (or asks the running one
// to come forward) and ends here (false), before any tray, sound or device
// set-up; its last words go to the day's log.
bool claimRunningCopy(pm::SinglePelmarotTask& singleInstance, pm::AlertPresenter& alerts) {
    if (singleInstance.claim()) return true;
    // Another copy holds the profile but took nothing from this one: the
    // user learns why nothing comes up, and which process to end.
    if (singleInstance.foundUnansweringCopy()) {
        const auto holder = singleInstance.unansweringCopy();
        const QString message = holder
                                    ? pm::shellLocalized("UnansweringCopyProcessMessage").arg(QString::number(*holder))
                                    : pm::shellLocalized("UnansweringCopyMessage");
        alerts.runModalAlert(pm::AlertStyle::critical, pm::shellLocalized("UnansweringCopyTitle"), message);
    }
    return false;
}

// Without its recordings folder the program cannot record: it says which
// folder and what to do (false), before anything would stop on it.
bool recordingsFolderReady(pm::FileLogger& logFile, pm::AlertPresenter& alerts) {
    std::filesystem::path folder;
    const auto problem = pm::Util::recordingsFolderProblem(&folder);
    if (!problem) return true;
    pm::attachFileLogOrStandardError(logFile);
    spdlog::error("[App] The recordings folder {} cannot be made: {}", folder.string(), *problem);
    std::fprintf(stderr, "Pelmarot: the recordings folder %s cannot be made: %s\n", folder.c_str(), problem->c_str());
    alerts.runModalAlert(pm::AlertStyle::critical, pm::shellLocalized("RecordingsFolderProblemTitle"),
                         pm::shellLocalized("RecordingsFolderProblemMessage")
                             .arg(QString::fromStdString(folder.string()), QString::fromStdString(*problem)));
    return false;
}

// The terminate handler of the desktop and the terminate signals reach the
// application delegate while it exists.
void installQuitHandlers(const std::weak_ptr<pm::AppDelegate>& weak) {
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
}

// Once the event loop runs: the launch, the recordings sweep and the saves
// the last run left unfinished.
void launchOnceRunning(QApplication& app, std::weak_ptr<pm::AppDelegate> weak, const pm::AccountState& account,
                       pm::PelmarotMediaLibrary& library, pm::FileSweeper& sweeper, pm::RecordManager& recordManager,
                       pm::InterruptedUploads unfinishedSaves, pm::NeededRecordings& needed,
                       const pm::LocalBackendKeeper& localBackend) {
    // Uploads the last run left unfinished (a logout or shutdown ended it) go
    // on; the media browser asks Retry or Cancel when one cannot. They wait
    // for the local backend started at launch to answer (or to fail, which
    // their alert then says), instead of being told it is down while it comes up.
    auto resumeSaves = [&account, &library, &localBackend] {
        if (!account.isSignedIn()) return;
        localBackend.ensureRunningThen([&account, &library] {
            if (account.isSignedIn()) library.exportQueue()->resumeInterruptedUploads();
        });
    };
    QTimer::singleShot(0, &app, [weak, &sweeper, &recordManager, unfinishedSaves, &needed, resumeSaves] {
        if (auto d = weak.lock()) d->applicationDidFinishLaunching();
        // Recordings past the sweeper's limits (5 hours, 10 GiB) go now and
        // every five minutes while the program runs; first the saves the last
        // run left unfinished are read, so that it passes over the
        // recordings they are made from.
        (void)unfinishedSaves.all();
        pm::startRecordingsSweeper(sweeper, recordManager, needed);
        resumeSaves();
    });
}

// The program's rooms, wired over `root` once this copy runs, and the event
// loop; what is made here ends in the reverse order once the loop ends.
int runRooms(QApplication& app, const pm::RootServices& root, pm::FileLogger& logFile, pm::CrashReporter& crashReporter,
             std::vector<std::string> arguments, std::shared_ptr<pm::SinglePelmarotTask> singleInstance) {
    auto& defaults = root.defaults;
    auto& shell = root.shell;
    auto& localBackend = root.localBackend;
    auto& preferences = root.preferences;
    auto& windowStack = root.windowStack;
    // The desktop's keyring: the secure store (and the device identifier kept
    // beside it) and the share destinations' accounts keep their secrets in it.
    const std::unique_ptr<pm::KeyStore> keyStore = pm::makeSecretServiceKeyStore();
    // The share destinations' accounts (their clients with them) and the
    // makers of their uploads: the saves, the URL handlers that finish a
    // browser sign-in, the sign-out and the studio use these.
    pm::ShareAccounts shareAccounts(*keyStore, defaults,
                                    [&shell](const std::string& url) { return shell.openURL(url); });
    auto executor = pm::PelmarotActionExecutor::make(
        pm::PelmarotActionExecutor::defaultEnvironment(shareAccounts, preferences, shell));
    pm::BackendServices backend(*executor, shell, localBackend, root.alerts, defaults, *keyStore);
    auto& account = backend.accountSession;
    // The cameras and microphones. They end after the device watchers made below.
    pm::DeviceServices devices(root.workers, defaults, root.timers, root.center);
    // The recordings folder's sweeper; its timers and queue end with main.
    pm::FileSweeper sweeper(defaults, root.clock, root.timers, pm::mainQueue(), root.workers);
    // The recordings the program still needs (the studio's, those of the
    // saves under way and of those the next start finishes), which the
    // periodic sweep passes over. Its holders, made below, let go in their
    // own destructors before it ends.
    pm::NeededRecordings neededRecordings;
    // The saves the next start finishes, kept in the secure store.
    const pm::InterruptedUploads unfinishedSaves(&backend.secureStore, &neededRecordings);

    // The local backend the settings point at answers, whoever started it:
    // after a relaunch or at login there is no script to start it.
    localBackend.ensureRunning();
    pm::RecorderServices recorder(root.windows, defaults, root.clock, root.timers, account, devices.picker);
    auto& recordManager = recorder.recordManager;
    pm::wireRecordingServices(sweeper);
    pm::wireExecutor(*executor, recordManager, account, sweeper, backend.secureStore,
                     {.account = &account,
                      .device = &backend.device,
                      .logger = &logFile,
                      .windows = &windowStack,
                      .settings = &preferences,
                      .localBackend = &localBackend,
                      .timers = &root.timers,
                      .workers = &root.workers});
    const auto updates = pm::makeUpdateTask(root, backend, recordManager);

    pm::loadUikitFonts();
    // The system's clipboard, made once: the saves put their share link on
    // it, and the share sheet and the browser's Copy link theirs. A saved
    // clip's link on the clipboard is told, and the failure alert of a save
    // closed by the program's ending is no answer: both ask the application
    // delegate, made below.
    const auto pasteboard = pm::systemPasteboard();
    std::weak_ptr<pm::AppDelegate> weak;
    // The media library of the account session owns the library store and
    // the export queue, which makes its saves with these jobs.
    const auto saveJobs = pm::applicationSaveJobs(root, backend, unfinishedSaves, shareAccounts, pasteboard,
                                                  [&weak](const std::string& name) {
                                                      if (auto d = weak.lock()) d->announceLinkCopied(name);
                                                  });
    pm::PelmarotMediaLibrary library(backend.accountSession, unfinishedSaves, &neededRecordings, std::nullopt,
                                     saveJobs);
    // The deletions of cancelled saves the backend did not answer are asked
    // again as soon as it answers again: a request of the program's gets its
    // reply, or the keeper started the local backend and it answers.
    backend.presence.setListener(saveJobs.get());
    localBackend.setReturnListener(&backend.presence);
    auto browser = pm::makeMediaBrowser(root, library, backend, recordManager, pasteboard, [&weak] {
        const auto d = weak.lock();
        return d && d->isTerminating();
    });
    executor->environment().cleanLibrary = [&library](std::function<void(bool)> done) {
        library.clean([done] { done(true); });
    };

    // The tips store, loaded by the launch and read by the popover's tips area.
    pm::CachedTips tips(defaults);
    auto delegate = pm::makeAppDelegate(root, backend, devices, recordManager, executor, updates, library, tips,
                                        crashReporter, logFile, shareAccounts, arguments, singleInstance);
    delegate->setMediaBrowserPresenter(browser);
    weak = delegate;
    installQuitHandlers(weak);
    pm::installExecutorHooks(*executor, account, weak);

    // Microphones and cameras coming and going: a change of the chosen one is
    // posted, and a running recording restarts into a new file.
    auto deviceMonitor = pm::makeDeviceChangeMonitor(devices, root.center);
    deviceMonitor->start();

    // The studio opens the recordings when a recording stops; its saves go
    // through the library's export queue.
    auto studio = std::make_shared<pm::StudioWindowPresenter>(
        pm::applicationStudioServices(library.exportQueue(), account, executor, shareAccounts, windowStack, defaults),
        neededRecordings);
    delegate->setStudioPresenter(studio);
    const pm::TrayWindows tray =
        pm::makeTrayWindows(root, delegate, studio, backend, devices, recorder, executor, tips);

    launchOnceRunning(app, weak, account, library, sweeper, recordManager, unfinishedSaves, neededRecordings,
                      localBackend);
    const int rc = app.exec();
    // What hears the backend's return ends with the rooms; the keeper does not.
    localBackend.setReturnListener(nullptr);
    backend.presence.setListener(nullptr);
    spdlog::info("[App] Pelmarot quits");
    spdlog::default_logger()->flush();
    pm::desktop::setTerminateHandler(nullptr);
    gSignalQuit = nullptr;
    pm::finishDisplaySessionProbe();
    // The shared services end while the application object still exists.
    pm::tearDownSharedServices();
    return rc;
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
    if (const auto exitCode = answerCommandLine(argc, argv)) return *exitCode;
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
    logWindowPlatform(windowPlatform);
    // The window system our windows are on and the desktop's shell (the
    // browser, the file manager, the notifications), chosen once for the
    // whole program (X11, also on XWayland; Qt's Wayland; none) and handed
    // down. They end after everything main makes below them, and before the
    // application object.
    const pm::DesktopPlatform desktopPlatform = pm::chooseDesktopPlatform();
    pm::WindowSystem& windows = *desktopPlatform.windows;
    // Our floating windows' stack, made once: every window, menu and alert
    // takes its level in it; its menus wait on the system's timers.
    pm::WindowStack windowStack(windows, pm::systemTimers());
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

    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    pm::SinglePelmarotTask::Environment singleEnv;
    singleEnv.willReport = [&logFile] { pm::attachFileLogOrStandardError(logFile); };
    auto singleInstance = std::make_shared<pm::SinglePelmarotTask>(std::move(singleEnv), arguments);
    if (!claimRunningCopy(*singleInstance, *alerts)) return singleInstance->exitCode();
    // The running copy logs to the day's file from here on, before the
    // launch steps: what the start may wait for (the keyring's password)
    // is written down while it waits.
    pm::attachFileLogOrStandardError(logFile);
    singleInstance->logNotes();
    if (!recordingsFolderReady(logFile, *alerts)) return 1;

    // The program's one notification centre, handed to every poster and
    // observer of its named notifications. It ends with the process's statics:
    // the probe and the device watchers may still post from their threads
    // while main ends.
    static const std::shared_ptr<pm::NotificationCenter> notificationCenter = pm::NotificationCenter::make();
    // The shell's reads and writes of the settings (the switches, the
    // recording flag, the reset at sign-out), handed to the shell's parts;
    // its setters post their changes in that centre.
    pm::UserPreference preferences(defaults, *notificationCenter);
    // X11 or Wayland, and how the screen is reached there. On Wayland the
    // desktop portal is asked on a thread of its own: the tray comes up at
    // once, the popover says it is checking, and shows the answer when it
    // comes.
    pm::startDisplaySessionProbe(
        [] { pm::mainQueue().async([] { notificationCenter->post(pm::kDisplaySessionChanged); }); });
    // The system's clock, timers and workers, reached here once and handed,
    // with what main made above, to every room's wiring.
    const pm::RootServices root{.defaults = defaults,
                                .preferences = preferences,
                                .center = *notificationCenter,
                                .clock = pm::systemClock(),
                                .timers = pm::systemTimers(),
                                .workers = pm::globalQueue(),
                                .windows = windows,
                                .windowStack = windowStack,
                                .shell = shell,
                                .localBackend = localBackend,
                                .alerts = alerts};

    return runRooms(app, root, logFile, crashReporter, std::move(arguments), std::move(singleInstance));
}
