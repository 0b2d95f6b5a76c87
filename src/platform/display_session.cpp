/*
 * Decides what kind of graphical session the process runs in and how the screen can be captured
 * there, and keeps that answer in one process-wide Probe guarded by a mutex. Facts come from the
 * environment and Qt (gatherFacts), kindOf classifies them, and decideDisplaySession turns them
 * and the portal's answer into a DisplaySession. On Wayland, startDisplaySessionProbe first stores
 * a `checking` session, then asks the portal over D-Bus on a thread of its own and replaces that
 * session when the answer comes, unless a newer probe or setCurrentDisplaySession raised the
 * generation meanwhile. Readers take copies under the lock; awaitDisplaySession waits on the
 * condition variable for the answer.
 */
#include "platform/display_session.h"

#include <spdlog/spdlog.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/dispatch.h"

namespace pm {

namespace {

constexpr unsigned kMonitorSource = 1;  // ScreenCast's source type bit of monitors

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Order matters: Qt's own platform first, then XDG_SESSION_TYPE, then whichever display variable
// is set. Example: type "x11" with WAYLAND_DISPLAY "wayland-1" and Qt "xcb" gives X11; type "tty"
// with only DISPLAY ":0" gives X11; nothing set and Qt "offscreen" gives Unknown.
SessionKind kindOf(const SessionFacts& f) {
    const std::string type = lower(f.xdgSessionType);
    const std::string qt = lower(f.qtPlatform);
    // Qt drawing on Wayland settles it; so does a session that says what it
    // is (a Wayland session keeps $DISPLAY for XWayland, an X session may
    // have a nested compositor's $WAYLAND_DISPLAY).
    if (startsWith(qt, "wayland")) return SessionKind::Wayland;
    if (type == "wayland") return SessionKind::Wayland;
    if (type == "x11") return SessionKind::X11;
    // "tty" (startx from a console), "unspecified" or none: the displays tell.
    if (!f.waylandDisplay.empty()) return SessionKind::Wayland;
    if (!f.x11Display.empty() || qt == "xcb") return SessionKind::X11;
    return SessionKind::Unknown;
}

// Builds the reason the user reads for each portal state; the string is empty only for Available
// in a build that reads PipeWire, a case decideDisplaySession never passes here because it then
// chooses the portal.
std::string portalProblem(PortalState state, bool built) {
    const std::string head =
        "Pelmarot cannot record the screen here. In a Wayland session the screen can only be recorded "
        "through the desktop portal, and ";
    const std::string install =
        " Install xdg-desktop-portal and the portal of your desktop (xdg-desktop-portal-gnome, "
        "xdg-desktop-portal-kde or xdg-desktop-portal-wlr), then start Pelmarot again.";
    switch (state) {
        case PortalState::NoBus: return head + "there is no session bus to reach it.";
        case PortalState::NoPortal:
        case PortalState::NotAsked: return head + "no desktop portal answers." + install;
        case PortalState::NoReply:
            return head + "the desktop portal did not answer in time. Press Record again to ask it once more.";
        case PortalState::NoScreenCast: return head + "the desktop portal here cannot share the screen." + install;
        case PortalState::NoMonitors: return head + "the desktop portal here cannot share a whole screen.";
        case PortalState::Asking:
            return "Pelmarot is still asking the desktop portal whether it may record the screen. This takes a "
                   "moment after the desktop starts; try again shortly.";
        case PortalState::Available:
            if (built) return {};
            return head + "this copy of Pelmarot was built without PipeWire, which reads the portal's pictures.";
    }
    // Reached only for a value outside the listed states.
    return head + "it cannot be used.";
}

// Reads the ScreenCast interface's AvailableSourceTypes property through
// org.freedesktop.DBus.Properties.Get, blocking the calling thread for up to
// kPortalProbeTimeoutMs; startDisplaySessionProbe calls it on the probe thread so the main loop
// does not wait.
PortalState probePortal() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return PortalState::NoBus;
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    ask << QStringLiteral("org.freedesktop.portal.ScreenCast") << QStringLiteral("AvailableSourceTypes");
    // The first call may start the portal (bus activation): give it time.
    const QDBusMessage reply = bus.call(ask, QDBus::Block, kPortalProbeTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        const QString name = reply.errorName();
        spdlog::info("[Session] The desktop portal's ScreenCast: {} ({})", name.toStdString(),
                     reply.errorMessage().toStdString());
        // Spawn.ServiceNotFound is tested here before the general Spawn prefix below, so a portal
        // that is not installed counts as missing, while other start failures count as silent and
        // may be asked again.
        if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
            name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
            name == QLatin1String("org.freedesktop.DBus.Error.Spawn.ServiceNotFound"))
            return PortalState::NoPortal;
        if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
            name == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
            name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn")))
            return PortalState::NoReply;
        // Any other error, such as an unknown interface or property, is taken as no ScreenCast.
        return PortalState::NoScreenCast;
    }
    if (reply.arguments().isEmpty()) return PortalState::NoScreenCast;
    // The reply's one argument is a variant wrapping the bitmask; for example 3 includes the
    // monitor bit and gives Available, while 2 lacks it and gives NoMonitors.
    const unsigned types = reply.arguments().at(0).value<QDBusVariant>().variant().toUInt();
    return (types & kMonitorSource) ? PortalState::Available : PortalState::NoMonitors;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// What is known of the session, and the thread asking the portal.
struct Probe {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<DisplaySession> session;
    std::uint64_t generation = 0;  // a later probe or setting wins over an earlier probe's answer
    // The running portal probe, if any; it is joined before a new one starts and by
    // finishDisplaySessionProbe.
    std::thread thread;
    // Joins at static destruction a probe that nothing joined before.
    ~Probe() {
        if (thread.joinable()) thread.join();
    }
};
// One function-local instance, shared by every caller and by the probe thread.
Probe& probe() {
    static Probe p;
    return p;
}

// Before the QGuiApplication exists qGuiApp is null and qtPlatform stays empty.
SessionFacts gatherFacts() {
    SessionFacts f;
    f.xdgSessionType = env("XDG_SESSION_TYPE");
    f.waylandDisplay = env("WAYLAND_DISPLAY");
    f.x11Display = env("DISPLAY");
    if (qGuiApp) f.qtPlatform = QGuiApplication::platformName().toStdString();
    f.portalCaptureBuilt = true;  // the capture library always reads PipeWire
    return f;
}

void logDecision(const DisplaySession& s, const SessionFacts& f) {
    spdlog::info("[Session] {} (XDG_SESSION_TYPE '{}', WAYLAND_DISPLAY '{}', DISPLAY '{}', Qt '{}')", s.describe(),
                 f.xdgSessionType, f.waylandDisplay, f.x11Display, f.qtPlatform);
}

}  // namespace

