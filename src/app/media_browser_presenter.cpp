/*
 * Builds and drives the media browser window and answers the window model's requests. make()
 * builds the controller, which checks its required services and fills in default alert and
 * notification hooks. start() then creates the view model and the window model, registers the
 * controller as the window model's view, and starts watching the export queue. window() builds the
 * window, its grid controller and their actions on first use; after the window hides, it is
 * deleted on a later event-loop turn and built again on the next call. Retry questions, saved and
 * resumed-share notifications and lost saves arrive through the MediaBrowserWindowModelToWindow
 * methods, which open alerts on the window or show one in-app notification at a time.
 */
#include "app/media_browser_presenter.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include "app/alert_presenter.h"
#include "app/notification/notification_view.h"
#include "app/status/web_app.h"
#include "backend_client/requests.h"
#include "library/browser/ui/media_browser_view_controller.h"
#include "library/browser/ui/media_browser_window.h"
#include "library/browser/ui/media_player_view.h"
#include "library/media_library.h"
#include "library/share_view/open_share_sheet.h"
#include "platform/allocator.h"
#include "platform/desktop_shell.h"
#include "platform/notifications.h"
#include "share/share_destination.h"
#include "share/share_services.h"
#include "support/log.h"
#include "support/unwrap.h"
#include "uikit/localized.h"

