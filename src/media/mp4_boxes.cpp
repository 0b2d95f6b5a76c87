/*
 * Reads MPEG-4 boxes out of bounded byte sources: MemoryBytes and FileBytes serve bytes by offset,
 * FileBytes through pread with one cached block; BoxWalker reads box headers one after another
 * within a range, checking each size against what is left; Fields reads big-endian numbers from a
 * payload held in memory. readAheadFragmentHeaders puts them together: it reads the file's last 16
 * bytes for the index size, loads the index into memory, walks its tables for the offsets of
 * fragments and asks the system to read each one ahead.
 */
#include "media/mp4_boxes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace pm::mp4 {

namespace {

// Reads `n` bytes at `at` whole; false otherwise.
bool readWhole(int fd, std::uint64_t at, unsigned char* into, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        // pread reads at an offset without moving the descriptor's position; a short read is
        // continued from where it stopped.
        const ssize_t got = ::pread(fd, into + done, n - done, static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR) continue;
        // 0 is the end of the file, which makes a whole read impossible.
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::uint64_t bigEndian(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    // For example bytes 00 00 01 0A with n 4 give 266.
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

std::uint64_t fileSize(int fd) {
    struct stat st {};
    // A size of 0 here makes every read of one or more bytes fail.
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

bool Box::is(const char* fourcc) const { return std::memcmp(type, fourcc, 4) == 0; }

bool MemoryBytes::read(std::uint64_t at, unsigned char* into, std::size_t n) const {
    // `at` is checked first, so `size_ - at` cannot wrap below zero.
    if (at > size_ || n > size_ - at) return false;
    if (n > 0) std::memcpy(into, data_ + at, n);
    return true;
}

FileBytes::FileBytes(int fd) : fd_(fd), size_(fileSize(fd)) {}

FileBytes::FileBytes(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), owned_(true), size_(fileSize(fd_)) {}

FileBytes::~FileBytes() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

bool FileBytes::read(std::uint64_t at, unsigned char* into, std::size_t n) const {
    if (fd_ < 0 || at > size_ || n > size_ - at) return false;
    // Nothing to copy (an empty box): `into` and the block may both be null.
    if (n == 0) return true;
    // Reads larger than a block go straight to the file and leave the cached block as it was.
    if (n > kBlock) return readAll(at, into, n);
    // A hit needs the whole range inside the cached block; otherwise a new block is read starting
    // at `at`.
    if (at < blockAt_ || at + n > blockAt_ + block_.size()) {
        // Near the end of the file the block is shorter, e.g. 2000 bytes at 8000 in a 10000-byte
        // file; `n` was checked against `size_ - at`, so the block still covers it.
        block_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size_ - at)));
        if (!readAll(at, block_.data(), block_.size())) {
            // An empty block can never hold a read of one or more bytes, so no failed block serves
            // later reads.
            block_.clear();
            return false;
        }
        blockAt_ = at;
    }
    std::memcpy(into, block_.data() + (at - blockAt_), n);
    return true;
}

bool FileBytes::readAll(std::uint64_t at, unsigned char* into, std::size_t n) const {
    return readWhole(fd_, at, into, n);
}

BoxWalker::BoxWalker(const ByteSource& bytes, std::uint64_t from, std::uint64_t to)
    : bytes_(bytes), at_(from), to_(std::min(to, bytes.size())) {}

std::optional<Box> BoxWalker::stop(WalkEnd why) {
    done_ = true;
    why_ = why;
    return std::nullopt;
}

std::optional<Box> BoxWalker::next() {
    // `at_ > to_` is tested before subtracting, so the subtraction cannot wrap.
    if (done_ || at_ > to_ || to_ - at_ < 8) return stop(WalkEnd::end);
    unsigned char h[16];
    if (!bytes_.read(at_, h, 8)) return stop(WalkEnd::unreadable);
    Box box;
    std::uint64_t size = bigEndian(h, 4);
    std::uint64_t header = 8;
    if (size == 1) {
        // A 64-bit size needs 16 header bytes within the range.
        if (to_ - at_ < 16) return stop(WalkEnd::end);
        if (!bytes_.read(at_ + 8, h + 8, 8)) return stop(WalkEnd::unreadable);
        size = bigEndian(h + 8, 8);
        header = 16;
    } else if (size == 0) {
        size = to_ - at_;
        box.toEnd = true;
    }
    // For example a size of 4 with an 8-byte header.
    if (size < header) return stop(WalkEnd::malformed);
    // Compared with what is left, so no size wraps round to an earlier offset.
    if (size > to_ - at_) return stop(WalkEnd::cutOff);
    std::memcpy(box.type, h + 4, 4);
    box.at = at_;
    box.start = at_ + header;
    box.end = at_ + size;
    // Each box is at least as large as its header, at least 8 bytes, so every call moves forward.
    at_ = box.end;
    return box;
}

std::optional<Box> BoxWalker::find(const char* fourcc) {
    // The boxes passed over are consumed; when none matches, the walk has ended and later calls
    // give nothing.
    while (auto box = next()) {
        if (box->is(fourcc)) return box;
    }
    return std::nullopt;
}

std::uint64_t Fields::u(int bytes) {
    const auto n = static_cast<std::size_t>(bytes);
    if (!ok_ || at_ > end_ || n > end_ - at_) {
        ok_ = false;
        return 0;
    }
    const std::uint64_t v = bigEndian(data_ + at_, bytes);
    at_ += n;
    return v;
}

void Fields::skip(std::size_t n) {
    // at_ moves to end_, so every later read fails as well.
    if (at_ > end_ || n > end_ - at_) {
        ok_ = false;
        at_ = end_;
        return;
    }
    at_ += n;
}

std::size_t readAheadFragmentHeaders(int fd, std::uint64_t size) {
    // An index larger than this is not one of a movie this program reads.
    constexpr std::uint64_t kMaxIndex = std::uint64_t{16} << 20;
    // What is read ahead of each fragment: its header (a few hundred bytes
    // for a second of pictures and sound) and the head of its sample data.
    constexpr off_t kHeaderBytes = 8192;
    // The index ends with its own size ("mfro").
    unsigned char tail[16];
    // An "mfro" box is 16 bytes: an 8-byte header, version and flags, and the 32-bit size of the
    // whole index.
    if (fd < 0 || size < sizeof tail || !readWhole(fd, size - sizeof tail, tail, sizeof tail)) return 0;
    const MemoryBytes tailBytes(tail, sizeof tail);
    BoxWalker tailWalk(tailBytes);
    const auto mfro = tailWalk.next();
    // The box must fill the 16 bytes exactly, ending the file.
    if (!mfro || !mfro->is("mfro") || mfro->end != sizeof tail) return 0;
    Fields sizeField(tail, mfro->start, mfro->end);
    sizeField.skip(4);  // version and flags
    const std::uint64_t indexSize = sizeField.u(4);
    // The least is the "mfra" header (8) and the "mfro" (16), 24 bytes; the most is the file and
    // 16 MiB.
    if (!sizeField.ok() || indexSize < 8 + sizeof tail || indexSize > size || indexSize > kMaxIndex) return 0;
    std::vector<unsigned char> index(static_cast<std::size_t>(indexSize));
    if (!readWhole(fd, size - indexSize, index.data(), index.size())) return 0;
    const MemoryBytes bytes(index.data(), index.size());
    BoxWalker top(bytes);
    const auto mfra = top.next();
    // The index must be one "mfra" box filling all of the bytes read.
    if (!mfra || !mfra->is("mfra") || mfra->end != indexSize) return 0;
    // Each track's random access points ("tfra"): where each fragment
    // holding one begins.
    std::vector<std::uint64_t> fragments;
    BoxWalker tables(bytes, *mfra);
    while (const auto tfra = tables.next()) {
        if (!tfra->is("tfra")) continue;
        Fields f(index.data(), static_cast<std::size_t>(tfra->start), static_cast<std::size_t>(tfra->end));
        // Version 1 stores each time and offset in 64 bits, otherwise in 32.
        const int bytesPerTime = f.u(1) == 1 ? 8 : 4;
        f.skip(3 + 4);  // flags, track
        const std::uint64_t lengths = f.u(4);
        const std::uint64_t entries = f.u(4);
        // Three 2-bit fields each give a number's width less one: 0 gives 1+1+1 = 3 bytes, 0x3F
        // gives 4+4+4 = 12.
        const std::size_t numbers = ((lengths >> 4) & 3) + ((lengths >> 2) & 3) + (lengths & 3) + 3;
        for (std::uint64_t k = 0; k < entries && f.ok(); ++k) {
            // The time is skipped; the fragment's offset in the file follows it.
            f.skip(static_cast<std::size_t>(bytesPerTime));
            const std::uint64_t at = f.u(bytesPerTime);
            f.skip(numbers);
            // Only offsets before the index itself are kept.
            if (f.ok() && at < size - indexSize) fragments.push_back(at);
        }
    }
    // Several tracks may list the same fragment; sorted and made unique, each offset is asked for
    // once.
    std::sort(fragments.begin(), fragments.end());
    fragments.erase(std::unique(fragments.begin(), fragments.end()), fragments.end());
    for (const std::uint64_t at : fragments)
        ::posix_fadvise(fd, static_cast<off_t>(at), kHeaderBytes, POSIX_FADV_WILLNEED);
    return fragments.size();
}

}  // namespace pm::mp4
