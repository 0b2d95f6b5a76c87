// The allocator's set-up runs only while the process has one thread: glibc's
// mallopt changes settings that other threads' malloc and free read unlocked.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/allocator.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kTakesSettings = false;  // AddressSanitizer's allocator ignores mallopt
#else
constexpr bool kTakesSettings = true;
#endif

// A thread that lives until the object goes.
class IdleThread {
public:
    IdleThread()
        : thread_([this] {
              std::unique_lock lock(mutex_);
              cv_.wait(lock, [this] { return done_; });
          }) {}
    ~IdleThread() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

TEST(AllocatorSetUp, RefusedBesideOtherThreadsAppliedInAProcessOfOneThread) {
    const int before = pm::processThreadCount();
    ASSERT_GE(before, 1);
    {
        IdleThread other;
        EXPECT_EQ(pm::processThreadCount(), before + 1);
        EXPECT_FALSE(pm::tuneAllocatorForMedia());
    }
    // A forked child has the forking thread alone, as main has at its start.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (pm::processThreadCount() != 1) _exit(2);
        _exit(pm::tuneAllocatorForMedia() == kTakesSettings ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
