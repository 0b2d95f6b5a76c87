// A movie open for its index (see indexed_movie.h).
#include "media/indexed_movie.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "media/mp4_boxes.h"

namespace pm::ff {

namespace {
constexpr int kReaderBuffer = 64 << 10;

// The composition offsets of a movie, as its boxes state them: a table of
// them in a track ("ctts"), or fragments whose runs carry them (the run's
// flag 0x800).
bool hasCompositionOffsets(const mp4::ByteSource& bytes, const mp4::Box& box) {
    mp4::BoxWalker children(bytes, box);
    while (const auto child = children.next()) {
        if (child->is("ctts")) return true;
        if (child->is("trun")) {
            unsigned char head[4];
            if (child->payloadSize() < 4 || !bytes.read(child->start, head, 4)) return true;
            if (head[2] & 0x08) return true;
            continue;
        }
        if ((child->is("trak") || child->is("mdia") || child->is("minf") || child->is("stbl") || child->is("traf")) &&
            hasCompositionOffsets(bytes, *child))
            return true;
    }
    return false;
}
// Whether a movie's index (the demuxer's, of every stream) holds together:
// every sample's time fits in microseconds with room to spare, its size is
// not negative (the index keeps 30 bits of it: a size stated as 2^29 or more
// comes out negative), and in each stream the samples that the file does not
// hold whole come after all those it does (a recording cut off inside its
// last fragment). Where it does not, a copy from it would leave samples out
// in the middle of a recording, or copy bytes that are none of its samples.
bool indexHoldsTogether(const AVFormatContext* movie, std::int64_t fileSize) {
    constexpr std::int64_t kTimeLimit = std::int64_t{1} << 62;
    for (unsigned k = 0; k < movie->nb_streams; ++k) {
        AVStream* st = movie->streams[k];
        const int n = avformat_index_get_entries_count(st);
        if (n > 0 && (st->time_base.num <= 0 || st->time_base.den <= 0)) return false;
        // The limit in the stream's time base (none below it where it does not fit).
        std::int64_t limit = n > 0 ? av_rescale_q(kTimeLimit, AV_TIME_BASE_Q, st->time_base) : 0;
        if (limit <= 0) limit = INT64_MAX;
        bool cut = false;  // a sample the file does not hold whole has come
        for (int i = 0; i < n; ++i) {
            const AVIndexEntry* e = avformat_index_get_entry(st, i);
            if (!e) continue;
            if (e->timestamp <= -limit || e->timestamp >= limit || e->size < 0 || e->pos < 0) return false;
            const bool whole = e->pos <= fileSize - e->size;
            if (whole && cut) return false;
            cut = !whole;
        }
    }
    return true;
}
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
    bool offsets = false;
    {
        // The sample data: the payloads of the top-level "mdat" boxes that
        // lie whole in the file. The fragments' headers between them are
        // read ahead at once where the movie lists them.
        mp4::readAheadFragmentHeaders(m->fd_, static_cast<std::uint64_t>(m->size_));
        const mp4::FileBytes bytes(m->fd_);
        mp4::BoxWalker top(bytes);
        while (const auto box = top.next()) {
            if (box->is("mdat") && !box->toEnd && box->end > box->start)
                m->unread_.emplace_back(static_cast<std::int64_t>(box->start), static_cast<std::int64_t>(box->end));
            else if ((box->is("moov") || box->is("moof")) && !offsets)
                offsets = hasCompositionOffsets(bytes, *box);
        }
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
    // Whether the index tells all: an MPEG-4 movie without composition
    // offsets whose index reaches into its last sample data (a demuxer that
    // reads fragments only as it comes to them would not have indexed the
    // later ones yet).
    AVFormatContext* movie = m->movie_.get();
    if (!offsets && !m->unread_.empty() && movie->iformat && std::strstr(movie->iformat->name, "mp4")) {
        if (!indexHoldsTogether(movie, m->size_)) return fail(AVERROR_INVALIDDATA);
        std::int64_t reached = 0;
        for (unsigned k = 0; k < movie->nb_streams; ++k) {
            const int n = avformat_index_get_entries_count(movie->streams[k]);
            if (n <= 0) continue;
            const AVIndexEntry* last = avformat_index_get_entry(movie->streams[k], n - 1);
            if (last) reached = std::max(reached, last->pos + last->size);
        }
        m->indexTellsAll_ = reached > m->unread_.back().first;
    }
    return m;
}

int IndexedMovie::read(int fd, std::int64_t at, std::uint8_t* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(fd, into + done, size - done, static_cast<off_t>(at + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        if (n == 0) return AVERROR(EIO);  // the file is shorter than its index says
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int IndexedMovie::fill(int fd, AVPacket* pkt) {
    if (pkt->pos < 0 || pkt->size < 0) return AVERROR(EINVAL);
    if (!pkt->buf) {
        // A sample from the index: its bytes are all still to come.
        AVBufferRef* buf = av_buffer_alloc(static_cast<std::size_t>(pkt->size) + AV_INPUT_BUFFER_PADDING_SIZE);
        if (!buf) return AVERROR(ENOMEM);
        std::memset(buf->data + pkt->size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        pkt->buf = buf;
        pkt->data = buf->data;
    } else if (int ret = av_packet_make_writable(pkt); ret < 0) {
        return ret;
    }
    return read(fd, pkt->pos, pkt->data, static_cast<std::size_t>(pkt->size));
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

SampleCursor::SampleCursor(const IndexedMovie& movie)
    : movie_(movie.movie()), fileSize_(movie.fileSize()), next_(movie.movie()->nb_streams, 0) {}

void SampleCursor::seek(int stream, std::int64_t ts) {
    AVStream* st = movie_->streams[stream];
    int at = av_index_search_timestamp(st, ts, AVSEEK_FLAG_BACKWARD);
    if (at < 0) at = 0;  // before the first sample: from the first
    const AVIndexEntry* e = avformat_index_get_entry(st, at);
    const std::int64_t from = e ? e->timestamp : ts;
    for (unsigned k = 0; k < movie_->nb_streams; ++k) {
        if (static_cast<int>(k) == stream) {
            next_[k] = at;
            continue;
        }
        AVStream* other = movie_->streams[k];
        const int n =
            av_index_search_timestamp(other, av_rescale_q(from, st->time_base, other->time_base), AVSEEK_FLAG_BACKWARD);
        next_[k] = std::max(0, n);
    }
}

int SampleCursor::next(AVPacket* pkt) {
    for (;;) {
        // The demuxer's choice: of the streams' next samples, the one first
        // in the file among those within a second of each other, else the
        // earliest.
        int best = -1;
        std::int64_t bestTime = 0;
        const AVIndexEntry* sample = nullptr;
        for (unsigned k = 0; k < movie_->nb_streams; ++k) {
            const AVStream* st = movie_->streams[k];
            if (next_[k] >= avformat_index_get_entries_count(st)) continue;
            const AVIndexEntry* e = avformat_index_get_entry(movie_->streams[k], next_[k]);
            if (!e) continue;
            // (Times of a movie opened for its index fit in microseconds with
            // room to spare; the distance is taken unsigned all the same.)
            const std::int64_t t = av_rescale_q(e->timestamp, st->time_base, AV_TIME_BASE_Q);
            const std::uint64_t apart = t > bestTime
                                            ? static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(bestTime)
                                            : static_cast<std::uint64_t>(bestTime) - static_cast<std::uint64_t>(t);
            if (!sample || (apart <= AV_TIME_BASE && e->pos < sample->pos) || (apart > AV_TIME_BASE && t < bestTime)) {
                best = static_cast<int>(k);
                bestTime = t;
                sample = e;
            }
        }
        if (!sample) return AVERROR_EOF;
        AVStream* st = movie_->streams[best];
        const int after = ++next_[static_cast<size_t>(best)];
        if (st->discard == AVDISCARD_ALL) continue;
        // Nothing to copy, or not held whole (see above).
        if (sample->size <= 0 || sample->pos < 0 || sample->pos > fileSize_ - sample->size) continue;
        av_packet_unref(pkt);
        pkt->stream_index = best;
        pkt->pts = pkt->dts = sample->timestamp;
        const AVIndexEntry* following =
            after < avformat_index_get_entries_count(st) ? avformat_index_get_entry(st, after) : nullptr;
        const std::int64_t end = following ? following->timestamp : st->duration;
        if (end != AV_NOPTS_VALUE && end >= sample->timestamp) pkt->duration = end - sample->timestamp;
        pkt->pos = sample->pos;
        pkt->size = sample->size;
        if (sample->flags & AVINDEX_KEYFRAME) pkt->flags |= AV_PKT_FLAG_KEY;
        if (sample->flags & AVINDEX_DISCARD_FRAME) pkt->flags |= AV_PKT_FLAG_DISCARD;
        return 0;
    }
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
