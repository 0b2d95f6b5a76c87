// The order of the stream copy's packets (see write_queue.h). Runs on the
// stream copy's worker thread.
#include "platform/media/export/write_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace pm::media_export {
using namespace ff;

namespace {
// What may wait whole behind a re-encode, and how many packets may wait in
// all; beyond either, the copy waits for the re-encode.
constexpr size_t kMaxHeldBytes = 4u << 20;
constexpr size_t kMaxEntries = 1u << 16;
// The bytes read back at once: the next waiting packets that lie together.
constexpr std::int64_t kWindowBytes = 2 << 20;
}  // namespace

WriteQueue::WriteQueue(Muxer& mux, std::vector<std::string> recordings, std::function<bool(std::int64_t)> reached)
    : mux_(mux), recordings_(std::move(recordings)), fds_(recordings_.size(), -1), reached_(std::move(reached)) {}

WriteQueue::~WriteQueue() {
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

Outcome WriteQueue::put(AVPacket* pkt, int index, AVRational tb, int source, std::int64_t shownUntil) {
    if (entries_.empty()) return writePacket(pkt, index, tb, shownUntil);
    Entry e;
    e.index = index;
    e.tb = tb;
    e.shownUntil = shownUntil;
    if (source >= 0 && static_cast<size_t>(source) < recordings_.size() &&
        !recordings_[static_cast<size_t>(source)].empty() && pkt->pos >= 0 && pkt->size > 0) {
        // Only its times and place are kept; the bytes are read back in its turn.
        e.source = source;
        e.pos = pkt->pos;
        e.size = pkt->size;
        e.pts = pkt->pts;
        e.dts = pkt->dts;
        e.duration = pkt->duration;
        e.flags = pkt->flags;
        std::memcpy(&e.head, pkt->data, std::min<size_t>(sizeof e.head, static_cast<size_t>(pkt->size)));
        av_packet_unref(pkt);
    } else {
        e.whole = makePacket();
        av_packet_move_ref(e.whole.get(), pkt);
        av_packet_free_side_data(e.whole.get());
        heldBytes_ += static_cast<size_t>(e.whole->size);
    }
    entries_.push_back(std::move(e));
    return flush(heldBytes_ > kMaxHeldBytes || entries_.size() > kMaxEntries);
}

Outcome WriteQueue::putJob(std::future<GopJobResult> job, int index, AVRational tb, std::int64_t shownUntil) {
    Entry e;
    e.isJob = true;
    e.job = std::move(job);
    e.index = index;
    e.tb = tb;
    e.shownUntil = shownUntil;
    entries_.push_back(std::move(e));
    return flush(false);
}

Outcome WriteQueue::flush(bool wait) {
    while (!entries_.empty()) {
        Entry& front = entries_.front();
        if (front.isJob && !wait && front.job.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
        Entry e = std::move(front);
        entries_.pop_front();
        Outcome o = write(e);
        if (o.kind != Outcome::ok) return o;
    }
    return {};
}

Outcome WriteQueue::write(Entry& e) {
    if (e.isJob) {
        const auto from = std::chrono::steady_clock::now();
        GopJobResult r = e.job.get();
        waited_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        jobSeconds_ += r.seconds;
        ++jobs_;
        jobPictures_ += r.pictures;
        // The pictures are in memory: a failure here is no fault of the
        // output, and a full re-encode may still succeed.
        if (!r.unsupported.empty()) return Outcome::notHere(r.unsupported);
        if (r.error < 0) return Outcome::notHere("re-encoding at a cut point failed: " + errorText(r.error));
        for (auto& p : r.packets) {
            int ret = mux_.write(p.get(), e.index, e.tb);
            if (ret < 0) return Outcome::fail(ret, "write video");
        }
        if (e.shownUntil >= 0 && !reached_(e.shownUntil)) return Outcome::stopped();
        return {};
    }
    if (e.whole) {
        heldBytes_ -= static_cast<size_t>(e.whole->size);
        return writePacket(e.whole.get(), e.index, e.tb, e.shownUntil);
    }
    AVPacket* pkt = readPacket_.get();
    av_packet_unref(pkt);
    int ret = av_new_packet(pkt, e.size);
    if (ret < 0) return Outcome::fail(ret, "read back");
    ret = readBytes(e.source, e.pos, e.size, pkt->data);
    if (ret < 0) return Outcome::fail(ret, "read " + recordings_[static_cast<size_t>(e.source)]);
    std::uint64_t head = 0;
    std::memcpy(&head, pkt->data, std::min<size_t>(sizeof head, static_cast<size_t>(e.size)));
    // Not the bytes the reader handed out (the file changed, or its reader
    // does not hand out stored bytes): this output cannot be trusted.
    if (head != e.head) return Outcome::notHere("a recording's packets differ from the bytes stored at their place");
    pkt->pts = e.pts;
    pkt->dts = e.dts;
    pkt->duration = e.duration;
    pkt->flags = e.flags;
    ++readBack_;
    return writePacket(pkt, e.index, e.tb, e.shownUntil);
}

Outcome WriteQueue::writePacket(AVPacket* pkt, int index, AVRational tb, std::int64_t shownUntil) {
    int ret = mux_.write(pkt, index, tb);
    if (ret < 0) return Outcome::fail(ret, "write");
    if (shownUntil >= 0 && !reached_(shownUntil)) return Outcome::stopped();
    return {};
}

int WriteQueue::readBytes(int source, std::int64_t pos, int size, std::uint8_t* dst) {
    const bool inside = source == windowSource_ && pos >= windowPos_ &&
                        pos + size <= windowPos_ + static_cast<std::int64_t>(windowLength_);
    if (!inside) {
        int& fd = fds_[static_cast<size_t>(source)];
        if (fd < 0) fd = ::open(recordings_[static_cast<size_t>(source)].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return AVERROR(errno);
        // This packet and the next waiting ones of the same recording that
        // lie near it, in one read.
        std::int64_t from = pos, to = pos + size;
        for (const Entry& n : entries_) {
            if (n.isJob || n.source < 0) continue;
            if (n.source != source) break;
            const std::int64_t f = std::min(from, n.pos), t = std::max(to, n.pos + n.size);
            if (t - f > kWindowBytes) break;
            from = f;
            to = t;
        }
        window_.resize(static_cast<size_t>(to - from));
        size_t got = 0;
        while (got < window_.size()) {
            const ssize_t n = ::pread(fd, window_.data() + got, window_.size() - got, from + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return AVERROR(errno);
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        windowSource_ = -1;
        if (got < window_.size()) return AVERROR_INVALIDDATA;  // the recording is shorter than when it was read
        windowSource_ = source;
        windowPos_ = from;
        windowLength_ = got;
    }
    std::memcpy(dst, window_.data() + (pos - windowPos_), static_cast<size_t>(size));
    return 0;
}

}  // namespace pm::media_export
