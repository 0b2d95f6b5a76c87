#pragma once
// The "My videos" window of the application: made once at start-up with its
// view model (which lists the library) and its window model (which puts
// every failed save to the user, the window brought forward first); the
// window itself is built on first use. The application delegate reaches it
// as its MediaBrowserPresenter.
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/presenters.h"
#include "library/browser/media_browser_view_model.h"
#include "library/browser/media_browser_window_model.h"
#include "recording/record_manager.h"
#include "share/sheet/share_view_model.h"

namespace pm {

class AlertPresenter;
class DesktopShell;
class MediaBrowserViewController;
class MediaBrowserWindow;
class MediaPlayerView;
class NotificationCenter;
class NotificationView;
class PelmarotMediaLibrary;
class Queue;
class WindowStack;

class MediaBrowserWindowController final : public MediaBrowserPresenter,
                                           public MediaBrowserWindowModelToWindow,
                                           public std::enable_shared_from_this<MediaBrowserWindowController> {
public:
    struct Environment {
        std::shared_ptr<AlertPresenter> alerts;   // default: the modal alert
        PelmarotMediaLibrary* library = nullptr;  // required
        // Our windows' stack, where the notifications and the default alerts
        // take their levels (required).
        WindowStack* windows = nullptr;
        // The desktop's shell, which opens a notification's link and shows
        // files in the file manager (required).
        DesktopShell* shell = nullptr;
        std::shared_ptr<const AccountState> account;  // required
        // The program's notification centre: the empty library's link asks
        // for the tray's popover there (required).
        NotificationCenter* center = nullptr;
        // The recording; the empty library's text tells of it while one is
        // starting, running or stopping (none: nothing records; it outlives
        // the window).
        const RecordingControl* recording = nullptr;
        std::function<bool()> networkReachable;
        // No alert once the application is ending.
        std::function<bool()> isTerminating;
        // The item menu's Share: default opens the share sheet over the window's
        // content (a record it cannot share from: its link is copied, and the
        // answer is false). `completion` runs when the sheet closes.
        std::function<bool(std::shared_ptr<DisplayableMedia>, std::function<void()> completion)> share;
        // What the share sheet uses: the clipboard (also of the copied link
        // above), the user's own address and the device's name.
        ShareSheetServices shareSheet;
        std::function<void()> openWebApplication;
        // The clip is saved at this path (default: the in-app notification).
        std::function<void(const std::filesystem::path&)> showSavedNotification;
        // A save the last run left unfinished is shared now, with this link
        // (default: the in-app notification, whose Open opens the link).
        std::function<void(const std::string& link)> showResumedShare;
        // The player of one video (default: MediaPlayerView over the backend).
        std::function<MediaPlayerView*(QWidget* parent)> makePlayer;
        // The service on this computer (main: the local backend's keeper):
        // why that player got no answer from it (it starts a stopped one),
        // what stopped a save or what a save that got no answer says, and a
        // failed save's Retry, which brings it back first. Required unless
        // makePlayer is given; it outlives the window.
        const LocalService* localService = nullptr;
        // The export folder (the one stored in the user's settings). Required.
        std::function<std::optional<std::filesystem::path>()> exportFolder;
        // The program's timers: the library's sync and the player (required).
        TimerFactory* timers = nullptr;
        // The program's workers, where the cells' pictures are read and
        // decoded (required).
        Queue* workers = nullptr;
    };

    static std::shared_ptr<MediaBrowserWindowController> make(Environment env);
    ~MediaBrowserWindowController() override;

    const std::shared_ptr<MediaBrowserViewModel>& viewModel() const { return viewModel_; }
    const std::shared_ptr<MediaBrowserWindowModel>& model() const { return model_; }
    // The window, built on first use.
    MediaBrowserWindow* window();
    MediaBrowserViewController* mediaBrowserViewController();
    bool hasWindow() const;

    // --- MediaBrowserPresenter.
    void setHasUnsavedVideo(bool unsaved) override { viewModel_->setHasUnsavedVideo(unsaved); }
    void refresh() override { viewModel_->refresh(); }
    void syncLibrary() override { viewModel_->syncLibrary(); }
    void showMyVideos() override { viewModel_->showMyVideos(); }
    void bringForward() override;
    void close() override;

    // --- MediaBrowserWindowModelToWindow.
    void askToRetryUpload(const std::string& title, const std::string& message,
                          std::function<void(bool retry)> answered) override;
    void showSavedNotification(const std::filesystem::path& file) override;
    void showResumedShare(const std::string& link) override;
    void tellLostSave(const std::string& title, const std::string& message) override;

    // The two lines of the notification of a save of the last run that is
    // shared now.
    static std::pair<QString, QString> resumedShareNotificationLines();

    // Copies a video's share link to the clipboard.
    static void copyShareLink(const std::shared_ptr<DisplayableMedia>& media, const std::shared_ptr<Pasteboard>& board);
    // Shows a file in the desktop's file manager, or opens a folder there
    // (showInFiles); the file itself is never opened or run. When nothing can
    // show it, `alerts` says so.
    static void revealInFileManager(DesktopShell& shell, const std::filesystem::path& path, bool folder,
                                    std::shared_ptr<AlertPresenter> alerts);

private:
    explicit MediaBrowserWindowController(Environment env);
    void start();
    void releaseClosedWindow();

    Environment env_;
    std::shared_ptr<MediaBrowserViewModel> viewModel_;
    std::shared_ptr<MediaBrowserWindowModel> model_;
    QPointer<MediaBrowserWindow> window_;
    QPointer<MediaBrowserViewController> grid_;
    QPointer<NotificationView> notificationView_;
};

}  // namespace pm
