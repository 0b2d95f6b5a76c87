#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "support/test_util.h"

using namespace std::chrono_literals;

TEST(SerialQueue, RunsTasksInOrderOnOneThread) {
    auto q = pm::makeSerialQueue("com.pelmarot.test");
    std::vector<int> order;
    std::thread::id first;
    std::atomic<bool> sameThread{true};
    for (int i = 0; i < 100; ++i) {
        q->async([&, i] {
            if (i == 0)
                first = std::this_thread::get_id();
            else if (first != std::this_thread::get_id())
                sameThread = false;
            order.push_back(i);
        });
    }
    q->sync([] {});
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(sameThread);
    EXPECT_EQ(q->label(), "com.pelmarot.test");
}

TEST(SerialQueue, SyncFromItsOwnQueueRunsInline) {
    auto q = pm::makeSerialQueue("q");
    bool ran = false;
    q->sync([&] {
        EXPECT_TRUE(q->isCurrent());
        q->sync([&] { ran = true; });
    });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(q->isCurrent());
}

TEST(SerialQueue, DelayedTasksRunInDeadlineOrder) {
    auto q = pm::makeSerialQueue("q");
    std::vector<int> order;
    std::atomic<int> n{0};
    q->asyncAfter(0.05, [&] {
        order.push_back(2);
        ++n;
    });
    q->asyncAfter(0.01, [&] {
        order.push_back(1);
        ++n;
    });
    q->async([&] {
        order.push_back(0);
        ++n;
    });
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (n < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    q->sync([] {});
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(SerialQueue, QueuedWorkRunsBeforeTheQueueGoesAway) {
    std::atomic<int> n{0};
    {
        auto q = pm::makeSerialQueue("q");
        for (int i = 0; i < 10; ++i)
            q->async([&] {
                std::this_thread::sleep_for(1ms);
                ++n;
            });
    }
    EXPECT_EQ(n, 10);
}

TEST(MainQueue, RunsPostsFromOtherThreadsOnTheMainThread) {
    std::atomic<bool> onMain{false};
    std::atomic<bool> done{false};
    std::thread t([&] {
        pm::mainQueue().async([&] {
            onMain = pm::isMainThread();
            done = true;
        });
    });
    t.join();
    ASSERT_TRUE(pm::test::runMainLoopUntil([&] { return done.load(); }));
    EXPECT_TRUE(onMain);
}

TEST(MainQueue, EveryThreadsPostsRunOnceInTheirOrderAndSyncWaitsForItsTask) {
    constexpr int kThreads = 4, kPosts = 200;
    std::vector<std::vector<int>> seen(kThreads);  // touched on the main thread only
    std::atomic<int> ran{0};
    std::atomic<bool> offMain{false};
    std::array<std::atomic<int>, kThreads> afterSync;
    for (auto& n : afterSync) n = -1;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                pm::mainQueue().async([&, t, i] {
                    if (!pm::isMainThread()) offMain = true;
                    seen[t].push_back(i);
                    ++ran;
                });
            }
            // sync returns only once its task has run, after this thread's posts.
            int atSync = -1;
            pm::mainQueue().sync([&] { atSync = static_cast<int>(seen[t].size()); });
            afterSync[t] = atSync;
        });
    }
    ASSERT_TRUE(pm::test::runMainLoopUntil([&] {
        return ran.load() == kThreads * kPosts &&
               std::all_of(afterSync.begin(), afterSync.end(), [](const std::atomic<int>& n) { return n >= 0; });
    }));
    for (auto& th : threads) th.join();
    EXPECT_FALSE(offMain);
    std::vector<int> inOrder(kPosts);
    std::iota(inOrder.begin(), inOrder.end(), 0);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(seen[t], inOrder) << "thread " << t;
        EXPECT_EQ(afterSync[t], kPosts) << "thread " << t;
    }
}

namespace {
constexpr const char* kEndChildVariable = "PM_DISPATCH_END_CHILD";

void say(const char* what, bool applicationExists) {
    std::printf("%s %d\n", what, applicationExists ? 1 : 0);
    std::fflush(stdout);
}

// Held by a task that never runs: says whether the application object still
// existed when the task was released.
struct ReleaseProbe {
    ~ReleaseProbe() { say("released-with-application", QCoreApplication::instance() != nullptr); }
};
}  // namespace

// The child of the test below: run with the variable set, it hands work to
// the shared workers and to the main queue, then ends its application object
// as the end of the program's main does, and says what still existed when
// each piece of work ended.
TEST(MainQueueEndChild, EndsItsApplication) {
    if (!std::getenv(kEndChildVariable))
        GTEST_SKIP() << "run by MainQueue.TheApplicationsEndWaitsForTheWorkersThenReleasesTheWaitingWork";
    pm::globalQueue().async([] {
        std::this_thread::sleep_for(300ms);
        say("worker-ended-with-application", QCoreApplication::instance() != nullptr);
        // A worker's last post, as a decoded picture's is.
        pm::mainQueue().async([probe = std::make_shared<ReleaseProbe>()] {});
    });
    pm::mainQueue().async([probe = std::make_shared<ReleaseProbe>()] {});
    // The test's main would end the application object again: the child ends here.
    QCoreApplication::instance()->~QCoreApplication();
    std::printf("ended\n");
    std::fflush(stdout);
    std::_Exit(0);
}

// At the application's end (while all of it still exists) the shared
// workers finish the work they were handed, then the main queue's waiting
// work is released: none of it runs into an application being torn down.
TEST(MainQueue, TheApplicationsEndWaitsForTheWorkersThenReleasesTheWaitingWork) {
    QProcess child;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kEndChildVariable), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=MainQueueEndChild.EndsItsApplication")});
    ASSERT_TRUE(child.waitForFinished(60000));
    const std::string out = child.readAllStandardOutput().toStdString();
    const auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("worker-ended-with-application 1\n"), 1u) << out;
    EXPECT_EQ(count("released-with-application 1\n"), 2u) << out;
    EXPECT_EQ(count("released-with-application 0\n"), 0u) << out;
    EXPECT_EQ(count("ended\n"), 1u) << out;
}

TEST(Timers, OneShotFiresOnceAndCancelledTimerNever) {
    int fired = 0, cancelledFired = 0;
    auto t1 = pm::systemTimers().oneShot(pm::mainQueue(), 0.01, [&] { ++fired; });
    auto t2 = pm::systemTimers().oneShot(pm::mainQueue(), 0.01, [&] { ++cancelledFired; });
    t2->cancel();
    pm::test::runMainLoopFor(100ms);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cancelledFired, 0);
    EXPECT_FALSE(t1->isValid());
}

TEST(Timers, RepeatingTimerStopsWhenDestroyed) {
    int fired = 0;
    auto t = pm::systemTimers().repeating(pm::mainQueue(), 0.01, [&] { ++fired; });
    ASSERT_TRUE(pm::test::runMainLoopUntil([&] { return fired >= 3; }, 2s));
    t.reset();
    const int at = fired;
    pm::test::runMainLoopFor(60ms);
    EXPECT_EQ(fired, at);
}

TEST(SerialQueue, MayBeReleasedByATaskOnItsOwnThread) {
    std::atomic<int> after{0};
    std::atomic<bool> released{false};
    {
        auto q = pm::makeSerialQueue("q");
        auto holder = std::make_shared<std::shared_ptr<pm::Queue>>(q);
        q->async([holder, &released] {
            holder->reset();  // may be the last reference once `q` is gone
            released = true;
        });
        q->async([&after] { ++after; });
        q.reset();
    }
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (after == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(released);
    EXPECT_EQ(after, 1) << "work queued before the release still runs";
}
