#pragma once
// The desktop portal's ScreenCast interface (org.freedesktop.portal.ScreenCast)
// through QtDBus: a session with one monitor, the cursor drawn into the
// pictures when asked, and the PipeWire remote that carries them.
//
// The desktop may show its chooser at Start. With a restore token from an
// earlier session (kept in the configuration folder, see restoreTokenFile())
// a portal of version 4 or later restores the choice without asking.
//
// While a session shares, the desktop may close it (GNOME's top bar offers
// the user a button to stop the sharing): closedByDesktop() tells.
//
// A start that waits for the desktop (its dialog open) is ended from another
// thread by cancel(), which closes the pending request and the session at
// once: the dialog goes, and a Share pressed in it later shares nothing.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace pm::capture_detail {

struct PortalStreamInfo {
    int pipeWireFd = -1;        // the remote, ours to close
    std::uint32_t node = 0;     // the stream's PipeWire node
    int width = 0, height = 0;  // the monitor's size, when the portal says it
    // Where the monitor sits on the desktop (its top-left corner, in the
    // desktop's coordinates), when the portal says it.
    std::optional<std::pair<int, int>> position;
};

// Why a start got no screen.
struct PortalFailure {
    bool cancelled = false;  // the user cancelled the desktop's dialog
    bool stopped = false;    // cancel() ended the start: the program's own stop
    std::string text;        // what failed, in the portal's own words where it gave any
    // Seconds from asking Start to its answer (where Start was asked).
    double startAnsweredAfter = -1;
};

class SessionClosedWatch;
struct PendingStart;

class PortalScreenCast {
public:
    PortalScreenCast();
    ~PortalScreenCast();
    PortalScreenCast(const PortalScreenCast&) = delete;
    PortalScreenCast& operator=(const PortalScreenCast&) = delete;

    // Creates the session, selects a monitor, starts it and opens the
    // PipeWire remote. Blocks (the chooser may wait for the user, at most
    // `chooserTimeoutMs`); any thread. None on failure, with `failure` set.
    std::optional<PortalStreamInfo> start(bool showCursor, int chooserTimeoutMs, PortalFailure* failure);
    // Closes the portal session (also done by the destructor).
    void close();
    // Ends the start under way, if any, without waiting for it: closes its
    // pending request (the desktop's dialog goes) and its session. That
    // start, and any start after it, shares nothing. Any thread.
    void cancel();
    // True once the desktop closed the session this start opened. Any thread.
    bool closedByDesktop() const { return closed_ && *closed_; }

    // Where the restore token is kept ($XDG_CONFIG_HOME/Pelmarot).
    static std::filesystem::path restoreTokenFile();

private:
    std::optional<PortalStreamInfo> open(bool showCursor, int chooserTimeoutMs, PortalFailure& failure);

    std::string sessionHandle_;
    // What cancel() closes, shared with the starting thread.
    const std::shared_ptr<PendingStart> pending_;
    std::shared_ptr<std::atomic<bool>> closed_;
    std::unique_ptr<SessionClosedWatch> closedWatch_;
};

}  // namespace pm::capture_detail
