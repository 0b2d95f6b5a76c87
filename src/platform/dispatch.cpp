#include "platform/dispatch.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace pm {
namespace {

// The main thread's work waits in a list of this queue's own, under its own
// lock; each post asks Qt's event loop for one turn, in which the main thread
// runs the oldest waiting task. The turn carries nothing itself, so what a
// task holds passes between threads only through that lock, which
// ThreadSanitizer sees (through Qt's event queue alone it reported every
// hand-over). Work still waiting when the application goes away is dropped
// with it, as Qt drops the turns.
class MainQueue final : public Queue {
public:
    const std::string& label() const override { return label_; }

    void async(Task task) override {
        auto* app = QCoreApplication::instance();
        if (!app) return;  // no event loop: nothing can run it
        {
            std::lock_guard lock(mutex_);
            if (app != app_) {
                app_ = app;
                QObject::connect(app, &QObject::destroyed, [this] { dropWaiting(); });
            }
            tasks_.push_back(std::move(task));
        }
        QMetaObject::invokeMethod(
            app, [] { runOldest(); }, Qt::QueuedConnection);
    }

    void sync(Task task) override {
        if (isCurrent()) {
            task();
            return;
        }
        if (!QCoreApplication::instance()) return;
        std::promise<void> done;
        auto future = done.get_future();
        async([&] {
            task();
            done.set_value();
        });
        future.wait();  // also ends when the application goes away first
    }

    void asyncAfter(double seconds, Task task) override {
        const int ms = seconds <= 0 ? 0 : static_cast<int>(seconds * 1000.0 + 0.5);
        async([ms, t = std::move(task)] { QTimer::singleShot(ms, QCoreApplication::instance(), t); });
    }

    bool isCurrent() const override { return isMainThread(); }

private:
    static void runOldest();

    void dropWaiting() {
        std::deque<Task> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(tasks_);
            app_ = nullptr;
        }
        // Released outside the lock: a task's captures may post again.
    }

    std::string label_ = "com.apple.main-thread";
    std::mutex mutex_;
    std::deque<Task> tasks_;
    const QCoreApplication* app_ = nullptr;  // the application whose end drops the waiting work
};

// The queue (or queue state) whose work the calling thread is running.
thread_local const void* tCurrentQueue = nullptr;

// A worker thread with a FIFO of tasks and a list of timed tasks. The thread
// shares the queue's state, so the queue may be released on its own thread
// (a task dropping the last reference): the thread then finishes the work
// already queued and ends by itself.
class SerialQueue final : public Queue {
public:
    explicit SerialQueue(std::string label) : state_(std::make_shared<State>()) {
        state_->label = std::move(label);
        thread_ = std::thread([state = state_] { run(*state); });
    }
    ~SerialQueue() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping = true;
        }
        state_->cv.notify_all();
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

    const std::string& label() const override { return state_->label; }

    void async(Task task) override {
        {
            std::lock_guard lock(state_->mutex);
            state_->tasks.push_back(std::move(task));
        }
        state_->cv.notify_one();
    }

    void sync(Task task) override {
        if (isCurrent()) {
            task();
            return;
        }
        std::promise<void> done;
        auto future = done.get_future();
        async([&] {
            task();
            done.set_value();
        });
        future.wait();
    }

    void asyncAfter(double seconds, Task task) override {
        const auto due = Clock::now() + std::chrono::microseconds(static_cast<long long>(std::max(0.0, seconds) * 1e6));
        {
            std::lock_guard lock(state_->mutex);
            state_->timed.emplace(due, std::move(task));
        }
        state_->cv.notify_one();
    }

    bool isCurrent() const override { return tCurrentQueue == state_.get(); }

private:
    using Clock = std::chrono::steady_clock;

    struct State {
        std::string label;
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<Task> tasks;
        std::multimap<Clock::time_point, Task> timed;
        bool stopping = false;
    };

    static void run(State& state) {
        tCurrentQueue = &state;
        std::unique_lock lock(state.mutex);
        for (;;) {
            // Move due timed tasks to the FIFO in deadline order.
            const auto now = Clock::now();
            while (!state.timed.empty() && state.timed.begin()->first <= now) {
                state.tasks.push_back(std::move(state.timed.begin()->second));
                state.timed.erase(state.timed.begin());
            }
            if (!state.tasks.empty()) {
                Task t = std::move(state.tasks.front());
                state.tasks.pop_front();
                lock.unlock();
                t();
                t = nullptr;  // release what the task held before taking the lock
                lock.lock();
                continue;
            }
            if (state.stopping) break;  // timed tasks not yet due are dropped
            if (state.timed.empty()) {
                state.cv.wait(lock);
            } else {
                state.cv.wait_until(lock, state.timed.begin()->first);
            }
        }
        tCurrentQueue = nullptr;
    }

    std::shared_ptr<State> state_;
    std::thread thread_;
};

// A fixed pool of serial workers fed from one FIFO.
class GlobalQueue final : public Queue {
public:
    GlobalQueue() {
        const unsigned n = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            workers_.emplace_back([this] { run(); });
        }
    }
    ~GlobalQueue() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& w : workers_) w.join();
    }
    const std::string& label() const override { return label_; }
    void async(Task task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
    }
    void sync(Task task) override {
        std::promise<void> done;
        auto f = done.get_future();
        async([&] {
            task();
            done.set_value();
        });
        f.wait();
    }
    void asyncAfter(double seconds, Task task) override {
        // Rare on this queue: a helper serial queue keeps the timer.
        timerQueue().asyncAfter(seconds, [this, t = std::move(task)]() mutable { async(std::move(t)); });
    }
    bool isCurrent() const override { return tCurrentQueue == this; }

private:
    Queue& timerQueue() {
        std::call_once(timerOnce_, [this] { timer_ = makeSerialQueue("com.pelmarot.global.timer"); });
        return *timer_;
    }
    void run() {
        tCurrentQueue = this;
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            Task t = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            t();
            lock.lock();
        }
    }
    std::string label_ = "com.pelmarot.global";
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::once_flag timerOnce_;
    std::shared_ptr<Queue> timer_;
};

}  // namespace

Queue& mainQueue() {
    // Never destroyed: work still waiting when the process ends without
    // ending its application (exit() from a child process, a crash report)
    // is left as Qt leaves its events, not released among static objects
    // that may already be gone.
    static auto* q = new MainQueue;
    return *q;
}

namespace {
void MainQueue::runOldest() {
    auto& q = static_cast<MainQueue&>(mainQueue());
    Task t;
    {
        std::lock_guard lock(q.mutex_);
        if (q.tasks_.empty()) return;  // dropped with an application that went away
        t = std::move(q.tasks_.front());
        q.tasks_.pop_front();
    }
    t();
}
}  // namespace

bool isMainThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

std::shared_ptr<Queue> makeSerialQueue(std::string label) { return std::make_shared<SerialQueue>(std::move(label)); }

Queue& globalQueue() {
    static GlobalQueue q;
    return q;
}

}  // namespace pm
