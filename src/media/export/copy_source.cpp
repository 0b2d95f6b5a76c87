// A recording the stream copy takes samples from (see copy_source.h).
#include "media/export/copy_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "media/mp4_boxes.h"

namespace pm::media_export {

namespace {
// Size of the buffer the demuxer's reads go through.
constexpr int kReaderBuffer = 64 << 10;
}  // namespace

CopySource::~CopySource() {
    movie_.reset();  // before its reader
    if (io_) {
        // The buffer is freed through io_->buffer, since the I/O context may have replaced the one
        // it was given.
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    if (fd_ >= 0) ::close(fd_);
}

int CopySource::open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return AVERROR(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return AVERROR(errno);
    size_ = st.st_size;
    {
        // The sample data: the payloads of the top-level "mdat" boxes that
        // lie whole in the file.
        const mp4::FileBytes bytes(fd_);
        mp4::BoxWalker top(bytes);
        // Only top-level boxes count. An "mdat" running to the end of the file, or an empty one,
        // is not listed, so its bytes are read normally.
        while (const auto box = top.next())
            if (box->is("mdat") && !box->toEnd && box->end > box->start)
                unread_.emplace_back(static_cast<std::int64_t>(box->start), static_cast<std::int64_t>(box->end));
    }
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kReaderBuffer));
    if (!buffer) return AVERROR(ENOMEM);
    // Read-only (write flag 0) with `this` as opaque. The seek callback lets the demuxer reach a
    // movie header placed after the sample data.
    io_ = avio_alloc_context(buffer, kReaderBuffer, 0, this, &CopySource::readPacket, nullptr, &CopySource::seek);
    if (!io_) {
        av_free(buffer);
        return AVERROR(ENOMEM);
    }
    int err = 0;
    movie_ = ff::openInput(path, io_, &err);
    // In the fallback the list of skipped ranges is cleared and the movie opened by path, so its
    // packets carry their real bytes.
    if (!movie_ && err == AVERROR_PATCHWELCOME) {
        // The headers leave something to probe for: the usual way, the
        // sample data read with the packets.
        unread_.clear();
        movie_ = ff::openInput(path, &err);
    }
    // A failure without an error code is reported as invalid data.
    if (!movie_) return err < 0 ? err : AVERROR_INVALIDDATA;
    return 0;
}

int CopySource::read(std::int64_t at, std::uint8_t* into, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        // pread may return fewer bytes than asked, so it loops, retrying on EINTR.
        const ssize_t n =
            ::pread(fd_, into + done, size - done, static_cast<off_t>(at + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        if (n == 0) return AVERROR(EIO);  // the file is shorter than its index says
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int CopySource::fill(AVPacket* pkt) const {
    // A packet whose position the demuxer does not know cannot be filled.
    if (pkt->pos < 0) return AVERROR(EINVAL);
    // The packet gets a buffer of its own before the placeholder bytes are overwritten.
    if (int ret = av_packet_make_writable(pkt); ret < 0) return ret;
    return read(pkt->pos, pkt->data, static_cast<std::size_t>(pkt->size));
}

bool CopySource::isIdrPicture(std::int64_t at, std::int64_t size, int lengthSize) const {
    if (lengthSize < 1 || lengthSize > 4 || at < 0) return false;
    std::int64_t p = 0;
    std::uint8_t head[5];
    // Reads the length prefix plus one header byte per unit. With lengthSize 4 and bytes 00 00 00
    // 0A 65: len 10, type 0x65 & 0x1f = 5, an IDR slice. Other unit types are stepped over by
    // their length. The loop condition keeps the header byte inside the picture.
    while (p + lengthSize < size) {
        if (read(at + p, head, static_cast<std::size_t>(lengthSize) + 1) < 0) return false;
        std::uint32_t len = 0;
        for (int k = 0; k < lengthSize; ++k) len = (len << 8) | head[k];
        p += lengthSize;
        // A zero length, or one running past the picture, ends the check with false.
        if (len == 0 || len > static_cast<std::uint64_t>(size - p)) return false;
        const int type = head[lengthSize] & 0x1f;
        if (type == 5) return true;
        if (type == 1) return false;  // a slice of another picture
        p += len;
    }
    return false;
}

int CopySource::readPacket(void* opaque, std::uint8_t* buf, int size) {
    auto* s = static_cast<CopySource*>(opaque);
    if (s->pos_ >= s->size_) return AVERROR_EOF;
    const std::int64_t n = std::min<std::int64_t>(size, s->size_ - s->pos_);
    std::int64_t done = 0;
    while (done < n) {
        const std::int64_t at = s->pos_ + done;
        // The sample data range at or after `at`.
        auto r = std::upper_bound(s->unread_.begin(), s->unread_.end(), at,
                                  [](std::int64_t v, const auto& range) { return v < range.second; });
        if (r != s->unread_.end() && r->first <= at) {
            // Skipped bytes are not written: the buffer keeps what it held there. With the range
            // [100, 1000), pos_ 50 and size 200: bytes 50 to 99 are read, then 150 are skipped,
            // and 200 are returned.
            done += std::min(n - done, r->second - at);  // left unread
            continue;
        }
        // Reads up to the next skipped range or the end of the request, whichever comes first.
        const std::int64_t until = r != s->unread_.end() ? std::min(r->first, s->pos_ + n) : s->pos_ + n;
        const ssize_t got = ::pread(s->fd_, buf + done, static_cast<std::size_t>(until - at), static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Bytes already gathered are returned; EOF or an error is reported only when nothing
            // was got.
            if (done > 0) break;
            return got == 0 ? AVERROR_EOF : AVERROR(errno);
        }
        done += got;
    }
    s->pos_ += done;
    return static_cast<int>(done);
}

std::int64_t CopySource::seek(void* opaque, std::int64_t offset, int whence) {
    auto* s = static_cast<CopySource*>(opaque);
    // The force flag is ignored. A seek only moves pos_, since every read is a pread at that
    // position.
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return s->size_;
        case SEEK_SET: break;
        case SEEK_CUR: offset += s->pos_; break;
        case SEEK_END: offset += s->size_; break;
        default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    s->pos_ = offset;
    return offset;
}

}  // namespace pm::media_export