std::string DisplaySession::describe() const {
    std::string s;
    switch (kind) {
        case SessionKind::X11: s = "X11"; break;
        case SessionKind::Wayland: s = onXWayland ? "Wayland (windows on XWayland)" : "Wayland"; break;
        case SessionKind::Unknown: s = "no known display session"; break;
    }
    switch (capture) {
        case CaptureMethod::X11Grab: s += ", screen from the X server"; break;
        case CaptureMethod::Portal: s += ", screen through the ScreenCast portal"; break;
        case CaptureMethod::None:
            s += checking ? ", asking the ScreenCast portal" : ", the screen cannot be captured";
            break;
    }
    return s;
}

// Every kind but Wayland, Unknown included, keeps X11Grab and none of the flags. On Wayland an
// empty or non-wayland Qt platform counts as XWayland; capture goes through the portal only when
// it answered Available and the build reads PipeWire, otherwise the flags record whether the
// answer is still pending or timed out.
DisplaySession decideDisplaySession(const SessionFacts& facts) {
    DisplaySession s;
    s.kind = kindOf(facts);
    if (s.kind != SessionKind::Wayland) {
        s.capture = CaptureMethod::X11Grab;  // as ever, also where no session is known
        return s;
    }
    s.onXWayland = !startsWith(lower(facts.qtPlatform), "wayland");
    if (facts.portal == PortalState::Available && facts.portalCaptureBuilt) {
        s.capture = CaptureMethod::Portal;
    } else {
        s.capture = CaptureMethod::None;
        s.checking = facts.portal == PortalState::Asking;
        s.portalSilent = facts.portal == PortalState::NoReply;
        s.captureProblem = portalProblem(facts.portal, facts.portalCaptureBuilt);
    }
    return s;
}

// Example: XDG_SESSION_TYPE "wayland" with DISPLAY ":0" and nothing chosen gives "xcb;wayland";
// the same without DISPLAY, an X11 session, or any chosen platform gives an empty string.
std::string windowPlatformFor(const SessionFacts& facts, const std::string& chosen) {
    if (!chosen.empty()) return {};
    // Qt has not started yet, so its platform must not settle the kind; only the environment does.
    SessionFacts withoutQt = facts;
    withoutQt.qtPlatform.clear();
    if (kindOf(withoutQt) != SessionKind::Wayland || facts.x11Display.empty()) return {};
    // XWayland first; where it cannot be reached (it did not start, its key
    // is not ours) Qt goes on to its Wayland platform rather than giving up.
    return "xcb;wayland";
}

