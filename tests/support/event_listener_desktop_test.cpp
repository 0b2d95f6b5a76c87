// EventListener on real X input. Global monitors watch a private X server
// that the test drives with XTest, so that its clicks and keys stay away
// from the tests running beside it; local monitors get key events from the
// X server on the test desktop, addressed to our window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/dispatch.h"
// Before the X11 headers, whose macros clash with its names.
#include "uikit/test_window_stack.h"
#include "platform/x11/fake_input.h"
#include "platform/x11/global_input_monitor.h"
#include "platform/x11/private_x_server.h"
#include "support/event_listener.h"
#include "support/test_util.h"

#include <X11/XKBlib.h>

namespace pm {
namespace {

class GlobalMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << "Xvfb could not be started";
        input_ = std::make_unique<test::FakeInput>(server_.name());
        ASSERT_TRUE(input_->ok());
        x11::setMonitoredDisplayName(server_.name());
    }
    void TearDown() override {
        x11::setMonitoredDisplayName("");
        input_.reset();
    }

    test::PrivateXServer server_;
    std::unique_ptr<test::FakeInput> input_;
};

TEST_F(GlobalMonitorTest, SeesClicksAndKeysOnTheMainQueue) {
    std::vector<Event> mouse, keys;
    bool onMain = true;
    auto mouseListener =
        EventListener::withHandler(kEventMaskLeftMouseDown | kEventMaskRightMouseDown, [&](std::optional<Event> e) {
            onMain = onMain && isMainThread();
            mouse.push_back(*e);
        });
    auto keyListener = EventListener::withHandler(kEventMaskKeyDown, [&](std::optional<Event> e) {
        onMain = onMain && isMainThread();
        keys.push_back(*e);
    });
    mouseListener->startGlobal();
    keyListener->startGlobal();
    ASSERT_NE(mouseListener->monitor(), nullptr);
    ASSERT_NE(keyListener->monitor(), nullptr);

    input_->click(120, 80, 1);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return mouse.size() == 1; }));
    input_->click(200, 90, 3);
    input_->pressKey(XK_q);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return mouse.size() == 2 && keys.size() == 1; }));

    EXPECT_TRUE(onMain);
    EXPECT_EQ(mouse[0].type, EventType::LeftMouseDown);
    EXPECT_EQ(mouse[0].locationInScreen, (ScreenPoint{120, 80}));
    EXPECT_EQ(mouse[1].type, EventType::RightMouseDown);
    EXPECT_EQ(mouse[1].buttonNumber, 1);
    EXPECT_EQ(keys[0].type, EventType::KeyDown);
    EXPECT_EQ(keys[0].keyCode, Qt::Key_Q);
    EXPECT_EQ(keys[0].characters, "q");
}

TEST_F(GlobalMonitorTest, StoppedOrReleasedListenerSeesNothing) {
    int stoppedCalls = 0, releasedCalls = 0, runningCalls = 0;
    auto stopped = EventListener::withHandler(kEventMaskLeftMouseDown, [&](std::optional<Event>) { ++stoppedCalls; });
    auto released = EventListener::withHandler(kEventMaskLeftMouseDown, [&](std::optional<Event>) { ++releasedCalls; });
    auto running = EventListener::withHandler(kEventMaskLeftMouseDown, [&](std::optional<Event>) { ++runningCalls; });
    stopped->startGlobal();
    released->startGlobal();
    running->startGlobal();
    stopped->stop();
    EXPECT_EQ(stopped->monitor(), nullptr);
    released.reset();

    input_->click(30, 30);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return runningCalls == 1; }));
    EXPECT_EQ(stoppedCalls, 0);
    EXPECT_EQ(releasedCalls, 0);
}

// Events read before stop() but not yet handled on the main queue are dropped.
TEST_F(GlobalMonitorTest, StopDropsEventsAlreadyOnTheirWay) {
    int calls = 0;
    auto listener = EventListener::withHandler(kEventMaskLeftMouseDown, [&](std::optional<Event>) { ++calls; });
    listener->startGlobal();
    input_->click(30, 30);
    // Give the reader time to hand the event over without running the main
    // queue: wait until a second monitor has read a later click. Whether or
    // not the first reader got that far, no handler may run after stop().
    std::atomic<bool> read{false};
    auto probe = x11::GlobalInputMonitor::start({.buttons = true}, [&](const x11::GlobalInput&) { read = true; });
    input_->click(31, 31);
    while (!read) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    probe->stop();
    listener->stop();
    test::runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(calls, 0);
}

