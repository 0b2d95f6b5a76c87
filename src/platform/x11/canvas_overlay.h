#pragma once
// What the drawing canvas needs of the X server beyond Qt: whether a
// compositing manager runs, the window's visible outline, pictures of the
// desktop below the canvas, and a window that only takes the pointer. The X11
// window system (x11_window_system) answers through these.
//
// With a compositing manager the canvas is a translucent (ARGB) window over
// the whole first screen. Without one a translucent window shows black, so
// the canvas shows only what is drawn (its X shape is the drawings' outline)
// and an input-only window just above it takes the pointer over the whole
// screen (a pointer grab instead would keep the toolbar above the canvas, and
// every other window, from the pointer).
//
// Everything here talks to Qt's own X connection, handed in, on the main
// thread. Sizes and positions are in the X server's pixels (device pixels).
#include <QAbstractNativeEventFilter>
#include <QImage>
#include <QPointF>
#include <QRect>
#include <QRegion>
#include <QWindow>

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/window_system.h"

struct _XDisplay;
struct xcb_connection_t;

namespace pm::x11 {

// Qt's own connection to the X server.
struct QtConnection {
    _XDisplay* display = nullptr;
    xcb_connection_t* connection = nullptr;
};

// Whether some client owns the compositing-manager selection
// (_NET_WM_CM_S<screen>) of the default screen.
bool compositingManagerRunning(const QtConnection& x);

// The window's visible (and pointer-taking) outline becomes the region; an
// empty region hides everything of it while it stays mapped.
void setWindowShape(const QtConnection& x, WId window, const QRegion& region);
// The whole window shows again.
void clearWindowShape(const QtConnection& x, WId window);
// The part of the window that takes the pointer becomes the region (within
// its visible outline); elsewhere the pointer reaches what lies below.
void setWindowInputShape(const QtConnection& x, std::uint32_t window, const QRegion& region);

// The screen rectangles (root window pixels) of the mapped panels (windows
// of the type _NET_WM_WINDOW_TYPE_DOCK), where the tray lives.
QRegion dockWindowsRegion(const QtConnection& x);

// What the screen shows inside `rect` (root window pixels): everything
// mapped, our own windows included. Null when it cannot be read.
QImage grabScreen(const QtConnection& x, const QRect& rect);

// The desktop below `window` inside `rect` (root window pixels), put together
// from the contents of the mapped top-level windows stacked below it, over
// the root window's background picture; transparent where none of them lies.
// Meant for a compositing manager, which keeps every window's whole contents:
// without one, the parts of a window that other windows cover read as
// undefined (whatever the server has). Null when the windows could not be
// listed.
QImage grabBelowWindow(const QtConnection& x, WId window, const QRect& rect);

// The identifier of the top-level window (a child of the root window) that
// holds `window`: the window itself unless a window manager framed it.
std::uint32_t topLevelOf(const QtConnection& x, WId window);

// An input-only X window that takes the pointer over a rectangle of the
// screen and keeps itself stacked just above a given window of ours (the
// canvas), so that the windows stacked above that one (the toolbar) still
// get the pointer. Its events go to `onInput` on the main thread; an enter
// is reported before any other event from inside, even when the toolkit took
// the server's enter event for itself.
class InputOnlyWindow : public QAbstractNativeEventFilter, public PointerWindow {
public:
    // Makes the window (unmapped).
    InputOnlyWindow(const QtConnection& x, const QRect& geometry, Handler onInput);
    ~InputOnlyWindow() override;
    InputOnlyWindow(const InputOnlyWindow&) = delete;
    InputOnlyWindow& operator=(const InputOnlyWindow&) = delete;

    std::uint32_t window() const override { return window_; }

    // Maps the window just above `above`'s top-level window, and keeps it
    // there when that window is restacked.
    void show(WId above) override;
    void hide() override;
    bool isShown() const override { return shown_; }
    void setGeometry(const QRect& geometry) override;
    // The shape; `image` and `hotSpot` only for PointerShape::Image (a two-
    // colour cursor made of the image: dark pixels black, light ones white,
    // transparent ones clear).
    void setPointerShape(PointerShape shape, const QImage& image = {}, QPoint hotSpot = {}) override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void restack();
    void freeCursor();

    QtConnection x_;
    Handler onInput_;
    std::uint32_t window_ = 0;
    std::uint32_t above_ = 0;  // the top-level window kept just below ours
    std::uint32_t cursor_ = 0;
    bool shown_ = false;
    bool inside_ = false;  // the pointer is over the window (as last reported)
};

}  // namespace pm::x11
