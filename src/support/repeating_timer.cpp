/*
 * Runs a handler on a queue at a fixed interval, with suspend and resume. State is split between
 * the timer object, guarded by mutex_, and a shared Source that the platform tick holds only
 * weakly, guarded by its own mutex. Under the Source lock a tick either records a pending tick
 * while suspended or copies the handler, then calls it outside the lock, so the handler may call
 * setEventHandler or suspend. The destructor marks the Source cancelled before cancelling the
 * platform timer, so a tick already running returns without calling anything.
 */
#include "support/repeating_timer.h"

namespace pm {

// What the ticks see: whether the source is suspended, whether a tick fell
// due meanwhile, and the handler to run.
struct RepeatingTimer::Source {
    std::mutex mutex;
    bool cancelled = false;
    bool suspended = true;
    // A flag, not a count: three missed ticks produce one delivery.
    bool pending = false;
    Task handler;
};

RepeatingTimer::RepeatingTimer(double timeInterval, Queue& queue, TimerFactory& timers)
    : timeInterval_(timeInterval), queue_(queue), timers_(timers) {}

RepeatingTimer::~RepeatingTimer() {
    std::shared_ptr<Source> s;
    {
        std::lock_guard lock(mutex_);
        s = source_;
    }
    if (!s) s = source();  // the source is made even when never used
    {
        std::lock_guard lock(s->mutex);
        s->handler = nullptr;
        s->cancelled = true;
    }
    std::unique_ptr<Timer> timer;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock and cancelled only after the lock is released.
        timer = std::move(timer_);
        eventHandler_ = nullptr;
    }
    if (timer) timer->cancel();
}

std::shared_ptr<RepeatingTimer::Source> RepeatingTimer::source() {
    std::lock_guard lock(mutex_);
    if (source_) return source_;
    source_ = std::make_shared<Source>();
    // Carries over a handler that was set before the source existed.
    source_->handler = eventHandler_;
    std::weak_ptr<Source> weak = source_;
    // The tick captures only a weak reference, so it never keeps the Source alive; once the Source
    // is gone the lock fails and the tick returns.
    timer_ = timers_.repeating(queue_, timeInterval_, [weak] {
        auto s = weak.lock();
        if (!s) return;
        Task handler;
        {
            std::lock_guard lock(s->mutex);
            if (s->cancelled) return;
            if (s->suspended) {
                s->pending = true;
                return;
            }
            handler = s->handler;
        }
        if (handler) handler();
    });
    return source_;
}

RepeatingTimer::State RepeatingTimer::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

Task RepeatingTimer::eventHandler() const {
    std::lock_guard lock(mutex_);
    return eventHandler_;
}

void RepeatingTimer::setEventHandler(Task handler) {
    std::shared_ptr<Source> s;
    {
        std::lock_guard lock(mutex_);
        eventHandler_ = handler;
        s = source_;
    }
    if (s) {
        std::lock_guard lock(s->mutex);
        // After cancellation the handler stays cleared, so a late setter cannot bring it back.
        if (!s->cancelled) s->handler = std::move(handler);
    }
}

void RepeatingTimer::resume() {
    {
        std::lock_guard lock(mutex_);
        // state_ changes before the source is touched, which makes a repeated resume do nothing.
        if (state_ == State::resumed) return;
        state_ = State::resumed;
    }
    auto s = source();
    bool deliver = false;
    {
        std::lock_guard lock(s->mutex);
        s->suspended = false;
        deliver = s->pending;
        s->pending = false;
    }
    // Missed ticks are delivered as one asynchronous call on the queue, never inline on the caller
    // of resume.
    if (deliver) {
        std::weak_ptr<Source> weak = s;
        queue_.async([weak] {
            auto s = weak.lock();
            if (!s) return;
            Task handler;
            {
                std::lock_guard lock(s->mutex);
                if (s->cancelled) return;
                handler = s->handler;
            }
            if (handler) handler();
        });
    }
}

void RepeatingTimer::suspend() {
    {
        std::lock_guard lock(mutex_);
        // A suspend before any resume returns here, since state_ starts suspended, and the source
        // is not made.
        if (state_ != State::resumed) return;
        state_ = State::suspended;
    }
    auto s = source();
    std::lock_guard lock(s->mutex);
    s->suspended = true;
}

}  // namespace pm
