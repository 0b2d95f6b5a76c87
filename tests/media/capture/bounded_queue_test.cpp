// The queue between the capture threads: full items are bounded by its
// capacity; light ones (repeats that hold no memory of their own) still fit
// into a full queue, up to their own bound, and leave the room of full ones
// alone.
#include <gtest/gtest.h>

#include <vector>

#include "media/capture/bounded_queue.h"

namespace pm::test {
namespace {

using capture_detail::BoundedQueue;

TEST(BoundedQueue, LightItemsFitIntoAFullQueueUpToTheirBoundAndTakeNoRoom) {
    BoundedQueue<int> q(2);
    EXPECT_TRUE(q.tryPush(1));
    EXPECT_TRUE(q.tryPushLight(2, 5));
    EXPECT_TRUE(q.tryPush(3));
    EXPECT_FALSE(q.tryPush(4)) << "two full items fill a queue of two";
    EXPECT_TRUE(q.tryPushLight(5, 5));
    EXPECT_TRUE(q.tryPushLight(6, 5));
    EXPECT_FALSE(q.tryPushLight(7, 5)) << "five items in all";
    EXPECT_EQ(q.size(), 5u);

    // Popping a light item frees no room for a full one; popping a full one does.
    EXPECT_EQ(q.pop(), 1);
    EXPECT_TRUE(q.tryPush(8));
    EXPECT_EQ(q.pop(), 2);
    EXPECT_FALSE(q.tryPush(9));
    q.close();
    EXPECT_FALSE(q.tryPushLight(10, 100));
    std::vector<int> rest;
    while (auto v = q.pop()) rest.push_back(*v);
    EXPECT_EQ(rest, (std::vector<int>{3, 5, 6, 8}));
}

}  // namespace
}  // namespace pm::test
