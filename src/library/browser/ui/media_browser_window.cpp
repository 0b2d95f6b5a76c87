/*
 * Builds the "My videos" window and its title bar strip. The window stacks a fixed-height
 * ToolbarView above a stretching container, sizes itself once from the first screen when first
 * shown, and reports non-spontaneous shows and hides through willShow and didHide. The strip
 * starts in grid mode and switches modes by showing or hiding the My Videos button and the title
 * and resetting the option strip's width constraint.
 */
#include "library/browser/ui/media_browser_window.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

#include "library/browser/ui/media_browser_strings.h"
#include "uikit/localized.h"
#include "uikit/small_controls.h"

namespace pm {

ToolbarView::ToolbarView(QWidget* parent) : QWidget(parent) {
    addMediaBrowserStrings();
    setObjectName(QStringLiteral("MediaBrowserToolbar"));
    setFixedHeight(kHeight);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 6, 16, 6);
    myVideos_ = new QPushButton(localized("MyVideos"), this);
    myVideos_->setObjectName(QStringLiteral("myVideos"));
    myVideos_->setFlat(true);
    myVideos_->setCursor(Qt::PointingHandCursor);
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("title"));
    title_->setAlignment(Qt::AlignCenter);
    title_->setStyleSheet(QStringLiteral("font-weight: 600; color: #333;"));
    items_ = new ToolbarOption(this);
    layout->addWidget(myVideos_);
    layout->addWidget(title_, 1);
    layout->addStretch(0);
    layout->addWidget(items_);
    connect(myVideos_, &QPushButton::clicked, this, [this] {
        // showMyVideos may be unset; the click then does nothing.
        if (showMyVideos) showMyVideos();
    });
    showGridControls();
}

void ToolbarView::showGridControls() {
    myVideos_->setVisible(false);
    items_->setWidthConstraint(kItemsWidth);
    title_->setVisible(false);
}

void ToolbarView::showPlayerControls() {
    myVideos_->setVisible(true);
    items_->setWidthConstraint(0);
    title_->setVisible(true);
}

void ToolbarView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Lighter at the top.
    QLinearGradient g(rect().topLeft(), rect().bottomLeft());
    g.setColorAt(0, QColor(252, 252, 252));
    g.setColorAt(1, QColor(248, 248, 248));
    p.fillRect(rect(), g);
}

// Qt::Window makes this a top-level window even when it has a parent.
MediaBrowserWindow::MediaBrowserWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    addMediaBrowserStrings();
    setObjectName(QStringLiteral("MediaBrowserWindow"));
    setWindowTitle(localized("MyVideos"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::WindowText, QColor(34, 34, 34));
    pal.setColor(QPalette::Text, QColor(34, 34, 34));
    setPalette(pal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    toolbar_ = new ToolbarView(this);
    container_ = new QWidget(this);
    container_->setObjectName(QStringLiteral("mediaBrowser"));
    // The container gets a margin-free layout and stretch 1 below, so it fills everything under
    // the toolbar's fixed height.
    auto* inner = new QVBoxLayout(container_);
    inner->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(toolbar_);
    layout->addWidget(container_, 1);
}

QRect MediaBrowserWindow::firstFrame(const QRect& visible) {
    const int w = visible.width(), h = visible.height();
    int width = gridWidth(0);
    // Tries 4 columns down to 0 and keeps the first whose width is strictly less than the visible
    // width; if none fits, the width stays gridWidth(0) = 44. Example: a 1200 × 900 area takes 4
    // columns (1124), dx = 38, dy = 45, giving a 1124 × 810 frame.
    for (int n = 4; n >= 0; --n) {
        if (gridWidth(n) < w) {
            width = gridWidth(n);
            break;
        }
    }
    const int dx = (w - width) / 2;
    const int dy = static_cast<int>(0.05 * h);
    return QRect(visible.x() + dx, visible.y() + dy, width, h - 2 * dy);
}

void MediaBrowserWindow::placeOnFirstShow() {
    if (frameRectFetched_) return;
    // The flag is set before the screen check, so a first show with no screens is never placed
    // later.
    frameRectFetched_ = true;
    const auto screens = QGuiApplication::screens();
    if (screens.isEmpty()) return;
    const QRect frame = firstFrame(screens.first()->availableGeometry());
    // The first frame is also the minimum size: the user can enlarge the window but not shrink it
    // below that.
    setMinimumSize(frame.size());
    setGeometry(frame);
}

void MediaBrowserWindow::showEvent(QShowEvent* event) {
    placeOnFirstShow();
    QWidget::showEvent(event);
    // Shows coming from the window system, such as restoring a minimised window, are spontaneous
    // and do not run willShow.
    if (!event->spontaneous() && willShow) willShow();
}

void MediaBrowserWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous() && didHide) didHide();
}

}  // namespace pm
