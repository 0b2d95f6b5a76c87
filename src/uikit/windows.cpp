#include "uikit/windows.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>

#include "platform/display_session.h"
#include "platform/window_system.h"

namespace pm {

QRect firstScreenVisibleFrame(const QRect& fallback) {
    const auto screens = QGuiApplication::screens();
    return screens.isEmpty() ? fallback : screens.first()->availableGeometry();
}

QRectF keepInsideRect(const QRectF& f, const QRectF& b) {
    // Horizontal: the right rule, then the left rule replaces it.
    double dx = 0;
    if (f.right() > b.right()) dx = f.right() - b.right();
    if (b.left() > f.left()) dx = f.left() - b.left();
    // Vertical (y down): the top rule, then the bottom rule replaces it.
    double dy = 0;
    if (f.top() < b.top()) dy = f.top() - b.top();
    if (f.bottom() > b.bottom()) dy = f.bottom() - b.bottom();
    return f.translated(-dx, -dy);
}

// ---------------------------------------------------------------- AppWindow

AppWindow::AppWindow(QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags) {
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
}

// ------------------------------------------------------ EventIgnorableWindow

EventIgnorableWindow::EventIgnorableWindow(QWidget* parent, Qt::WindowFlags flags) : AppWindow(parent, flags) {}

EventIgnorableWindow::~EventIgnorableWindow() {
    if (ignore_ && qApp) qApp->removeEventFilter(this);
}

void EventIgnorableWindow::setIgnore(bool ignore) {
    if (ignore == ignore_) return;
    ignore_ = ignore;
    if (!qApp) return;
    if (ignore_) {
        qApp->installEventFilter(this);
    } else {
        qApp->removeEventFilter(this);
    }
}

namespace {
bool isInputEvent(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::ContextMenu:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::TabletMove: return true;
        default: return false;
    }
}
}  // namespace

bool EventIgnorableWindow::eventFilter(QObject* watched, QEvent* event) {
    if (ignore_ && isInputEvent(event->type()) && watched->isWidgetType()) {
        auto* w = static_cast<QWidget*>(watched);
        if (w == this || w->window() == this) return true;
    }
    return QWidget::eventFilter(watched, event);
}

// -------------------------------------------------------- EventIgnorableView

namespace {
// Takes every mouse event over the view while input is switched off.
class InputShield : public QWidget {
public:
    explicit InputShield(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_NoSystemBackground); }

protected:
    void mousePressEvent(QMouseEvent* e) override { e->accept(); }
    void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }
    void mouseDoubleClickEvent(QMouseEvent* e) override { e->accept(); }
    void mouseMoveEvent(QMouseEvent* e) override { e->accept(); }
    void wheelEvent(QWheelEvent* e) override { e->accept(); }
};
}  // namespace

EventIgnorableView::EventIgnorableView(QWidget* parent) : QWidget(parent) {}

void EventIgnorableView::setIgnore(bool ignore) {
    ignore_ = ignore;
    if (ignore_) {
        if (!shield_) shield_ = new InputShield(this);
        shield_->setGeometry(rect());
        shield_->raise();
        shield_->show();
    } else if (shield_) {
        shield_->hide();
    }
}

bool EventIgnorableView::event(QEvent* event) {
    // A child added later must not rise above the shield.
    if (event->type() == QEvent::ChildAdded && ignore_ && shield_) shield_->raise();
    if (event->type() == QEvent::ChildPolished && ignore_ && shield_) shield_->raise();
    return QWidget::event(event);
}

void EventIgnorableView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (shield_) shield_->setGeometry(rect());
}

// ------------------------------------------------------------- MovableWindow

Qt::WindowFlags MovableWindow::placeableFlags(Qt::WindowFlags flags, const DisplaySession& session) {
    // On a Wayland session our windows are X clients of XWayland, and a
    // compositor may place the windows its window manager part manages as
    // it likes (sway centres every floating X window, and again whenever it
    // moves): a window that takes no keyboard is left unmanaged there, so
    // that it stays where it is put, above the managed windows.
    if (session.kind == SessionKind::Wayland && session.onXWayland && flags.testFlag(Qt::WindowDoesNotAcceptFocus))
        flags |= Qt::X11BypassWindowManagerHint;
    return flags;
}

MovableWindow::MovableWindow(WindowSystem& windows, QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, placeableFlags(flags, currentDisplaySession())), windows_(windows) {}

QRect MovableWindow::boundingFrame() const {
    const auto screens = QGuiApplication::screens();
    if (screens.isEmpty()) return geometry();
    return screens.first()->availableGeometry();
}

void MovableWindow::keepInsideBoundingFrame() {
    const QRectF moved = keepInsideRect(QRectF(geometry()), QRectF(boundingFrame()));
    if (moved.topLeft() != QPointF(geometry().topLeft())) move(moved.topLeft().toPoint());
}

QRect MovableWindow::defaultFrame() const { return QRect(0, 0, 0, 0); }

QRect MovableWindow::constrainFrameRect(const QRect& proposed) const {
    if (!panStartPoint_) return defaultFrame();
    return proposed;
}

void MovableWindow::beginPan(const QPointF& globalPoint) {
    panStartPoint_ = globalPoint;
    initialCenter_ = QRectF(geometry()).center();
}

void MovableWindow::panTo(const QPointF& globalPoint) {
    if (!panStartPoint_ || !initialCenter_) return;
    const QPointF centre = *initialCenter_ + (globalPoint - *panStartPoint_);
    const QSizeF size = geometry().size();
    move(QPointF(centre.x() - size.width() * 0.5, centre.y() - size.height() * 0.5).toPoint());
    keepInsideBoundingFrame();
}

void MovableWindow::mousePressEvent(QMouseEvent* event) {
    // Where a window cannot place itself (Qt's Wayland platform) the
    // compositor moves it, when asked as the drag begins.
    if (!windows_.placesWindows() && windowHandle() && event->button() == Qt::LeftButton &&
        windowHandle()->startSystemMove()) {
        event->accept();
        return;
    }
    beginPan(event->globalPosition());
    event->accept();
}

void MovableWindow::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() == Qt::NoButton) return;
    panTo(event->globalPosition());
    event->accept();
}

void MovableWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The untouched window takes its default place; the base class has no
    // opinion (a null rectangle), which leaves the window where it is.
    const QRect constrained = constrainFrameRect(geometry());
    if (!constrained.isEmpty() && constrained != geometry()) setGeometry(constrained);
}

// -------------------------------------------------------------- MoveableView

MoveableView::MoveableView(QWidget* parent) : QWidget(parent) {}

void MoveableView::mousePressEvent(QMouseEvent* event) {
    panStartPoint_ = event->scenePosition();
    initialCenter_ = QRectF(geometry()).center();
    event->accept();
}

void MoveableView::mouseMoveEvent(QMouseEvent* event) {
    if (!panStartPoint_ || !initialCenter_) return;
    const QPointF centre = *initialCenter_ + (event->scenePosition() - *panStartPoint_);
    const QSizeF size = geometry().size();
    setGeometry(QRectF(QPointF(centre.x() - size.width() * 0.5, centre.y() - size.height() * 0.5), size).toRect());
    keepInsideSuperview();
    event->accept();
}

void MoveableView::keepInsideSuperview() {
    if (!parentWidget()) return;
    const QRectF moved = keepInsideRect(QRectF(geometry()), QRectF(parentWidget()->rect()));
    setGeometry(moved.toRect());
}

}  // namespace pm
