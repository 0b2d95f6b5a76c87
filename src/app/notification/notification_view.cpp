/*
 * Builds the in-app notification. notificationLines and savedFolderText choose its two texts, and
 * NotificationWindow is the frameless window at the top right. OpenActionBasedNotificationContent
 * is the card with its Open button, and NotificationView runs one showing. show() puts a new card
 * in the window, places it, fades it in and schedules a dismiss after 5 seconds; Open also
 * dismisses at once through the card's didFinish. dismiss() fades the window out, hides it,
 * deletes it and then runs the stored completion, so after one dismiss a view has no window left.
 */
#include "app/notification/notification_view.h"

#include <spdlog/spdlog.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "app/status/status_strings.h"
#include "platform/desktop_shell.h"
#include "platform/dispatch.h"
#include "share/share_destination.h"
#include "uikit/localized.h"
#include "uikit/modal_alert.h"
#include "uikit/window_level.h"

namespace pm {

NotificationLines notificationLines(const NotificationType& type) {
    // A local save picks its message key from the content kind.
    if (type.kind == NotificationType::Kind::local) {
        return {type.content == NotificationContent::ScreenShot ? "ScreenshotSaved" : "VideoClipSaved", "Finder"};
    }
    const auto* destination = findShareDestination(type.destination);
    // A url save looks up its destination; an id missing from the list is shown as it is.
    return {"VideoClipSaved", destination ? std::string(destination->name) : type.destination};
}

QString savedFolderText(const std::string& path) {
    // Only the saved file's folder is shown; absolutePath gives that folder as an absolute path.
    return folderText(QFileInfo(QString::fromStdString(path)).absolutePath());
}

// ---- NotificationWindow ----

NotificationWindow::NotificationWindow()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
    // The translucent background lets the card's rounded corners show, and showing without
    // activation, together with the no-focus flag, leaves focus where the user had it.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setObjectName(QStringLiteral("NotificationWindow"));
}

QRect NotificationWindow::constrainFrameRect(const QSize& size, const QRect& visibleFrame) {
    // Example: on a 1920x1080 area at the origin, the inset's right edge is 1899, so a 300x64
    // window gets x = 1899 + 1 - 300 = 1600 and y = 20.
    QRect inset = visibleFrame.adjusted(0, 20, -20, 0);  // 20 in from the right, 20 down from the top
    return QRect(inset.right() + 1 - size.width(), inset.top(), size.width(), size.height());
}

void NotificationWindow::placeOnScreen() {
    auto screens = QGuiApplication::screens();
    if (screens.isEmpty()) return;
    // expandedTo keeps the window at least its current size even when the hint is smaller.
    setGeometry(constrainFrameRect(sizeHint().expandedTo(size()), screens.first()->availableGeometry()));
}

// ---- OpenActionBasedNotificationContent ----

