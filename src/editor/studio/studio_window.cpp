/*
 * Hosts the studio in a top-level window and keeps that window at the picture's aspect and on the
 * screen. PlayerWindow turns Qt's key, close, hide and resize events into its callbacks, and
 * StudioWindowController installs them in its constructor. A user close asks the studio to show
 * its warning. A border drag settles, after a 150 ms pause, at the width the studio's content
 * wants for the dragged height. present fits the window to the screen, shows it, and fits it again
 * on three timers once the window manager's frame is known.
 */
#include "editor/studio/studio_window.h"
#include "support/console.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace pm {

// Any other key clears the run. The first Tab starts the clock at count 1, so four more Tabs
// within five seconds of it return true (for example Tabs at 0, 1, 2, 3 and 4.9 s), and the run
// then starts afresh.
bool DebugKeystrokeCounter::keyPressed(bool isTab, double now) {
    if (!isTab) {
        start_.reset();
        count_ = 0;
        return false;
    }
    if (!start_) {
        start_ = now;
        count_ = 1;
        return false;
    }
    // A Tab more than five seconds after the run's first Tab drops the run, and this Tab does not
    // start a new one.
    if (*start_ - now < -5) {
        start_.reset();
        count_ = 0;
        return false;
    }
    ++count_;
    if (count_ >= 5) {
        start_.reset();
        count_ = 0;
        return true;
    }
    return false;
}

PlayerWindow::PlayerWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    resizeSettle_ = new QTimer(this);
    resizeSettle_->setSingleShot(true);
    // A border drag arrives as a stream of resize events, and each one restarts this single-shot
    // timer, so settleSize runs once, 150 ms after the last event.
    resizeSettle_->setInterval(150);
    connect(resizeSettle_, &QTimer::timeout, this, &PlayerWindow::settleSize);
}

void PlayerWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // While the user drags the border (a size that comes from the window
    // system) the window follows the pointer; once the dragging pauses it
    // takes the size its delegate answers. Sizes set by the program stay.
    if (windowWillResize && isVisible() && e->spontaneous()) resizeSettle_->start();
}

bool PlayerWindow::sizedByWindowManager() const {
    // Maximised or full screen by the user, or tiled: a tiling window
    // manager (sway among them) marks its tiled windows maximised and
    // answers a resize with the tile's size again.
    return windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen);
}

// The size is left alone while the window manager holds it, so the window never fights a maximised
// or tiled size.
void PlayerWindow::settleSize() {
    if (!windowWillResize || !isVisible() || sizedByWindowManager()) return;
    const QSize wanted = windowWillResize(size());
    // An invalid answer keeps the dragged size. The resize event this call produces is not
    // spontaneous, so it does not restart the settle timer.
    if (wanted.isValid() && wanted != size()) resize(wanted);
}

void PlayerWindow::keyPressEvent(QKeyEvent* e) {
    QWidget::keyPressEvent(e);
    const bool tab = e->key() == Qt::Key_Tab || e->key() == Qt::Key_Backtab;
    // Milliseconds since the epoch divided by 1000 give the counter its seconds.
    if (keystrokes_.keyPressed(tab, QDateTime::currentMSecsSinceEpoch() / 1000.0))
        consoleOut("Debug keystroke events detected!\n");
}

// closing_ is set only while close() runs, and close() delivers its close event synchronously, so
// only this one close skips the windowShouldClose question.
void PlayerWindow::closeNow() {
    closing_ = true;
    close();
    closing_ = false;
}

void PlayerWindow::closeEvent(QCloseEvent* e) {
    // A user close is refused when the callback answers false. With no callback installed, the
    // window closes.
    if (!closing_ && windowShouldClose && !windowShouldClose()) {
        e->ignore();
        return;
    }
    e->accept();
    if (windowDidClose) windowDidClose();
}

void PlayerWindow::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    // This runs on every hide, including the hide that follows an accepted close.
    if (windowWillClose) windowWillClose();
}

