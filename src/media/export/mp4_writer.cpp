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
// out before a cut) are copied as one stretch, bytes between them included.
constexpr std::int64_t kStretchGap = std::int64_t{1} << 20;
// A stretch is copied once it spans this much: what a cancel waits for.
constexpr std::int64_t kStretchBytes = std::int64_t{64} << 20;
// The kernel copies in steps of this much, the writing to the disk started after each.
constexpr std::int64_t kCopyStep = std::int64_t{8} << 20;
constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;
constexpr std::uint32_t kMovieTimescale = 1000;
constexpr std::int64_t kFtypBytes = 32;
constexpr std::int64_t kMdatHeader = 16;  // with a 64-bit size: the media data may pass 4 GiB

// Big-endian box writing into a byte vector.
class Boxes {
public:
    std::vector<std::uint8_t> d;
    void u8(std::uint32_t v) { d.push_back(static_cast<std::uint8_t>(v)); }
    void u16(std::uint32_t v) {
        u8(v >> 8);
        u8(v);
    }
    void u24(std::uint32_t v) {
        u8(v >> 16);
        u16(v & 0xffff);
    }
    void u32(std::uint32_t v) {
        u16(v >> 16);
        u16(v & 0xffff);
    }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v >> 32));
        u32(static_cast<std::uint32_t>(v));
    }
    void tag(const char* fourcc) { d.insert(d.end(), fourcc, fourcc + 4); }
    void bytes(const std::uint8_t* p, size_t n) { d.insert(d.end(), p, p + n); }
    void zeros(size_t n) { d.insert(d.end(), n, 0); }
    size_t open(const char* type) {
        const size_t at = d.size();
        u32(0);
        tag(type);
        return at;
    }
    size_t openFull(const char* type, int version, std::uint32_t flags) {
        const size_t at = open(type);
        u8(static_cast<std::uint32_t>(version));
        u24(flags);
        return at;
    }
    void close(size_t at) {
        const auto n = static_cast<std::uint32_t>(d.size() - at);
        for (int i = 0; i < 4; ++i) d[at + static_cast<size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    }
    // An MPEG-4 descriptor's tag and length (the four-byte form).
    void descriptor(std::uint8_t tagByte, std::uint32_t length) {
        u8(tagByte);
        u8(0x80 | ((length >> 21) & 0x7f));
        u8(0x80 | ((length >> 14) & 0x7f));
        u8(0x80 | ((length >> 7) & 0x7f));
        u8(length & 0x7f);
    }
    void matrix() {
        const std::uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
        for (std::uint32_t v : m) u32(v);
    }
};

// A table of (count, value) runs of equal values (decoding steps, showing
// offsets), fed one value at a time.
class Runs {
public:
    void add(std::int64_t v) {
        const auto value = static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, UINT32_MAX));
        if (!runs_.empty() && runs_.back().second == value)
            ++runs_.back().first;
        else
            runs_.emplace_back(1, value);
    }
    void write(Boxes& b, const char* type) const {
        const size_t box = b.openFull(type, 0, 0);
        b.u32(static_cast<std::uint32_t>(runs_.size()));
        for (const auto& [n, v] : runs_) {
            b.u32(n);
            b.u32(v);
        }
        b.close(box);
    }

private:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_;
};

std::int64_t toMovie(std::int64_t v, AVRational tb) { return av_rescale_q(v, tb, AVRational{1, kMovieTimescale}); }

bool fits32(std::int64_t v) { return v >= 0 && v <= UINT32_MAX; }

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

void Mp4Writer::SampleTable::addTo(std::vector<Run>& runs, std::int64_t value) {
    if (!runs.empty() && runs.back().value == value && runs.back().count < UINT32_MAX)
        ++runs.back().count;
    else
        runs.push_back(Run{value, 1});
}

