/*
 * Table test of raiseOrder: each case lists entries of a level and a number, and expects their
 * indices in raise order. Lower levels come first, and within one level the entry with the larger
 * number is raised last.
 */
#include <gtest/gtest.h>

#include "uikit/window_stack.h"

namespace pm {
namespace {

TEST(RaiseOrderTest, LowestLevelFirstAndLatestOfALevelLast) {
    struct Case {
        const char* name;
        std::vector<StackEntry> entries;
        std::vector<std::size_t> expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"already ordered", {{24, 1}, {29, 2}, {31, 3}}, {0, 1, 2}},
        {"reversed", {{31, 1}, {29, 2}, {24, 3}}, {2, 1, 0}},
        {"mixed with the modal panel", {{30, 1}, {8, 2}, {28, 3}, {23, 4}}, {1, 3, 2, 0}},
        {"one level: the later on top", {{30, 5}, {30, 2}, {24, 9}}, {2, 1, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(raiseOrder(c.entries), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace pm