StudioWindowController::StudioWindowController(std::shared_ptr<QueuePlayer> player,
                                               std::vector<VideoClipPtr> videoClips, StudioServices services,
                                               StripFrameReader frameReader)
    : player_(std::move(player)) {
    window_ = std::make_unique<PlayerWindow>();
    window_->setMinimumSize(960, 600);
    // The window starts at the primary screen's whole available area, and present later refits it
    // to the picture's aspect.
    if (const QScreen* s = QGuiApplication::primaryScreen()) window_->setGeometry(s->availableGeometry());
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    studio_ = new StudioViewController(std::move(videoClips), player_, std::move(services), window_.get());
    layout->addWidget(studio_);
    // The studio's own close goes through closeNow, so the close warning is not shown for it.
    studio_->closeWindow = [this] { window_->closeNow(); };
    studio_->trimmerView()->assetPreview()->setFrameReader(std::move(frameReader));
    // A user close never closes the window here: it shows the studio's warning and refuses, so the
    // window closes only through closeNow.
    window_->windowShouldClose = [this] {
        studio_->showCloseWarning();
        return false;
    };
    window_->windowWillResize = [this](const QSize& proposed) {
        // The picture keeps its aspect: the width follows the height,
        // within the screen's available width.
        const QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
        const QMargins frame = frameMargins();
        // With no screen the width cap is 1 << 20, which in effect leaves the width uncapped.
        const int maxWidth = screen ? screen->availableGeometry().width() - frame.left() - frame.right() : 1 << 20;
        // Example: a dragged height of 700, for which the content wants 1244 wide, on a 1920-wide
        // screen with no side frame, gives 1244 × 700.
        return QSize(std::min(studio_->contentSize(proposed.height()).width(), maxWidth), proposed.height());
    };
}

QMargins StudioWindowController::frameMargins() const {
    // frameGeometry includes the window manager's decorations and geometry excludes them, so the
    // differences between their edges give the frame's thickness on each side.
    const QRect frame = window_->frameGeometry(), inner = window_->geometry();
    return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
            frame.bottom() - inner.bottom()};
}

void StudioWindowController::fitToAvailableArea(bool center) {
    const QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    const QMargins frame = frameMargins();
    // The client height is the available height minus the top and bottom frame. The width is what
    // the content wants for that height, capped at the available width less the side frames.
    const int height = avail.height() - frame.top() - frame.bottom();
    const QSize size = studio_->contentSize(height);
    const int width = std::min(size.width(), avail.width() - frame.left() - frame.right());
    window_->resize(width, height);
    const QSize outer(width + frame.left() + frame.right(), height + frame.top() + frame.bottom());
    QPoint topLeft = window_->pos();  // the frame's top-left corner
    if (center)
        topLeft = avail.topLeft() + QPoint((avail.width() - outer.width()) / 2, (avail.height() - outer.height()) / 2);
    // This keeps the frame inside the available area. When the frame is larger than the area,
    // max() pins it to the area's left or top edge, so clamp never gets an inverted range. The + 1
    // is there because QRect's right() and bottom() lie one pixel short of the edge.
    topLeft.setX(std::clamp(topLeft.x(), avail.left(), std::max(avail.left(), avail.right() + 1 - outer.width())));
    topLeft.setY(std::clamp(topLeft.y(), avail.top(), std::max(avail.top(), avail.bottom() + 1 - outer.height())));
    window_->move(topLeft);
}

// The callbacks capture this, so clearing them keeps any hide or close that comes while the window
// is being destroyed from calling back into the controller.
StudioWindowController::~StudioWindowController() {
    window_->windowWillClose = nullptr;
    window_->windowDidClose = nullptr;
    window_.reset();  // the studio goes with its window, before the player
}

void StudioWindowController::loadVideos(const std::vector<VideoClipPtr>& clips, StudioMode mode) {
    studio_->loadVideos(clips, mode);
}

void StudioWindowController::present(std::function<void()> didInitiateExport) {
    studio_->didInitiateExport = std::move(didInitiateExport);
    const bool wasVisible = window_->isVisible();
    // A window that is already showing keeps its place and is only refitted; a hidden window is
    // also centred.
    fitToAvailableArea(!wasVisible);
    window_->show();
    window_->raise();
    window_->activateWindow();
    // A window manager adds its title bar after the window shows: fit again
    // once the frame is known, so the timeline stays on the screen.
    QPointer<PlayerWindow> weak(window_.get());
    // There are three retries, at 100, 400 and 1000 ms, and each does nothing unless the frame
    // still spills outside the screen's available area.
    for (int ms : {100, 400, 1000}) {
        QTimer::singleShot(ms, window_.get(), [this, weak, center = !wasVisible] {
            // The QPointer drops the retry if the window is gone, and no refit happens while the
            // window is maximised or tiled. Because the window is the timers' context, they are
            // cancelled along with it.
            if (!weak || !weak->isVisible() || weak->sizedByWindowManager()) return;
            const QScreen* screen = weak->screen();
            if (screen && !screen->availableGeometry().contains(weak->frameGeometry())) fitToAvailableArea(center);
        });
    }
}

void StudioWindowController::close() { window_->closeNow(); }

}  // namespace pm