OpenActionBasedNotificationContent::OpenActionBasedNotificationContent(WindowStack& stack, DesktopShell& shell,
                                                                       std::string path_, NotificationType type_,
                                                                       QWidget* parent)
    : QWidget(parent), path(std::move(path_)), type(type_), stack_(stack), shell_(shell) {
    registerStatusStrings();
    setObjectName(QStringLiteral("NotificationContent"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(
        QStringLiteral("#NotificationContent { background: white; border: 1px solid #d6d5d6; border-radius: 8px; }"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 12, 12, 12);
    auto* lines = new QVBoxLayout;
    content_ = new QLabel(this);
    location_ = new QLabel(this);
    location_->setStyleSheet(QStringLiteral("font-weight: 600;"));
    lines->addWidget(content_);
    lines->addWidget(location_);
    layout->addLayout(lines, 1);
    open_ = new QPushButton(localized("Open"), this);
    layout->addWidget(open_);
    connect(open_, &QPushButton::clicked, this, &OpenActionBasedNotificationContent::open);
    auto text = notificationLines(type);
    content_->setText(localized(QString::fromStdString(text.contentKey)));
    // The fixed size must come before the room below is computed, because that computation reads
    // width().
    setFixedSize(300, 64);
    if (type.kind == NotificationType::Kind::local) {
        // Where the file went: its folder, home written "~", its middle left
        // out when it is longer than the line (the Open button shows it in
        // the file manager).
        const int room = width() - layout->contentsMargins().left() - layout->contentsMargins().right() -
                         open_->sizeHint().width() - layout->spacing();
        const QString folder = savedFolderText(path);
        // Example: 300 wide, margins of 16 and 12, a button hint of 80 and spacing of 6 leave 186
        // pixels; the room never goes under 40.
        location_->setText(location_->fontMetrics().elidedText(folder, Qt::ElideMiddle, std::max(room, 40)));
        location_->setToolTip(folder);
    } else {
        location_->setText(QString::fromStdString(text.location));
    }
}

void OpenActionBasedNotificationContent::open() {
    // A link opens in the browser; a saved file shows in the file manager.
    if (type.kind == NotificationType::Kind::url) {
        shell_.openURL(path);
    } else {
        // If nothing can show the file, a warning alert is leveled in the windows' stack.
        shell_.showInFiles(path, false, [&stack = stack_](const QString& message) {
            runModalAlert(stack, AlertStyle::warning, std::nullopt, message);
        });
    }
    // didFinish runs for both kinds; the view sets it so Open dismisses the notification at once.
    if (didFinish) didFinish();
}

// ---- NotificationView ----

NotificationView::NotificationView(WindowStack& stack, DesktopShell& shell, Scheduler scheduler)
    : stack_(stack), shell_(shell), scheduler_(std::move(scheduler)) {
    if (!scheduler_)
        scheduler_ = [](double seconds, std::function<void()> work) {
            mainQueue().asyncAfter(seconds, std::move(work));
        };
    // The window has no Qt parent, so this view creates it and deletes it itself.
    window_ = new NotificationWindow();
}

NotificationView::~NotificationView() {
    if (window_) {
        window_->hide();
        delete window_.data();
    }
}

void NotificationView::show(const NotificationType& type, const std::string& path, std::function<void()> completion) {
    didComplete = std::move(completion);
    // A previous card is deleted later, so a second show replaces the card in the same window.
    if (content_) content_->deleteLater();
    if (!window_) return;
    content_ = new OpenActionBasedNotificationContent(stack_, shell_, path, type, window_);
    // The layout is created on the first show and reused after that.
    auto* layout = window_->layout() ? window_->layout() : new QVBoxLayout(window_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content_);
    window_->adjustSize();
    window_->placeOnScreen();
    // Opacity starts at 0 before the window appears, so the 500 ms fade to full opacity starts
    // from invisible.
    window_->setWindowOpacity(0.0);
    window_->show();
    setWindowLevel(stack_, window_, WindowLevel::notification);
    auto* fadeIn = new QPropertyAnimation(window_, "windowOpacity", window_);
    fadeIn->setDuration(500);
    fadeIn->setEndValue(1.0);
    fadeIn->start(QAbstractAnimation::DeleteWhenStopped);
    scheduleDismiss();
    QPointer<NotificationView> weak(this);
    // The QPointer makes an Open click after the view is deleted do nothing.
    content_->didFinish = [weak] {
        if (weak) weak->dismiss();
    };
}

void NotificationView::scheduleDismiss() {
    QPointer<NotificationView> weak(this);
    // Each call queues its own 5-second dismiss; dismiss ignores the call while a fade runs or
    // once the window is gone.
    scheduler_(5.0, [weak] {
        if (weak) weak->dismiss();
    });
}

void NotificationView::dismiss() {
    // dismissing_ turns repeated calls during the 500 ms fade into no-ops.
    if (!window_ || dismissing_) return;
    dismissing_ = true;
    auto* fadeOut = new QPropertyAnimation(window_, "windowOpacity", window_);
    fadeOut->setDuration(500);
    fadeOut->setEndValue(0.0);
    QPointer<NotificationView> weak(this);
    connect(fadeOut, &QPropertyAnimation::finished, this, [weak] {
        if (!weak || !weak->window_) return;
        weak->window_->hide();
        // The completion is moved out and cleared, so it runs at most once, and only as the last
        // step, after the view's state is reset.
        auto done = std::move(weak->didComplete);
        weak->didComplete = nullptr;
        weak->window_->deleteLater();
        weak->window_ = nullptr;
        weak->dismissing_ = false;
        if (done) done();
    });
    fadeOut->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace pm
