#pragma once
// The desktop's window system as our windows need it beyond Qt: whether a
// compositing manager runs, stacking a window that bypasses the window
// manager, window outlines, pictures of the screen, a window that only takes
// the pointer, switches of the virtual desktop and keys taken from every
// application.
//
// One implementation is chosen once at start-up for the session the program
// runs in (`chooseDesktopPlatform()` in support/desktop_platform); main
// hands it to the code that needs the window system. X11 (also our windows on a Wayland
// session's XWayland): platform/x11. Qt's Wayland platform (a Wayland session
// without XWayland): the compositor composites and windows cannot place
// themselves; nothing else is available. Elsewhere (Qt's offscreen platform,
// no display) the null one: nothing is available and every call does nothing.
//
// Sizes and positions are in the window system's pixels (device pixels).
// Main thread only.
#include <QImage>
#include <QPointF>
#include <QRect>
#include <QRegion>
#include <QWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/input_watch.h"

namespace pm {

// What a watch or grab of the window system is known by: it ends when this is
// destroyed, and no callback runs after that.
class WindowSystemWatch {
public:
    virtual ~WindowSystemWatch() = default;
};

// One pointer event on a pointer window; positions are relative to the
// window, in its pixels.
struct PointerInput {
    enum class Kind { Press, Release, Motion, Enter, Leave, Scroll };
    Kind kind = Kind::Motion;
    QPointF position;
    int button = 0;         // button of a press or release (1 left, 2 middle, 3 right)
    bool leftHeld = false;  // the left button is down (a motion is a drag)
    double scrollY = 0;     // wheel steps, positive up
};

// The pointer's shape over a pointer window.
enum class PointerShape { Arrow, Crosshair, Hidden, Image };

// A window without contents that takes the pointer over a rectangle of the
// screen and keeps itself stacked just above a given window of ours, so that
// the windows stacked above that one still get the pointer. Its events go to
// the handler on the main thread; an enter is reported before any other event
// from inside.
class PointerWindow {
public:
    using Handler = std::function<void(const PointerInput&)>;
    virtual ~PointerWindow() = default;

    // The window system's identifier of the window.
    virtual std::uint32_t window() const = 0;
    // Maps the window just above `above`'s top-level window, and keeps it
    // there when that window is restacked.
    virtual void show(WId above) = 0;
    virtual void hide() = 0;
    virtual bool isShown() const = 0;
    virtual void setGeometry(const QRect& geometry) = 0;
    // `image` and `hotSpot` only for PointerShape::Image (a two-colour
    // cursor made of the image: dark pixels black, light ones white,
    // transparent ones clear).
    virtual void setPointerShape(PointerShape shape, const QImage& image = {}, QPoint hotSpot = {}) = 0;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // "X11", "Wayland", "none": for logs.
    virtual std::string name() const = 0;
    // Whether a window of ours can place itself on the screen; where it
    // cannot, a window that covers the screen is shown full screen.
    virtual bool placesWindows() const = 0;
    // Whether a compositing manager runs (a translucent window shows what
    // lies below it).
    virtual bool compositing() = 0;

    // Puts `window`, which bypasses the window manager, directly below the
    // top-level window that holds `above` (both native window ids of ours).
    // False when it cannot.
    virtual bool keepBelow(WId window, WId above) = 0;

    // The window's visible (and pointer-taking) outline becomes the region;
    // an empty region hides everything of it while it stays mapped.
    virtual void setWindowShape(WId window, const QRegion& region) = 0;
    // The whole window shows again.
    virtual void clearWindowShape(WId window) = 0;
    // The part of the window that takes the pointer becomes the region
    // (within its visible outline); elsewhere the pointer reaches what lies
    // below.
    virtual void setWindowInputShape(std::uint32_t window, const QRegion& region) = 0;
    // The screen rectangles of the mapped panels, where the tray lives.
    virtual QRegion dockWindowsRegion() = 0;

    // What the screen shows inside `rect`: everything mapped, our own windows
    // included. Null when it cannot be read.
    virtual QImage grabScreen(const QRect& rect) = 0;
    // The desktop below `window` inside `rect`, put together from the
    // contents of the windows stacked below it (for a compositing manager,
    // which keeps every window's whole contents); transparent where nothing
    // of the desktop's own lies below. Null when it cannot be read.
    virtual QImage grabBelowWindow(WId window, const QRect& rect) = 0;

    // A pointer window over `geometry` (unmapped); null when there is none.
    virtual std::unique_ptr<PointerWindow> makePointerWindow(const QRect& geometry, PointerWindow::Handler onInput) = 0;
    // Calls `onSwitch` whenever the user switches to another virtual desktop;
    // null when switches cannot be seen.
    virtual std::unique_ptr<WindowSystemWatch> watchDesktopSwitches(std::function<void()> onSwitch) = 0;
    // Takes the keys that type `keysym` (an X keysym, e.g. 0xff1b Escape),
    // pressed alone, from every application of the desktop and calls
    // `onPress` on the main queue at each press. Null when the key cannot be
    // had.
    virtual std::unique_ptr<WindowSystemWatch> grabKey(std::uint32_t keysym, std::function<void()> onPress) = 0;
    // Whether the pointer and key input of other applications can be watched
    // (global event monitors).
    virtual bool watchesOtherApplications() const = 0;
    // The watch of every application's button presses this desktop has (a
    // watch that sees nothing where there is none); it may be used from any
    // thread and outlive the window system.
    virtual std::shared_ptr<InputWatch> inputWatch() = 0;
    // Whether the window manager shows `window` (a top-level window of ours)
    // as minimised: ICCCM's WM_STATE Iconic or EWMH's _NET_WM_STATE_HIDDEN.
    // Some keep a minimised window mapped (GNOME's mutter does), so being
    // mapped or exposed does not tell. False where neither is set (no window
    // manager, or one that minimised nothing); none where the window system
    // cannot tell.
    virtual std::optional<bool> windowMinimised(WId window) {
        (void)window;
        return std::nullopt;
    }
};

inline constexpr std::uint32_t kKeysymEscape = 0xff1b;

// Nothing is available: every call does nothing and answers "none".
class NullWindowSystem : public WindowSystem {
public:
    std::string name() const override { return "none"; }
    bool placesWindows() const override { return true; }
    bool compositing() override { return false; }
    bool keepBelow(WId, WId) override { return false; }
    void setWindowShape(WId, const QRegion&) override {}
    void clearWindowShape(WId) override {}
    void setWindowInputShape(std::uint32_t, const QRegion&) override {}
    QRegion dockWindowsRegion() override { return {}; }
    QImage grabScreen(const QRect&) override { return {}; }
    QImage grabBelowWindow(WId, const QRect&) override { return {}; }
    std::unique_ptr<PointerWindow> makePointerWindow(const QRect&, PointerWindow::Handler) override { return nullptr; }
    std::unique_ptr<WindowSystemWatch> watchDesktopSwitches(std::function<void()>) override { return nullptr; }
    std::unique_ptr<WindowSystemWatch> grabKey(std::uint32_t, std::function<void()>) override { return nullptr; }
    bool watchesOtherApplications() const override { return false; }
    std::shared_ptr<InputWatch> inputWatch() override { return std::make_shared<NoInputWatch>(); }
};

// Qt's Wayland platform: the compositor always composites and places every
// window itself; nothing else is available to a Wayland client.
class WaylandWindowSystem : public NullWindowSystem {
public:
    std::string name() const override { return "Wayland"; }
    bool placesWindows() const override { return false; }
    bool compositing() override { return true; }
};

}  // namespace pm
