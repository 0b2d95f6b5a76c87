// Local monitors on Qt's offscreen platform: events are sent to the window the
// way the platform delivers them, and the monitor decides before the widgets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QWindow>

#include <memory>

#include "support/event_listener.h"
#include "support/test_util.h"

namespace pm {
namespace {

// Each test gets a fresh, shown and focused line edit. The helpers send events to its window
// handle rather than to the widget, so Qt routes them on to the focused edit itself.
class LocalMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        edit_ = std::make_unique<QLineEdit>();
        edit_->show();
        edit_->activateWindow();
        edit_->setFocus();
        // Both helpers send to this window, so a show() that made no native window fails the test
        // here rather than quietly dropping every event.
        ASSERT_NE(edit_->windowHandle(), nullptr);
    }

    // A press followed by a release of the same key and text. The mask tests rely on the release
    // being a separate event that a key-down mask does not match.
    void type(int key, const QString& text) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
        QCoreApplication::sendEvent(edit_->windowHandle(), &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
        QCoreApplication::sendEvent(edit_->windowHandle(), &release);
    }

    void click() {
        // The global point is mapped from the same (5, 5), so the local and global positions of
        // the press and release agree.
        const QPointF local(5, 5);
        const QPointF global = edit_->mapToGlobal(QPoint(5, 5));
        QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(edit_->windowHandle(), &press);
        // After the release no button is held, so the held-buttons argument is NoButton, while the
        // press reports LeftButton as both the button and the held set.
        QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(edit_->windowHandle(), &release);
    }

    std::unique_ptr<QLineEdit> edit_;
};

TEST_F(LocalMonitorTest, SwallowedOrDeliveredByTheHandler) {
    std::vector<Event> seen;
    auto listener =
        EventListener::withAppEventHandler(kEventMaskKeyDown, [&](std::optional<Event> e) -> std::optional<Event> {
            seen.push_back(*e);
            // Returning nullopt swallows the event. So "x" is still recorded in seen (three
            // entries) but never reaches the edit, leaving "ab".
            if (e->keyCode == Qt::Key_Escape || e->characters == "x") return std::nullopt;
            return e;
        });
    // startLocal installs the monitor, which must now be reachable through monitor().
    listener->startLocal();
    ASSERT_NE(listener->monitor(), nullptr);

    type(Qt::Key_A, "a");
    type(Qt::Key_X, "x");
    type(Qt::Key_B, "b");
    EXPECT_EQ(edit_->text(), "ab");
    // Key-up events are outside the mask.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].type, EventType::KeyDown);
    EXPECT_EQ(seen[0].keyCode, Qt::Key_A);
    EXPECT_EQ(seen[0].characters, "a");
}

TEST_F(LocalMonitorTest, ChangedEventIsDeliveredInsteadOfTheOriginal) {
    auto listener =
        EventListener::withAppEventHandler(kEventMaskKeyDown, [](std::optional<Event> e) -> std::optional<Event> {
            // The handler rewrites the event it was given and returns it. The edit then receives
            // "z" in place of "a", giving "zc".
            if (e->characters == "a") {
                e->keyCode = Qt::Key_Z;
                e->characters = "z";
            }
            return e;
        });
    listener->startLocal();
    type(Qt::Key_A, "a");
    type(Qt::Key_C, "c");
    EXPECT_EQ(edit_->text(), "zc");
}

TEST_F(LocalMonitorTest, MouseEventsByMask) {
    std::vector<EventType> seen;
    // The click yields a left press and a left release, and type yields key events. Only the left
    // press matches this mask, so seen holds exactly one entry.
    auto listener = EventListener::withAppEventHandler(kEventMaskLeftMouseDown | kEventMaskRightMouseDown,
                                                       [&](std::optional<Event> e) {
                                                           seen.push_back(e->type);
                                                           return e;
                                                       });
    listener->startLocal();
    click();
    type(Qt::Key_A, "a");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], EventType::LeftMouseDown);
}

TEST_F(LocalMonitorTest, StopAndReleaseRemoveTheMonitor) {
    int calls = 0;
    // The handler counts and swallows every event. In the end the edit holds "ac" because only "b"
    // went through a live monitor.
    auto handler = [&](std::optional<Event> e) -> std::optional<Event> {
        ++calls;
        return std::nullopt;
    };
    auto stopped = EventListener::withAppEventHandler(kEventMaskKeyDown, handler);
    stopped->startLocal();
    stopped->stop();
    EXPECT_EQ(stopped->monitor(), nullptr);
    // A second stop on an already stopped listener must do nothing harmful.
    stopped->stop();
    type(Qt::Key_A, "a");
    EXPECT_EQ(calls, 0);

    auto released = EventListener::withAppEventHandler(kEventMaskKeyDown, handler);
    released->startLocal();
    type(Qt::Key_B, "b");
    EXPECT_EQ(calls, 1);
    // Destroying the listener removes its monitor just as stop does, so "c" reaches the edit
    // uncounted.
    released.reset();
    type(Qt::Key_C, "c");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(edit_->text(), "ac");
}

// Starting again replaces the monitor instead of leaving the first one
// installed with nothing able to remove it.
TEST_F(LocalMonitorTest, StartingTwiceKeepsOneMonitor) {
    int calls = 0;
    auto listener = EventListener::withAppEventHandler(kEventMaskKeyDown, [&](std::optional<Event> e) {
        ++calls;
        return e;
    });
    listener->startLocal();
    // If the second start left the first monitor installed, "a" would be counted twice, and after
    // stop "b" would still be counted.
    listener->startLocal();
    type(Qt::Key_A, "a");
    EXPECT_EQ(calls, 1);
    listener->stop();
    type(Qt::Key_B, "b");
    EXPECT_EQ(calls, 1);
}

TEST_F(LocalMonitorTest, HandlerMayStopItsOwnListener) {
    // The listener is declared before the handler so the lambda captures the pointer by reference
    // and can reset it from inside its own call.
    std::unique_ptr<EventListener> listener;
    int calls = 0;
    listener = EventListener::withAppEventHandler(kEventMaskKeyDown, [&](std::optional<Event>) -> std::optional<Event> {
        ++calls;
        listener.reset();  // as a menu does when Escape closes it
        return std::nullopt;
    });
    listener->startLocal();
    type(Qt::Key_Escape, "\x1b");
    // With the listener already gone, "a" passes straight to the edit, so calls stays at one and
    // the text is "a".
    type(Qt::Key_A, "a");
    test::runMainLoopFor(std::chrono::milliseconds(20));  // the filter is deleted later
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(edit_->text(), "a");
}

}  // namespace
}  // namespace pm