TEST_F(GlobalMonitorTest, StartingTwiceKeepsOneMonitor) {
    int calls = 0;
    auto listener = EventListener::withHandler(kEventMaskLeftMouseDown, [&](std::optional<Event>) { ++calls; });
    auto witness = EventListener::withHandler(kEventMaskLeftMouseUp, [](std::optional<Event>) {});
    int ups = 0;
    witness->setHandler([&](std::optional<Event>) { ++ups; });
    listener->startGlobal();
    listener->startGlobal();
    witness->startGlobal();
    input_->click(40, 40);
    // The release comes after the press: once it is handled, both presses
    // would have been too.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return ups == 1; }));
    test::runMainLoopFor(std::chrono::milliseconds(20));
    EXPECT_EQ(calls, 1);
}

// ---- Escape taken from the whole desktop ------------------------------------

// A window of another program on the private server, with the keyboard.
class EscapeGrabTest : public GlobalMonitorTest {
protected:
    void SetUp() override {
        GlobalMonitorTest::SetUp();
        if (HasFatalFailure()) return;
        Display* d = input_->display();
        window_ = input_->makeWindow(10, 10, 200, 100, false);
        XSelectInput(d, window_, KeyPressMask);
        XSetInputFocus(d, window_, RevertToParent, CurrentTime);
        XSync(d, False);
    }
    // The keys (keysyms) that reached the window since the last look.
    std::vector<KeySym> windowKeys() {
        Display* d = input_->display();
        XSync(d, False);
        std::vector<KeySym> keys;
        XEvent ev;
        while (XCheckTypedWindowEvent(d, window_, KeyPress, &ev))
            keys.push_back(XkbKeycodeToKeysym(d, static_cast<KeyCode>(ev.xkey.keycode), 0, 0));
        return keys;
    }
    // Presses `key` with `held` down (each pressed before and released after).
    void chord(std::vector<KeySym> held, KeySym key) {
        Display* d = input_->display();
        for (KeySym h : held) XTestFakeKeyEvent(d, XKeysymToKeycode(d, h), True, CurrentTime);
        input_->pressKey(key);
        for (KeySym h : held) XTestFakeKeyEvent(d, XKeysymToKeycode(d, h), False, CurrentTime);
        XSync(d, False);
    }

    Window window_ = 0;
};

TEST_F(EscapeGrabTest, EscapeAloneIsTakenFromTheFocusedWindowUntilTheTokenGoes) {
    int escapes = 0;
    bool onMain = true;
    auto grab = grabEscapeKey(test::windowSystem(), [&] {
        onMain = onMain && isMainThread();
        ++escapes;
    });
    ASSERT_NE(grab, nullptr);

    // Escape alone, and with Caps Lock or Num Lock on, comes to us only.
    struct Case {
        const char* name;
        KeySym lock;  // toggled on before, off after; 0: none
    };
    const Case cases[] = {{"plain", 0}, {"caps lock", XK_Caps_Lock}, {"num lock", XK_Num_Lock}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.lock) input_->pressKey(c.lock);
        const int before = escapes;
        input_->pressKey(XK_Escape);
        ASSERT_TRUE(test::runMainLoopUntil([&] { return escapes == before + 1; }));
        const std::vector<KeySym> seen = windowKeys();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), XK_Escape), 0) << "the focused window saw Escape";
        if (c.lock) input_->pressKey(c.lock);
    }
    EXPECT_TRUE(onMain);
    windowKeys();

    // Other keys, and Escape with a modifier, still reach the window.
    input_->pressKey(XK_a);
    chord({XK_Shift_L}, XK_Escape);
    chord({XK_Control_L}, XK_Escape);
    EXPECT_EQ(windowKeys(), (std::vector<KeySym>{XK_a, XK_Shift_L, XK_Escape, XK_Control_L, XK_Escape}));
    test::runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(escapes, 3);

    // Once the token goes, Escape is the focused window's again, at once.
    grab.reset();
    input_->pressKey(XK_Escape);
    EXPECT_EQ(windowKeys(), std::vector<KeySym>{XK_Escape});
    test::runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(escapes, 3);
}

