#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/collection_difference.h"

using pm::difference_v13;
using Strings = std::vector<std::string>;

TEST(CollectionDifference, EqualListsHaveNoChanges) {
    EXPECT_TRUE(difference_v13(Strings{"a", "b"}, Strings{"a", "b"}).isEmpty());
    EXPECT_TRUE(difference_v13(Strings{}, Strings{}).isEmpty());
}

TEST(CollectionDifference, TurnsTheOldListIntoTheNewOne) {
    const std::vector<std::pair<Strings, Strings>> cases = {
        {{"a", "b", "c"}, {"a", "c"}},      {{}, {"a", "b"}}, {{"a", "b"}, {}}, {{"a", "b", "c"}, {"c", "b", "a"}},
        {{"x", "a", "y"}, {"a", "b", "a"}}, {{"a"}, {"b"}},
    };
    for (const auto& [oldList, newList] : cases) {
        const auto diff = difference_v13(newList, oldList);
        EXPECT_EQ(diff.applied(oldList), newList);
        for (const auto& r : diff.removals) EXPECT_EQ(oldList.at(r.offset), r.element);
        for (const auto& ins : diff.insertions) EXPECT_EQ(newList.at(ins.offset), ins.element);
    }
}

TEST(CollectionDifference, OffsetsAndOrderOfEnumeration) {
    const auto diff = difference_v13(Strings{"a", "x", "c", "y"}, Strings{"a", "b", "c", "d"});
    ASSERT_EQ(diff.removals.size(), 2u);
    EXPECT_EQ(diff.removals[0].offset, 1u);
    EXPECT_EQ(diff.removals[1].offset, 3u);
    const auto changes = diff.changes();
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0].offset, 3u);  // removals, highest first
    EXPECT_EQ(changes[1].offset, 1u);
    EXPECT_EQ(changes[2].offset, 1u);  // insertions, lowest first
    EXPECT_EQ(changes[2].element, "x");
    EXPECT_EQ(changes[3].offset, 3u);
    EXPECT_FALSE(changes[0].associatedWith);
}

TEST(CollectionDifference, ComparesSharedElementsWithTheGivenEquality) {
    auto a1 = std::make_shared<int>(1), a2 = std::make_shared<int>(1), b = std::make_shared<int>(2);
    const std::vector<std::shared_ptr<int>> oldList{a1, b}, newList{a2, b};
    EXPECT_FALSE(difference_v13(newList, oldList).isEmpty());  // pointers differ
    EXPECT_TRUE(difference_v13(newList, oldList, [](const auto& x, const auto& y) { return *x == *y; }).isEmpty());
}
