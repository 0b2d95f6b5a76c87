// A movie open for its index (see indexed_movie.h).
#include "media/indexed_movie.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "media/mp4_boxes.h"

namespace pm::ff {

namespace {
constexpr int kReaderBuffer = 64 << 10;
}  // namespace

IndexedMovie::~IndexedMovie() {
    movie_.reset();  // before its reader
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<IndexedMovie> IndexedMovie::open(const std::string& path, int* err, double seconds) {
    const auto fail = [err](int e) {
        if (err) *err = e;
        return std::unique_ptr<IndexedMovie>();
    };
    std::unique_ptr<IndexedMovie> m(new IndexedMovie);
    m->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m->fd_ < 0) return fail(AVERROR(errno));
    struct stat st {};
    if (::fstat(m->fd_, &st) != 0) return fail(AVERROR(errno));
    m->size_ = st.st_size;
    {
        // The sample data: the payloads of the top-level "mdat" boxes that
        // lie whole in the file.
        const mp4::FileBytes bytes(m->fd_);
        mp4::BoxWalker top(bytes);
        while (const auto box = top.next())
            if (box->is("mdat") && !box->toEnd && box->end > box->start)
                m->unread_.emplace_back(static_cast<std::int64_t>(box->start), static_cast<std::int64_t>(box->end));
    }
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kReaderBuffer));
    if (!buffer) return fail(AVERROR(ENOMEM));
    m->io_ =
        avio_alloc_context(buffer, kReaderBuffer, 0, m.get(), &IndexedMovie::readPacket, nullptr, &IndexedMovie::seek);
    if (!m->io_) {
        av_free(buffer);
        return fail(AVERROR(ENOMEM));
    }
    int e = 0;
    m->until_ = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(std::max(0.0, seconds)));
    m->opening_ = true;
    m->movie_ = openInput(path, m->io_, &e, seconds);
    m->opening_ = false;
    if (!m->movie_ && e == AVERROR_PATCHWELCOME) {
        // The headers leave something to probe for: the usual way, the
        // sample data read with the packets.
        m->unread_.clear();
        // Within what is left of the open's time.
        const double left = std::chrono::duration<double>(m->until_ - std::chrono::steady_clock::now()).count();
        m->movie_ = openInput(path, &e, std::max(0.0, left));
    }
    if (!m->movie_) return fail(e < 0 ? e : AVERROR_INVALIDDATA);
    return m;
}

int IndexedMovie::read(std::int64_t at, std::uint8_t* into, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(fd_, into + done, size - done, static_cast<off_t>(at + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        if (n == 0) return AVERROR(EIO);  // the file is shorter than its index says
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int IndexedMovie::fill(AVPacket* pkt) const {
    if (pkt->pos < 0) return AVERROR(EINVAL);
    if (int ret = av_packet_make_writable(pkt); ret < 0) return ret;
    return read(pkt->pos, pkt->data, static_cast<std::size_t>(pkt->size));
}

int IndexedMovie::readPacket(void* opaque, std::uint8_t* buf, int size) {
    auto* s = static_cast<IndexedMovie*>(opaque);
    // The time limit of the open holds for this reader too.
    if (s->opening_ && std::chrono::steady_clock::now() > s->until_) return AVERROR_EXIT;
    if (s->pos_ >= s->size_) return AVERROR_EOF;
    const std::int64_t n = std::min<std::int64_t>(size, s->size_ - s->pos_);
    std::int64_t done = 0;
    while (done < n) {
        const std::int64_t at = s->pos_ + done;
        // The sample data range at or after `at`.
        auto r = std::upper_bound(s->unread_.begin(), s->unread_.end(), at,
                                  [](std::int64_t v, const auto& range) { return v < range.second; });
        if (r != s->unread_.end() && r->first <= at) {
            done += std::min(n - done, r->second - at);  // left unread
            continue;
        }
        const std::int64_t until = r != s->unread_.end() ? std::min(r->first, s->pos_ + n) : s->pos_ + n;
        const ssize_t got = ::pread(s->fd_, buf + done, static_cast<std::size_t>(until - at), static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (done > 0) break;
            return got == 0 ? AVERROR_EOF : AVERROR(errno);
        }
        done += got;
    }
    s->pos_ += done;
    return static_cast<int>(done);
}

std::int64_t IndexedMovie::seek(void* opaque, std::int64_t offset, int whence) {
    auto* s = static_cast<IndexedMovie*>(opaque);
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

}  // namespace pm::ff
