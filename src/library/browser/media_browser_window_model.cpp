#include "library/browser/media_browser_window_model.h"

#include "backend_client/requests.h"

#include "platform/dispatch.h"
#include "platform/files.h"
#include "share/share_destination.h"
#include "support/log.h"
#include "support/unwrap.h"

namespace pm {

std::shared_ptr<MediaBrowserWindowModel> MediaBrowserWindowModel::make(std::shared_ptr<ExportQueue> queue) {
    return make(std::move(queue), Environment{});
}

std::shared_ptr<MediaBrowserWindowModel> MediaBrowserWindowModel::make(std::shared_ptr<ExportQueue> queue,
                                                                       Environment env) {
    return std::shared_ptr<MediaBrowserWindowModel>(new MediaBrowserWindowModel(std::move(queue), std::move(env)));
}

MediaBrowserWindowModel::MediaBrowserWindowModel(std::shared_ptr<ExportQueue> queue, Environment env)
    : queue_(queue), env_(std::move(env)) {
    if (!env_.exportFolder) fatalError("The media browser's window model was made without the export folder");
    if (!env_.settings) fatalError("The media browser's window model was made without the settings");
}

void MediaBrowserWindowModel::observeExportQueue() {
    auto queue = queue_.lock();
    if (!queue) return;
    std::weak_ptr<MediaBrowserWindowModel> weak = weak_from_this();
    queue->didStart = [](ExportItem&) {};
    queue->didComplete = [weak](ExportItem& item, const Media& record) {
        // A save the last run left unfinished ends after a new start, when
        // nobody waits for it: its link is said, or it would go unnoticed.
        auto self = weak.lock();
        const auto shareId = record.shareId();
        if (!self || !item.resumes() || !shareId || shareId->empty()) return;
        if (auto window = self->view()) window->showResumedShare(shareLinkURL(*self->env_.settings, *shareId));
    };
    queue->didFail = [weak](ExportItem& item, const PelmarotError& error) {
        if (auto self = weak.lock()) self->showUploadFailure(item.exportID(), error);
    };
    queue->didLoseSave = [weak](const std::string&, const std::string& destination, const std::string& message) {
        spdlog::info("[MediaBrowser] A save of the last run is lost");
        mainQueue().async([weak, destination, message] {
            auto self = weak.lock();
            auto window = self ? self->view() : nullptr;
            if (!window) return;
            window->bringForward();
            window->tellLostSave(ProcessType::VideoUpload(destination).title(), message);
        });
    };
}

void MediaBrowserWindowModel::showUploadFailure(const ExportIdentifier& exportID, const PelmarotError& error) {
    // The log says what the user is told.
    auto queue = queue_.lock();
    auto item = queue ? queue->item(exportID) : nullptr;
    spdlog::info("[MediaBrowser] Upload failed: {}",
                 item ? failureWords(item->shareLocation(), error) : error.description());
    std::weak_ptr<MediaBrowserWindowModel> weak = weak_from_this();
    mainQueue().async([weak, exportID, error] {
        if (auto self = weak.lock()) self->ask(exportID, error);
    });
}

void MediaBrowserWindowModel::ask(const ExportIdentifier& exportID, const PelmarotError& error) {
    auto queue = queue_.lock();
    auto window = view();
    if (!queue || !window) return;
    auto item = queue->item(exportID);
    // Retried or cancelled meanwhile, or failed again and asked about already.
    if (!item || !item->error()) return;
    if (env_.isTerminating && env_.isTerminating()) return;
    window->bringForward();
    const auto title = ProcessType::VideoUpload(item->shareLocation()).title();
    std::weak_ptr<MediaBrowserWindowModel> weak = weak_from_this();
    window->askToRetryUpload(title, failureWords(item->shareLocation(), error), [weak, exportID](bool retry) {
        auto self = weak.lock();
        if (!self) return;
        // An alert closed by the application's ending is no answer.
        if (self->env_.isTerminating && self->env_.isTerminating()) return;
        if (retry) {
            self->retryExport(exportID);
        } else {
            self->cancelExport(exportID);
        }
    });
}

std::string MediaBrowserWindowModel::failureWords(const std::string& destination, const PelmarotError& error) const {
    const LocalService* service = env_.localService;
    auto trouble = service ? service->trouble() : std::nullopt;
    // No answer at all from a backend on this computer: the network is not
    // what is missing, even when the backend answers again by now.
    if (!trouble && service && error.kind() == PelmarotError::Kind::noInternetConnection && keptAtBackend(destination))
        trouble = service->unansweredMessage();
    return trouble ? *trouble : error.description();
}

void MediaBrowserWindowModel::retryExport(const ExportIdentifier& exportID) {
    auto queue = queue_.lock();
    if (!queue || !queue->item(exportID)) return;
    spdlog::info("[MediaBrowser] Upload retried");
    if (!env_.localService) {
        queue->retry(exportID);
        return;
    }
    std::weak_ptr<ExportQueue> weakQueue = queue;
    env_.localService->prepareRetry([weakQueue, exportID] {
        if (auto q = weakQueue.lock())
            if (q->item(exportID)) q->retry(exportID);
    });
}

void MediaBrowserWindowModel::cancelExport(const ExportIdentifier& exportID) {
    auto queue = queue_.lock();
    if (!queue) return;
    auto item = queue->item(exportID);
    if (!item) return;
    const std::filesystem::path file = item->saveLocation();
    spdlog::info("[MediaBrowser] Upload cancelled");
    // Only this save and its own record go: the temporary records of other
    // saves belong to saves that are still running.
    queue->cancel(exportID);
    // Only a clip rendered into the export folder is announced; a save of a
    // recording as it is points at the private recordings folder.
    std::error_code ec;
    const auto folder = env_.exportFolder();
    auto window = view();
    if (window && folder && std::filesystem::is_regular_file(file, ec) && isInsideFolder(*folder, file))
        window->showSavedNotification(file);
}

}  // namespace pm
