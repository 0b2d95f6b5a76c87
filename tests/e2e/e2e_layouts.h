// Where the controls sit in the program's windows: the same windows laid
// out here, off screen, as the program lays out its own (the popover, its
// settings menu, the studio, the alerts, "My videos").
#pragma once

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_settings.h"
#include "app/app_strings.h"
#include "app/status/status_popover.h"
#include "app/video_player.h"
#include "library/browser/ui/media_browser_view_controller.h"
#include "library/browser/ui/media_browser_window.h"
#include "library/browser/ui/media_thumbnail.h"
#include "model/fake_clip_exports.h"
#include "support/scratch_settings.h"
#include "uikit/custom_button.h"
#include "uikit/modal_alert.h"
#include "uikit/test_window_stack.h"

namespace pm::e2e {

// Where the popover's controls sit inside its window: the same content laid
// out here, off screen (the header does not depend on the signed-in state).
struct PopoverLayout {
    QPoint record;         // centre of the record button
    QPoint settings;       // centre of the settings button
    QPoint firstMenuItem;  // centre of the settings menu's first entry ("Sign in" when signed out)
    QPoint secondMenuItem;  // its second ("Open web app" when signed out)
};

// The settings the popover replicas show their switches from: a file of
// their own.
inline const UserPreference& replicaSettings() {
    static test::AppSettings settings;
    return settings.preferences;
}

inline PopoverLayout measurePopover() {
    // Nothing is posted while measuring.
    PopoverContentViewController replica(test::windowStack(), replicaSettings(), replicaSettings().center());
    replica.setAttribute(Qt::WA_DontShowOnScreen);
    replica.show();
    QCoreApplication::processEvents();
    const QPoint frame(1, 1);
    PopoverLayout l;
    l.record = replica.record()->mapTo(&replica, replica.record()->rect().center()) + frame;
    l.settings = replica.settings()->mapTo(&replica, replica.settings()->rect().center()) + frame;
    QMenu* menu = replica.loggedOutMenu();
    menu->adjustSize();
    l.firstMenuItem = menu->actionGeometry(menu->actions().constFirst()).center();
    l.secondMenuItem = menu->actionGeometry(menu->actions().at(1)).center();
    replica.hide();
    return l;
}

// A studio window laid out here at `size`, off screen, as the program lays
// out its own, to find where the controls sit: `load` fills it before it
// shows, `shown` (if given) runs once it shows, before it takes its size.
inline std::unique_ptr<StudioWindowController> layOutStudioReplica(
    const QSize& size, const std::function<void(StudioWindowController&)>& load,
    const std::function<void(StudioWindowController&)>& shown = {}) {
    auto replica = VideoPlayer::makeStudioWindowController({}, [] {
        StudioServices s;  // saves go nowhere
        s.defaults = &test::scratchSettings();
        s.windows = &test::windowStack();
        s.exports = std::make_shared<test::FakeClipExports>();
        return s;
    }());
    QWidget* window = replica->window();
    window->setAttribute(Qt::WA_DontShowOnScreen);
    load(*replica);
    window->show();
    if (shown) shown(*replica);
    window->resize(size);
    QCoreApplication::processEvents();
    if (window->layout()) window->layout()->activate();
    QCoreApplication::processEvents();
    return replica;
}

// The studio window of `size` right after a recording (no clips), laid out
// off screen.
inline std::unique_ptr<StudioWindowController> layOutStudioAfterRecording(const QSize& size) {
    return layOutStudioReplica(
        size, [](StudioWindowController& r) { r.studio()->setStudioMode(StudioMode::afterRecording); },
        [](StudioWindowController& r) { r.studio()->clipInfoView()->show(); });
}

// Where the studio's Save button sits in a studio window of `size` right
// after a recording.
inline QPoint measureStudioSave(const QSize& size) {
    auto replica = layOutStudioAfterRecording(size);
    QPushButton* save = replica->studio()->saveButton();
    const QPoint at = save->mapTo(replica->window(), save->rect().center());
    replica->window()->hide();
    return at;
}

// A quit approval with `message`: its size, and where its "Cancel" sits from
// its top-left corner. The same alert is run here, off screen, and dismissed
// at once.
struct ApprovalLayout {
    QSize size;
    QPoint cancel;
};

inline ApprovalLayout measureQuitApproval(const std::string& message) {
    ApprovalLayout l;
    const AlertObserver layOut = [&](QMessageBox& box) {
        box.setAttribute(Qt::WA_DontShowOnScreen);
        QTimer::singleShot(0, &box, [&box, &l] {
            l.size = box.size();
            for (QAbstractButton* b : box.buttons())
                if (b->text() == QStringLiteral("Cancel")) l.cancel = b->mapTo(&box, b->rect().center());
            box.reject();
        });
    };
    runModalAlert(test::windowStack(), layOut, AlertStyle::informational, shellLocalized("QuitError"),
                  QString::fromStdString(message), QStringLiteral("Cancel"), QStringLiteral("Quit"), true);
    return l;
}

// An alert as runModalAlert() shows it (title and message as given, button
// titles as keys), laid out off screen and dismissed at once: its size, and
// where the button that reads `buttonText` sits from its top-left corner.
struct AlertLayout {
    QSize size;
    QPoint button;
};

inline AlertLayout measureAlert(const QString& title, const QString& message,
                                const std::optional<QString>& secondaryKey, const std::optional<QString>& primaryKey,
                                std::optional<bool> secondaryIsDefault, const QString& buttonText) {
    AlertLayout l;
    const AlertObserver layOut = [&](QMessageBox& box) {
        box.setAttribute(Qt::WA_DontShowOnScreen);
        QTimer::singleShot(0, &box, [&box, &l, buttonText] {
            l.size = box.size();
            for (QAbstractButton* b : box.buttons())
                if (b->text() == buttonText) l.button = b->mapTo(&box, b->rect().center());
            box.reject();
        });
    };
    runModalAlert(test::windowStack(), layOut, AlertStyle::informational, title, message, secondaryKey, primaryKey,
                  secondaryIsDefault);
    return l;
}

// Where the settings menu's last entry ("QuitPelmarot") sits inside the menu
// window, for the signed-in or the signed-out menu. The signed-in menu is
// laid out as the program shows it: with its update entry.
inline QPoint measurePopoverQuit(bool signedIn) {
    // Nothing is posted while measuring.
    PopoverContentViewController replica(test::windowStack(), replicaSettings(), replicaSettings().center());
    replica.validateUpdateItem = [] { return std::pair<QString, bool>(shellLocalized("CheckForUpdates"), true); };
    replica.setAttribute(Qt::WA_DontShowOnScreen);
    replica.show();
    QCoreApplication::processEvents();
    QMenu* menu = signedIn ? replica.loggedInMenu() : replica.loggedOutMenu();
    // The menu settles its entries as it opens.
    Q_EMIT menu->aboutToShow();
    menu->adjustSize();
    const QPoint at = menu->actionGeometry(menu->actions().constLast()).center();
    replica.hide();
    return at;
}

// Where the `index`-th cell of the first row sits in a "My videos" window,
// from its top-left corner: the grid starts below the title bar and the
// section header.
inline QRect myVideosCell(int index) {
    const int top = ToolbarView::kHeight + MediaBrowserViewController::kSectionHeaderHeight;
    return QRect(35 + index * (kMediaThumbnailWidth + 26), top + 13, kMediaThumbnailWidth, kMediaThumbnailHeight);
}

}  // namespace pm::e2e
