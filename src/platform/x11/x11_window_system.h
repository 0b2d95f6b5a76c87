#pragma once
// The window system of an X server (an X11 session, or our windows on a
// Wayland session's XWayland), over Qt's own X connection.
#include <memory>

#include "platform/window_system.h"

namespace pm::x11 {

// Null when Qt does not run on an X server (its platform is not "xcb").
std::shared_ptr<WindowSystem> makeWindowSystem();

}  // namespace pm::x11
