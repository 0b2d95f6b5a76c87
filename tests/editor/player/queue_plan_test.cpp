// The queue player's jumps and lookups.
#include <gtest/gtest.h>

#include "editor/player/queue_plan.h"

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
        {true, 0, 108, 5, {1, 203}},                                    // across the gap: footage only
        {false, 1, 203, 5, {0, 108}},   {true, 0, 108, 100, {1, 210}},  // past the end: the very end
        {false, 1, 203, 100, {0, 100}},                                 // past the start: the start
        {true, 1, 200, 30, {1, 210}},
    };
    for (const auto& c : cases) {
        const auto t = c.fwd ? forwardTarget(kAB, c.current, c.p, c.d) : backwardTarget(kAB, c.current, c.p, c.d);
        EXPECT_EQ(t, c.expect) << c.p << (c.fwd ? " +" : " -") << c.d;
    }
    EXPECT_EQ(relativePosition({100, 10}, 90), 0);
}
