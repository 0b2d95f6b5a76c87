#pragma once
// The button presses of every application on the desktop, watched as they
// happen: observation only, nothing is taken from the application that gets
// them. The window system chosen at start-up gives the one its desktop has
// (WindowSystem::inputWatch): the X server's where our windows are X11
// clients (X11, or a Wayland session's XWayland, which sees the presses on X
// windows only), none on Qt's Wayland platform. The capture draws its click
// rings from it. Any thread.
#include <functional>
#include <memory>

namespace pm {

// One press of a pointer button, where the pointer was: the screen's pixels
// (the X root window's).
struct PointerPress {
    int x = 0, y = 0;
};

class InputWatch {
public:
    // What a watch is known by: it ends when this is destroyed, and no
    // callback runs after that.
    class Watching {
    public:
        virtual ~Watching() = default;
    };

    virtual ~InputWatch() = default;

    // Calls `onPress` at every press, on a thread of the watch's own. Null
    // when the presses cannot be seen (no display, or one whose server
    // cannot tell them).
    virtual std::unique_ptr<Watching> watchButtonPresses(std::function<void(const PointerPress&)> onPress) = 0;
};

// Sees nothing: every watch is null.
class NoInputWatch final : public InputWatch {
public:
    std::unique_ptr<Watching> watchButtonPresses(std::function<void(const PointerPress&)>) override { return nullptr; }
};

}  // namespace pm
