/*
 * Adapts the global XInput2 monitor to InputWatch. Each watchButtonPresses call starts a monitor
 * of its own that selects button events only, keeps the ButtonDown events and forwards their x and
 * y as a PointerPress. The returned Watching owns that monitor, and destroying it stops the
 * monitor.
 */
#include "platform/x11/x11_input_watch.h"

#include "platform/x11/global_input_monitor.h"

namespace pm::x11 {
namespace {

class MonitorWatching final : public InputWatch::Watching {
public:
    explicit MonitorWatching(std::unique_ptr<GlobalInputMonitor> monitor) : monitor_(std::move(monitor)) {}
    // monitor_ is never null: the only code that makes a MonitorWatching passes it a started
    // monitor.
    ~MonitorWatching() override { monitor_->stop(); }

private:
    std::unique_ptr<GlobalInputMonitor> monitor_;
};

class X11InputWatch final : public InputWatch {
public:
    explicit X11InputWatch(std::string displayName) : displayName_(std::move(displayName)) {}

    std::unique_ptr<Watching> watchButtonPresses(std::function<void(const PointerPress&)> onPress) override {
        GlobalInputSelection selection;
        selection.buttons = true;
        auto monitor = GlobalInputMonitor::start(
            selection,
            [onPress = std::move(onPress)](const GlobalInput& e) {
                if (e.kind == GlobalInput::Kind::ButtonDown) onPress(PointerPress{e.x, e.y});
            },
            displayName_);
        // If the monitor cannot start, the caller gets no watch at all.
        if (!monitor) return nullptr;
        return std::make_unique<MonitorWatching>(std::move(monitor));
    }

private:
    const std::string displayName_;
};

}  // namespace

std::shared_ptr<InputWatch> makeInputWatch(std::string displayName) {
    return std::make_shared<X11InputWatch>(std::move(displayName));
}

}  // namespace pm::x11
