// The X11 global input monitor, on a private X server so that the real input
// made here neither reaches nor is seen by tests running beside this one.
#include <gtest/gtest.h>

#include <Qt>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/x11/fake_input.h"
#include "platform/x11/global_input_monitor.h"
#include "platform/x11/private_x_server.h"

namespace pm::x11 {
namespace {

using Kind = GlobalInput::Kind;

// Collects what the monitor reports. The callback and the waits can run on different threads, so
// one mutex guards the list and a condition variable wakes waiters.
class Recorder {
public:
    GlobalInputMonitor::Callback callback() {
        // The lambda keeps a raw this, so the Recorder must outlive every monitor given this
        // callback. Each test declares its Recorder before its monitor, so the monitor is
        // destroyed first.
        return [this](const GlobalInput& in) {
            std::lock_guard lock(mutex_);
            events_.push_back(in);
            cv_.notify_all();
        };
    }
    // Waits until `count` events have arrived (false after 10 s).
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before the first sleep and after each wake. Events that arrived
        // earlier therefore count, and false means fewer than count events within 10 s.
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
    }
    // Returns a copy taken under the lock, so the test reads a fixed snapshot even if more events
    // arrive.
    std::vector<GlobalInput> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<GlobalInput> events_;
};

class GlobalInputMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << "Xvfb could not be started";
        input_ = std::make_unique<test::FakeInput>(server_.name());
        ASSERT_TRUE(input_->ok());
    }
    // Closing the FakeInput connection here destroys its windows while server_ still runs, before
    // the fixture's destructor stops Xvfb.
    void TearDown() override { input_.reset(); }

    test::PrivateXServer server_;
    std::unique_ptr<test::FakeInput> input_;
};

TEST_F(GlobalInputMonitorTest, ReportsClicksAndKeysWithPositionButtonAndText) {
    Recorder rec;
    auto monitor = GlobalInputMonitor::start({.buttons = true, .keys = true}, rec.callback(), server_.name());
    ASSERT_NE(monitor, nullptr);

    // The position is read when the event is, so each click is awaited
    // before the pointer moves on (as any real hand does).
    input_->click(100, 200, 1);
    // Every click reports a down and an up, so there are 2 events after the first click and 4
    // after the second. The two key presses bring the total to 8.
    ASSERT_TRUE(rec.waitFor(2));
    input_->click(300, 40, 3);
    ASSERT_TRUE(rec.waitFor(4));
    input_->pressKey(XK_a);
    input_->pressKey(XK_Escape);
    ASSERT_TRUE(rec.waitFor(8));
    monitor->stop();

    const auto ev = rec.events();
    ASSERT_EQ(ev.size(), 8u);
    // Event layout: 0/1 is the left click (X button 1), 2/3 is the right click (button 3), 4/5 is
    // 'a' and 6/7 is Escape.
    EXPECT_EQ(ev[0].kind, Kind::ButtonDown);
    EXPECT_EQ(ev[0].button, Qt::LeftButton);
    EXPECT_EQ(ev[0].x, 100);
    EXPECT_EQ(ev[0].y, 200);
    EXPECT_FALSE(ev[0].ownProcess);
    EXPECT_EQ(ev[1].kind, Kind::ButtonUp);
    EXPECT_EQ(ev[2].kind, Kind::ButtonDown);
    EXPECT_EQ(ev[2].button, Qt::RightButton);
    EXPECT_EQ(ev[2].x, 300);
    EXPECT_EQ(ev[4].kind, Kind::KeyDown);
    EXPECT_EQ(ev[4].key, Qt::Key_A);
    EXPECT_EQ(ev[4].text, "a");
    EXPECT_NE(ev[4].keyCode, 0u);
    EXPECT_EQ(ev[5].kind, Kind::KeyUp);
    EXPECT_EQ(ev[6].key, Qt::Key_Escape);
    EXPECT_EQ(ev[6].text, "\x1b");
}

TEST_F(GlobalInputMonitorTest, SelectionLimitsWhatIsRead) {
    Recorder rec;
    // Only keys are selected. If the click were reported, the first two events would be button
    // events and the kind check would fail.
    auto monitor = GlobalInputMonitor::start({.keys = true}, rec.callback(), server_.name());
    ASSERT_NE(monitor, nullptr);
    input_->click(10, 10);
    input_->pressKey(XK_b);
    ASSERT_TRUE(rec.waitFor(2));
    monitor->stop();
    const auto ev = rec.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, Kind::KeyDown);
    EXPECT_EQ(ev[0].text, "b");
}

TEST_F(GlobalInputMonitorTest, MarksEventsThatGoToThisProcess) {
    // The screen is 1024x768. Ours covers 0..200, the other covers 400..600, and (800, 600) hits
    // neither, so the root gets that click.
    input_->makeWindow(0, 0, 200, 200, /*ownPid=*/true);
    input_->makeWindow(400, 0, 200, 200, /*ownPid=*/false);
    Recorder rec;
    auto monitor = GlobalInputMonitor::start({.buttons = true, .keys = true}, rec.callback(), server_.name());
    ASSERT_NE(monitor, nullptr);
    input_->click(50, 50);  // ours
    ASSERT_TRUE(rec.waitFor(2));
    input_->click(450, 50);  // another application's
    ASSERT_TRUE(rec.waitFor(4));
    input_->click(800, 600);  // the bare root
    ASSERT_TRUE(rec.waitFor(6));
    const auto ev = rec.events();
    // Indices 0, 2 and 4 are the ButtonDown of each of the three clicks.
    EXPECT_TRUE(ev[0].ownProcess);
    EXPECT_FALSE(ev[2].ownProcess);
    EXPECT_FALSE(ev[4].ownProcess);

    // With no window manager the keyboard follows the pointer.
    input_->moveTo(60, 60);
    input_->pressKey(XK_c);
    ASSERT_TRUE(rec.waitFor(8));
    input_->moveTo(460, 60);
    input_->pressKey(XK_d);
    ASSERT_TRUE(rec.waitFor(10));
    const auto keys = rec.events();
    // The key downs follow the six click events: 'c' is index 6 and 'd' is index 8.
    EXPECT_EQ(keys[6].text, "c");
    EXPECT_TRUE(keys[6].ownProcess);
    EXPECT_EQ(keys[8].text, "d");
    EXPECT_FALSE(keys[8].ownProcess);
}

TEST_F(GlobalInputMonitorTest, StoppedMonitorReportsNothing) {
    Recorder stopped, running;
    // Two monitors on one display. Stopping a must not stop b, and b's two events show that input
    // still flowed while a stayed silent.
    auto a = GlobalInputMonitor::start({.buttons = true}, stopped.callback(), server_.name());
    auto b = GlobalInputMonitor::start({.buttons = true}, running.callback(), server_.name());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a->stop();
    a->stop();  // twice is harmless
    input_->click(20, 20);
    ASSERT_TRUE(running.waitFor(2));
    EXPECT_TRUE(stopped.events().empty());
}

TEST(GlobalInputMonitorNoDisplayTest, NoMonitorWithoutADisplay) {
    // Relies on no X server answering as :4095; start returns nullptr when it cannot reach the
    // display.
    auto monitor = GlobalInputMonitor::start(
        {.buttons = true}, [](const GlobalInput&) {}, ":4095");
    EXPECT_EQ(monitor, nullptr);
}

}  // namespace
}  // namespace pm::x11
