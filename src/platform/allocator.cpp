#include "platform/allocator.h"

#include <malloc.h>

#include <fstream>
#include <string>

namespace pm {

int processThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            try {
                return std::stoi(line.substr(8));
            } catch (...) {
                return 0;
            }
        }
    }
    return 0;
}

void releaseFreeMemory() { malloc_trim(0); }

bool tuneAllocatorForMedia() {
    if (processThreadCount() != 1) return false;
    // Only this thread exists (checked above), so nothing allocates beside these calls.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the process has one thread
    const bool mmap = mallopt(M_MMAP_THRESHOLD, 16 << 20) == 1;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the process has one thread
    const bool trim = mallopt(M_TRIM_THRESHOLD, 64 << 20) == 1;
    // Every thread that allocates (decoders, grabbers, pools) would get an
    // arena of its own, and pictures freed there leave each arena's pages
    // pinned by a few live blocks: after the studio closed, hundreds of MB
    // stayed resident. Two arenas keep the freed memory reusable and
    // returnable.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the process has one thread
    const bool arenas = mallopt(M_ARENA_MAX, 2) == 1;
    return mmap && trim && arenas;
}

}  // namespace pm
