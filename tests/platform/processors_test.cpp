// The processor count that encoders size their threads by follows the CPU
// affinity of the thread asking (taskset, a container's CPU set), not the
// number of processors the machine has.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <thread>

#include "platform/processors.h"

TEST(UsableProcessors, FollowsTheAffinityNotTheMachine) {
    cpu_set_t own;
    CPU_ZERO(&own);
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    EXPECT_EQ(pm::usableProcessors(), CPU_COUNT(&own));

    // A thread held to one processor (the first this process may use) sees one.
    int first = 0;
    while (!CPU_ISSET(first, &own)) ++first;
    int seen = 0;
    std::thread held([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0) seen = pm::usableProcessors();
    });
    held.join();
    EXPECT_EQ(seen, 1);
}
