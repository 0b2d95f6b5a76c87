#pragma once
// What kind of graphical session the program runs in, and whether (and how)
// the screen can be captured there. On X11 the screen is grabbed from the X
// server. Under a Wayland compositor an X client sees only the XWayland
// display, whose grab gives black pictures without any error: there the
// screen can only come through the desktop portal's ScreenCast interface and
// PipeWire, and where that is not possible the program must say so rather
// than record black.
//
// The decision is plain C++ over the facts gathered at start
// (`SessionFacts`), so every combination can be tested without a desktop;
// `currentDisplaySession()` gathers them from this process.
#include <string>

namespace pm {

enum class SessionKind {
    X11,      // an X server is the desktop
    Wayland,  // a Wayland compositor is the desktop (our windows may be on XWayland)
    Unknown,  // no graphical session known (e.g. Qt's offscreen platform)
};

// What the desktop portal's ScreenCast interface answered.
enum class PortalState {
    NotAsked,      // not needed (X11) or not probed
    NoBus,         // no session bus to reach the portal
    NoPortal,      // nothing answers as org.freedesktop.portal.Desktop
    NoReply,       // the portal did not answer in time
    NoScreenCast,  // the portal has no ScreenCast interface
    NoMonitors,    // its ScreenCast cannot share monitors
    Available,
};

struct SessionFacts {
    std::string xdgSessionType;  // $XDG_SESSION_TYPE
    std::string waylandDisplay;  // $WAYLAND_DISPLAY
    std::string x11Display;      // $DISPLAY
    std::string qtPlatform;      // QGuiApplication::platformName() ("xcb", "wayland", "offscreen", ...)
    PortalState portal = PortalState::NotAsked;
    // Whether this build can read the portal's PipeWire stream.
    bool portalCaptureBuilt = false;
};

enum class CaptureMethod {
    X11Grab,  // the X server's screen (also when the session is unknown, as before)
    Portal,   // the ScreenCast portal and PipeWire
    None,     // the screen cannot be captured: `captureProblem` says why
};

struct DisplaySession {
    SessionKind kind = SessionKind::Unknown;
    // Our windows are X11 clients of a Wayland session's XWayland.
    bool onXWayland = false;
    CaptureMethod capture = CaptureMethod::X11Grab;
    // Why the screen cannot be captured, as the user reads it; empty when it can.
    std::string captureProblem;

    bool canCaptureScreen() const { return capture != CaptureMethod::None; }
    // "X11", "Wayland (XWayland windows)", ... for logs and diagnostics.
    std::string describe() const;
};

DisplaySession decideDisplaySession(const SessionFacts& facts);

// The facts of this process, the portal probed on a Wayland session only
// (QtDBus, a few seconds at most), and the decision. Computed once, on first
// call; call it first on the main thread once the QGuiApplication exists.
DisplaySession currentDisplaySession();
// Replaces what currentDisplaySession() returns (tests, or a later probe).
void setCurrentDisplaySession(const DisplaySession& session);

}  // namespace pm
