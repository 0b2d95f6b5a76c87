#pragma once
// The desktop portal's ScreenCast interface (org.freedesktop.portal.ScreenCast)
// through QtDBus: a session with one monitor, the cursor drawn into the
// pictures when asked, and the PipeWire remote that carries them.
//
// The desktop may show its chooser at Start. With a restore token from an
// earlier session (kept in the configuration folder, see restoreTokenFile())
// a portal of version 4 or later restores the choice without asking.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pm::capture_detail {

struct PortalStreamInfo {
    int pipeWireFd = -1;        // the remote, ours to close
    std::uint32_t node = 0;     // the stream's PipeWire node
    int width = 0, height = 0;  // the monitor's size, when the portal says it
};

class PortalScreenCast {
public:
    PortalScreenCast();
    ~PortalScreenCast();
    PortalScreenCast(const PortalScreenCast&) = delete;
    PortalScreenCast& operator=(const PortalScreenCast&) = delete;

    // Creates the session, selects a monitor, starts it and opens the
    // PipeWire remote. Blocks (the chooser may wait for the user, at most
    // `chooserTimeoutMs`); any thread. None on failure, with `error` set.
    std::optional<PortalStreamInfo> start(bool showCursor, int chooserTimeoutMs, std::string* error);
    // Closes the portal session (also done by the destructor).
    void close();

    // Where the restore token is kept ($XDG_CONFIG_HOME/Pelmarot).
    static std::filesystem::path restoreTokenFile();

private:
    std::string sessionHandle_;
};

}  // namespace pm::capture_detail