void Mp4Writer::SampleTable::add(const Sample& s) {
    if (s.offset != end_) chunks_.push_back(Chunk{s.offset, static_cast<std::uint32_t>(sizes_.size())});
    end_ = s.offset + s.size;
    if (sizes_.empty())
        firstDts_ = s.dts;
    else
        addTo(steps_, s.dts - lastDts_);
    lastDts_ = s.dts;
    addTo(shows_, s.pts - s.dts);
    addTo(durations_, s.duration);
    addTo(keys_, s.key ? 1 : 0);
    sizes_.push_back(s.size);
}

std::int64_t Mp4Writer::SampleTable::Reader::RunReader::next(const std::vector<Run>& runs) {
    const Run& r = runs[at];
    if (++used == r.count) {
        ++at;
        used = 0;
    }
    return r.value;
}

bool Mp4Writer::SampleTable::Reader::next(Sample& s) {
    const SampleTable& t = *t_;
    if (k_ >= t.sizes_.size()) return false;
    if (chunk_ < t.chunks_.size() && t.chunks_[chunk_].first == k_) offset_ = t.chunks_[chunk_++].offset;
    dts_ = k_ == 0 ? t.firstDts_ : dts_ + steps_.next(t.steps_);
    s.offset = offset_;
    s.size = t.sizes_[k_];
    s.dts = dts_;
    s.pts = dts_ + shows_.next(t.shows_);
    s.duration = durations_.next(t.durations_);
    s.key = keys_.next(t.keys_) != 0;
    offset_ += s.size;
    ++k_;
    return true;
}

Mp4Writer::FinalSamples::FinalSamples(const Mp4Writer& w, std::size_t track) : w_(w), t_(w.tracks_[track]) {
    for (const Segment& s : t_.segments) count_ += static_cast<std::int64_t>(w_.samplesOf(s).size());
}

bool Mp4Writer::FinalSamples::next(Sample& s) {
    for (;;) {
        if (!reader_) {
            if (segment_ >= t_.segments.size()) return false;
            reader_.emplace(w_.samplesOf(t_.segments[segment_++]));
        }
        if (reader_->next(s)) break;
        reader_.reset();
    }
    // Decoding times rise; no picture shows before it is decoded.
    if (read_ > 0 && s.dts <= prevDts_) s.dts = prevDts_ + 1;
    s.pts = std::max(s.pts, s.dts);
    prevDts_ = s.dts;
    ++read_;
    return true;
}

int Mp4Writer::writeHeader(std::int64_t indexRoom) {
    Boxes b;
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
    Boxes mdat;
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
    Gathered g{static_cast<std::size_t>(index), *sample, false};
    if (copied_.source == source && at >= copied_.from && end <= copied_.to) {
        // Copied already, with the stretch before.
        g.sample.offset = copied_.at + (at - copied_.from);
        g.placed = true;
    } else {
        g.sample.offset = at;
        const bool near = open_.source == source && end + kStretchGap >= open_.from && at <= open_.to + kStretchGap &&
                          std::max(open_.to, end) - std::min(open_.from, at) <= kStretchBytes;
        if (near) {
            open_.from = std::min(open_.from, at);
            open_.to = std::max(open_.to, end);
        } else {
            if (int ret = closeStretch(); ret < 0) return ret;
            open_ = Stretch{source, at, end, 0};
        }
    }
    gathered_.push_back(g);
    // Nothing to gather: the sample takes its place now.
    return open_.source < 0 ? closeStretch() : 0;
}

int Mp4Writer::endSource() {
    const int ret = closeStretch();
    copied_ = Stretch{};
    return ret;
}

