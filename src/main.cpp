// Pelmarot: a tray screen recorder.
#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <QTimer>

#include <functional>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/alert_presenter.h"
#include "app/app_delegate.h"
#include "app/app_strings.h"
#include "app/backend_wiring.h"
#include "app/launch_tasks.h"
#include "app/local_backend_keeper.h"
#include "app/media_browser_presenter.h"
#include "app/onboarding/onboarding.h"
#include "app/permissions/gatekeeper.h"
#include "app/recording_wiring.h"
#include "app/single_instance.h"
#include "app/status/status_window.h"
#include "app/studio_presenter.h"
#include "app/terminate.h"
#include "app/tips/tips.h"
#include "app/action_executor.h"
#include "app/update_task.h"
#include "backend_client/export/export_queue.h"
#include "backend_client/licensing_manager.h"
#include "library/media_library.h"
#include "platform/allocator.h"
#include "platform/folders.h"
#include "platform/shared_teardown.h"
#include "platform/system.h"
#include "recording/devices/device_change_monitor.h"
#include "recording/record_manager.h"
#include "support/formats.h"
#include "support/log.h"
#include "uikit/kit.h"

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
    // Files an earlier version left readable to others become private.
    pm::folders::securePrivateFolders();
    pm::initLogging();
    if (!allocatorTuned) spdlog::warn("[App] The allocator keeps its defaults: threads ran before main");
    pm::desktop::waitForPreviousInstance(argc, argv);
    QApplication::setApplicationName("Pelmarot");
    QApplication::setOrganizationName("Pelmarot");
    QApplication::setApplicationVersion(PELMAROT_VERSION);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication app(argc, argv);
    installTerminateSignals(app);
    pm::addApplicationShellStrings();

    // Shared services the shell connects before launching.
    auto alerts = pm::makeModalAlertPresenter();

    // One running copy. A later one hands its URLs over (or asks the running
    // one to come forward) and ends here, before any tray, sound or device
    // set-up; its last words go to the day's log.
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    auto singleInstance = std::make_shared<pm::SinglePelmarotTask>(
        pm::SinglePelmarotTask::Environment{
            .alerts = alerts, .willReport = [] { pm::attachLogSink(pm::FileLogger::shared().sink()); }},
        arguments);
    // SIGTERM while a later copy shows its alert ends the alert, and the copy.
    pm::desktop::setTerminateHandler([] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
    });
    if (!singleInstance->claim()) return singleInstance->exitCode();
    pm::desktop::setTerminateHandler(nullptr);
    pm::wireBackendClient([alerts](pm::AlertStyle style, const std::string& title, const std::string& message) {
        alerts->runModalAlert(style, QString::fromStdString(title),
                              QString::fromStdString(message));
    });
    // The local backend the settings point at answers, whoever started it:
    // after a relaunch or at login there is no script to start it.
    pm::LocalBackendKeeper::ensureRunning();
    // Set before anything makes the shared recording manager.
    pm::RecordManager::configureShared(pm::applicationRecordingEnvironment());
    pm::wireRecordingServices();
    {
        auto& update = pm::UpdateTask::shared().environment();
        update.isSignedIn = [] { return pm::LicensingManager::shared().isSignedIn(); };
        update.deviceToken = [] { return pm::LicensingManager::shared().deviceToken(); };
        update.isRecording = [] { return pm::recordManagerIsRecording(); };
        update.networkReachable = [] { return pm::networkReachable(); };
        update.backendBaseURL = [] { return pm::backendBaseURLForUpdates(); };
        update.alerts = alerts;
    }

    pm::loadUikitFonts();
    // The media library owns the library store and the export queue.
    auto& library = pm::PelmarotMediaLibrary::shared();
    // The "My videos" window: its view model lists the library (and fetches
    // the cloud library shortly after the start, when signed in); a failed
    // save brings it forward and asks at once: Retry or Cancel.
    pm::MediaBrowserWindowController::Environment browserEnvironment;
    browserEnvironment.alerts = alerts;
    browserEnvironment.library = &library;
    browserEnvironment.isSignedIn = [] { return pm::LicensingManager::shared().isSignedIn(); };
    browserEnvironment.isRecording = [] { return pm::recordManagerIsRecording(); };
    browserEnvironment.networkReachable = [] { return pm::networkReachable(); };
    auto browser = pm::MediaBrowserWindowController::make(std::move(browserEnvironment));
    {
        auto& executor = pm::PelmarotActionExecutor::shared().environment();
        executor.cleanLibrary = [&library](std::function<void(bool)> done) {
            library.clean([done] { done(true); });
        };
    }

    const auto gatekeeperStatus = [] { return pm::Gatekeeper::shared().currentStatus(); };
    pm::AppDelegate::Environment env;
    env.alerts = alerts;
    env.gatekeeperStatus = gatekeeperStatus;
    env.tipLoadTask = std::make_shared<pm::TipLoadTask>();
    env.onboardTask = std::make_shared<pm::OnboardTask>();
    env.openMenuTask = std::make_shared<pm::OpenMenuTask>(pm::OpenMenuTask::Environment{
        [gatekeeperStatus] { return gatekeeperStatus().allowRecording; },
        [] { return pm::LicensingManager::shared().isSignedIn(); }});
    env.exportQueueApproval = [&library]() -> pm::AppTerminateApprovalPtr {
        auto queue = library.exportQueue();
        return std::make_shared<pm::ClosureTerminateApproval>([queue] { return queue->canTerminate(); },
                                                              [queue] { return queue->terminateMessage(); });
    };
    env.arguments = arguments;
    env.singleInstance = singleInstance;
    auto delegate = pm::AppDelegate::make(std::move(env));
    delegate->setMediaBrowserPresenter(browser);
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
    pm::installExecutorHooks(weak);

    // Microphones and cameras coming and going: a change of the chosen one is
    // posted, and a running recording restarts into a new file.
    auto deviceMonitor = pm::DeviceChangeMonitor::make();
    deviceMonitor->start();

    // The studio opens the recordings when a recording stops; its saves go
    // through the library's export queue.
    auto studio = std::make_shared<pm::StudioWindowPresenter>(pm::applicationStudioServices(library.exportQueue()));
    delegate->setStudioPresenter(studio);
    // The tray: status item and popover (recording is refused while the studio shows).
    // "Edit timeline" opens the studio over the last hour.
    auto statusEnvironment = pm::StatusViewModel::defaultEnvironment();
    statusEnvironment.editTimeline = [weak] {
        if (auto d = weak.lock()) d->launchStudio(pm::StudioMode::lastHour);
    };
    auto status = std::make_shared<pm::StatusWindow>(studio, std::move(statusEnvironment));
    delegate->setStatusPresenter(status);
    // The settings menu's update entry, titled and enabled by the update task.
    status->popover().contentViewController()->validateUpdateItem = [weak] {
        const auto state = weak.lock() ? weak.lock()->validateUpdateMenuItem() : pm::AppDelegate::MenuItemState{};
        return std::pair<QString, bool>(QString::fromStdString(state.title), state.enabled);
    };
    status->popover().contentViewController()->checkForUpdates = [weak] {
        if (auto d = weak.lock()) d->checkForUpdates();
    };

    QTimer::singleShot(0, &app, [weak] {
        if (auto d = weak.lock()) d->applicationDidFinishLaunching();
        pm::LocalBackendKeeper::logReport();
    });
    const int rc = app.exec();
    spdlog::info("[App] Pelmarot quits");
    spdlog::default_logger()->flush();
    pm::desktop::setTerminateHandler(nullptr);
    gSignalQuit = nullptr;
    // The shared services end while the application object still exists.
    pm::tearDownSharedServices();
    return rc;
}