std::string chooseWindowPlatform(int argc, char** argv) {
    std::string chosen = env("QT_QPA_PLATFORM");
    // `i + 1 < argc` keeps argv[i + 1] in range, so a trailing -platform with no value is ignored;
    // the environment variable, read first, wins over the command line.
    for (int i = 1; i + 1 < argc && chosen.empty(); ++i) {
        const std::string a = argv[i];
        if (a == "-platform" || a == "--platform") chosen = argv[i + 1];
    }
    SessionFacts facts = gatherFacts();
    facts.qtPlatform.clear();
    const std::string platform = windowPlatformFor(facts, chosen);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): called in main before the application object and its threads
    if (!platform.empty()) setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    return platform;
}

// Joins any earlier probe thread outside the lock, because that thread takes the same lock to
// store its answer and joining it while holding the lock would deadlock.
void startDisplaySessionProbe(std::function<void()> whenKnown) {
    Probe& p = probe();
    std::thread previous;
    {
        std::lock_guard lock(p.mutex);
        previous = std::move(p.thread);
    }
    if (previous.joinable()) previous.join();

    SessionFacts facts = gatherFacts();
    // The portal is asked only where it is the one way to the screen.
    if (kindOf(facts) != SessionKind::Wayland) {
        const DisplaySession decided = decideDisplaySession(facts);
        {
            std::lock_guard lock(p.mutex);
            p.session = decided;
            ++p.generation;
        }
        p.answered.notify_all();
        logDecision(decided, facts);
        // Off Wayland the callback runs at once on the caller's thread, after the lock is
        // released.
        if (whenKnown) whenKnown();
        return;
    }
    facts.portal = PortalState::Asking;
    // The lock stays held until this function returns, so the new thread cannot store its answer
    // before the `checking` session and its generation are in place.
    std::lock_guard lock(p.mutex);
    p.session = decideDisplaySession(facts);
    const std::uint64_t generation = ++p.generation;
    // Facts and the generation are copied into the thread; when a later probe or
    // setCurrentDisplaySession has raised the generation before the answer comes, the answer is
    // still logged and whenKnown still runs, but the stored session is left alone.
    p.thread = std::thread([facts, generation, whenKnown = std::move(whenKnown)]() mutable {
        facts.portal = probePortal();
        const DisplaySession decided = decideDisplaySession(facts);
        Probe& p = probe();
        {
            std::lock_guard lock(p.mutex);
            if (p.generation == generation) p.session = decided;
        }
        p.answered.notify_all();
        logDecision(decided, facts);
        if (whenKnown) whenKnown();
    });
}

bool askSilentPortalAgain(std::function<void()> whenKnown) {
    // Only a session whose last probe timed out (NoReply) is asked again; any other state returns
    // false and starts nothing.
    if (!currentDisplaySession().portalSilent) return false;
    spdlog::info("[Session] The desktop portal did not answer before: asking it again");
    startDisplaySessionProbe(std::move(whenKnown));
    return true;
}

// When nothing has probed yet this starts the probe, which stores a session in both of its
// branches before returning (the final one off Wayland, a `checking` one on it), so the second
// read finds a value.
DisplaySession currentDisplaySession() {
    Probe& p = probe();
    {
        std::lock_guard lock(p.mutex);
        if (p.session) return *p.session;
    }
    startDisplaySessionProbe();
    std::lock_guard lock(p.mutex);
    return *p.session;
}

DisplaySession awaitDisplaySession(std::chrono::milliseconds timeout) {
    DisplaySession now = currentDisplaySession();
    // The main thread never blocks here; it gets the `checking` session and learns the answer
    // later.
    if (!now.checking || isMainThread()) return now;
    Probe& p = probe();
    std::unique_lock lock(p.mutex);
    // Wakes on each notify but goes on only once a non-checking session is stored; after the
    // timeout the returned session may still be `checking`.
    p.answered.wait_for(lock, timeout, [&p] { return p.session && !p.session->checking; });
    return *p.session;
}

// Takes the thread under the lock but joins it outside, since the probe thread needs the lock to
// finish.
void finishDisplaySessionProbe() {
    Probe& p = probe();
    std::thread running;
    {
        std::lock_guard lock(p.mutex);
        running = std::move(p.thread);
    }
    if (running.joinable()) running.join();
}

namespace {
// Function-local statics, so the text and its mutex exist on first use from any thread; the getter
// below returns a copy taken under the lock.
std::mutex& shareProblemMutex() {
    static std::mutex m;
    return m;
}
std::string& shareProblem() {
    static std::string text;
    return text;
}
}  // namespace

std::string screenShareProblem() {
    std::lock_guard lock(shareProblemMutex());
    return shareProblem();
}

void setScreenShareProblem(std::string problem) {
    std::lock_guard lock(shareProblemMutex());
    shareProblem() = std::move(problem);
}

// Raising the generation makes a probe still running keep its answer out, so this value stays;
// waiters are woken to see it.
void setCurrentDisplaySession(const DisplaySession& session) {
    Probe& p = probe();
    {
        std::lock_guard lock(p.mutex);
        p.session = session;
        ++p.generation;
    }
    p.answered.notify_all();
}

}  // namespace pm
