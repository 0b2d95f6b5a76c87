#pragma once
// Chooses, once at start-up, the implementations of the desktop platform's
// interfaces (platform/window_system.h, platform/desktop_shell.h) for the
// session the program runs in, and installs them. Where our windows are X11 clients (an X11 session, or
// a Wayland session's XWayland, see platform/display_session): the X server's.
// On Qt's Wayland platform: the Wayland one (a Wayland platform of its own
// plugs in here). Anywhere else (Qt's offscreen platform): the null one.
// The desktop shell is the freedesktop one wherever there is a desktop.
#include <string>

namespace pm {

enum class DesktopPlatformKind { X11, Wayland, None };

// The platform for our windows' Qt platform ("xcb", "wayland", "offscreen"...).
DesktopPlatformKind desktopPlatformFor(const std::string& qtPlatform);

// Chooses and installs the platform; once the QGuiApplication exists, on the
// main thread. Returns the kind installed.
DesktopPlatformKind chooseDesktopPlatform();

}  // namespace pm
