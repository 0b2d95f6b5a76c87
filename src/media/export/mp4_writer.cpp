// The stream copy's output file (see mp4_writer.h). Runs on the stream copy's
// worker thread.
#include "media/export/mp4_writer.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "media/export/mp4_boxes.h"

namespace pm::media_export {
using namespace ff;

namespace {

constexpr size_t kBufferBytes = 128u << 10;
// The movie goes to the disk while it is written, in steps of this much, each
// step's writing waited for once the next one has started: the movie's pages
// are never all waiting at once, and the sync that ends the export finds
// little left to write.
constexpr std::int64_t kWritebackStep = std::int64_t{8} << 20;
constexpr std::int64_t kMoveBlock = 8 << 20;
// A copied stretch lies at the same place within a block of the output as
// within one of its source, so that file systems that share blocks can share
// all of its whole blocks.
constexpr std::int64_t kBlock = 4096;
// Samples of one file at most this far apart (fragment headers, sound left
// out before a cut) are gathered into one stretch, copied at once in file
// order.
constexpr std::int64_t kStretchGap = std::int64_t{1} << 20;
// A stretch is copied once it spans this much: what a cancel waits for.
constexpr std::int64_t kStretchBytes = std::int64_t{64} << 20;
// The kernel copies in steps of this much, the writing to the disk started after each.
constexpr std::int64_t kCopyStep = std::int64_t{8} << 20;
constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;
constexpr std::int64_t kFtypBytes = 32;
constexpr std::int64_t kMdatHeader = 16;  // with a 64-bit size: the media data may pass 4 GiB

}  // namespace

Mp4Writer::~Mp4Writer() {
    if (fd_ >= 0) ::close(fd_);
}

std::int64_t Mp4Writer::indexRoomFor(std::int64_t samples) {
    // A sample's size and place take 8 bytes; runs of chunks, key pictures
    // and the track headers come to a few more.
    return 8192 + std::max<std::int64_t>(0, samples) * 16;
}

int Mp4Writer::open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return AVERROR(errno);
    buffer_.reserve(kBufferBytes);
    return 0;
}

