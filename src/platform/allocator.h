#pragma once
// The C library's allocator, set up for media work.

namespace pm {

// Encoded pictures and movie fragments are large blocks that capture and
// export allocate and free many times a second: this keeps blocks up to
// 16 MiB on the heap (and up to 64 MiB of free heap) instead of mapping and
// zeroing fresh pages from the system for each one, and keeps two heap
// arenas in all, so that what a closed window freed can go back to the
// system (releaseFreeMemory). glibc's mallopt must not
// run while another thread allocates, so call this first thing in main: it
// changes nothing (false) once the process has more than one thread.
bool tuneAllocatorForMedia();

// Hands the free memory of every heap arena back to the system (a window
// that held many pictures was just closed); safe on any thread.
void releaseFreeMemory();

// The threads of this process (from /proc; 0 when it cannot be read).
int processThreadCount();

}  // namespace pm
