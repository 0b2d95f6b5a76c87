#pragma once
// Chooses, once at start-up, the implementations of the desktop platform's
// interfaces (platform/window_system.h, platform/desktop_shell.h) for the
// session the program runs in; main keeps them and hands them down. Where our windows are X11 clients (an X11 session,
// or a Wayland session's XWayland, see platform/display_session): the X server's. On Qt's Wayland platform: the Wayland
// one (a Wayland platform of its own plugs in here). Anywhere else (Qt's offscreen platform): the null one. The desktop
// shell is the freedesktop one wherever there is a desktop.
#include <memory>
#include <string>

#include "platform/desktop_shell.h"
#include "platform/window_system.h"

namespace pm {

enum class DesktopPlatformKind { X11, Wayland, None };

// What was chosen: never null (the null window system and the null shell
// where nothing else is available).
struct DesktopPlatform {
    DesktopPlatformKind kind = DesktopPlatformKind::None;
    std::shared_ptr<WindowSystem> windows = std::make_shared<NullWindowSystem>();
    std::shared_ptr<DesktopShell> shell = std::make_shared<NullDesktopShell>();
};

// The platform for our windows' Qt platform ("xcb", "wayland", "offscreen"...).
DesktopPlatformKind desktopPlatformFor(const std::string& qtPlatform);

// Chooses the platform; once the QGuiApplication exists, on the main thread.
DesktopPlatform chooseDesktopPlatform();

}  // namespace pm