int Mp4Writer::addStream(const AVCodecParameters* par, AVRational tb) {
    const bool video = par->codec_type == AVMEDIA_TYPE_VIDEO;
    if (video ? par->codec_id != AV_CODEC_ID_H264 || par->extradata_size < 7 || par->extradata[0] != 1
              : par->codec_id != AV_CODEC_ID_AAC)
        return AVERROR_PATCHWELCOME;
    Track t;
    t.par.reset(avcodec_parameters_alloc(), [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
    if (!t.par) return AVERROR(ENOMEM);
    if (int ret = avcodec_parameters_copy(t.par.get(), par); ret < 0) return ret;
    t.video = video;
    if (!video && par->sample_rate > 0) {
        t.tb = AVRational{1, par->sample_rate};
    } else {
        int scale = tb.num == 1 && tb.den > 0 ? tb.den : 90000;
        while (scale < 10000) scale *= 2;  // enough steps for the pictures' times
        t.tb = AVRational{1, scale};
    }
    tracks_.push_back(std::move(t));
    return static_cast<int>(tracks_.size()) - 1;
}

void Mp4Writer::expectSamples(int index, std::int64_t samples) {
    if (index < 0 || static_cast<size_t>(index) >= tracks_.size() || samples <= 0) return;
    // At most a day of pictures at 240 a second: an estimate past it is no estimate.
    tracks_[static_cast<size_t>(index)].expected = std::min<std::int64_t>(samples, std::int64_t{240} * 86400);
}


int Mp4Writer::writeHeader(std::int64_t indexRoom) {
    mp4::Boxes b;
    const size_t ftyp = b.open("ftyp");
    b.tag("isom");
    b.u32(512);
    for (const char* brand : {"isom", "iso2", "avc1", "mp41"}) b.tag(brand);
    b.close(ftyp);
    roomPos_ = static_cast<std::int64_t>(b.d.size());
    roomSize_ = indexRoom > 0 ? std::max<std::int64_t>(indexRoom, 8) : 0;
    if (roomSize_ > 0) {
        b.u32(static_cast<std::uint32_t>(roomSize_));
        b.tag("free");
    }
    if (int ret = append(b.d.data(), b.d.size()); ret < 0) return ret;
    if (roomSize_ > 8) {
        // The room's bytes are never written: the file has a hole there,
        // which reads as zeros, until the index goes into it.
        if (int ret = flushBuffer(); ret < 0) return ret;
        pos_ += roomSize_ - 8;
    }
    mdatPos_ = pos_;
    mp4::Boxes mdat;
    mdat.u32(1);
    mdat.tag("mdat");
    mdat.u64(0);  // the size, once known
    return append(mdat.d.data(), mdat.d.size());
}

std::optional<Mp4Writer::Sample> Mp4Writer::sampleOf(const AVPacket* pkt, const Track& t, AVRational tb) const {
    // Times out of this range (a packet with neither time, a time base of
    // nothing) would overflow the index's sums and differences.
    if (tb.num <= 0 || tb.den <= 0) return std::nullopt;
    const std::int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    const std::int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : dts;
    if (dts == AV_NOPTS_VALUE || pkt->duration < 0) return std::nullopt;
    Sample s;
    s.dts = av_rescale_q(dts, tb, t.tb);
    s.pts = av_rescale_q(pts, tb, t.tb);
    s.duration = pkt->duration > 0 ? av_rescale_q(pkt->duration, tb, t.tb) : 0;
    auto inRange = [](std::int64_t v) { return v >= -kMaxSampleTime && v <= kMaxSampleTime; };
    if (!inRange(s.dts) || !inRange(s.pts) || !inRange(s.duration) || s.duration < 0) return std::nullopt;
    s.size = static_cast<std::uint32_t>(pkt->size);
    s.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    s.offset = pos_;
    return s;
}

int Mp4Writer::write(const AVPacket* pkt, int index, AVRational tb) {
    if (index < 0 || static_cast<size_t>(index) >= tracks_.size() || pkt->size <= 0) return AVERROR(EINVAL);
    Track& t = tracks_[static_cast<size_t>(index)];
    auto sample = sampleOf(pkt, t, tb);
    if (!sample) return AVERROR(EINVAL);
    if (int ret = closeStretch(); ret < 0) return ret;
    addSample(t, *sample);
    return append(pkt->data, static_cast<size_t>(pkt->size));
}

void Mp4Writer::addSample(Track& t, const Sample& s) {
    if (t.segments.empty() || t.segments.back().place >= 0) {
        // Room for the samples still expected, taken at once: a long
        // movie's index never grows by copying itself.
        t.segments.emplace_back();
        t.segments.back().samples.reserve(static_cast<size_t>(std::max<std::int64_t>(0, t.expected - t.count)));
    }
    t.segments.back().samples.add(s);
    ++t.count;
}

int Mp4Writer::copy(const AVPacket* pkt, int index, AVRational tb, int source, std::int64_t at) {
    if (index < 0 || static_cast<size_t>(index) >= tracks_.size() || pkt->size <= 0 || source < 0 || at < 0)
        return AVERROR(EINVAL);
    if (error_ < 0) return error_;
    auto sample = sampleOf(pkt, tracks_[static_cast<size_t>(index)], tb);
    if (!sample) return AVERROR(EINVAL);
    const std::int64_t end = at + sample->size;
    const bool near = open_.source == source && end + kStretchGap >= open_.from && at <= open_.to + kStretchGap &&
                      std::max(open_.to, end) - std::min(open_.from, at) <= kStretchBytes;
    if (near) {
        open_.from = std::min(open_.from, at);
        open_.to = std::max(open_.to, end);
    } else {
        if (int ret = closeStretch(); ret < 0) return ret;
        open_ = Stretch{source, at, end};
    }
    sample->offset = at;
    gathered_.push_back(Gathered{static_cast<std::size_t>(index), *sample});
    return 0;
}

int Mp4Writer::endSource() { return closeStretch(); }

int Mp4Writer::closeStretch() {
    if (open_.source < 0) return 0;
    if (int ret = flushBuffer(); ret < 0) return ret;
    if (error_ < 0) return error_;
    // The pieces of the source that the samples gathered cover, in file
    // order: only these are copied. What lies between two of them (a
    // fragment's header, pictures after a cut, sound of a part left out, the
    // recorded pictures of a cut point encoded again) never reaches the
    // movie; zeros stand for as much of it as keeps the next piece at its
    // place within a block (less than a block).
    std::vector<Piece>& pieces = pieces_;
    pieces.clear();
    for (const Gathered& g : gathered_) pieces.push_back(Piece{g.sample.offset, g.sample.offset + g.sample.size, 0});
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.from < b.from; });
    std::size_t kept = 0;
    for (const Piece& p : pieces) {
        if (kept > 0 && p.from <= pieces[kept - 1].to)
            pieces[kept - 1].to = std::max(pieces[kept - 1].to, p.to);
        else
            pieces[kept++] = p;
    }
    pieces.resize(kept);
    for (Piece& p : pieces) {
        const std::int64_t pad = ((p.from - pos_) % kBlock + kBlock) % kBlock;
        if (pad > 0) {
            const std::uint8_t zeros[kBlock] = {};
            if (int ret = pwriteAll(zeros, static_cast<size_t>(pad), pos_); ret < 0) return error_ = ret;
            pos_ += pad;
        }
        p.at = pos_;
        if (int ret = copyRange(open_.source, p.from, p.at, p.to - p.from); ret < 0) return error_ = ret;
    }
    for (Gathered& g : gathered_) {
        // The piece that holds the sample: the last one that starts at or before it.
        const auto in = std::upper_bound(pieces.begin(), pieces.end(), g.sample.offset,
                                         [](std::int64_t at, const Piece& p) { return at < p.from; }) -
                        1;
        g.sample.offset = in->at + (g.sample.offset - in->from);
        addSample(tracks_[g.track], g.sample);
    }
    gathered_.clear();
    open_ = Stretch{};
    return 0;
}

