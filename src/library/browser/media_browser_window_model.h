#pragma once
// The link between the library's export queue and the "My videos" window:
// every failed save, whether the window is open or not, brings the window
// forward and asks once whether to retry it ("Retry", which Return chooses)
// or cancel it ("UploadCancel"). Retry starts the same save again in place;
// cancel takes only that save out of the queue (with its own library record:
// the records of other saves still running stay), then says where the clip is
// when it was already rendered into the export folder. Main thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend_client/errors.h"
#include "library/local_service.h"
#include "platform/defaults.h"
#include "share/export_queue.h"

namespace pm {

// The window side, as the model sees it.
class MediaBrowserWindowModelToWindow {
public:
    virtual ~MediaBrowserWindowModelToWindow() = default;
    // Opens the window (centred when it was hidden), raises and activates it.
    virtual void bringForward() = 0;
    // The failure alert: title and message as given. It does not wait for
    // the user: `answered` gets true for "Retry", false for cancel, later.
    virtual void askToRetryUpload(const std::string& title, const std::string& message,
                                  std::function<void(bool retry)> answered) = 0;
    // The clip is saved on disk at this path.
    virtual void showSavedNotification(const std::filesystem::path& file) = 0;
    // A save the program had under way when it last ended is shared now:
    // its link (on the clipboard again) is said.
    virtual void showResumedShare(const std::string& link) { (void)link; }
    // A save of the last run cannot be finished: one alert says so (OK).
    virtual void tellLostSave(const std::string& title, const std::string& message) {
        (void)title;
        (void)message;
    }
};

class MediaBrowserWindowModel : public std::enable_shared_from_this<MediaBrowserWindowModel> {
public:
    struct Environment {
        // The export folder (the one stored in the user's settings). Required.
        std::function<std::optional<std::filesystem::path>()> exportFolder;
        // No alert once the application is ending.
        std::function<bool()> isTerminating;
        // The service on this computer the saves go to: what stopped a save
        // when it is down, and what a save to the backend that got no answer
        // at all says when the backend is on this computer, and the retry
        // that brings it back first (none: the failure's own words, "There is
        // no Internet connection.", and a retry at once). It outlives the
        // window model.
        const LocalService* localService = nullptr;
        // The settings of the account the saves are for: the web application
        // a resumed share's link leads to. Required.
        const UserDefaults* settings = nullptr;
    };

    static std::shared_ptr<MediaBrowserWindowModel> make(std::shared_ptr<ExportQueue> queue);
    static std::shared_ptr<MediaBrowserWindowModel> make(std::shared_ptr<ExportQueue> queue, Environment env);

    std::shared_ptr<MediaBrowserWindowModelToWindow> view() const { return view_.lock(); }
    void setView(std::weak_ptr<MediaBrowserWindowModelToWindow> view) { view_ = std::move(view); }

    // Takes the queue's callbacks: a start does nothing here, a failure is
    // put to the user, and so is what became of the saves the last run left
    // unfinished (shared now, or lost).
    void observeExportQueue();
    // Asks about a failed save from the main queue, never inside the save's
    // own callbacks; a save retried or cancelled meanwhile is not asked about.
    void showUploadFailure(const ExportIdentifier& exportID, const PelmarotError& error);
    void retryExport(const ExportIdentifier& exportID);
    void cancelExport(const ExportIdentifier& exportID);

private:
    MediaBrowserWindowModel(std::shared_ptr<ExportQueue> queue, Environment env);
    void ask(const ExportIdentifier& exportID, const PelmarotError& error);
    // What the user is told of a failed save to `destination`.
    std::string failureWords(const std::string& destination, const PelmarotError& error) const;

    std::weak_ptr<ExportQueue> queue_;
    std::weak_ptr<MediaBrowserWindowModelToWindow> view_;
    Environment env_;
};

}  // namespace pm
