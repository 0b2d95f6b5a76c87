/*
 * Turns each failure reported by the export queue into one modal question, asked later from the
 * main queue. The queue's didFail callback hands the ID to showUploadFailure, which posts ask; ask
 * looks the save up again, then retries or cancels it. The queue is held weakly and every callback
 * holds the presenter weakly, so either may go first and the pending steps then do nothing.
 * Presenters come only from make(), since weak_from_this yields nothing for an object no
 * shared_ptr owns. observeExportQueue must be called after make for any failure to arrive.
 */
#include "app/upload_failure.h"

#include <QPointer>
#include <QString>

#include "app/alert_presenter.h"
#include "app/notification/notification_view.h"
#include "platform/dispatch.h"
#include "platform/files.h"
#include "support/export_location.h"
#include "support/log.h"

namespace pm {

// The constructor is private, so std::make_shared cannot reach it and the object is built with
// new.
std::shared_ptr<UploadFailurePresenter> UploadFailurePresenter::make(std::shared_ptr<ExportQueue> queue, Environment env) {
    return std::shared_ptr<UploadFailurePresenter>(new UploadFailurePresenter(std::move(queue), std::move(env)));
}

UploadFailurePresenter::UploadFailurePresenter(std::shared_ptr<ExportQueue> queue, Environment env)
    : queue_(queue), env_(std::move(env)) {
    if (!env_.alerts) env_.alerts = makeModalAlertPresenter();
    if (!env_.exportFolder) env_.exportFolder = [] { return ExportLocation::current(); };
    if (!env_.showSavedNotification) {
        // The static pointer is shared by every presenter that uses this default, so a newer
        // notification deletes the older one.
        env_.showSavedNotification = [](const std::filesystem::path& file) {
            // One notification at a time; it ends itself after a few seconds.
            static QPointer<NotificationView> current;
            if (current) current->deleteLater();
            auto* view = new NotificationView();
            current = view;
            QPointer<NotificationView> guard(view);
            // The guard turns null once the view is deleted, for example when a later clip
            // replaced it, so the end callback then does nothing.
            view->show(NotificationType::local(NotificationContent::VideoClip), file.string(), [guard] {
                if (guard) guard->deleteLater();
            });
        };
    }
}

void UploadFailurePresenter::observeExportQueue() {
    auto queue = queue_.lock();
    if (!queue) return;
    std::weak_ptr<UploadFailurePresenter> weak = weak_from_this();
    queue->didFail = [weak](ExportItem& item, const PelmarotError& error) {
        if (auto self = weak.lock()) self->showUploadFailure(item.exportID(), error);
    };
}

void UploadFailurePresenter::showUploadFailure(const ExportIdentifier& exportID, const PelmarotError& error) {
    spdlog::info("[MediaBrowser] Upload failed: {}", error.description());
    std::weak_ptr<UploadFailurePresenter> weak = weak_from_this();
    // The ID and the error are copied into the posted block, because the references need not live
    // until it runs.
    mainQueue().async([weak, exportID, error] {
        if (auto self = weak.lock()) self->ask(exportID, error);
    });
}

void UploadFailurePresenter::ask(const ExportIdentifier& exportID, const PelmarotError& error) {
    auto queue = queue_.lock();
    if (!queue) return;
    auto item = queue->item(exportID);
    // Retried or cancelled meanwhile, or failed again and asked about already.
    if (!item || !item->error()) return;
    if (env_.isTerminating && env_.isTerminating()) return;
    if (env_.bringForward) env_.bringForward();
    const QString title = QString::fromStdString(ProcessType::VideoUpload(item->shareLocation()).title());
    const int answer = env_.alerts->runModalAlert(AlertStyle::informational, title,
                                                  QString::fromStdString(error.description()),
                                                  QStringLiteral("UploadCancel"), QStringLiteral("Retry"));
    // Only kAlertFirstButtonReturn retries; every other answer cancels the save.
    if (answer == kAlertFirstButtonReturn) {
        retryExport(exportID);
    } else {
        cancelExport(exportID);
    }
}

void UploadFailurePresenter::retryExport(const ExportIdentifier& exportID) {
    auto queue = queue_.lock();
    if (!queue || !queue->item(exportID)) return;
    spdlog::info("[MediaBrowser] Upload retried");
    queue->retry(exportID);
}

void UploadFailurePresenter::cancelExport(const ExportIdentifier& exportID) {
    auto queue = queue_.lock();
    if (!queue) return;
    auto item = queue->item(exportID);
    if (!item) return;
    // The location is read before cancel() takes the item out of the queue.
    const std::filesystem::path file = item->saveLocation();
    spdlog::info("[MediaBrowser] Upload cancelled");
    queue->cancel(exportID);
    // Only a clip rendered into the export folder is announced; a save of a
    // recording as it is points at the private recordings folder.
    std::error_code ec;
    // Because the error code is passed, a missing or unreadable file does not throw; it is simply
    // not announced.
    const auto folder = env_.exportFolder();
    if (folder && std::filesystem::is_regular_file(file, ec) && isInsideFolder(*folder, file) && env_.showSavedNotification)
        env_.showSavedNotification(file);
}

}  // namespace pm
