#pragma once
// Hands a file out in pieces of 2 MiB (or whole) together with each piece's
// byte range and the fraction done. One buffer, allocated at the first piece
// read, is reused for every piece, so a file is never held whole in memory.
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
    // The next piece's record without its bytes (`data` absent), moving past
    // it: for a sender that takes the bytes straight from the file. Nullopt
    // when nextChunk() would give no bytes.
    std::optional<FileChunk> skipChunk();
    // Moves the read position (a resumed upload restarts where the receiver's
    // bytes end). False when the offset lies beyond the file.
    bool seek(std::uint64_t offset);

    const std::filesystem::path& url() const { return url_; }
    bool isOpen() const { return fd_ >= 0; }
    std::optional<std::uint64_t> totalFileSize() const { return totalFileSize_; }
    std::uint64_t bytesRead() const { return bytesRead_; }
    std::uint64_t chunkSize() const { return chunkSize_; }

private:
    std::filesystem::path url_;
    int fd_ = -1;
    std::optional<std::uint64_t> totalFileSize_;
    std::uint64_t bytesRead_ = 0;
    std::uint64_t chunkSize_ = kChunkSize;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace pm
