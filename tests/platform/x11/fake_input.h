#pragma once
// Real input made through XTest on a given display, and plain X windows that
// pass for another application's or for one of ours (by _NET_WM_PID).
// Header only; include after Qt headers (Xlib defines clashing macros).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pm::test {

class FakeInput {
public:
    explicit FakeInput(const std::string& displayName) : display_(XOpenDisplay(displayName.c_str())) {}
    ~FakeInput() {
        if (!display_) return;
        for (Window w : windows_) XDestroyWindow(display_, w);
        XCloseDisplay(display_);
    }
    FakeInput(const FakeInput&) = delete;
    FakeInput& operator=(const FakeInput&) = delete;

    bool ok() const { return display_ != nullptr; }
    Display* display() const { return display_; }

    void moveTo(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XSync(display_, False);
    }
    // Presses and releases an X button (1 left, 2 middle, 3 right) at x, y.
    void click(int x, int y, unsigned button = 1) {
        moveTo(x, y);
        XTestFakeButtonEvent(display_, button, True, CurrentTime);
        XTestFakeButtonEvent(display_, button, False, CurrentTime);
        XSync(display_, False);
    }
    void pressKey(KeySym keysym) {
        const KeyCode code = XKeysymToKeycode(display_, keysym);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XSync(display_, False);
    }
    // A mapped top-level window; with ownPid it carries this process's pid.
    Window makeWindow(int x, int y, int w, int h, bool ownPid) {
        Window win = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, w, h, 0, 0, 0);
        if (ownPid) {
            const unsigned long pid = static_cast<unsigned long>(::getpid());
            XChangeProperty(display_, win, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        }
        XMapRaised(display_, win);
        XSync(display_, False);
        windows_.push_back(win);
        return win;
    }

private:
    Display* display_;
    std::vector<Window> windows_;
};

}  // namespace pm::test