int Mp4Writer::copyRange(int source, std::int64_t from, std::int64_t to, std::int64_t size) {
    // By the kernel (or through this process where it cannot), the file's
    // end moving along.
    auto copied = [&](std::int64_t f, std::int64_t t, std::int64_t n) -> int {
        while (n > 0) {
            ssize_t r = 0;
            if (kernelCopy_) {
                loff_t in = f, out = t;
                r = ::copy_file_range(source, &in, fd_, &out, static_cast<size_t>(std::min(n, kCopyStep)), 0);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                    // Not between these files, or not here at all.
                    kernelCopy_ = false;
                    continue;
                }
                if (r < 0) return AVERROR(errno);
            } else {
                if (copyBuffer_.empty()) copyBuffer_.resize(kCopyBuffer);
                r = ::pread(source, copyBuffer_.data(), static_cast<size_t>(std::min<std::int64_t>(n, kCopyBuffer)),
                            static_cast<off_t>(f));
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) return AVERROR(errno);
                if (r > 0)
                    if (int ret = pwriteAll(copyBuffer_.data(), static_cast<size_t>(r), t); ret < 0) return ret;
            }
            if (r == 0) return AVERROR(EIO);  // the source is shorter than its index says
            f += r;
            t += r;
            n -= r;
            pos_ = std::max(pos_, t);
            writeBack();
        }
        return 0;
    };
    // Its whole blocks shared where the file system can, the rest copied.
    const std::int64_t head = std::min(size, (kBlock - from % kBlock) % kBlock);
    const std::int64_t whole = (size - head) / kBlock * kBlock;
    if (!cloneRange_ || whole == 0 || (to + head) % kBlock != 0) return copied(from, to, size);
    if (int ret = copied(from, to, head); ret < 0) return ret;
    struct file_clone_range r {};
    r.src_fd = source;
    r.src_offset = static_cast<std::uint64_t>(from + head);
    r.src_length = static_cast<std::uint64_t>(whole);
    r.dest_offset = static_cast<std::uint64_t>(to + head);
    int ret = ::ioctl(fd_, FICLONERANGE, &r);
    while (ret < 0 && errno == EINTR) ret = ::ioctl(fd_, FICLONERANGE, &r);
    if (ret < 0) {
        if (errno == ENOSPC || errno == EDQUOT || errno == EIO) return AVERROR(errno);
        cloneRange_ = false;  // not on this file system, or not between these files
        return copied(from + head, to + head, size - head);
    }
    shared_ = true;
    pos_ = std::max(pos_, to + head + whole);
    return copied(from + head + whole, to + head + whole, size - head - whole);
}

