// The queue player's jumps and lookups, and the window's debug keystrokes.
#include <gtest/gtest.h>

#include "library/player/queue_plan.h"

using namespace pm;

namespace {
const std::vector<ClipSpan> kAB = {{100, 10}, {200, 10}};
}

TEST(QueuePlan, LookupAndJumps) {
    EXPECT_EQ(queueIndexFor(kAB, 150), 1u);
    EXPECT_EQ(queueIndexFor(kAB, 105), 0u);
    EXPECT_EQ(queueIndexFor(kAB, 110), 0u);
    EXPECT_EQ(queueIndexFor(kAB, 215), std::nullopt);
    struct Case {
        bool fwd;
        std::size_t current;
        double p, d;
        QueueTarget expect;
    };
    const Case cases[] = {
        {true, 0, 108, 5, {1, 203}},     // across the gap: footage only
        {false, 1, 203, 5, {0, 108}},
        {true, 0, 108, 100, {1, 210}},   // past the end: the very end
        {false, 1, 203, 100, {0, 100}},  // past the start: the start
        {true, 1, 200, 30, {1, 210}},
    };
    for (const auto& c : cases) {
        const auto t = c.fwd ? forwardTarget(kAB, c.current, c.p, c.d) : backwardTarget(kAB, c.current, c.p, c.d);
        EXPECT_EQ(t, c.expect) << c.p << (c.fwd ? " +" : " -") << c.d;
    }
    EXPECT_EQ(relativePosition({100, 10}, 90), 0);
}

TEST(DebugKeystrokes, FiveTabsWithinFiveSeconds) {
    DebugKeystrokeCounter k;
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(k.keyPressed(true, i));
    EXPECT_TRUE(k.keyPressed(true, 4.5));
    EXPECT_FALSE(k.keyPressed(true, 5));
    EXPECT_EQ(k.count(), 1);  // a new sequence
    DebugKeystrokeCounter m;
    for (int i = 0; i < 4; ++i) m.keyPressed(true, i);
    m.keyPressed(false, 4);
    m.keyPressed(true, 4.1);
    EXPECT_EQ(m.count(), 1);
    DebugKeystrokeCounter n;
    n.keyPressed(true, 0);
    n.keyPressed(true, 6);  // too late: only resets
    EXPECT_EQ(n.count(), 0);
    EXPECT_FALSE(n.running());
    n.keyPressed(true, 7);
    EXPECT_EQ(n.count(), 1);
}
