// Pelmarot: a tray screen recorder.
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/alert_presenter.h"
#include "app/app_delegate.h"
#include "app/app_strings.h"
#include "app/backend_wiring.h"
#include "app/launch_tasks.h"
#include "app/local_backend_keeper.h"
#include "app/onboarding/onboarding.h"
#include "app/permissions/gatekeeper.h"
#include "app/recording_wiring.h"
#include "app/status/status_window.h"
#include "app/studio_presenter.h"
#include "app/terminate.h"
#include "app/tips/tips.h"
#include "app/action_executor.h"
#include "app/update_task.h"
#include "backend/export/export_queue.h"
#include "backend/licensing_manager.h"
#include "library/media_library.h"
#include "platform/system.h"
#include "recording/devices/device_change_monitor.h"
#include "recording/record_manager.h"
#include "support/formats.h"
#include "support/log.h"
#include "uikit/kit.h"

namespace {

int gSignalFds[2] = {-1, -1};

void onTerminateSignal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(gSignalFds[1], &c, 1);
}

// SIGTERM and SIGINT end the application through its normal quit path.
void installTerminateSignals(QApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalFds) != 0) return;
    auto* notifier = new QSocketNotifier(gSignalFds[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char c;
        [[maybe_unused]] auto n = ::read(gSignalFds[0], &c, 1);
        spdlog::info("[App] Terminate signal received");
        pm::desktop::requestTerminate();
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
    pm::initLogging();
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
    pm::wireBackendClient([alerts](int style, const std::string& title, const std::string& message) {
        alerts->runModalAlert(static_cast<pm::AlertStyle>(style), QString::fromStdString(title),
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
    {
        auto& executor = pm::PelmarotActionExecutor::shared().environment();
        executor.cleanLibrary = [](std::function<void(bool)> done) {
            pm::PelmarotMediaLibrary::shared().clean([done] { done(true); });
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
    for (int i = 1; i < argc; ++i) env.arguments.emplace_back(argv[i]);
    auto delegate = pm::AppDelegate::make(std::move(env));
    std::weak_ptr<pm::AppDelegate> weak = delegate;
    pm::desktop::setTerminateHandler([weak] {
        if (auto d = weak.lock()) d->terminate();
    });
    pm::installExecutorHooks(weak);

    // Microphones and cameras coming and going: a change of the chosen one is
    // posted, and a running recording restarts into a new file.
    auto deviceMonitor = pm::DeviceChangeMonitor::make();
    deviceMonitor->start();

    // The studio opens the recordings when a recording stops.
    auto studio = std::make_shared<pm::StudioWindowPresenter>();
    delegate->setStudioPresenter(studio);
    // The tray: status item and popover (recording is refused while the studio shows).
    auto status = std::make_shared<pm::StatusWindow>(studio);
    delegate->setStatusPresenter(status);

    QTimer::singleShot(0, &app, [weak] {
        if (auto d = weak.lock()) d->applicationDidFinishLaunching();
        pm::LocalBackendKeeper::logReport();
    });
    const int rc = app.exec();
    spdlog::info("[App] Pelmarot quits");
    spdlog::default_logger()->flush();
    pm::desktop::setTerminateHandler(nullptr);
    return rc;
}
