#pragma once
// Window levels of the floating windows (desktop controller, camera picture,
// drawing canvas, drop-down menus, in-app notifications). They stay above the
// windows of other applications and in a fixed order among themselves,
// counted from the status-bar level 25. Higher levels stack above lower ones.
//
// The level arithmetic is plain; uikit/window_level.h applies a level to a
// window through the window stack.
#include <compare>

namespace pm {

// How the camera picture is shown; stored under "cameraFrame".
enum class CameraMode : int { MiniCircular = 0, FullScreen = 1, MiniOval = 2 };

struct WindowLevel {
    int rawValue = 0;
    constexpr auto operator<=>(const WindowLevel&) const = default;

    static const WindowLevel normal;            // 0: ordinary windows
    static const WindowLevel modalPanel;        // 8: the application's modal alert
    static const WindowLevel statusBar;         // 25: the tray's status items (reference)
    static const WindowLevel annotationCanvas;  // status bar - 1 (24)
    static const WindowLevel dropdownMenu;      // status bar + 5 (30)
    static const WindowLevel notification;      // status bar + 5 + 1 (31): in-app notifications

    // The desktop controller: status bar + 3 (28) with the full-screen
    // camera, status bar + 4 (29) with a small camera.
    static constexpr WindowLevel desktopController(CameraMode mode);
    // The camera picture: status bar - 2 (23) full screen, so that drawings
    // show over it; status bar + 5 (30) for the small camera.
    static constexpr WindowLevel cameraPreview(CameraMode frame);
};

inline constexpr WindowLevel WindowLevel::normal{0};
inline constexpr WindowLevel WindowLevel::modalPanel{8};
inline constexpr WindowLevel WindowLevel::statusBar{25};
inline constexpr WindowLevel WindowLevel::annotationCanvas{25 - 1};
inline constexpr WindowLevel WindowLevel::dropdownMenu{25 + 5};
inline constexpr WindowLevel WindowLevel::notification{25 + 5 + 1};

constexpr WindowLevel WindowLevel::desktopController(CameraMode mode) {
    return WindowLevel{statusBar.rawValue + (mode == CameraMode::FullScreen ? 3 : 4)};
}

constexpr WindowLevel WindowLevel::cameraPreview(CameraMode frame) {
    return WindowLevel{frame == CameraMode::FullScreen ? statusBar.rawValue - 2 : statusBar.rawValue + 5};
}

}  // namespace pm
