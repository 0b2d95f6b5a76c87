// The session's kind and the way to its screen, over a table of the
// environments programs meet: X11 desktops, Wayland desktops with the
// program on XWayland or on Qt's Wayland platform, consoles that started X,
// and each answer of the desktop portal.
#include <gtest/gtest.h>

#include "platform/display_session.h"

namespace pm {
namespace {

struct Case {
    const char* name;
    SessionFacts facts;
    SessionKind kind;
    bool onXWayland;
    CaptureMethod capture;
    const char* problemHas;  // a phrase of the reason; "" when the screen can be captured
};

SessionFacts facts(const char* type, const char* wayland, const char* display, const char* qt,
                   PortalState portal = PortalState::NotAsked, bool built = true) {
    return SessionFacts{type, wayland, display, qt, portal, built};
}

TEST(DisplaySession, KindAndCaptureFollowTheEnvironment) {
    using P = PortalState;
    const std::vector<Case> cases = {
        {"X11 desktop", facts("x11", "", ":0", "xcb"), SessionKind::X11, false, CaptureMethod::X11Grab, ""},
        {"X11 desktop, nested compositor's socket", facts("x11", "wayland-1", ":0", "xcb"), SessionKind::X11, false,
         CaptureMethod::X11Grab, ""},
        {"startx from a console", facts("tty", "", ":0", "xcb"), SessionKind::X11, false, CaptureMethod::X11Grab, ""},
        {"no session type, X display (test desktop)", facts("", "", ":99", "xcb"), SessionKind::X11, false,
         CaptureMethod::X11Grab, ""},
        {"offscreen, nothing known", facts("", "", "", "offscreen"), SessionKind::Unknown, false,
         CaptureMethod::X11Grab, ""},
        {"Wayland, XWayland windows, portal works", facts("wayland", "wayland-0", ":0", "xcb", P::Available),
         SessionKind::Wayland, true, CaptureMethod::Portal, ""},
        {"Wayland, Qt on Wayland, portal works", facts("wayland", "wayland-0", "", "wayland", P::Available),
         SessionKind::Wayland, false, CaptureMethod::Portal, ""},
        {"Qt on Wayland without session type", facts("", "wayland-0", "", "wayland-egl", P::Available),
         SessionKind::Wayland, false, CaptureMethod::Portal, ""},
        {"only a Wayland socket (tty session)", facts("tty", "wayland-0", ":1", "xcb", P::Available),
         SessionKind::Wayland, true, CaptureMethod::Portal, ""},
        {"Wayland session type, no socket in our environment", facts("wayland", "", ":0", "xcb", P::Available),
         SessionKind::Wayland, true, CaptureMethod::Portal, ""},
        {"Wayland, no portal", facts("wayland", "wayland-0", ":0", "xcb", P::NoPortal), SessionKind::Wayland, true,
         CaptureMethod::None, "no desktop portal answers"},
        {"Wayland, no session bus", facts("wayland", "wayland-0", ":0", "xcb", P::NoBus), SessionKind::Wayland, true,
         CaptureMethod::None, "no session bus"},
        {"Wayland, portal silent", facts("wayland", "wayland-0", ":0", "xcb", P::NoReply), SessionKind::Wayland, true,
         CaptureMethod::None, "did not answer"},
        {"Wayland, portal without ScreenCast", facts("wayland", "wayland-0", ":0", "xcb", P::NoScreenCast),
         SessionKind::Wayland, true, CaptureMethod::None, "cannot share the screen"},
        {"Wayland, ScreenCast without monitors", facts("wayland", "wayland-0", ":0", "xcb", P::NoMonitors),
         SessionKind::Wayland, true, CaptureMethod::None, "whole screen"},
        {"Wayland, portal works, built without PipeWire",
         facts("wayland", "wayland-0", ":0", "xcb", P::Available, false), SessionKind::Wayland, true,
         CaptureMethod::None, "without PipeWire"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DisplaySession s = decideDisplaySession(c.facts);
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.onXWayland, c.onXWayland);
        EXPECT_EQ(s.capture, c.capture);
        EXPECT_EQ(s.canCaptureScreen(), c.capture != CaptureMethod::None);
        if (*c.problemHas) {
            EXPECT_NE(s.captureProblem.find("cannot record the screen"), std::string::npos) << s.captureProblem;
            EXPECT_NE(s.captureProblem.find(c.problemHas), std::string::npos) << s.captureProblem;
        } else {
            EXPECT_EQ(s.captureProblem, "");
        }
    }
}

// Our windows go to XWayland on a Wayland session that has it, so they can
// be placed, kept above others and shaped, with Qt's Wayland platform after
// it for an XWayland that cannot be reached; without XWayland, on X11, or
// where the user chose a platform, Qt is left to choose.
TEST(DisplaySession, WindowsGoToXWaylandWhereThereIsOne) {
    struct Row {
        const char* name;
        SessionFacts facts;
        std::string chosen;
        std::string platform;
    };
    const std::vector<Row> rows = {
        {"Wayland with XWayland", facts("wayland", "wayland-0", ":0", ""), "", "xcb;wayland"},
        {"only a Wayland socket, with XWayland", facts("tty", "wayland-0", ":1", ""), "", "xcb;wayland"},
        {"Wayland without XWayland", facts("wayland", "wayland-0", "", ""), "", ""},
        {"the user chose Wayland", facts("wayland", "wayland-0", ":0", ""), "wayland", ""},
        {"X11", facts("x11", "", ":0", ""), "", ""},
        {"X11 with a nested compositor's socket", facts("x11", "wayland-1", ":0", ""), "", ""},
        {"nothing known", facts("", "", "", ""), "", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(windowPlatformFor(r.facts, r.chosen), r.platform) << r.name;
}

// While the portal is being asked the screen cannot be recorded yet, and the
// reason says it is a wait, not a missing portal.
TEST(DisplaySession, WhileThePortalIsAskedTheSessionIsChecking) {
    const DisplaySession s = decideDisplaySession(facts("wayland", "wayland-0", ":0", "xcb", PortalState::Asking));
    EXPECT_TRUE(s.checking);
    EXPECT_EQ(s.capture, CaptureMethod::None);
    EXPECT_NE(s.captureProblem.find("still asking the desktop portal"), std::string::npos) << s.captureProblem;
    for (auto p : {PortalState::Available, PortalState::NoPortal, PortalState::NoReply})
        EXPECT_FALSE(decideDisplaySession(facts("wayland", "wayland-0", ":0", "xcb", p)).checking);
}

// Only a portal that did not answer in time (slow to start with the desktop)
// is worth asking again, and its reason says that Record asks it again.
TEST(DisplaySession, OnlyASilentPortalIsAskedAgain) {
    using P = PortalState;
    for (auto p : {P::Available, P::NoPortal, P::NoBus, P::NoScreenCast, P::NoMonitors, P::Asking, P::NoReply}) {
        const DisplaySession s = decideDisplaySession(facts("wayland", "wayland-0", ":0", "xcb", p));
        EXPECT_EQ(s.portalSilent, p == P::NoReply) << static_cast<int>(p);
    }
    EXPECT_NE(decideDisplaySession(facts("wayland", "wayland-0", ":0", "xcb", P::NoReply))
                  .captureProblem.find("Press Record again to ask it once more."),
              std::string::npos);
    EXPECT_FALSE(decideDisplaySession(facts("x11", "", ":0", "xcb", P::NoReply)).portalSilent);
}

}  // namespace
}  // namespace pm