// The callback may give the key back; presses already read are then dropped.
TEST_F(EscapeGrabTest, TheCallbackMayEndTheGrab) {
    int escapes = 0;
    std::unique_ptr<EventMonitorToken> grab;
    grab = grabEscapeKey(test::windowSystem(), [&] {
        ++escapes;
        grab.reset();
    });
    ASSERT_NE(grab, nullptr);
    input_->pressKey(XK_Escape);
    input_->pressKey(XK_Escape);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return escapes == 1 && !grab; }));
    test::runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(escapes, 1);
    input_->pressKey(XK_Escape);
    EXPECT_EQ(windowKeys(), std::vector<KeySym>{XK_Escape});
}

// Another client that holds Escape keeps it: no grab.
TEST_F(EscapeGrabTest, AnEscapeHeldByAnotherClientIsNotTaken) {
    Display* d = input_->display();
    XGrabKey(d, XKeysymToKeycode(d, XK_Escape), 0, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    EXPECT_EQ(grabEscapeKey(test::windowSystem(), [] {}), nullptr);
    XUngrabKey(d, XKeysymToKeycode(d, XK_Escape), 0, DefaultRootWindow(d));
    XSync(d, False);
    EXPECT_NE(grabEscapeKey(test::windowSystem(), [] {}), nullptr);
}

TEST(EscapeGrabWithoutDisplay, IsRefused) {
    x11::setMonitoredDisplayName(":4094");
    EXPECT_EQ(grabEscapeKey(test::windowSystem(), [] {}), nullptr);
    x11::setMonitoredDisplayName("");
}

// ---- local monitors on the test desktop ------------------------------------

class LocalMonitorDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        xserver_ = std::make_unique<test::FakeInput>(std::getenv("DISPLAY"));
        ASSERT_TRUE(xserver_->ok());
        edit_ = std::make_unique<QLineEdit>();
        edit_->setGeometry(50, 50, 200, 30);
        edit_->show();
        edit_->activateWindow();
        edit_->setFocus();
        ASSERT_TRUE(
            test::runMainLoopUntil([&] { return edit_->windowHandle() && edit_->windowHandle()->isExposed(); }));
    }

    // A key press and release from the X server, sent to our window (focus
    // on the shared desktop may be anywhere).
    void typeKey(KeySym keysym) {
        Display* d = xserver_->display();
        XKeyEvent ev{};
        ev.display = d;
        ev.window = static_cast<Window>(edit_->winId());
        ev.root = DefaultRootWindow(d);
        ev.subwindow = None;
        ev.time = CurrentTime;
        ev.same_screen = True;
        ev.keycode = XKeysymToKeycode(d, keysym);
        ev.state = 0;
        for (int type : {KeyPress, KeyRelease}) {
            ev.type = type;
            XEvent xe;
            xe.xkey = ev;
            XSendEvent(d, ev.window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &xe);
        }
        XSync(d, False);
    }

    std::unique_ptr<test::FakeInput> xserver_;
    std::unique_ptr<QLineEdit> edit_;
};

TEST_F(LocalMonitorDesktopTest, KeyDownListenerKeepsOrDeliversKeys) {
    std::vector<Event> seen;
    auto listener =
        EventListener::withAppEventHandler(kEventMaskKeyDown, [&](std::optional<Event> e) -> std::optional<Event> {
            // Other programs on the shared desktop may type too: only the keys
            // this test sends count.
            if (e->characters != "k" && e->characters != "m") return e;
            seen.push_back(*e);
            if (e->characters == "k") return std::nullopt;
            return e;
        });
    listener->startLocal();

    typeKey(XK_k);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(edit_->text(), "");
    typeKey(XK_m);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return edit_->text() == "m"; }));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].keyCode, Qt::Key_M);
    EXPECT_EQ(seen[1].nativeKeyCode, XKeysymToKeycode(xserver_->display(), XK_m));

    listener.reset();
    typeKey(XK_k);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return edit_->text() == "mk"; }));
    EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace pm
