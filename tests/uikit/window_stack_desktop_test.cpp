// The window stack on the test desktop: our floating windows end stacked by
// level, above a window of another application.
#include <gtest/gtest.h>

#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/window_system.h"
#include "uikit/test_window_stack.h"
#include "uikit/window_stack.h"
// Xlib last: its macros clash with Qt's names.
#include "platform/x11/fake_input.h"
#include "support/test_util.h"

namespace pm {
namespace {

// The listed windows in the X server's stacking order, bottom first.
std::vector<unsigned long> stackedOrder(Display* display, const std::vector<unsigned long>& wanted) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    std::vector<unsigned long> out;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n)) return out;
    for (unsigned int i = 0; i < n; ++i) {
        if (std::find(wanted.begin(), wanted.end(), children[i]) != wanted.end()) out.push_back(children[i]);
    }
    if (children) XFree(children);
    return out;
}

// The child of the root window that holds `w` (the window manager's frame, or w).
unsigned long topLevelOf(Display* display, unsigned long w) {
    for (int depth = 0; depth < 16; ++depth) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(display, w, &root, &parent, &children, &n)) return 0;
        if (children) XFree(children);
        if (parent == root || parent == 0) return w;
        w = parent;
    }
    return 0;
}

std::unique_ptr<QWidget> makeWindow(int x) {
    auto w = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    w->setGeometry(x, 100, 120, 120);
    return w;
}

TEST(WindowStackDesktopTest, WindowsEndStackedByLevelAboveOtherApplications) {
    test::FakeInput other(std::getenv("DISPLAY"));
    ASSERT_TRUE(other.ok());
    WindowStack stack(test::windowSystem(), systemTimers());
    auto notification = makeWindow(40);  // 31
    auto controller = makeWindow(80);    // 29
    auto canvas = makeWindow(120);       // 24
    // Registered and shown in an order unlike the levels.
    stack.setLevel(notification.get(), 31);
    notification->show();
    stack.setLevel(canvas.get(), 24);
    canvas->show();
    stack.setLevel(controller.get(), 29);
    controller->show();
    EXPECT_TRUE(notification->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    const std::vector<unsigned long> ours = {canvas->winId(), controller->winId(), notification->winId()};
    EXPECT_TRUE(test::runMainLoopUntil([&] { return stackedOrder(other.display(), ours) == ours; }));

    // Another application's window comes up on top; the next change of level
    // restacks ours above it, in the new order.
    const unsigned long foreign = other.makeWindow(60, 60, 300, 300, /*ownPid=*/false);
    stack.setLevel(canvas.get(), 30);
    const std::vector<unsigned long> expected = {foreign, controller->winId(), canvas->winId(), notification->winId()};
    EXPECT_TRUE(test::runMainLoopUntil([&] {
        std::vector<unsigned long> all = ours;
        all.push_back(foreign);
        return stackedOrder(other.display(), all) == expected;
    }));

    // A destroyed window leaves the stack.
    canvas.reset();
    EXPECT_EQ(stack.stackingOrder().size(), 2u);
}

// A full-screen overlay bypasses the window manager, which stacks only its
// own frames: raised like the others it would end above the higher levels
// and take their clicks.
TEST(WindowStackDesktopTest, AWindowOutsideTheWindowManagerStaysBelowHigherLevels) {
    test::FakeInput other(std::getenv("DISPLAY"));
    ASSERT_TRUE(other.ok());
    WindowStack stack(test::windowSystem(), systemTimers());
    // 29, managed, shown without taking the keyboard as the desktop controller is
    auto controller = std::make_unique<QWidget>(
        nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    controller->setAttribute(Qt::WA_ShowWithoutActivating);
    controller->setGeometry(80, 100, 120, 120);
    auto canvas =
        std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    canvas->setGeometry(0, 0, 400, 400);
    stack.setLevel(controller.get(), 29);
    controller->show();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return topLevelOf(other.display(), controller->winId()) != 0; }));
    // The overlay comes up last, as the drawing canvas does when a tool is chosen.
    stack.setLevel(canvas.get(), 24);
    canvas->show();
    canvas->raise();
    stack.restack();
    EXPECT_TRUE(test::runMainLoopUntil([&] {
        const unsigned long frame = topLevelOf(other.display(), controller->winId());
        const std::vector<unsigned long> expected = {canvas->winId(), frame};
        return frame != 0 && stackedOrder(other.display(), expected) == expected;
    })) << "the overlay ended above the level-29 window";
    // The canvas comes to the front again after each finished drawing; the
    // window manager's frame, already on top of its own list, is not moved.
    for (int i = 0; i < 3; ++i) {
        canvas->raise();
        stack.restack();
        test::runMainLoopFor(std::chrono::milliseconds(100));
    }
    // Still so once the window manager has had its turn.
    test::runMainLoopFor(std::chrono::milliseconds(600));
    const unsigned long frame = topLevelOf(other.display(), controller->winId());
    EXPECT_EQ(stackedOrder(other.display(), {canvas->winId(), frame}),
              (std::vector<unsigned long>{canvas->winId(), frame}));
}

TEST(WindowStackDesktopTest, NormalLevelMakesAnOrdinaryWindowAgain) {
    WindowStack stack(test::windowSystem(), systemTimers());
    auto w = makeWindow(200);
    stack.setLevel(w.get(), 28);
    w->show();
    ASSERT_EQ(stack.level(w.get()), 28);
    stack.setLevel(w.get(), 0);
    EXPECT_FALSE(stack.level(w.get()).has_value());
    EXPECT_FALSE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(w->isVisible());
}

}  // namespace
}  // namespace pm
