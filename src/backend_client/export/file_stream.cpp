/*
 * Reads a file piece by piece with pread on a descriptor opened once, so reads never move a shared
 * file offset and the const peek can read without changing state. bytesRead_ is the only cursor.
 * The size is taken once, at construction. nextLength chooses each piece's length, readAt fills it
 * and describe records its range and fraction. Only nextChunk and nextChunkInto advance the
 * cursor. A file whose size cannot be read, or that cannot be opened, yields no pieces.
 */
#include "backend_client/export/file_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace pm {

FileStream::FileStream(std::filesystem::path url, bool readWholeFile) : url_(std::move(url)) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(url_, ec);
    if (!ec) totalFileSize_ = size;
    // With readWholeFile, one piece carries the whole file. If the size is unknown the length is 0
    // and the buffer stays empty.
    chunkSize_ = readWholeFile ? totalFileSize_.value_or(0) : kChunkSize;
    buffer_.resize(static_cast<size_t>(chunkSize_));
    fd_ = ::open(url_.c_str(), O_RDONLY | O_CLOEXEC);
}

FileStream::~FileStream() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileStream::seek(std::uint64_t offset) {
    // An offset equal to the size is accepted; the next read then reports completion.
    if (!totalFileSize_ || offset > *totalFileSize_) return false;
    bytesRead_ = offset;
    return true;
}

std::uint64_t FileStream::nextLength(FileChunk& chunk) const {
    if (fd_ < 0 || !totalFileSize_) return 0;
    // At the end, nextChunk returns this record with didcomplete true and no data.
    if (bytesRead_ >= *totalFileSize_) {
        chunk.didcomplete = true;
        return 0;
    }
    return std::min(chunkSize_, *totalFileSize_ - bytesRead_);
}

bool FileStream::readAt(std::uint8_t* into, std::uint64_t n) const {
    // pread may return fewer bytes than asked, so it is called again from where the last call
    // stopped.
    for (std::uint64_t got = 0; got < n;) {
        const ssize_t r =
            ::pread(fd_, into + got, static_cast<size_t>(n - got), static_cast<off_t>(bytesRead_ + got));
        if (r <= 0) return false;  // the file shrank or cannot be read
        got += static_cast<std::uint64_t>(r);
    }
    return true;
}

void FileStream::describe(FileChunk& chunk, std::uint64_t n) const {
    const std::uint64_t size = *totalFileSize_;
    // True when this piece reaches the end. In a 5 MiB file, the piece starting at 4 MiB has 1 MiB
    // left, which is below 2 MiB, so didcomplete is true and completionAmount is 1.0.
    chunk.didcomplete = chunkSize_ >= size - bytesRead_;
    chunk.range = ByteRange{static_cast<std::int64_t>(bytesRead_), static_cast<std::int64_t>(n)};
    chunk.completionAmount = static_cast<float>(bytesRead_ + n) / static_cast<float>(size);
    chunk.total = size;
}

FileChunk FileStream::nextChunk() {
    FileChunk chunk;
    const std::uint64_t n = nextLength(chunk);
    if (n == 0) return chunk;
    // A failed read returns a blank record (no data, didcomplete false) and leaves the cursor
    // where it was.
    if (!readAt(buffer_.data(), n)) return FileChunk{};
    describe(chunk, n);
    bytesRead_ += n;
    chunk.data.emplace(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    return chunk;
}

std::optional<FileChunk> FileStream::peekChunkInto(std::vector<std::uint8_t>& into) const {
    FileChunk chunk;
    const std::uint64_t n = nextLength(chunk);
    if (n == 0) return std::nullopt;
    into.resize(static_cast<std::size_t>(n));
    if (!readAt(into.data(), n)) return std::nullopt;
    describe(chunk, n);
    return chunk;
}

std::optional<FileChunk> FileStream::nextChunkInto(std::vector<std::uint8_t>& into) {
    auto chunk = peekChunkInto(into);
    // The cursor moves on by the piece's length only after a successful read.
    if (chunk) bytesRead_ += static_cast<std::uint64_t>(chunk->range.length);
    return chunk;
}

}  // namespace pm