int Mp4Writer::reserve(int index) {
    if (index < 0 || static_cast<size_t>(index) >= tracks_.size()) return AVERROR(EINVAL);
    if (int ret = closeStretch(); ret < 0) return ret;
    Segment s;
    s.place = static_cast<int>(places_.size());
    tracks_[static_cast<size_t>(index)].segments.push_back(std::move(s));
    places_.push_back(Place{index, false, {}});
    return static_cast<int>(places_.size()) - 1;
}

int Mp4Writer::fill(int place, const std::vector<PacketPtr>& pkts, AVRational tb) {
    if (place < 0 || static_cast<size_t>(place) >= places_.size() || places_[static_cast<size_t>(place)].filled)
        return AVERROR(EINVAL);
    if (int ret = closeStretch(); ret < 0) return ret;
    Place& p = places_[static_cast<size_t>(place)];
    const Track& t = tracks_[static_cast<size_t>(p.track)];
    for (const auto& pkt : pkts) {
        if (pkt->size <= 0) continue;
        auto sample = sampleOf(pkt.get(), t, tb);
        if (!sample) return AVERROR(EINVAL);
        p.samples.add(*sample);
        if (int ret = append(pkt->data, static_cast<size_t>(pkt->size)); ret < 0) return ret;
    }
    p.filled = true;
    return 0;
}

