#pragma once
// Asks the kernel to read byte ranges of files into the page cache ahead of a
// reader that goes through them in order, on a thread of its own: the reader
// then finds the pages there (or on their way) and spends its time on what
// it does with them, and the pages are allocated and the reads sent on
// another processor. Never more than `window` bytes ahead of where the
// reader says it is, so a long run of files is not pulled into memory at
// once. A file that cannot be opened is passed over (its reader meets it on
// its own). The reader's calls come from one thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pm {

class ReadAhead {
public:
    struct Range {
        std::string file;
        std::uint64_t from = 0;
        std::uint64_t to = UINT64_MAX;  // past the file's end: to its end
    };
    ReadAhead(std::vector<Range> ranges, std::uint64_t window, std::uint64_t step = std::uint64_t{4} << 20);
    // Stops the thread (a request under way ends first) and waits for it.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The reader is at byte `at` of range `index` (bytes before the range's
    // start count as its start): everything before it, in this and the
    // earlier ranges, has been read.
    void reached(std::size_t index, std::uint64_t at);

private:
    void run();

    std::vector<Range> ranges_;
    std::vector<std::uint64_t> startOf_;  // where each range begins in the run of all of them
    const std::uint64_t window_, step_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<std::uint64_t> reached_{0};  // bytes of the run the reader has gone past
    std::atomic<std::uint64_t> wakeAt_{0};   // the reader wakes the thread when it passes this
    std::uint64_t published_ = 0;            // reached_ as last handed over (reader's thread only)
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace pm
