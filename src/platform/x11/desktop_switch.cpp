/*
 * Calls a callback whenever a _NET_CURRENT_DESKTOP property changes. The constructor interns the
 * atom and adds property-change events to this client's selection on the root window. It then
 * installs itself as a native event filter, whose nativeEventFilter checks each PropertyNotify for
 * that atom.
 */
#include "platform/x11/desktop_switch.h"

#include <QCoreApplication>

// After Qt: Xlib's macros (None, Bool, Status) clash with Qt's names.
#include <X11/Xlib.h>
#include <xcb/xproto.h>

namespace pm::x11 {

DesktopSwitchWatcher::DesktopSwitchWatcher(const QtConnection& x, std::function<void()> onSwitch)
    : onSwitch_(std::move(onSwitch)) {
    Display* display = x.display;
    atom_ = static_cast<std::uint32_t>(XInternAtom(display, "_NET_CURRENT_DESKTOP", False));
    // Keep the root window's events the toolkit already asked for.
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    // XSelectInput replaces this client's mask on the root, so the existing mask is ORed in. If
    // the attributes cannot be read, only PropertyChangeMask is selected.
    const long mask = XGetWindowAttributes(display, root, &attributes) ? attributes.your_event_mask : 0;
    XSelectInput(display, root, mask | PropertyChangeMask);
    XFlush(display);
    if (auto* app = QCoreApplication::instance()) app->installNativeEventFilter(this);
}

DesktopSwitchWatcher::~DesktopSwitchWatcher() {
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
}

bool DesktopSwitchWatcher::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (atom_ == 0 || eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
    auto* property = static_cast<xcb_property_notify_event_t*>(message);
    // Only the atom is compared, not the window, and false lets every event continue on to Qt.
    if (property->atom == atom_ && onSwitch_) onSwitch_();
    return false;
}

}  // namespace pm::x11
