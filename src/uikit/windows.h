#pragma once
// Windows and views that can switch their input off, and windows and views
// the user drags about while they stay inside an area.
//
// Geometry is in Qt's terms (origin top-left, y down). The rules were drawn
// for a y-up system; keepInsideRect() is where they are turned round: where
// a rectangle sticks out at both ends, the left edge and the BOTTOM edge win.
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <optional>

namespace pm {

struct DisplaySession;
class WindowSystem;

// Anything whose input can be switched off.
class EventIgnorableViewType {
public:
    virtual ~EventIgnorableViewType() = default;
    virtual bool ignore() const = 0;
    virtual void setIgnore(bool ignore) = 0;
};

// `frame` moved so that it lies inside `bounds` where it can: an edge that
// sticks out on the right (bottom) is pulled in; then one that sticks out on
// the left (top... see below) replaces that shift. In y-down terms the
// vertical rule is: top sticking out is pulled in first, then the bottom
// rule replaces it, so a frame taller than `bounds` ends with its bottom on
// the bounds' bottom. A frame wider than `bounds` ends with its left edge on
// the bounds' left edge. A frame inside `bounds` is returned unchanged.
QRectF keepInsideRect(const QRectF& frame, const QRectF& bounds);

// The first screen's area that the desktop's panels leave free; `fallback`
// when there is no screen.
QRect firstScreenVisibleFrame(const QRect& fallback);

// A top-level window with a white background and no maximise button.
class AppWindow : public QWidget {
    Q_OBJECT
public:
    explicit AppWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::Window);
};

// A window that drops every input event (mouse, keys, wheel, touch) sent to
// it or to any of its widgets while `ignore` is true.
class EventIgnorableWindow : public AppWindow, public EventIgnorableViewType {
    Q_OBJECT
    Q_PROPERTY(bool ignore READ ignore WRITE setIgnore)
public:
    explicit EventIgnorableWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::Window);
    ~EventIgnorableWindow() override;
    bool ignore() const override { return ignore_; }
    void setIgnore(bool ignore) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool ignore_ = false;
};

// A view whose subviews receive no mouse events while `ignore` is true: the
// view takes them itself (a transparent shield on top of its children).
class EventIgnorableView : public QWidget, public EventIgnorableViewType {
    Q_OBJECT
    Q_PROPERTY(bool ignore READ ignore WRITE setIgnore)
public:
    explicit EventIgnorableView(QWidget* parent = nullptr);
    bool ignore() const override { return ignore_; }
    void setIgnore(bool ignore) override;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool ignore_ = false;
    QWidget* shield_ = nullptr;
};

// A frameless window moved by dragging anywhere in it; after each drag step
// it shifts itself inside boundingFrame(). Where `windows` cannot place a
// window, the compositor moves it.
class MovableWindow : public QWidget {
    Q_OBJECT
public:
    explicit MovableWindow(WindowSystem& windows, QWidget* parent = nullptr,
                           Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint);

    // The flags a window that places itself takes in `session`: on XWayland
    // one that takes no keyboard bypasses the window manager, which might
    // not leave it where it is put.
    static Qt::WindowFlags placeableFlags(Qt::WindowFlags flags, const DisplaySession& session);

    // Where the last press happened (global coordinates), and the window's
    // centre then; empty until the first press, never cleared.
    std::optional<QPointF> panStartPoint() const { return panStartPoint_; }
    std::optional<QPointF> initialCenter() const { return initialCenter_; }

    // The area the window stays in: the first screen's available geometry
    // (the window's own frame when there is no screen).
    virtual QRect boundingFrame() const;
    virtual void keepInsideBoundingFrame();
    // Where an untouched window is placed: the null rectangle (no opinion).
    virtual QRect defaultFrame() const;
    // Before the first press: defaultFrame() whatever is proposed; after it,
    // the proposal unchanged. Applied when the window is shown.
    QRect constrainFrameRect(const QRect& proposed) const;

    // The drag steps, exposed for screens that forward events to the window.
    void beginPan(const QPointF& globalPoint);
    void panTo(const QPointF& globalPoint);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    WindowSystem& windows_;
    std::optional<QPointF> panStartPoint_;
    std::optional<QPointF> initialCenter_;
};

// A child view the user drags about inside its parent.
class MoveableView : public QWidget {
    Q_OBJECT
public:
    explicit MoveableView(QWidget* parent = nullptr);
    std::optional<QPointF> panStartPoint() const { return panStartPoint_; }
    std::optional<QPointF> initialCenter() const { return initialCenter_; }
    virtual void keepInsideSuperview();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    std::optional<QPointF> panStartPoint_;  // window coordinates
    std::optional<QPointF> initialCenter_;  // parent coordinates
};

}  // namespace pm
