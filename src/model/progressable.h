#pragma once
// Progress that a reader pulls when it wants a value.
#include <memory>

#include "platform/clock.h"

namespace pm {

class Progressable {
public:
    virtual ~Progressable() = default;
    // The fraction done, 0...1.
    virtual float progressValue() const = 0;
};

// Progress whose owner writes it (the uploads).
class ProgressProvider : public Progressable {
public:
    float progressValue() const override { return value_; }
    void setProgressValue(float value) { value_ = value; }

private:
    float value_ = 0;
};

// A stand-in progress; nothing in the application creates one.
class StubProgressable : public Progressable {
public:
    float counter = 0;
    std::unique_ptr<Timer> timer;
    float progressValue() const override { return counter; }
};

}  // namespace pm
