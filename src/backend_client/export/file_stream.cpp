#include "backend_client/export/file_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace pm {

FileStream::FileStream(std::filesystem::path url, bool readWholeFile) : url_(std::move(url)) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(url_, ec);
    if (!ec) totalFileSize_ = size;
    chunkSize_ = readWholeFile ? totalFileSize_.value_or(0) : kChunkSize;
    buffer_.resize(static_cast<size_t>(chunkSize_));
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
    FileChunk chunk;
    if (fd_ < 0 || !totalFileSize_) return chunk;
    const std::uint64_t size = *totalFileSize_;
    if (bytesRead_ >= size) {
        chunk.didcomplete = true;
        return chunk;
    }
    const std::uint64_t remaining = size - bytesRead_;
    const std::uint64_t n = std::min(chunkSize_, remaining);
    std::uint64_t got = 0;
    while (got < n) {
        const ssize_t r =
            ::pread(fd_, buffer_.data() + got, static_cast<size_t>(n - got), static_cast<off_t>(bytesRead_ + got));
        if (r <= 0) return FileChunk{};  // the file shrank or cannot be read: no piece
        got += static_cast<std::uint64_t>(r);
    }
    chunk.didcomplete = chunkSize_ >= remaining;
    chunk.range = ByteRange{static_cast<std::int64_t>(bytesRead_), static_cast<std::int64_t>(n)};
    bytesRead_ += n;
    chunk.data.emplace(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    chunk.completionAmount = static_cast<float>(bytesRead_) / static_cast<float>(size);
    chunk.total = size;
    return chunk;
}

}  // namespace pm
