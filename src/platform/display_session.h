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
#include <chrono>
#include <functional>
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
    Asking,  // asked, the answer not in yet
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
    // The desktop portal is still being asked: the screen cannot be captured
    // yet, and `captureProblem` says so; the answer decides.
    bool checking = false;
    // The portal did not answer in time (it may have been slow to start with
    // the desktop): asking it again may find it.
    bool portalSilent = false;

    bool canCaptureScreen() const { return capture != CaptureMethod::None; }
    // "X11", "Wayland (XWayland windows)", ... for logs and diagnostics.
    std::string describe() const;
};

DisplaySession decideDisplaySession(const SessionFacts& facts);

// The Qt platform for our windows, decided before Qt starts: "xcb" on a
// Wayland session that offers XWayland ($DISPLAY), where the windows can be
// placed, kept above others and shaped, and the drawing canvas takes the
// pointer over the whole screen (Qt's Wayland platform allows none of it);
// the screen comes through the portal either way; Qt's Wayland platform is
// named after it ("xcb;wayland"), for a $DISPLAY that cannot be reached.
// Empty: Qt chooses (an X11
// session, or Wayland without XWayland, where Qt's Wayland platform is the
// one left). `chosen` is the user's own choice ($QT_QPA_PLATFORM or
// -platform), which always wins.
std::string windowPlatformFor(const SessionFacts& facts, const std::string& chosen);
// Sets $QT_QPA_PLATFORM as windowPlatformFor() decides for this process's
// environment and command line; before the QApplication is made. Returns the
// platform set (empty: none).
std::string chooseWindowPlatform(int argc, char** argv);

// Finds out the session of this process: its facts are read at once (call
// it on the main thread once the QGuiApplication exists); on a Wayland
// session the desktop portal is asked on a thread of its own (QtDBus, up to
// `kPortalProbeTimeoutMs` when the portal is slow to start or hangs), so the
// main loop never waits for it. Until the answer is in, the session is
// `checking`. `whenKnown` runs once the answer is in, on the probing thread;
// where no portal is asked it runs at once, on the caller's. A second call
// asks again.
inline constexpr int kPortalProbeTimeoutMs = 8000;
// Posted (by the program, on the main thread) once the answer is in.
inline constexpr const char* kDisplaySessionChanged = "DisplaySessionChanged";
void startDisplaySessionProbe(std::function<void()> whenKnown = {});
// Asks the portal again when it did not answer in time (see portalSilent),
// as startDisplaySessionProbe does; true when it asks. Until the answer is
// in, the session is `checking`.
bool askSilentPortalAgain(std::function<void()> whenKnown = {});
// The session as known now, without waiting (`checking` while the portal is
// being asked). Starts the probe when nothing started it.
DisplaySession currentDisplaySession();
// The session once the portal's answer is in, waiting for it at most
// `timeout`. For threads that may wait (the recorder's); on the main thread
// it does not wait.
DisplaySession awaitDisplaySession(std::chrono::milliseconds timeout);
// Waits for a probe still running (the program's end: QtDBus must not be
// left mid-call while the application goes).
void finishDisplaySessionProbe();
// Replaces what currentDisplaySession() returns (tests).
void setCurrentDisplaySession(const DisplaySession& session);

// Why the desktop's screen sharing failed the last time a recording asked
// for it (a portal that cannot share), as the user reads it; empty before
// any failure and once a share started. Unlike `captureProblem` it does not
// stop a recording from being tried: the next one asks the desktop again.
// Any thread.
std::string screenShareProblem();
void setScreenShareProblem(std::string problem);

}  // namespace pm
