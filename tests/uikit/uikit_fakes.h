#pragma once
// Injected time for the kit's widget tests: a settable clock and timers that
// fire only when the test advances time.
#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "support/manual_timers.h"

namespace pm::test {

class FakeClock : public Clock {
public:
    double now() const override { return t; }
    double t = 1000.0;
};

using FakeTimers = SteppedTimers;

}  // namespace pm::test