namespace pm {

std::shared_ptr<MediaBrowserWindowController> MediaBrowserWindowController::make(Environment env) {
    // start() runs only after the shared_ptr owns the object, because it calls weak_from_this(),
    // which gives an empty weak pointer while the object is not yet owned.
    std::shared_ptr<MediaBrowserWindowController> c(new MediaBrowserWindowController(std::move(env)));
    c->start();
    return c;
}

MediaBrowserWindowController::MediaBrowserWindowController(Environment env) : env_(std::move(env)) {
    // Each required service is checked here, so a missing one stops the program at construction
    // with its message instead of at first use.
    if (!env_.windows) fatalError("The media browser window was made without the windows' stack");
    if (!env_.center) fatalError("The media browser window was made without the notification centre");
    if (!env_.shell) fatalError("The media browser window was made without the desktop's shell");
    if (!env_.timers) fatalError("The media browser window was made without its timers");
    if (!env_.workers) fatalError("The media browser window was made without the program's workers");
    if (!env_.library) fatalError("The media browser window was made without its library");
    // localService may be absent only when makePlayer supplies the player, since the default
    // player is built over that service.
    if (!env_.makePlayer && !env_.localService)
        fatalError(
            "The media browser window was made without the local backend's keeper: "
            "MediaBrowserWindowController's localService is required unless makePlayer is given");
    // Without an injected presenter, alerts fall back to modal ones built over the windows' stack.
    if (!env_.alerts) env_.alerts = makeModalAlertPresenter(*env_.windows);
    if (!env_.showSavedNotification) {
        // The default hooks capture this; they live in env_, which the controller owns, so they go
        // away with it.
        env_.showSavedNotification = [this](const std::filesystem::path& file) {
            // One notification at a time; it ends itself after a few seconds.
            if (notificationView_) notificationView_->deleteLater();
            auto* view = new NotificationView(*env_.windows, *env_.shell);
            notificationView_ = view;
            // The guard lets the completion delete the view only if it still exists, because a
            // newer notification may already have scheduled its deletion.
            QPointer<NotificationView> guard(view);
            view->show(NotificationType::local(NotificationContent::VideoClip), file.string(), [guard] {
                if (guard) guard->deleteLater();
            });
        };
    }
    if (!env_.showResumedShare) {
        env_.showResumedShare = [this](const std::string& link) {
            if (notificationView_) notificationView_->deleteLater();
            auto* view = new NotificationView(*env_.windows, *env_.shell);
            notificationView_ = view;
            QPointer<NotificationView> guard(view);
            // Unlike the saved-file hook, this notification is of url kind, so its Open button
            // opens the link through the shell instead of showing a file.
            view->show(NotificationType::url(kBackendDestination, NotificationContent::VideoClip), link, [guard] {
                if (guard) guard->deleteLater();
            });
            // The lines chosen by notificationLines are replaced by the resumed-share text. The
            // check is needed because show leaves no content when the view has no window.
            if (auto* content = view->contentViewController()) {
                const auto lines = resumedShareNotificationLines();
                content->content()->setText(lines.first);
                content->location()->setText(lines.second);
            }
        };
    }
}

std::pair<QString, QString> MediaBrowserWindowController::resumedShareNotificationLines() {
    return {QStringLiteral("Your last clip is shared to"), QStringLiteral("Pelmarot (link copied)")};
}

MediaBrowserWindowController::~MediaBrowserWindowController() {
    // Deleting through the QPointer touches nothing once the window has already been destroyed,
    // for example by releaseClosedWindow.
    if (window_) delete window_.data();
}

void MediaBrowserWindowController::start() {
    MediaBrowserViewModel::Environment vm;
    PelmarotMediaLibrary* library = env_.library;
    vm.library = library;
    vm.account = env_.account;
    // isRecording is set only when a recording control is given. Starting and Stopping count as
    // recording, so the empty library's text covers the whole span.
    if (const RecordingControl* recording = env_.recording) {
        vm.isRecording = [recording] {
            const RecordState now = recording->state();
            return now == RecordState::Starting || now == RecordState::Recording || now == RecordState::Stopping;
        };
    }
    vm.timers = env_.timers;
    // revealFile and openFolder differ only in the folder flag they pass to revealInFileManager;
    // both share the shell and alert presenter from env_.
    vm.revealFile = [shell = env_.shell, alerts = env_.alerts](const std::filesystem::path& p) {
        revealInFileManager(*shell, p, false, alerts);
    };
    vm.openFolder = [shell = env_.shell, alerts = env_.alerts](const std::filesystem::path& p) {
        revealInFileManager(*shell, p, true, alerts);
    };
    viewModel_ = MediaBrowserViewModel::make(std::move(vm));

    MediaBrowserWindowModel::Environment wm;
    wm.exportFolder = env_.exportFolder;
    wm.isTerminating = env_.isTerminating;
    wm.localService = env_.localService;
    // The settings are reached through the library's account, so the library must outlive the
    // window model.
    wm.settings = &env_.library->account().settings();
    model_ = MediaBrowserWindowModel::make(library->exportQueue(), std::move(wm));
    // The window model gets only a weak pointer, so it does not keep the controller alive.
    model_->setView(weak_from_this());
    // Observation starts last, after the view is set, so whatever the export queue reports can
    // already reach this controller.
    model_->observeExportQueue();
}

MediaBrowserWindow* MediaBrowserWindowController::window() {
    // The QPointer turns null once the window is deleted, so the next call builds a fresh window,
    // grid and set of actions.
    if (window_) return window_;
    auto* window = new MediaBrowserWindow();
    window_ = window;
    MediaBrowserActions actions;
    // Callbacks stored on the window and its actions hold only this weak pointer, so they never
    // keep the controller alive.
    std::weak_ptr<MediaBrowserWindowController> weak = weak_from_this();
    auto alerts = env_.alerts;
    // The delete goes ahead only when the modal alert ends with its first-button result.
    actions.confirmDelete = [alerts](const QString& title, const QString& message) {
        return alerts->runModalAlert(AlertStyle::informational, title, message, QStringLiteral("Cancel"),
                                     QStringLiteral("Delete"), true) == kAlertFirstButtonReturn;
    };
    if (env_.share) {
        actions.share = env_.share;
    } else {
        // The share sheet covers the window's content while it is open.
        QPointer<QWidget> host = window->container();
        // host is a QPointer, so a share asked for after the container is destroyed falls back to
        // copying the link.
        actions.share = [host, sheet = env_.shareSheet, timers = env_.timers,
                         &settings = env_.library->account().settings()](std::shared_ptr<DisplayableMedia> media,
                                                                         std::function<void()> completion) {
            // Only a DisplayableMediaItem carries the media that shareMediaInfo needs; any other
            // media, or a host that is gone, gets its link copied and the call answers false.
            auto* item = dynamic_cast<DisplayableMediaItem*>(media.get());
            if (!host || !item) {
                copyShareLink(media, sheet.pasteboard);
                return false;
            }
            openShareSheet(host, shareMediaInfo(settings, item->media()), sheet, *timers, std::move(completion));
            return true;
        };
    }
    actions.openWebApplication = env_.openWebApplication;
    // Posts OpenStatusWindow to the notification centre; this is how the empty library's link asks
    // for the tray's popover.
    actions.openStatusMenu = [center = env_.center] { center->post("OpenStatusWindow"); };
    PelmarotMediaLibrary* library = env_.library;
    actions.sync = [library] { library->sync(false); };
    if (env_.makePlayer) {
        actions.makePlayer = env_.makePlayer;
    } else {
        auto reachable = env_.networkReachable;
        // Each call builds a new player view with the given parent, so Qt's parent ownership
        // decides its lifetime.
        actions.makePlayer = [reachable, service = env_.localService, library, timers = env_.timers](QWidget* parent) {
            MediaPlayerView::Environment player;
            player.timers = timers;
            player.account = &library->account();
            player.networkReachable = reachable;
            player.localService = service;
            return new MediaPlayerView(std::move(player), parent);
        };
    }
    // The cells' pictures go through the application's session, which the
    // library's account carries.
    auto* grid = new MediaBrowserViewController(viewModel_, std::move(actions), library->account().httpSession(),
                                                *env_.workers, window->container());
    // grid_ is a QPointer and turns null when deleting the window takes the grid with it.
    grid_ = grid;
    window->container()->layout()->addWidget(grid);
    // setToolbar comes first so that wireToolbar has the window's toolbar to wire.
    grid->setToolbar(window->toolbar());
    grid->wireToolbar();
    window->willShow = [weak] {
        if (auto self = weak.lock())
            if (self->grid_) self->grid_->viewWillAppear();
    };
    window->didHide = [weak] {
        auto self = weak.lock();
        if (!self) return;
        // The grid hears it is disappearing before the window is released.
        if (self->grid_) self->grid_->viewWillDisappear();
        // Closed, the window lets go of its player, cell pictures and caches;
        // the next opening builds it anew. Not from inside its own hide.
        QTimer::singleShot(0, [weak] {
            // The lock fails if the controller was destroyed before the queued call ran; then
            // nothing is released.
            if (auto self = weak.lock()) self->releaseClosedWindow();
        });
    };
    return window;
}

void MediaBrowserWindowController::releaseClosedWindow() {
    // Does nothing when the window is already gone, or when it was shown again before this queued
    // call ran.
    if (!window_ || window_->isVisible()) return;
    // An alert of the window (a failed upload's question, the delete
    // confirmation) still runs: the window stays until it has answered.
    if (QApplication::activeModalWidget()) return;
    // Deleting the window also deletes the grid and player that live under its container, so grid_
    // and window_ both become null.
    delete window_.data();
    releaseFreeMemory();
    spdlog::info("[MediaBrowser] The closed window released its player and pictures");
}

bool MediaBrowserWindowController::hasWindow() const { return !window_.isNull(); }

MediaBrowserViewController* MediaBrowserWindowController::mediaBrowserViewController() {
    // Builds the window if needed, since grid_ only exists once window() has run.
    window();
    return grid_;
}

void MediaBrowserWindowController::bringForward() {
    auto* w = window();
    // Only a hidden window is moved; one already on screen keeps its place.
    if (!w->isVisible()) {
        if (w->frameRectFetched()) {
            // Centred on the first screen.
            const auto screens = QGuiApplication::screens();
            if (!screens.isEmpty()) {
                QRect frame = w->frameGeometry();
                frame.moveCenter(screens.first()->availableGeometry().center());
                w->move(frame.topLeft());
            }
        }
        w->show();
    }
    // showNormal restores a minimised window, and raise with activateWindow then brings it to the
    // top with focus.
    w->showNormal();
    w->raise();
    w->activateWindow();
}

void MediaBrowserWindowController::close() {
    if (window_) window_->hide();
}

void MediaBrowserWindowController::askToRetryUpload(const std::string& title, const std::string& message,
                                                    std::function<void(bool retry)> answered) {
    // Return chooses Retry. The alert blocks only this window: the tray, its
    // popover and "Quit Pelmarot" stay usable while it waits.
    env_.alerts->openAlert(
        window(), AlertStyle::informational, QString::fromStdString(title), QString::fromStdString(message),
        QStringLiteral("UploadCancel"), QStringLiteral("Retry"),
        [answered = std::move(answered)](int answer) { answered(answer == kAlertFirstButtonReturn); });
}

void MediaBrowserWindowController::showSavedNotification(const std::filesystem::path& file) {
    if (env_.showSavedNotification) env_.showSavedNotification(file);
}

void MediaBrowserWindowController::showResumedShare(const std::string& link) {
    spdlog::info("[MediaBrowser] A save of the last run is shared; its link is said");
    if (env_.showResumedShare) env_.showResumedShare(link);
}

void MediaBrowserWindowController::tellLostSave(const std::string& title, const std::string& message) {
    // No cancel button and an empty handler: the alert only informs and expects no answer.
    env_.alerts->openAlert(window(), AlertStyle::warning, QString::fromStdString(title),
                           QString::fromStdString(message), std::nullopt, QStringLiteral("OK"), [](int) {});
}

void MediaBrowserWindowController::copyShareLink(const std::shared_ptr<DisplayableMedia>& media,
                                                 const std::shared_ptr<Pasteboard>& pasteboard) {
    // A null media does nothing. A missing or empty link, or a missing pasteboard, leaves the
    // clipboard as it was.
    if (!media) return;
    const auto link = media->shareLink();
    if (!link || link->empty() || !pasteboard) {
        spdlog::info("[MediaBrowser] No share link to copy");
        return;
    }
    // Clearing first makes the link the clipboard's only content.
    pasteboard->clearContents();
    pasteboard->setString(*link);
    spdlog::info("[MediaBrowser] Share link copied");
}

void MediaBrowserWindowController::revealInFileManager(DesktopShell& shell, const std::filesystem::path& path,
                                                       bool folder, std::shared_ptr<AlertPresenter> alerts) {
    // The presenter is held weakly so a pending showInFiles does not keep it alive; if it is gone
    // when the failure arrives, no alert is shown.
    std::weak_ptr<AlertPresenter> weak = alerts;
    shell.showInFiles(path, folder, [weak](const QString& message) {
        if (auto a = weak.lock()) a->runModalAlert(AlertStyle::warning, localized("Finder"), message);
    });
}

}  // namespace pm
