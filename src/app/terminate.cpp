/*
 * Decides whether the application may quit, and runs the work done as it quits.
 * AppTerminateApprover::approve asks every non-null approval. With no objection it answers
 * terminateNow; otherwise it shows one modal alert, hands the choice to the reply closure and
 * answers terminateLater. AppTerminateTaskDelegator hooks QCoreApplication::aboutToQuit when built
 * and runs its tasks once, then its completion. The two tasks here only log the export folder or
 * track the QuitApp event.
 */
#include "app/terminate.h"

#include <QCoreApplication>

#include "app/alert_presenter.h"
#include "app/app_strings.h"
#include "app/user_preference.h"
#include "support/analytics.h"
#include "support/log.h"

namespace pm {

AppTerminateApprover::AppTerminateApprover(std::vector<AppTerminateApprovalPtr> approvals,
                                           std::shared_ptr<AlertPresenter> alerts, std::function<void(bool)> reply)
    : approvals_(std::move(approvals)), alerts_(std::move(alerts)), reply_(std::move(reply)) {}

TerminateReply AppTerminateApprover::approve() {
    std::vector<AppTerminateApprovalPtr> objecting;
    for (const auto& a : approvals_) {
        if (a && !a->canTerminate()) objecting.push_back(a);
    }
    if (objecting.empty()) return TerminateReply::terminateNow;

    const std::string message = objecting.front()->terminateMessage();
    spdlog::info("[App] Quit needs approval: {}", message);
    // Without an alert presenter the response stays the second button, so quit is false and the
    // reply is told to cancel.
    int response = kAlertSecondButtonReturn;
    if (alerts_) {
        response = alerts_->runModalAlert(AlertStyle::informational, shellLocalized("QuitError"),
                                          QString::fromStdString(message), QStringLiteral("Cancel"),
                                          QStringLiteral("Quit"), true);
    }
    const bool quit = response == kAlertFirstButtonReturn;
    spdlog::info("[App] Quit approval: {}", quit ? "quit" : "cancelled");
    if (reply_) reply_(quit);
    return TerminateReply::terminateLater;
}

AppTerminateTaskDelegator::AppTerminateTaskDelegator(std::vector<AppTerminateTaskPtr> t) : tasks(std::move(t)) {
    // If no QCoreApplication exists yet, nothing is connected, and the tasks run only when
    // execute() is called directly.
    if (auto* app = QCoreApplication::instance()) {
        connection_ =
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [this] { applicationWillTerminate(); });
    }
}

// The lambda captures this, so the connection is cut before the object goes away.
AppTerminateTaskDelegator::~AppTerminateTaskDelegator() { QObject::disconnect(connection_); }

void AppTerminateTaskDelegator::applicationWillTerminate() { execute(); }

void AppTerminateTaskDelegator::execute() {
    // Guards against a second run, as when aboutToQuit follows a direct call.
    if (ran_) return;
    ran_ = true;
    for (auto& task : tasks) {
        if (task) task->execute();
    }
    spdlog::info("[App] Terminate tasks done ({})", tasks.size());
    if (completion) completion();
}

void SecurityScopedSaveLocationStop::execute() {
    if (auto folder = preferences_.exportDefaultLocation()) {
        spdlog::debug("[Core] Export folder {}: plain file access, nothing to stop", folder->string());
    }
}

void AnalyticsTask::execute() { UsageAnalytics::track(AnalyticsEvent::QuitApp); }

}  // namespace pm
