#pragma once
// The boxes of an MPEG-4 file: each a 32-bit size (1: a 64-bit size follows;
// 0: the box runs to the end of what holds it), a four-character type and a
// payload, which may hold boxes in turn. Files come from outside (a recording
// left by a killed program, a download), so every box is checked against the
// box or file that holds it and nothing is read past either. Any thread; a
// walker and a file belong to one thread at a time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace pm::mp4 {

// Where a box lies: offsets into the bytes it was read from.
struct Box {
    char type[4] = {0, 0, 0, 0};
    std::uint64_t at = 0;     // the header
    std::uint64_t start = 0;  // the payload
    std::uint64_t end = 0;    // just after the box
    bool toEnd = false;       // written with size 0: it runs to the end of what holds it

    bool is(const char* fourcc) const;
    std::uint64_t payloadSize() const { return end - start; }
};

// Bytes boxes are read from: a file or bytes in memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Reads `n` bytes at `at`; false unless all of them are there.
    virtual bool read(std::uint64_t at, unsigned char* into, std::size_t n) const = 0;
};

class MemoryBytes final : public ByteSource {
public:
    MemoryBytes(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t at, unsigned char* into, std::size_t n) const override;

private:
    const unsigned char* data_;
    std::size_t size_;
};

// A file read at offsets, up to the size it had when this was made. Small
// reads are served from one block of the file read at once (a walk over
// boxes reads their headers one after another, a few bytes each). Not for
// use by several threads at once.
class FileBytes final : public ByteSource {
public:
    // The file open for reading at `fd`, which stays the caller's.
    explicit FileBytes(int fd);
    // Opens the file read-only; ok() says whether it could.
    explicit FileBytes(const std::filesystem::path& path);
    ~FileBytes() override;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t at, unsigned char* into, std::size_t n) const override;

private:
    static constexpr std::size_t kBlock = 4096;
    bool readAll(std::uint64_t at, unsigned char* into, std::size_t n) const;

    int fd_ = -1;
    bool owned_ = false;
    std::uint64_t size_ = 0;
    mutable std::vector<unsigned char> block_;  // the file's bytes from blockAt_ on
    mutable std::uint64_t blockAt_ = 0;
};

// Why a walk gave no further box.
enum class WalkEnd {
    end,         // no whole box header is left (fewer than 8 bytes; 16 for a 64-bit size)
    malformed,   // a size smaller than its own header
    cutOff,      // a box runs past the range (a file that ends inside the box)
    unreadable,  // the bytes could not be read
};

// The boxes one after another in a range of bytes: the top level of a file
// (the whole source) or the payload of a box. Only boxes that lie wholly in
// the range come out; the range itself never reaches past the source's end.
class BoxWalker {
public:
    BoxWalker(const ByteSource& bytes, std::uint64_t from, std::uint64_t to);
    explicit BoxWalker(const ByteSource& bytes) : BoxWalker(bytes, 0, bytes.size()) {}
    BoxWalker(const ByteSource& bytes, const Box& parent) : BoxWalker(bytes, parent.start, parent.end) {}

    // The next box, or none (then why() says why, and no box follows).
    std::optional<Box> next();
    // The first box of this type from here on, or none.
    std::optional<Box> find(const char* fourcc);
    WalkEnd why() const { return why_; }

private:
    std::optional<Box> stop(WalkEnd why);

    const ByteSource& bytes_;
    std::uint64_t at_;
    std::uint64_t to_;
    WalkEnd why_ = WalkEnd::end;
    bool done_ = false;
};

// Big-endian fields read one after another from bytes in memory (a box's
// payload read whole). A read past the end answers 0 and sets ok() false.
class Fields {
public:
    Fields(const unsigned char* data, std::size_t from, std::size_t to) : data_(data), at_(from), end_(to) {}
    std::uint64_t u(int bytes);  // 1 to 8 bytes
    void skip(std::size_t n);
    bool ok() const { return ok_; }

private:
    const unsigned char* data_;
    std::size_t at_;
    std::size_t end_;
    bool ok_ = true;
};

// Asks the system to read ahead, all at once, the headers of the fragments
// that a fragmented movie's index of random access points lists (the
// "mfra" box that ends the file, `size` bytes, open at `fd`): a walk over
// its boxes then finds them in memory instead of waiting for each in turn.
// How many fragments it asked for: 0 where the file ends with no such index.
std::size_t readAheadFragmentHeaders(int fd, std::uint64_t size);

}  // namespace pm::mp4
