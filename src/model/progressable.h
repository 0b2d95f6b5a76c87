#pragma once
// Progress that a reader pulls when it wants a value.
#include <memory>

#include "platform/clock.h"

namespace pm {

// How fast a step goes: as a rule, or slower than the user may expect (a
// render that encodes every picture again), which the user is told.
enum class ProgressPace { usual, slower };

class Progressable {
public:
    virtual ~Progressable() = default;
    // The fraction done, 0...1.
    virtual float progressValue() const = 0;
    virtual ProgressPace pace() const { return ProgressPace::usual; }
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
