// EventListener rules that need no display.
#include <gtest/gtest.h>

#include "platform/x11/global_input_monitor.h"
#include "support/event_listener.h"

namespace pm {
namespace {

TEST(EventListenerTest, MasksCountEventTypesAsBits) {
    EXPECT_EQ(kEventMaskKeyDown, 1024u);
    EXPECT_EQ(kEventMaskLeftMouseDown | kEventMaskRightMouseDown, 10u);
    EXPECT_EQ(eventMask(EventType::ScrollWheel), EventMask{1} << 22);
}

TEST(EventListenerTest, MadeForOneKindOfMonitor) {
    auto global = EventListener::withHandler(kEventMaskLeftMouseDown, [](std::optional<Event>) {});
    EXPECT_TRUE(global->handler());
    EXPECT_FALSE(global->appEventHandler());
    EXPECT_EQ(global->monitor(), nullptr);
    EXPECT_EQ(global->mask(), kEventMaskLeftMouseDown);

    auto local = EventListener::withAppEventHandler(kEventMaskKeyDown, [](std::optional<Event> e) { return e; });
    EXPECT_FALSE(local->handler());
    EXPECT_TRUE(local->appEventHandler());
    EXPECT_EQ(local->monitor(), nullptr);
}

TEST(EventListenerTest, StopWithoutAMonitorDoesNothing) {
    auto listener = EventListener::withHandler(kEventMaskLeftMouseDown, [](std::optional<Event>) {});
    listener->stop();
    listener->stop();
    EXPECT_EQ(listener->monitor(), nullptr);
}

TEST(EventListenerTest, NoGlobalMonitorWhenTheDisplayCannotBeWatched) {
    x11::setMonitoredDisplayName(":4094");
    auto listener = EventListener::withHandler(kEventMaskLeftMouseDown, [](std::optional<Event>) {});
    listener->startGlobal();
    x11::setMonitoredDisplayName("");
    EXPECT_EQ(listener->monitor(), nullptr);
    listener->stop();
}

using EventListenerDeathTest = ::testing::Test;

TEST_F(EventListenerDeathTest, StartingTheOtherKindStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto local =
                EventListener::withAppEventHandler(kEventMaskKeyDown, [](std::optional<Event> e) { return e; });
            local->startGlobal();
        },
        "startGlobal");
    EXPECT_DEATH(
        {
            auto global = EventListener::withHandler(kEventMaskKeyDown, [](std::optional<Event>) {});
            global->startLocal();
        },
        "startLocal");
}

}  // namespace
}  // namespace pm
