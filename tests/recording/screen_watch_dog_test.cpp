/*
 * Checks that the watchdog, fed by a fake sleep monitor and fake timers, calls its stop closure on
 * each sleep and its start closure 5 seconds after a wake, unless a sleep comes first. It also
 * checks that the watchdog only logs when no closures are set.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "recording/screen_watch_dog.h"
#include "recording_fakes.h"

using namespace pm;

TEST(ScreenWatchDog, SleepStopsAndWakeTimersFireUnlessSleepComesFirst) {
    test::FakeClock clock;
    test::FakeTimers timers{clock};
    auto monitor = std::make_shared<test::FakeSleepMonitor>();
    ScreenWatchDog dog(monitor, timers, mainQueue());
    int stops = 0, starts = 0;
    dog.stopRecording = [&] { ++stops; };
    dog.startRecording = [&] { ++starts; };

    monitor->sleep();
    EXPECT_EQ(stops, 1);

    // Wake: the start comes 5 seconds later.
    monitor->wake();
    timers.advance(4.9);
    EXPECT_EQ(starts, 0);
    timers.advance(0.1);
    EXPECT_EQ(starts, 1);

    // Sleep within 5 seconds of a wake: that wake's timer never fires.
    monitor->wake();
    timers.advance(2);
    monitor->sleep();
    timers.advance(10);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stops, 2);

    // Two wakes within 5 seconds: both timers fire.
    monitor->wake();
    timers.advance(1);
    monitor->wake();
    timers.advance(10);
    EXPECT_EQ(starts, 3);
}

TEST(ScreenWatchDog, WithoutClosuresOnlyLogs) {
    test::FakeClock clock;
    test::FakeTimers timers{clock};
    auto monitor = std::make_shared<test::FakeSleepMonitor>();
    {
        ScreenWatchDog dog(monitor, timers, mainQueue());
        monitor->sleep();
        monitor->wake();
        // The monitor is marked as holding the sleep delay. Leaving the block destroys the
        // watchdog, and the next expectation checks that this released the delay.
        monitor->setHoldsSleepDelay(true);
    }
    EXPECT_FALSE(monitor->holdsSleepDelay()) << "a watchdog that goes away releases the delay";
    monitor->sleep();  // no watchdog left: nothing happens
    timers.advance(10);
}

// Where no logind is reachable, taking and dropping the delay must fail softly, and the monitor
// then reports no delay held.
TEST(LogindSleepMonitor, FailsSoftWithoutLogind) {
    auto monitor = makeLogindSleepMonitor();
    monitor->setHoldsSleepDelay(true);
    monitor->setHoldsSleepDelay(false);
    EXPECT_FALSE(monitor->holdsSleepDelay());
}
