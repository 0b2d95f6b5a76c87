#include "support/desktop_platform.h"

#include <QGuiApplication>

#include <spdlog/spdlog.h>

#include "platform/window_system.h"
#include "platform/x11/x11_window_system.h"

namespace pm {

DesktopPlatformKind desktopPlatformFor(const std::string& qtPlatform) {
    if (qtPlatform == "xcb") return DesktopPlatformKind::X11;
    if (qtPlatform.rfind("wayland", 0) == 0) return DesktopPlatformKind::Wayland;
    return DesktopPlatformKind::None;
}

DesktopPlatformKind chooseDesktopPlatform() {
    const std::string qtPlatform = qGuiApp ? QGuiApplication::platformName().toStdString() : std::string();
    DesktopPlatformKind kind = desktopPlatformFor(qtPlatform);
    std::shared_ptr<WindowSystem> windows;
    switch (kind) {
        case DesktopPlatformKind::X11:
            windows = x11::makeWindowSystem();
            if (!windows) kind = DesktopPlatformKind::None;
            break;
        case DesktopPlatformKind::Wayland: windows = std::make_shared<WaylandWindowSystem>(); break;
        case DesktopPlatformKind::None: break;
    }
    setWindowSystem(std::move(windows));
    spdlog::info("[Platform] Windows on Qt's \"{}\" platform: the {} window system", qtPlatform, windowSystem().name());
    return kind;
}

}  // namespace pm
