/*
 * Reads a file in pieces with pread at explicit offsets, so the only read position is bytesRead_,
 * which seek() may move. skipChunk() works out the next piece's range and fraction and advances.
 * nextChunk() calls it, then reads that range into the reused buffer and copies it into the piece.
 * When the size is unknown or the open failed, no piece is given.
 */
#include "share/destinations/file_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace pm {

FileStream::FileStream(std::filesystem::path url, bool readWholeFile) : url_(std::move(url)) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(url_, ec);
    if (!ec) totalFileSize_ = size;
    chunkSize_ = readWholeFile ? totalFileSize_.value_or(0) : kChunkSize;
    fd_ = ::open(url_.c_str(), O_RDONLY | O_CLOEXEC);
}

FileStream::~FileStream() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileStream::seek(std::uint64_t offset) {
    if (!totalFileSize_ || offset > *totalFileSize_) return false;
    bytesRead_ = offset;
    return true;
}

FileChunk FileStream::nextChunk() {
    const std::uint64_t from = bytesRead_;
    auto chunk = skipChunk();
    if (!chunk) {
        FileChunk none;
        // Complete only at the end of an open file of known size; an unopened file reports neither
        // bytes nor completion.
        none.didcomplete = fd_ >= 0 && totalFileSize_ && bytesRead_ >= *totalFileSize_;
        return none;
    }
    const auto n = static_cast<std::uint64_t>(chunk->range.length);
    // Made at the first piece read: a sender that takes its bytes straight
    // from the file never needs it.
    if (buffer_.size() < n) buffer_.resize(static_cast<size_t>(chunkSize_));
    for (std::uint64_t got = 0; got < n;) {
        const ssize_t r =
            ::pread(fd_, buffer_.data() + got, static_cast<size_t>(n - got), static_cast<off_t>(from + got));
        if (r <= 0) {
            // The position goes back to this piece's start, so a later call reads it again.
            bytesRead_ = from;
            return FileChunk{};  // the file shrank or cannot be read: no piece
        }
        got += static_cast<std::uint64_t>(r);
    }
    chunk->data.emplace(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    return *chunk;
}

std::optional<FileChunk> FileStream::skipChunk() {
    if (fd_ < 0 || !totalFileSize_ || bytesRead_ >= *totalFileSize_) return std::nullopt;
    const std::uint64_t size = *totalFileSize_;
    const std::uint64_t remaining = size - bytesRead_;
    const std::uint64_t n = std::min(chunkSize_, remaining);
    FileChunk chunk;
    // Example, 5242880 bytes in 2097152-byte pieces: ranges start at 0, 2097152 and 4194304 with
    // fractions 0.4, 0.8 and 1.0, and only the last, of 1048576 bytes, is complete.
    chunk.didcomplete = chunkSize_ >= remaining;
    chunk.range = ByteRange{static_cast<std::int64_t>(bytesRead_), static_cast<std::int64_t>(n)};
    bytesRead_ += n;
    chunk.completionAmount = static_cast<float>(bytesRead_) / static_cast<float>(size);
    chunk.total = size;
    return chunk;
}

}  // namespace pm
