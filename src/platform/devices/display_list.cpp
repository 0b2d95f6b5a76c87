/*
 * Lists the X server's active displays: each call opens its own display connection and asks XRandR
 * for the current resources of the default root window. It keeps every output that is connected
 * and has a CRTC assigned, and closes the connection before returning.
 */
#include "platform/devices/display_list.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace pm::devices {

std::vector<std::uint32_t> connectedDisplayIDs() {
    std::vector<std::uint32_t> ids;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return ids;
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
    if (res) {
        for (int i = 0; i < res->noutput; ++i) {
            XRROutputInfo* info = XRRGetOutputInfo(dpy, res, res->outputs[i]);
            if (!info) continue;
            // An output can be connected while its crtc is 0, meaning it is plugged in but drives
            // no picture. Such outputs are left out.
            if (info->connection == RR_Connected && info->crtc != 0) ids.push_back(std::uint32_t(res->outputs[i]));
            XRRFreeOutputInfo(info);
        }
        XRRFreeScreenResources(res);
    }
    XCloseDisplay(dpy);
    return ids;
}

}  // namespace pm::devices