int Mp4Writer::setCodecHeader(int index, const std::uint8_t* data, int size) {
    if (index < 0 || static_cast<size_t>(index) >= tracks_.size() || size <= 0) return AVERROR(EINVAL);
    AVCodecParameters* par = tracks_[static_cast<size_t>(index)].par.get();
    if (par->codec_id == AV_CODEC_ID_H264 && (size < 7 || data[0] != 1)) return AVERROR(EINVAL);
    auto* bytes = static_cast<std::uint8_t*>(av_mallocz(static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!bytes) return AVERROR(ENOMEM);
    std::memcpy(bytes, data, static_cast<size_t>(size));
    av_freep(&par->extradata);
    par->extradata = bytes;
    par->extradata_size = size;
    return 0;
}

int Mp4Writer::append(const std::uint8_t* data, size_t size) {
    if (error_ < 0) return error_;
    if (buffer_.size() + size > kBufferBytes) {
        if (int ret = flushBuffer(); ret < 0) return ret;
    }
    if (size >= kBufferBytes) {
        if (int ret = pwriteAll(data, size, pos_); ret < 0) return error_ = ret;
        pos_ += static_cast<std::int64_t>(size);
        writeBack();
    } else {
        buffer_.insert(buffer_.end(), data, data + size);
        pos_ += static_cast<std::int64_t>(size);
    }
    return 0;
}

void Mp4Writer::writeBack() {
    const std::int64_t written = pos_ - static_cast<std::int64_t>(buffer_.size());
    while (written - writtenBackTo_ >= kWritebackStep) {
        // Errors are left to the sync at the end (a file system without
        // this call only writes later).
        ::sync_file_range(fd_, writtenBackTo_, kWritebackStep, SYNC_FILE_RANGE_WRITE);
        if (writtenBackTo_ >= kWritebackStep)
            ::sync_file_range(fd_, writtenBackTo_ - kWritebackStep, kWritebackStep,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        writtenBackTo_ += kWritebackStep;
    }
}

int Mp4Writer::flushBuffer() {
    if (buffer_.empty()) return 0;
    const std::int64_t at = pos_ - static_cast<std::int64_t>(buffer_.size());
    int ret = pwriteAll(buffer_.data(), buffer_.size(), at);
    buffer_.clear();
    if (ret < 0) error_ = ret;
    if (ret >= 0) writeBack();
    return ret;
}

int Mp4Writer::pwriteAll(const std::uint8_t* data, size_t size, std::int64_t at) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pwrite(fd_, data + done, size - done, static_cast<off_t>(at + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        if (n == 0) return AVERROR(EIO);
        done += static_cast<size_t>(n);
    }
    return 0;
}

int Mp4Writer::finish() {
    if (fd_ < 0) return AVERROR(EINVAL);
    if (int ret = closeStretch(); ret < 0) return ret;
    for (const Place& p : places_)
        if (!p.filled) return AVERROR_BUG;
    if (int ret = flushBuffer(); ret < 0) return ret;
    if (error_ < 0) return error_;
    const std::int64_t end = pos_;

    std::int64_t shift = 0;
    std::vector<std::uint8_t> moov = movie(0);
    auto fitsRoom = [&](std::int64_t room) {
        const auto n = static_cast<std::int64_t>(moov.size());
        return n == room || n + 8 <= room;
    };
    if (roomSize_ > 0 && !fitsRoom(roomSize_)) {
        // Too little room: the media data moves along by what is missing
        // (the places in the index move with it).
        shift = static_cast<std::int64_t>(moov.size()) - roomSize_;
        for (;;) {
            moov = movie(shift);
            if (fitsRoom(roomSize_ + shift)) break;
            shift = std::max(shift + 8, static_cast<std::int64_t>(moov.size()) - roomSize_);
        }
    }
    int ret = 0;
    std::uint8_t size64[8];
    const std::uint64_t mdatSize = static_cast<std::uint64_t>(end - mdatPos_);
    for (int i = 0; i < 8; ++i) size64[i] = static_cast<std::uint8_t>(mdatSize >> (56 - 8 * i));
    ret = pwriteAll(size64, 8, mdatPos_ + 8);
    if (ret >= 0 && shift > 0) ret = moveMediaData(shift);
    if (ret >= 0) {
        if (roomSize_ > 0) {
            mp4::Boxes rest;
            const std::int64_t left = roomSize_ + shift - static_cast<std::int64_t>(moov.size());
            if (left > 0) {
                rest.u32(static_cast<std::uint32_t>(left));
                rest.tag("free");
            }
            moov.insert(moov.end(), rest.d.begin(), rest.d.end());
            ret = pwriteAll(moov.data(), moov.size(), roomPos_);
        } else {
            ret = pwriteAll(moov.data(), moov.size(), end);
        }
    }
    indexBytes_ = static_cast<std::int64_t>(moov.size());
    const int closed = ::close(fd_);
    fd_ = -1;
    if (ret < 0) return ret;
    return closed < 0 ? AVERROR(errno) : 0;
}

int Mp4Writer::moveMediaData(std::int64_t by) {
    // From the end backwards, so nothing is overwritten before it is moved.
    // Blocks of at most kMoveBlock, no larger than the media data itself.
    std::vector<std::uint8_t> block(
        static_cast<size_t>(std::min(kMoveBlock, std::max<std::int64_t>(pos_ - mdatPos_, 1))));
    std::int64_t to = pos_;
    while (to > mdatPos_) {
        const std::int64_t from = std::max(mdatPos_, to - kMoveBlock);
        const auto n = static_cast<size_t>(to - from);
        size_t got = 0;
        while (got < n) {
            const ssize_t r =
                ::pread(fd_, block.data() + got, n - got, static_cast<off_t>(from + static_cast<std::int64_t>(got)));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return AVERROR(errno);
            if (r == 0) return AVERROR(EIO);
            got += static_cast<size_t>(r);
        }
        if (int ret = pwriteAll(block.data(), n, from + by); ret < 0) return ret;
        to = from;
    }
    moved_ = true;
    return 0;
}

}  // namespace pm::media_export