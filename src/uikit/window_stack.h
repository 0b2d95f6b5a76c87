#pragma once
// Keeps this application's floating top-level windows above the windows of
// other applications and stacked among themselves by a numeric level (higher
// levels above lower ones).
//
// The desktop has no window levels: a registered window gets the stay-on-top
// hint (_NET_WM_STATE_ABOVE on X11, honoured by window managers), and whenever
// one of the registered windows is shown or changes level, all visible
// registered windows are raised in ascending level order, so that the highest
// ends on top. Within one level the window shown or levelled last ends on top.
// A window that bypasses the window manager is then put below the next higher
// one through the window system (platform/window_system).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace pm {

class TimerFactory;
class WindowSystem;

struct StackEntry {
    int level = 0;
    std::uint64_t sequence = 0;  // larger: shown or levelled later
};

// The order in which to raise the entries (indices into `entries`) so that
// they end stacked by level, bottom first.
std::vector<std::size_t> raiseOrder(const std::vector<StackEntry>& entries);

class WindowStack {
public:
    // The stack of our windows on `windows`, the window system they are on,
    // with `timers`, the timers of the menus that take their level in it
    // (both made once by the program's start-up, which keeps them).
    WindowStack(WindowSystem& windows, TimerFactory& timers);
    ~WindowStack();
    WindowStack(const WindowStack&) = delete;
    WindowStack& operator=(const WindowStack&) = delete;

    // Registers a top-level window at the level (or moves it to a new level)
    // and restacks. A level of 0 or less is an ordinary window again: it is
    // removed from the stack and loses the stay-on-top hint.
    void setLevel(QWidget* window, int level);
    // Forgets the window (also done when it is destroyed).
    void remove(QWidget* window);
    std::optional<int> level(const QWidget* window) const;
    // Raises the visible registered windows in level order.
    void restack();
    // The registered windows, bottom first.
    std::vector<QWidget*> stackingOrder() const;
    // The window system the windows are on.
    WindowSystem& windowSystem() const { return windows_; }
    // The timers of the windows in the stack (a menu's delayed report).
    TimerFactory& timers() const { return timers_; }

private:
    WindowSystem& windows_;
    TimerFactory& timers_;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pm
