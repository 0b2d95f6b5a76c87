// A blocking call that takes long is said once, from a thread of its own,
// while it still waits; its end then says how long it took. A quick call
// says nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/slow_call.h"

namespace pm {
namespace {

using namespace std::chrono_literals;

TEST(SlowCallNotice, ASlowCallIsSaidWhileItWaitsAndItsLengthWhenItEnds) {
    struct Case {
        std::chrono::milliseconds call;
        bool said;
    };
    for (const Case c : {Case{600ms, true}, Case{0ms, false}}) {
        SCOPED_TRACE(c.call.count());
        std::atomic<int> slow{0};
        std::atomic<bool> saidWhileWaiting{false};
        std::atomic<bool> callEnded{false};
        double took = -1;
        {
            SlowCallNotice notice(
                100ms,
                [&] {
                    ++slow;
                    saidWhileWaiting = !callEnded;
                },
                [&](double seconds) { took = seconds; });
            std::this_thread::sleep_for(c.call);
            callEnded = true;
        }
        EXPECT_EQ(slow.load(), c.said ? 1 : 0);
        if (c.said) {
            EXPECT_TRUE(saidWhileWaiting.load());
            EXPECT_GE(took, 0.55);
        } else {
            EXPECT_EQ(took, -1);
        }
    }
}

}  // namespace
}  // namespace pm
