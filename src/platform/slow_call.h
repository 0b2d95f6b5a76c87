#pragma once
// Says so when a blocking call takes long (a keyring that waits for its
// password, a service that hangs): made before the call and dropped after
// it. Once the call has taken `after`, `onSlow` runs, on a thread of its own;
// when a call that was slow ends, `onDone` runs with the seconds it took, on
// the caller's thread. A quick call runs neither.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace pm {

class SlowCallNotice {
public:
    SlowCallNotice(std::chrono::milliseconds after, std::function<void()> onSlow,
                   std::function<void(double seconds)> onDone = {});
    ~SlowCallNotice();
    SlowCallNotice(const SlowCallNotice&) = delete;
    SlowCallNotice& operator=(const SlowCallNotice&) = delete;

private:
    std::chrono::steady_clock::time_point start_;
    std::function<void(double)> onDone_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    bool slow_ = false;
    std::thread watch_;
};

}  // namespace pm
