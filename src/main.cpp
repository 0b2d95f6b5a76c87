// Pelmarot: a tray screen recorder.
#include <QApplication>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/system.h"
#include "support/log.h"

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

    // Start-up: the sinks first, so every later line is kept.
    pm::FileLogger::shared().configure(86400, 7);
    pm::attachLogSink(pm::makeSystemLogSink());
    pm::attachLogSink(pm::FileLogger::shared().sink());
    spdlog::info("[App] Pelmarot {} started", PELMAROT_VERSION);

    const int rc = app.exec();
    spdlog::info("[App] Pelmarot quits");
    spdlog::default_logger()->flush();
    return rc;
}
