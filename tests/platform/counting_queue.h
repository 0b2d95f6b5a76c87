#pragma once
// A queue that runs its work on another queue and counts what was posted to
// it: handed to an object in place of the program's workers, it shows that
// the object's work ran on the queue it was handed.
#include <atomic>
#include <string>
#include <utility>

#include "platform/dispatch.h"

namespace pm::test {

class CountingQueue final : public Queue {
public:
    explicit CountingQueue(Queue& inner) : inner_(inner) {}
    const std::string& label() const override { return label_; }
    void async(Task task) override {
        ++posted_;
        inner_.async(std::move(task));
    }
    void sync(Task task) override {
        ++posted_;
        inner_.sync(std::move(task));
    }
    void asyncAfter(double seconds, Task task) override {
        ++posted_;
        inner_.asyncAfter(seconds, std::move(task));
    }
    bool isCurrent() const override { return inner_.isCurrent(); }
    // How many tasks were posted to this queue.
    int posted() const { return posted_; }

private:
    Queue& inner_;
    std::string label_ = "counting";
    std::atomic<int> posted_{0};
};

}  // namespace pm::test
