#pragma once
// Hands a file out in pieces of 2 MiB (or whole) together with each piece's
// byte range and the fraction done. One buffer, allocated once, is reused for
// every piece, so a file is never held whole in memory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace pm {

struct ByteRange {
    std::int64_t location = 0;
    std::int64_t length = 0;
    std::int64_t upperBound() const { return location + length; }
};

struct FileChunk {
    std::optional<std::vector<std::uint8_t>> data;
    bool didcomplete = false;
    float completionAmount = 1.0f;
    ByteRange range;
    std::uint64_t total = 0;
};

class FileStream {
public:
    static constexpr std::uint64_t kChunkSize = 2097152;

    FileStream(std::filesystem::path url, bool readWholeFile);
    ~FileStream();
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    FileChunk nextChunk();
    // The same next piece, read straight into `into` instead of the stream's
    // buffer and a new copy of it: a caller that hands the same block back
    // for every piece costs no fresh memory per piece. The record comes
    // without `data`; nullopt when nextChunk() would give no bytes.
    std::optional<FileChunk> nextChunkInto(std::vector<std::uint8_t>& into);
    // The piece nextChunkInto() would give now, read without moving on (a
    // piece read ahead while the previous one is on its way); seek() past
    // it to take it.
    std::optional<FileChunk> peekChunkInto(std::vector<std::uint8_t>& into) const;
    // Moves the read position (a resumed upload restarts where the receiver's
    // bytes end). False when the offset lies beyond the file.
    bool seek(std::uint64_t offset);

    const std::filesystem::path& url() const { return url_; }
    bool isOpen() const { return fd_ >= 0; }
    std::optional<std::uint64_t> totalFileSize() const { return totalFileSize_; }
    std::uint64_t bytesRead() const { return bytesRead_; }
    std::uint64_t chunkSize() const { return chunkSize_; }

private:
    // The next piece's length, 0 when there is none (`chunk` then says why).
    std::uint64_t nextLength(FileChunk& chunk) const;
    bool readAt(std::uint8_t* into, std::uint64_t n) const;
    // The record of the `n` bytes from the read position.
    void describe(FileChunk& chunk, std::uint64_t n) const;
    std::filesystem::path url_;
    int fd_ = -1;
    std::optional<std::uint64_t> totalFileSize_;
    std::uint64_t bytesRead_ = 0;
    std::uint64_t chunkSize_ = kChunkSize;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace pm
