#pragma once
// The failures of the export queue reach the user here: one alert per failed
// save, titled by the upload to its destination, with the error's text and
// the buttons "Retry" (Return) and "UploadCancel". Retry starts the save
// again; Cancel takes it out of the queue (and its library record with it),
// then says where the clip is when it was already written into the export
// folder. Either way the failed save no longer holds the queue, so later
// saves and quitting are not refused for it.
#include <filesystem>
#include <functional>
#include <memory>

#include "backend_client/errors.h"
#include "backend_client/export/export_queue.h"

namespace pm {

class AlertPresenter;

class UploadFailurePresenter : public std::enable_shared_from_this<UploadFailurePresenter> {
public:
    struct Environment {
        std::shared_ptr<AlertPresenter> alerts;  // default: the modal alert
        // Brings the media browser forward before the alert (none: nothing to bring).
        std::function<void()> bringForward;
        // The clip is saved at this path (default: the in-app notification).
        std::function<void(const std::filesystem::path&)> showSavedNotification;
        // The export folder (default: the settings' export location).
        std::function<std::optional<std::filesystem::path>()> exportFolder;
        // No alert once the application is ending.
        std::function<bool()> isTerminating;
    };

    static std::shared_ptr<UploadFailurePresenter> make(std::shared_ptr<ExportQueue> queue, Environment env = {});

    // Takes the queue's failure callback (its start and completion stay as they are).
    void observeExportQueue();
    // Asks the user about a failed save, from the main queue (never inside
    // the save's own callbacks).
    void showUploadFailure(const ExportIdentifier& exportID, const PelmarotError& error);
    void retryExport(const ExportIdentifier& exportID);
    void cancelExport(const ExportIdentifier& exportID);

private:
    UploadFailurePresenter(std::shared_ptr<ExportQueue> queue, Environment env);
    void ask(const ExportIdentifier& exportID, const PelmarotError& error);

    std::weak_ptr<ExportQueue> queue_;
    Environment env_;
};

}  // namespace pm
