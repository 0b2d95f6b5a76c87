/*
 * Each public function here opens its own X connection from DISPLAY, checks that the server has
 * XRandR, reads the current screen resources and lets the RAII holders close or free everything on
 * every return path. geometryOf is the shared step: from an output's info to its CRTC, and from
 * the CRTC to a rectangle. primaryOutputId and outputGeometry count an output as usable only when
 * geometryOf yields a rectangle for it. outputEdid reads the raw EDID output property, and
 * edidProductName parses those bytes without any X call.
 */
#include "platform/x11/x11_displays.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <memory>

namespace pm::x11displays {

namespace {

struct DisplayCloser {
    void operator()(Display* d) const {
        if (d) XCloseDisplay(d);
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr openDisplay() {
    const char* name = std::getenv("DISPLAY");
    // With DISPLAY unset or empty, no connection is tried, so callers get 0, none or empty bytes.
    if (!name || !*name) return nullptr;
    return DisplayPtr(XOpenDisplay(name));
}

struct Resources {
    XRRScreenResources* res = nullptr;
    ~Resources() {
        if (res) XRRFreeScreenResources(res);
    }
};

std::optional<Geometry> geometryOf(Display* dpy, XRRScreenResources* res, RROutput output) {
    XRROutputInfo* info = XRRGetOutputInfo(dpy, res, output);
    if (!info) return std::nullopt;
    std::optional<Geometry> g;
    // A disconnected output, or a connected one that drives no CRTC, yields none.
    if (info->connection != RR_Disconnected && info->crtc) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, info->crtc)) {
            // A CRTC with zero width or height counts as showing nothing.
            if (crtc->width > 0 && crtc->height > 0) {
                g = Geometry{crtc->x, crtc->y, static_cast<int>(crtc->width), static_cast<int>(crtc->height)};
            }
            XRRFreeCrtcInfo(crtc);
        }
    }
    XRRFreeOutputInfo(info);
    return g;
}

bool hasRandr(Display* dpy) {
    int ev = 0, err = 0;
    return XRRQueryExtension(dpy, &ev, &err);
}

}  // namespace

std::uint32_t primaryOutputId() {
    auto dpy = openDisplay();
    if (!dpy || !hasRandr(dpy.get())) return 0;
    Window root = DefaultRootWindow(dpy.get());
    Resources r;
    r.res = XRRGetScreenResourcesCurrent(dpy.get(), root);
    if (!r.res) return 0;
    RROutput primary = XRRGetOutputPrimary(dpy.get(), root);
    // The primary output wins only while it drives a CRTC. With none set (0) or a disabled
    // primary, the first output in resource order that has a geometry is taken.
    if (primary && geometryOf(dpy.get(), r.res, primary)) return static_cast<std::uint32_t>(primary);
    for (int i = 0; i < r.res->noutput; ++i) {
        if (geometryOf(dpy.get(), r.res, r.res->outputs[i])) return static_cast<std::uint32_t>(r.res->outputs[i]);
    }
    return 0;
}

std::optional<Geometry> outputGeometry(std::uint32_t outputId) {
    if (outputId == 0) return std::nullopt;
    auto dpy = openDisplay();
    if (!dpy || !hasRandr(dpy.get())) return std::nullopt;
    Resources r;
    r.res = XRRGetScreenResourcesCurrent(dpy.get(), DefaultRootWindow(dpy.get()));
    if (!r.res) return std::nullopt;
    for (int i = 0; i < r.res->noutput; ++i) {
        // The id must be one of the current outputs, so an id that is no longer known gives none
        // instead of being sent to the server.
        if (r.res->outputs[i] == outputId) return geometryOf(dpy.get(), r.res, outputId);
    }
    return std::nullopt;
}

std::vector<std::uint8_t> outputEdid(std::uint32_t outputId) {
    std::vector<std::uint8_t> bytes;
    auto dpy = openDisplay();
    if (!dpy || !hasRandr(dpy.get()) || outputId == 0) return bytes;
    // With only_if_exists True, no atom is created; if the server has never heard of EDID, no
    // output carries it.
    Atom edidAtom = XInternAtom(dpy.get(), "EDID", True);
    if (edidAtom == None) return bytes;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, so up to 1024 bytes are asked for. With format 8,
    // count is the number of bytes.
    if (XRRGetOutputProperty(dpy.get(), outputId, edidAtom, 0, 256, False, False, AnyPropertyType, &type, &format,
                             &count, &after, &data) == Success &&
        data) {
        // Any other format leaves the result empty.
        if (format == 8) bytes.assign(data, data + count);
        XFree(data);
    }
    return bytes;
}

std::optional<std::string> edidProductName(const std::vector<std::uint8_t>& edid) {
    if (edid.size() < 128) return std::nullopt;
    // Four 18-byte descriptors from offset 54; a display descriptor starts
    // with three zero bytes, its tag at byte 3.
    for (int d = 0; d < 4; ++d) {
        // The descriptors start at 54, 72, 90 and 108; the last ends at 126, inside the 128-byte
        // minimum checked above.
        const std::size_t off = 54 + d * 18;
        if (edid[off] != 0 || edid[off + 1] != 0 || edid[off + 2] != 0) continue;
        if (edid[off + 3] != 0xFC) continue;
        std::string name;
        // The text is bytes 5 to 17 of the descriptor, up to 13 characters, ending at a newline or
        // NUL. For example, "Panel A\n" followed by padding spaces gives "Panel A".
        for (std::size_t i = off + 5; i < off + 18; ++i) {
            const char c = static_cast<char>(edid[i]);
            if (c == '\n' || c == 0) break;
            name.push_back(c);
        }
        while (!name.empty() && name.back() == ' ') name.pop_back();
        // A name descriptor that is empty after trimming ends the search; later descriptors are
        // not tried.
        if (name.empty()) return std::nullopt;
        return name;
    }
    return std::nullopt;
}

}  // namespace pm::x11displays
