/*
 * Tests RepeatingTimer's suspended and resumed states against ManualTimers, a fake timer factory
 * that records each source it makes and lets the test fire the sources by hand, then once against
 * the system timers on a real serial queue. The entries show how many sources were made and with
 * what interval, so tests can check that resume, suspend and release reuse one source.
 * runMainLoopUntil and runMainLoopFor run the main queue, where the deferred tick on resume is
 * awaited.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/dispatch.h"
#include "support/repeating_timer.h"
#include "support/support_fakes.h"
#include "support/test_util.h"

using pm::RepeatingTimer;
using State = pm::RepeatingTimer::State;

TEST(RepeatingTimer, StartsSuspendedAndRunsOnlyWhileResumed) {
    pm::test::ManualTimers timers;
    int runs = 0;
    RepeatingTimer timer(2.5, pm::mainQueue(), timers);
    timer.setEventHandler([&] { ++runs; });
    EXPECT_EQ(timer.state(), State::suspended);
    // No source exists until the first resume or the release.
    EXPECT_TRUE(timers.entries.empty());  // the source is made on first use

    timer.suspend();  // never resumed: nothing
    EXPECT_EQ(timer.state(), State::suspended);

    timer.resume();
    // A second resume makes no second source.
    timer.resume();  // once only
    ASSERT_EQ(timers.entries.size(), 1u);
    EXPECT_EQ(timers.entries[0].interval, 2.5);
    EXPECT_TRUE(timers.entries[0].repeats);
    timers.fireAll();
    timers.fireAll();
    EXPECT_EQ(runs, 2);

    // Once suspended, firing the source runs nothing.
    timer.suspend();
    timers.fireAll();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(timers.entries.size(), 1u);  // the same source throughout
}

TEST(RepeatingTimer, TicksDueWhileSuspendedArriveOnceOnResume) {
    pm::test::ManualTimers timers;
    int runs = 0;
    RepeatingTimer timer(1, pm::mainQueue(), timers);
    timer.setEventHandler([&] { ++runs; });
    timer.resume();
    timer.suspend();
    // Two ticks fall due while suspended, yet resuming runs the handler once, and the 20 ms that
    // follow bring no further run.
    timers.fireAll();
    timers.fireAll();
    timer.resume();
    EXPECT_TRUE(pm::test::runMainLoopUntil([&] { return runs == 1; }));
    pm::test::runMainLoopFor(std::chrono::milliseconds(20));
    EXPECT_EQ(runs, 1);
}

TEST(RepeatingTimer, ReleasingCancelsTheSourceInEitherState) {
    for (bool resumed : {false, true}) {
        pm::test::ManualTimers timers;
        int runs = 0;
        {
            RepeatingTimer timer(1, pm::mainQueue(), timers);
            timer.setEventHandler([&] { ++runs; });
            if (resumed) timer.resume();
        }
        // Even a timer never resumed makes its one source at release, and then cancels it.
        ASSERT_EQ(timers.entries.size(), 1u);  // made at release when never used
        EXPECT_EQ(timers.liveCount(), 0u);
        // A firing already under way finds no timer and runs nothing.
        timers.entries[0].task();
        EXPECT_EQ(runs, 0);
    }
}

TEST(RepeatingTimer, RunsOnItsQueueWithTheSystemTimers) {
    auto queue = pm::makeSerialQueue("com.pelmarot.test.timer");
    std::atomic<int> runs{0};
    std::atomic<bool> onQueue{true};
    {
        RepeatingTimer timer(0.01, *queue, pm::systemTimers());
        timer.setEventHandler([&] {
            if (!queue->isCurrent()) onQueue = false;
            ++runs;
        });
        timer.resume();
        // With a 0.01-second interval, two runs are awaited; the timer is destroyed at the end of
        // the scope before the queue check is read.
        EXPECT_TRUE(pm::test::runMainLoopUntil([&] { return runs >= 2; }));
    }
    EXPECT_TRUE(onQueue);
}
