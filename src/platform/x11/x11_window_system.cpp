/*
 * A WindowSystem over the display and xcb connection that Qt itself uses, taken from Qt's X11
 * native interface. Most methods forward to x11 helper functions, passing that connection along.
 * The watch methods wrap helper objects, so destroying the returned watch destroys the helper.
 * keepBelow and windowMinimised talk to xcb directly. windowMinimised asks the ICCCM WM_STATE
 * first and then the EWMH _NET_WM_STATE list for the hidden state.
 */
#include "platform/x11/x11_window_system.h"

#include <qguiapplication_platform.h>
#include <QGuiApplication>

#include "platform/x11/canvas_overlay.h"
#include "platform/x11/desktop_switch.h"
#include "platform/x11/global_input_monitor.h"
#include "platform/x11/key_grab.h"
#include "platform/x11/x11_input_watch.h"

// After Qt: Xlib's macros (None, Bool, Status) clash with Qt's names.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace pm::x11 {
namespace {

// Owns the grab for as long as the watch lives, and destroying the watch destroys the grab.
class KeyGrabWatch : public WindowSystemWatch {
public:
    explicit KeyGrabWatch(std::unique_ptr<KeyGrab> grab) : grab_(std::move(grab)) {}

private:
    std::unique_ptr<KeyGrab> grab_;
};

class X11WindowSystem : public WindowSystem {
public:
    explicit X11WindowSystem(const QtConnection& x) : x_(x) {}

    std::string name() const override { return "X11"; }
    bool placesWindows() const override { return true; }
    bool compositing() override { return compositingManagerRunning(x_); }

    bool keepBelow(WId window, WId above) override {
        const std::uint32_t sibling = topLevelOf(x_, above);
        // When `above` has no top-level window, nothing is restacked but success is still
        // reported.
        if (!sibling) return true;
        // xcb takes the values in increasing mask-bit order, and the sibling bit is below the
        // stack-mode bit, so the sibling comes first.
        const uint32_t values[] = {sibling, XCB_STACK_MODE_BELOW};
        xcb_configure_window(x_.connection, static_cast<xcb_window_t>(window),
                             XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
        // Flushing sends the request now, not at Qt's next flush.
        xcb_flush(x_.connection);
        return true;
    }

    void setWindowShape(WId window, const QRegion& region) override { x11::setWindowShape(x_, window, region); }
    void clearWindowShape(WId window) override { x11::clearWindowShape(x_, window); }
    void setWindowInputShape(std::uint32_t window, const QRegion& region) override {
        x11::setWindowInputShape(x_, window, region);
    }
    QRegion dockWindowsRegion() override { return x11::dockWindowsRegion(x_); }
    QImage grabScreen(const QRect& rect) override { return x11::grabScreen(x_, rect); }
    QImage grabBelowWindow(WId window, const QRect& rect) override { return x11::grabBelowWindow(x_, window, rect); }

    std::unique_ptr<PointerWindow> makePointerWindow(const QRect& geometry, PointerWindow::Handler onInput) override {
        auto window = std::make_unique<InputOnlyWindow>(x_, geometry, std::move(onInput));
        // A window id of 0 means creation failed.
        if (!window->window()) return nullptr;
        return window;
    }
    std::unique_ptr<WindowSystemWatch> watchDesktopSwitches(std::function<void()> onSwitch) override {
        return std::make_unique<DesktopSwitchWatcher>(x_, std::move(onSwitch));
    }
    std::unique_ptr<WindowSystemWatch> grabKey(std::uint32_t keysym, std::function<void()> onPress) override {
        auto grab = KeyGrab::start(keysym, std::move(onPress));
        if (!grab) return nullptr;
        return std::make_unique<KeyGrabWatch>(std::move(grab));
    }
    bool watchesOtherApplications() const override { return true; }
    // Every call makes a new watch for the monitored display.
    std::shared_ptr<InputWatch> inputWatch() override { return makeInputWatch(monitoredDisplayName()); }

    std::optional<bool> windowMinimised(WId window) override {
        const auto w = static_cast<xcb_window_t>(window);
        const xcb_atom_t wmState = atom("WM_STATE"), netState = atom("_NET_WM_STATE"),
                         hidden = atom("_NET_WM_STATE_HIDDEN");
        // The first 32-bit value of WM_STATE is the state. Iconic means minimised.
        constexpr std::uint32_t kIconicState = 3;
        bool minimised = false;
        if (wmState != XCB_ATOM_NONE) {
            auto* reply = xcb_get_property_reply(
                x_.connection, xcb_get_property(x_.connection, 0, w, wmState, wmState, 0, 2), nullptr);
            // The length is in bytes, so 4 guarantees the first value exists.
            if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
                minimised = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply)) == kIconicState;
            free(reply);
        }
        // The EWMH list is asked only when WM_STATE did not already say iconic and the server
        // knows both atoms.
        if (!minimised && netState != XCB_ATOM_NONE && hidden != XCB_ATOM_NONE) {
            auto* reply = xcb_get_property_reply(
                x_.connection, xcb_get_property(x_.connection, 0, w, netState, XCB_ATOM_ATOM, 0, 64), nullptr);
            if (reply && reply->format == 32) {
                const auto* states = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
                const int n = xcb_get_property_value_length(reply) / 4;
                for (int i = 0; i < n && !minimised; ++i) minimised = states[i] == hidden;
            }
            free(reply);
        }
        // The optional always holds a value here: false when neither property says minimised.
        return minimised;
    }

private:
    // With only_if_exists set, no atom is created. XCB_ATOM_NONE means the server has never seen
    // the name, so no window can carry it.
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            x_.connection, xcb_intern_atom(x_.connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        free(reply);
        return a;
    }

    QtConnection x_;
};

}  // namespace

std::shared_ptr<WindowSystem> makeWindowSystem() {
    auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto* app = gui ? gui->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // Null unless this is a Qt GUI application on the xcb platform with both a display and a
    // connection.
    if (!app || !app->display() || !app->connection()) return nullptr;
    return std::make_shared<X11WindowSystem>(QtConnection{app->display(), app->connection()});
}

}  // namespace pm::x11
