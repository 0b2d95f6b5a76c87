#include "platform/x11/x11_window_system.h"

#include <qguiapplication_platform.h>
#include <QGuiApplication>
#include <QWidget>

#include "platform/x11/canvas_overlay.h"
#include "platform/x11/desktop_switch.h"
#include "platform/x11/key_grab.h"

// After Qt: Xlib's macros (None, Bool, Status) clash with Qt's names.
#include <xcb/xcb.h>

namespace pm::x11 {
namespace {

class KeyGrabWatch : public WindowSystemWatch {
public:
    explicit KeyGrabWatch(std::unique_ptr<KeyGrab> grab) : grab_(std::move(grab)) {}

private:
    std::unique_ptr<KeyGrab> grab_;
};

class X11WindowSystem : public WindowSystem {
public:
    explicit X11WindowSystem(const QtConnection& x) : x_(x) {}

    std::string name() const override { return "X11"; }
    bool placesWindows() const override { return true; }
    bool compositing() override { return compositingManagerRunning(x_); }

    bool keepBelow(QWidget* window, QWidget* above) override {
        const std::uint32_t sibling = topLevelOf(x_, above->winId());
        if (!sibling) return true;
        const uint32_t values[] = {sibling, XCB_STACK_MODE_BELOW};
        xcb_configure_window(x_.connection, static_cast<xcb_window_t>(window->winId()),
                             XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
        xcb_flush(x_.connection);
        return true;
    }

    void setWindowShape(WId window, const QRegion& region) override { x11::setWindowShape(x_, window, region); }
    void clearWindowShape(WId window) override { x11::clearWindowShape(x_, window); }
    void setWindowInputShape(std::uint32_t window, const QRegion& region) override {
        x11::setWindowInputShape(x_, window, region);
    }
    QRegion dockWindowsRegion() override { return x11::dockWindowsRegion(x_); }
    QImage grabScreen(const QRect& rect) override { return x11::grabScreen(x_, rect); }
    QImage grabBelowWindow(WId window, const QRect& rect) override { return x11::grabBelowWindow(x_, window, rect); }

    std::unique_ptr<PointerWindow> makePointerWindow(const QRect& geometry, PointerWindow::Handler onInput) override {
        auto window = std::make_unique<InputOnlyWindow>(x_, geometry, std::move(onInput));
        if (!window->window()) return nullptr;
        return window;
    }
    std::unique_ptr<WindowSystemWatch> watchDesktopSwitches(std::function<void()> onSwitch) override {
        return std::make_unique<DesktopSwitchWatcher>(x_, std::move(onSwitch));
    }
    std::unique_ptr<WindowSystemWatch> grabKey(std::uint32_t keysym, std::function<void()> onPress) override {
        auto grab = KeyGrab::start(keysym, std::move(onPress));
        if (!grab) return nullptr;
        return std::make_unique<KeyGrabWatch>(std::move(grab));
    }
    bool watchesOtherApplications() const override { return true; }

private:
    QtConnection x_;
};

}  // namespace

std::shared_ptr<WindowSystem> makeWindowSystem() {
    auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto* app = gui ? gui->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!app || !app->display() || !app->connection()) return nullptr;
    return std::make_shared<X11WindowSystem>(QtConnection{app->display(), app->connection()});
}

}  // namespace pm::x11
