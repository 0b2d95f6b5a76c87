#pragma once
// Queues: the main queue (Qt's event loop), named serial queues and a shared
// concurrent queue. Work hops between them with explicit posts.
#include <functional>
#include <memory>
#include <string>

namespace pm {

using Task = std::function<void()>;

class Queue {
public:
    virtual ~Queue() = default;
    virtual const std::string& label() const = 0;
    // Runs the task later, in the queue's order.
    virtual void async(Task task) = 0;
    // Runs the task and waits for it. On the queue itself it runs inline.
    virtual void sync(Task task) = 0;
    // Runs the task on the queue once the delay (seconds) has passed.
    virtual void asyncAfter(double seconds, Task task) = 0;
    // True when the calling thread is running this queue's work.
    virtual bool isCurrent() const = 0;
};

// The main queue. Needs a QCoreApplication (or subclass) to run it.
Queue& mainQueue();
bool isMainThread();

// A serial queue with its own thread. Work still queued when the last
// reference goes away is run before the thread ends.
std::shared_ptr<Queue> makeSerialQueue(std::string label);

// Concurrent work of default priority (a small thread pool).
Queue& globalQueue();

}  // namespace pm
