#pragma once
// A benchmark started by the test run (PM_BENCH_SMOKE=1, bench/CMakeLists.txt)
// only shows that it still runs and its outputs are right: it takes its
// smallest case, and its figures mean nothing.
#include <cstdlib>
#include <cstring>

namespace pm::bench {

inline bool smokeRun() {
    const char* s = std::getenv("PM_BENCH_SMOKE");
    return s && std::strcmp(s, "1") == 0;
}

}  // namespace pm::bench
