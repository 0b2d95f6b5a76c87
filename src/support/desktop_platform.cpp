#include "support/desktop_platform.h"

#include <QGuiApplication>

#include <spdlog/spdlog.h>

#include "platform/desktop_shell.h"
#include "platform/window_system.h"
#include "platform/x11/x11_window_system.h"

namespace pm {

DesktopPlatformKind desktopPlatformFor(const std::string& qtPlatform) {
    if (qtPlatform == "xcb") return DesktopPlatformKind::X11;
    if (qtPlatform.rfind("wayland", 0) == 0) return DesktopPlatformKind::Wayland;
    return DesktopPlatformKind::None;
}

DesktopPlatform chooseDesktopPlatform() {
    // A QCoreApplication has no windows (and qGuiApp is not null then).
    const bool gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
    const std::string qtPlatform = gui ? QGuiApplication::platformName().toStdString() : std::string();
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
    DesktopPlatform chosen;
    chosen.kind = kind;
    if (windows) chosen.windows = std::move(windows);
    // The desktop's services are the freedesktop ones wherever our windows
    // are on a desktop; Qt's offscreen platform (and no GUI) has none.
    const bool onADesktop = gui && qtPlatform != "offscreen" && qtPlatform != "minimal";
    if (onADesktop) chosen.shell = std::make_shared<FreedesktopShell>();
    spdlog::info("[Platform] Windows on Qt's \"{}\" platform: the {} window system, {}", qtPlatform,
                 chosen.windows->name(), onADesktop ? "the freedesktop services" : "no desktop services");
    return chosen;
}

}  // namespace pm
