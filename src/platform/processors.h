#pragma once
// How many processors this process may run on.

namespace pm {

// The processors in this process's CPU affinity (taskset, a container's CPU
// set), which may be fewer than the machine has; at least 1. Encoders size
// their thread pools by it: threads beyond it only wait for one another.
int usableProcessors();

}  // namespace pm