int Mp4Writer::closeStretch() {
    if (open_.source >= 0) {
        if (int ret = flushBuffer(); ret < 0) return ret;
        if (error_ < 0) return error_;
        const std::int64_t pad = ((open_.from - pos_) % kBlock + kBlock) % kBlock;
        if (pad > 0) {
            const std::uint8_t zeros[kBlock] = {};
            if (int ret = pwriteAll(zeros, static_cast<size_t>(pad), pos_); ret < 0) return error_ = ret;
            pos_ += pad;
        }
        open_.at = pos_;
        if (int ret = copyRange(open_.source, open_.from, open_.at, open_.to - open_.from); ret < 0)
            return error_ = ret;
        copied_ = open_;
        open_ = Stretch{};
    }
    for (Gathered& g : gathered_) {
        if (!g.placed) g.sample.offset = copied_.at + (g.sample.offset - copied_.from);
        addSample(tracks_[g.track], g.sample);
    }
    gathered_.clear();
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
            Boxes rest;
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

std::vector<std::uint8_t> Mp4Writer::movie(std::int64_t shift) const {
    Boxes b;
    // Taken at once rather than grown by copying: a sample's size, place and
    // times come to at most about 20 bytes.
    std::size_t samples = 0;
    for (size_t i = 0; i < tracks_.size(); ++i) samples += static_cast<std::size_t>(FinalSamples(*this, i).count());
    b.d.reserve(std::size_t{64} * 1024 + samples * 20);
    struct Timing {
        std::int64_t mediaDuration = 0, start = 0, shown = 0;  // track time scale
        std::int64_t movieDuration = 0;                        // movie time scale, edits included
    };
    std::vector<Timing> timing(tracks_.size());
    std::int64_t movieDuration = 0;
    for (size_t i = 0; i < tracks_.size(); ++i) {
        FinalSamples s(*this, i);
        Sample front, prev, x;
        if (!s.next(front)) continue;
        // Shown: from the first picture on to the end of the one shown last
        // (with pictures shown out of decoding order, not the last decoded).
        // A sample without a duration lasts until the next one is decoded.
        std::int64_t first = front.pts, end = 0, beforeLastDts = front.dts;
        auto shownUntil = [&](const Sample& k, std::int64_t step) {
            first = std::min(first, k.pts);
            end = std::max(end, k.pts + (k.duration > 0 ? k.duration : step));
        };
        bool several = false;
        prev = front;
        while (s.next(x)) {
            shownUntil(prev, x.dts - prev.dts);
            beforeLastDts = prev.dts;
            prev = x;
            several = true;
        }
        const Sample& last = prev;
        std::int64_t lastDur = last.duration;
        if (lastDur <= 0) lastDur = several ? last.dts - beforeLastDts : 1;
        shownUntil(last, lastDur);
        timing[i].mediaDuration = last.dts + lastDur - front.dts;
        timing[i].start = first;
        timing[i].shown = end - first;
        timing[i].movieDuration = toMovie(std::max<std::int64_t>(0, first) + timing[i].shown, tracks_[i].tb);
        movieDuration = std::max(movieDuration, timing[i].movieDuration);
    }
    const bool long64 = !fits32(movieDuration);

    const size_t moov = b.open("moov");
    {
        const size_t mvhd = b.openFull("mvhd", long64 ? 1 : 0, 0);
        if (long64) {
            b.u64(0);
            b.u64(0);
            b.u32(kMovieTimescale);
            b.u64(static_cast<std::uint64_t>(movieDuration));
        } else {
            b.u32(0);
            b.u32(0);
            b.u32(kMovieTimescale);
            b.u32(static_cast<std::uint32_t>(movieDuration));
        }
        b.u32(0x00010000);  // rate 1.0
        b.u16(0x0100);      // volume 1.0
        b.zeros(10);
        b.matrix();
        b.zeros(24);
        b.u32(static_cast<std::uint32_t>(tracks_.size() + 1));
        b.close(mvhd);
    }
    for (size_t i = 0; i < tracks_.size(); ++i) {
        const Track& t = tracks_[i];
        const AVCodecParameters* par = t.par.get();
        const std::int64_t count = FinalSamples(*this, i).count();
        Sample front;
        if (count > 0) FinalSamples(*this, i).next(front);
        const Timing& tm = timing[i];
        const std::uint32_t trackId = static_cast<std::uint32_t>(i + 1);
        const bool media64 = !fits32(tm.mediaDuration);
        const size_t trak = b.open("trak");

        const size_t tkhd = b.openFull("tkhd", long64 ? 1 : 0, 3);  // enabled, in the movie
        if (long64) {
            b.u64(0);
            b.u64(0);
            b.u32(trackId);
            b.u32(0);
            b.u64(static_cast<std::uint64_t>(tm.movieDuration));
        } else {
            b.u32(0);
            b.u32(0);
            b.u32(trackId);
            b.u32(0);
            b.u32(static_cast<std::uint32_t>(tm.movieDuration));
        }
        b.zeros(8);
        b.u16(0);  // layer
        b.u16(0);  // alternate group
        b.u16(t.video ? 0 : 0x0100);
        b.u16(0);
        b.matrix();
        if (t.video) {
            std::int64_t w = par->width;
            if (par->sample_aspect_ratio.num > 0 && par->sample_aspect_ratio.den > 0)
                w = av_rescale(w, par->sample_aspect_ratio.num, par->sample_aspect_ratio.den);
            b.u32(static_cast<std::uint32_t>(w) << 16);
            b.u32(static_cast<std::uint32_t>(par->height) << 16);
        } else {
            b.u32(0);
            b.u32(0);
        }
        b.close(tkhd);

        // An edit list only where the track does not show its media as it
        // stands: from a later start, or for a length other than the media's.
        if (count > 0 && (tm.start != 0 || front.dts != 0 || tm.shown != tm.mediaDuration)) {
            const size_t edts = b.open("edts");
            const int entries = tm.start > 0 ? 2 : 1;
            const size_t elst = b.openFull("elst", 1, 0);
            b.u32(static_cast<std::uint32_t>(entries));
            if (tm.start > 0) {
                b.u64(static_cast<std::uint64_t>(toMovie(tm.start, t.tb)));
                b.u64(UINT64_MAX);  // empty: nothing shows before the first picture
                b.u32(0x00010000);
            }
            b.u64(static_cast<std::uint64_t>(toMovie(tm.shown, t.tb)));
            b.u64(static_cast<std::uint64_t>(std::max<std::int64_t>(0, tm.start - front.dts)));
            b.u32(0x00010000);
            b.close(elst);
            b.close(edts);
        }

        const size_t mdia = b.open("mdia");
        const size_t mdhd = b.openFull("mdhd", media64 ? 1 : 0, 0);
        if (media64) {
            b.u64(0);
            b.u64(0);
            b.u32(static_cast<std::uint32_t>(t.tb.den));
            b.u64(static_cast<std::uint64_t>(tm.mediaDuration));
        } else {
            b.u32(0);
            b.u32(0);
            b.u32(static_cast<std::uint32_t>(t.tb.den));
            b.u32(static_cast<std::uint32_t>(tm.mediaDuration));
        }
        b.u16(0x55c4);  // "und"
        b.u16(0);
        b.close(mdhd);
        const size_t hdlr = b.openFull("hdlr", 0, 0);
        b.u32(0);
        b.tag(t.video ? "vide" : "soun");
        b.zeros(12);
        const char* name = t.video ? "VideoHandler" : "SoundHandler";
        b.bytes(reinterpret_cast<const std::uint8_t*>(name), std::strlen(name) + 1);
        b.close(hdlr);

        const size_t minf = b.open("minf");
        if (t.video) {
            const size_t vmhd = b.openFull("vmhd", 0, 1);
            b.zeros(8);
            b.close(vmhd);
        } else {
            const size_t smhd = b.openFull("smhd", 0, 0);
            b.zeros(4);
            b.close(smhd);
        }
        const size_t dinf = b.open("dinf");
        const size_t dref = b.openFull("dref", 0, 0);
        b.u32(1);
        const size_t url = b.openFull("url ", 0, 1);  // the data is in this file
        b.close(url);
        b.close(dref);
        b.close(dinf);

        // Bit rates for the sample description: on average, and at most over a second.
        std::uint64_t totalBytes = 0, windowBytes = 0, maxWindow = 0;
        {
            FinalSamples lead(*this, i), lag(*this, i);
            Sample k, from;
            lag.next(from);
            while (lead.next(k)) {
                totalBytes += k.size;
                windowBytes += k.size;
                while (k.dts - from.dts >= t.tb.den) {
                    windowBytes -= from.size;
                    lag.next(from);
                }
                maxWindow = std::max(maxWindow, windowBytes);
            }
        }
        const double seconds = tm.mediaDuration > 0 ? static_cast<double>(tm.mediaDuration) / t.tb.den : 0;
        const auto avgBitRate =
            static_cast<std::uint32_t>(seconds > 0 ? std::min(8.0 * totalBytes / seconds, double(UINT32_MAX)) : 0);
        const auto maxBitRate = static_cast<std::uint32_t>(
            std::max<std::uint64_t>(avgBitRate, std::min<std::uint64_t>(maxWindow * 8, UINT32_MAX)));

        const size_t stbl = b.open("stbl");
        const size_t stsd = b.openFull("stsd", 0, 0);
        b.u32(1);
        if (t.video) {
            const size_t avc1 = b.open("avc1");
            b.zeros(6);
            b.u16(1);  // data reference
            b.zeros(16);
            b.u16(static_cast<std::uint32_t>(par->width));
            b.u16(static_cast<std::uint32_t>(par->height));
            b.u32(0x00480000);  // 72 dpi
            b.u32(0x00480000);
            b.u32(0);
            b.u16(1);  // one picture a sample
            b.zeros(32);
            b.u16(0x0018);
            b.u16(0xffff);
            const size_t avcC = b.open("avcC");
            b.bytes(par->extradata, static_cast<size_t>(par->extradata_size));
            b.close(avcC);
            if (par->sample_aspect_ratio.num > 0 && par->sample_aspect_ratio.den > 0 &&
                par->sample_aspect_ratio.num != par->sample_aspect_ratio.den) {
                const size_t pasp = b.open("pasp");
                b.u32(static_cast<std::uint32_t>(par->sample_aspect_ratio.num));
                b.u32(static_cast<std::uint32_t>(par->sample_aspect_ratio.den));
                b.close(pasp);
            }
            const size_t btrt = b.open("btrt");
            b.u32(0);
            b.u32(maxBitRate);
            b.u32(avgBitRate);
            b.close(btrt);
            b.close(avc1);
        } else {
            const size_t mp4a = b.open("mp4a");
            b.zeros(6);
            b.u16(1);
            b.zeros(8);
            b.u16(static_cast<std::uint32_t>(std::max(1, par->ch_layout.nb_channels)));
            b.u16(16);
            b.u32(0);
            b.u32(static_cast<std::uint32_t>(par->sample_rate) << 16);
            const size_t esds = b.openFull("esds", 0, 0);
            const auto asc = static_cast<std::uint32_t>(std::max(0, par->extradata_size));
            const std::uint32_t decSpecific = asc > 0 ? 5 + asc : 0;
            const std::uint32_t decConfig = 13 + decSpecific;
            b.descriptor(0x03, 3 + 5 + decConfig + 5 + 1);  // ES descriptor
            b.u16(trackId);
            b.u8(0);
            b.descriptor(0x04, decConfig);  // decoder configuration
            b.u8(0x40);                     // MPEG-4 audio
            b.u8(0x15);                     // an audio stream
            b.u24(0);
            b.u32(maxBitRate);
            b.u32(avgBitRate);
            if (asc > 0) {
                b.descriptor(0x05, asc);
                b.bytes(par->extradata, asc);
            }
            b.descriptor(0x06, 1);  // sync layer: MPEG-4 file
            b.u8(0x02);
            b.close(esds);
            const size_t btrt = b.open("btrt");
            b.u32(0);
            b.u32(maxBitRate);
            b.u32(avgBitRate);
            b.close(btrt);
            b.close(mp4a);
        }
        b.close(stsd);

        // Decoding times: runs of equal steps.
        {
            Runs steps;
            FinalSamples s(*this, i);
            Sample prev, x;
            bool several = false;
            if (s.next(prev)) {
                std::int64_t beforeLastDts = prev.dts;
                while (s.next(x)) {
                    steps.add(x.dts - prev.dts);
                    beforeLastDts = prev.dts;
                    prev = x;
                    several = true;
                }
                std::int64_t d = prev.duration;
                if (d <= 0) d = several ? prev.dts - beforeLastDts : 1;
                steps.add(d);
            }
            steps.write(b, "stts");
        }
        // Key pictures, unless every sample is one.
        {
            std::uint32_t keys = 0;
            Sample x;
            for (FinalSamples s(*this, i); s.next(x);) keys += x.key ? 1 : 0;
            if (keys != count) {
                const size_t stss = b.openFull("stss", 0, 0);
                b.u32(keys);
                std::uint32_t k = 0;
                for (FinalSamples s(*this, i); s.next(x);) {
                    ++k;
                    if (x.key) b.u32(k);
                }
                b.close(stss);
            }
        }
        // Showing times, where they differ from decoding times.
        {
            bool differ = false;
            Sample x;
            for (FinalSamples s(*this, i); !differ && s.next(x);) differ = x.pts != x.dts;
            if (differ) {
                Runs offsets;
                for (FinalSamples s(*this, i); s.next(x);) offsets.add(x.pts - x.dts);
                offsets.write(b, "ctts");
            }
        }
        // Chunks: samples of this track that lie one after another in the file.
        std::vector<std::int64_t> chunkOffsets;
        std::vector<std::uint32_t> chunkSamples;
        bool sameSize = true;
        std::uint32_t firstSize = 0;
        {
            Sample prev, x;
            bool any = false;
            for (FinalSamples s(*this, i); s.next(x);) {
                if (any && x.offset == prev.offset + prev.size) {
                    ++chunkSamples.back();
                } else {
                    chunkOffsets.push_back(x.offset + shift);
                    chunkSamples.push_back(1);
                }
                if (!any) firstSize = x.size;
                sameSize = sameSize && x.size == firstSize;
                prev = x;
                any = true;
            }
        }
        {
            const size_t stsc = b.openFull("stsc", 0, 0);
            const size_t countAt = b.d.size();
            b.u32(0);
            std::uint32_t entries = 0;
            for (size_t c = 0; c < chunkSamples.size(); ++c) {
                if (c > 0 && chunkSamples[c] == chunkSamples[c - 1]) continue;
                b.u32(static_cast<std::uint32_t>(c + 1));
                b.u32(chunkSamples[c]);
                b.u32(1);
                ++entries;
            }
            for (int k = 0; k < 4; ++k)
                b.d[countAt + static_cast<size_t>(k)] = static_cast<std::uint8_t>(entries >> (24 - 8 * k));
            b.close(stsc);
        }
        {
            const size_t stsz = b.openFull("stsz", 0, 0);
            const bool same = count > 0 && sameSize;
            b.u32(same ? firstSize : 0);
            b.u32(static_cast<std::uint32_t>(count));
            if (!same) {
                Sample x;
                for (FinalSamples s(*this, i); s.next(x);) b.u32(x.size);
            }
            b.close(stsz);
        }
        {
            const bool wide =
                std::any_of(chunkOffsets.begin(), chunkOffsets.end(), [](std::int64_t o) { return !fits32(o); });
            const size_t stco = b.openFull(wide ? "co64" : "stco", 0, 0);
            b.u32(static_cast<std::uint32_t>(chunkOffsets.size()));
            for (std::int64_t o : chunkOffsets) {
                if (wide)
                    b.u64(static_cast<std::uint64_t>(o));
                else
                    b.u32(static_cast<std::uint32_t>(o));
            }
            b.close(stco);
        }
        if (!t.video && count > 0) {
            // Each AAC frame needs the one before it to decode whole.
            const size_t sgpd = b.openFull("sgpd", 1, 0);
            b.tag("roll");
            b.u32(2);
            b.u32(1);
            b.u16(0xffff);  // -1
            b.close(sgpd);
            const size_t sbgp = b.openFull("sbgp", 0, 0);
            b.tag("roll");
            b.u32(1);
            b.u32(static_cast<std::uint32_t>(count));
            b.u32(1);
            b.close(sbgp);
        }
        b.close(stbl);
        b.close(minf);
        b.close(mdia);
        b.close(trak);
    }
    b.close(moov);
    return std::move(b.d);
}

}  // namespace pm::media_export
