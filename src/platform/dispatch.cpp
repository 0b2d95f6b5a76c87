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

// How long the application's end waits for the shared workers' work.
constexpr auto kWorkersEndLimit = std::chrono::seconds(5);

// The shared workers while they exist (globalQueue()).
class GlobalQueue;
std::atomic<GlobalQueue*> gGlobalQueue{nullptr};

// Waits (at most `limit`) until the shared workers have run the work handed
// to them; true when they did. At once when they were never made.
bool waitForGlobalWork(std::chrono::milliseconds limit);

// The main thread's work waits in a list of this queue's own, under its own
// lock; each post asks Qt's event loop for one turn, in which the main thread
// runs the oldest task. The turn carries nothing itself, so what a task holds
// passes between threads only through that lock, which ThreadSanitizer sees
// (through Qt's event queue alone it reported every hand-over).
//
// The application's end (its first step, while all of it still exists: Qt's
// post routines) ends the queue's work for it: the shared workers finish what
// they were handed (they may post here, and use Qt, as they end), then the
// work still waiting is dropped, and later posts to that application are
// not run (those of other threads are dropped with the application object,
// on the main thread). A post is made under the lock and reads the
// application under it, so it never reaches an application being destroyed.
class MainQueue final : public Queue {
public:
    const std::string& label() const override { return label_; }

    void async(Task task) override {
        Task unrun;  // released after the lock: its captures may post again
        std::lock_guard lock(mutex_);
        auto* app = QCoreApplication::instance();
        if (!app) {
            unrun = std::move(task);  // no event loop: nothing can run it
            return;
        }
        if (app == ended_) {
            // The application ends: nothing runs it any more. What it holds
            // still ends on the main thread (a task may hand an object back
            // there to die): at once from there, else with the application.
            if (QThread::currentThread() == app->thread())
                unrun = std::move(task);
            else
                tasks_.push_back(std::move(task));
            return;
        }
        if (app != app_) {
            app_ = app;
            QObject::connect(app, &QObject::destroyed, [this] { forget(); });
            qAddPostRoutine(&MainQueue::endOfApplication);
        }
        tasks_.push_back(std::move(task));
        QMetaObject::invokeMethod(
            app, [] { runOldest(); }, Qt::QueuedConnection);
    }

    void sync(Task task) override {
        if (isCurrent()) {
            task();
            return;
        }
        if (!QCoreApplication::instance()) return;
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        async([&task, done] {
            task();
            done->set_value();
        });
        future.wait();  // also ends when the task is dropped (the application ended first)
    }

    void asyncAfter(double seconds, Task task) override {
        const int ms = seconds <= 0 ? 0 : static_cast<int>(seconds * 1000.0 + 0.5);
        async([ms, t = std::move(task)] { QTimer::singleShot(ms, QCoreApplication::instance(), t); });
    }

    bool isCurrent() const override { return isMainThread(); }

private:
    static void runOldest();
    static void endOfApplication();

    // The application object is gone (after its end): a new one may come.
    void forget() {
        std::deque<Task> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(tasks_);
            app_ = nullptr;
            ended_ = nullptr;
        }
        // Released outside the lock: a task's captures may post again.
    }

    std::string label_ = "com.apple.main-thread";
    std::mutex mutex_;
    std::deque<Task> tasks_;
    const QCoreApplication* app_ = nullptr;    // the application whose end ends the waiting work
    const QCoreApplication* ended_ = nullptr;  // the application that is ending: its posts are not run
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
        gGlobalQueue = this;
    }
    ~GlobalQueue() override {
        gGlobalQueue = nullptr;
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

    // Waits (at most `limit`) until no task waits or runs; true when so.
    // Not from one of its own tasks.
    bool waitUntilIdle(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, limit, [this] { return tasks_.empty() && running_ == 0; });
    }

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
            ++running_;
            lock.unlock();
            t();
            t = nullptr;  // what the task held is released before the lock is taken (it may post again)
            lock.lock();
            if (--running_ == 0 && tasks_.empty()) idle_.notify_all();
        }
    }
    std::string label_ = "com.pelmarot.global";
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable idle_;  // no task waits or runs
    std::deque<Task> tasks_;
    int running_ = 0;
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
bool waitForGlobalWork(std::chrono::milliseconds limit) {
    auto* workers = gGlobalQueue.load();
    return !workers || workers->isCurrent() || workers->waitUntilIdle(limit);
}

void MainQueue::endOfApplication() {
    if (!waitForGlobalWork(kWorkersEndLimit))
        qWarning("The shared workers did not finish their work before the application's end");
    auto& q = static_cast<MainQueue&>(mainQueue());
    std::deque<Task> dropped;
    {
        std::lock_guard lock(q.mutex_);
        dropped.swap(q.tasks_);
        q.ended_ = q.app_;
    }
    // Released here, outside the lock, while the whole application exists.
}

void MainQueue::runOldest() {
    auto& q = static_cast<MainQueue&>(mainQueue());
    Task t;
    {
        std::lock_guard lock(q.mutex_);
        if (q.tasks_.empty() || q.ended_) return;  // dropped with an application that ends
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
