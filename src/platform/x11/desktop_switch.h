#pragma once
// Tells when the user switches to another virtual desktop (the X root
// window's _NET_CURRENT_DESKTOP changes).
#include <QAbstractNativeEventFilter>
#include <cstdint>
#include <functional>

#include "platform/x11/canvas_overlay.h"

namespace pm::x11 {

class DesktopSwitchWatcher : public QAbstractNativeEventFilter, public WindowSystemWatch {
public:
    // Installs itself on the application.
    DesktopSwitchWatcher(const QtConnection& x, std::function<void()> onSwitch);
    ~DesktopSwitchWatcher() override;
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    std::function<void()> onSwitch_;
    std::uint32_t atom_ = 0;
};

}  // namespace pm::x11
