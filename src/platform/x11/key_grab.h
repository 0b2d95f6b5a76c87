#pragma once
// Takes one key from every application on the X display: a passive grab of
// the key on the root window, pressed alone (Caps Lock and Num Lock may be
// on), on a private connection. While the grab holds, presses of that key go
// to us and to no window, whichever has the keyboard; the same key with
// Shift, Control, Alt or Super still reaches the focused window.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pm::x11 {

class KeyGrab {
public:
    // Called on the main queue once for each press (auto-repeats included).
    using Callback = std::function<void()>;

    // Grabs the keys that type `keysym` (an X keysym, e.g. 0xff1b Escape) on
    // the display (empty: monitoredDisplayName()). Main thread only. Null when
    // there is no display, no key types the keysym, or another client holds
    // the grab already.
    static std::unique_ptr<KeyGrab> start(std::uint32_t keysym, Callback onPress, const std::string& displayName = {});

    // Gives the key back; no callback runs once this returns.
    ~KeyGrab();
    KeyGrab(const KeyGrab&) = delete;
    KeyGrab& operator=(const KeyGrab&) = delete;

    struct Impl;

private:
    explicit KeyGrab(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pm::x11
