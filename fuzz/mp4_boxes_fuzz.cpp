// The box reader under the movie readers, on any bytes: the boxes of every
// level, walked in memory and in a file, are the same, lie one after another
// inside their parent and never past its end; the whole part of a cut-off
// recording never ends past the file; the fragments a movie's index of
// random access points lists are never more than the file could hold.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_files.h"
#include "media/mp4_boxes.h"
#include "media/whole_fragments.h"

namespace {

using pm::mp4::Box;
using pm::mp4::BoxWalker;
using pm::mp4::ByteSource;

struct Walked {
    std::vector<Box> boxes;
    pm::mp4::WalkEnd why;
};

Walked walkRange(const ByteSource& bytes, std::uint64_t from, std::uint64_t to) {
    BoxWalker walker(bytes, from, to);
    Walked out;
    std::uint64_t expectedAt = from;
    while (const auto box = walker.next()) {
        const std::uint64_t header = box->start - box->at;
        if (box->at != expectedAt || (header != 8 && header != 16) || box->end < box->start || box->end > to)
            std::abort();
        expectedAt = box->end;
        out.boxes.push_back(*box);
    }
    if (walker.next()) std::abort();
    out.why = walker.why();
    return out;
}

// Walks both sources level by level (boxes within boxes, 6 levels deep) and
// requires the same boxes from each.
void walkBoth(const ByteSource& memory, const ByteSource& file, std::uint64_t from, std::uint64_t to, int depth) {
    const auto a = walkRange(memory, from, to);
    const auto b = walkRange(file, from, to);
    if (a.why != b.why || a.boxes.size() != b.boxes.size()) std::abort();
    for (std::size_t i = 0; i < a.boxes.size(); ++i) {
        const Box& x = a.boxes[i];
        const Box& y = b.boxes[i];
        if (x.at != y.at || x.start != y.start || x.end != y.end || x.toEnd != y.toEnd ||
            std::memcmp(x.type, y.type, 4) != 0)
            std::abort();
        if (depth > 0) walkBoth(memory, file, x.start, x.end, depth - 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const auto path = pm::fuzz::writeScratch("boxes.mp4", data, size);
    const pm::mp4::MemoryBytes memory(data, size);
    const pm::mp4::FileBytes file(path);
    if (!file.ok() || file.size() != size) std::abort();
    walkBoth(memory, file, 0, size, 6);

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    const auto whole = pm::wholeFragmentsEnd(fd);
    // The fragments an index of random access points lists: each names a
    // place before the index, so never more than the bytes before it hold.
    const std::size_t fragments = pm::mp4::readAheadFragmentHeaders(fd, size);
    ::close(fd);
    if (whole && *whole > size) std::abort();
    if (fragments > size) std::abort();
    return 0;
}
