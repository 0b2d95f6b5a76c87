// The stream copy's output file (see mp4_writer.h). Runs on the stream copy's
// worker thread.
#include "media/export/mp4_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace pm::media_export {
using namespace ff;

namespace {

constexpr size_t kBufferBytes = 128u << 10;
constexpr std::int64_t kMoveBlock = 8 << 20;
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

// A table of (count, value) runs of equal values (decoding steps, showing offsets).
void writeRuns(Boxes& b, const char* type, const std::vector<std::int64_t>& values) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    for (std::int64_t v : values) {
        const auto value = static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, UINT32_MAX));
        if (!runs.empty() && runs.back().second == value)
            ++runs.back().first;
        else
            runs.emplace_back(1, value);
    }
    const size_t box = b.openFull(type, 0, 0);
    b.u32(static_cast<std::uint32_t>(runs.size()));
    for (auto& [n, v] : runs) {
        b.u32(n);
        b.u32(v);
    }
    b.close(box);
}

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
    tracks_[static_cast<size_t>(index)].samples.reserve(
        static_cast<size_t>(std::min<std::int64_t>(samples, std::int64_t{240} * 86400)));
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
    t.samples.push_back(*sample);
    return append(pkt->data, static_cast<size_t>(pkt->size));
}

int Mp4Writer::reserve(int index) {
    if (index < 0 || static_cast<size_t>(index) >= tracks_.size()) return AVERROR(EINVAL);
    Sample s;
    s.place = static_cast<int>(places_.size());
    tracks_[static_cast<size_t>(index)].samples.push_back(s);
    places_.push_back(Place{index, false, {}});
    return s.place;
}

int Mp4Writer::fill(int place, const std::vector<PacketPtr>& pkts, AVRational tb) {
    if (place < 0 || static_cast<size_t>(place) >= places_.size() || places_[static_cast<size_t>(place)].filled)
        return AVERROR(EINVAL);
    Place& p = places_[static_cast<size_t>(place)];
    const Track& t = tracks_[static_cast<size_t>(p.track)];
    for (const auto& pkt : pkts) {
        if (pkt->size <= 0) continue;
        auto sample = sampleOf(pkt.get(), t, tb);
        if (!sample) return AVERROR(EINVAL);
        p.samples.push_back(*sample);
        if (int ret = append(pkt->data, static_cast<size_t>(pkt->size)); ret < 0) return ret;
    }
    p.filled = true;
    return 0;
}

int Mp4Writer::append(const std::uint8_t* data, size_t size) {
    if (error_ < 0) return error_;
    if (buffer_.size() + size > kBufferBytes) {
        if (int ret = flushBuffer(); ret < 0) return ret;
    }
    if (size >= kBufferBytes) {
        if (int ret = pwriteAll(data, size, pos_); ret < 0) return error_ = ret;
    } else {
        buffer_.insert(buffer_.end(), data, data + size);
    }
    pos_ += static_cast<std::int64_t>(size);
    return 0;
}

int Mp4Writer::flushBuffer() {
    if (buffer_.empty()) return 0;
    const std::int64_t at = pos_ - static_cast<std::int64_t>(buffer_.size());
    int ret = pwriteAll(buffer_.data(), buffer_.size(), at);
    buffer_.clear();
    if (ret < 0) error_ = ret;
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

std::vector<std::vector<Mp4Writer::Sample>> Mp4Writer::takeFinalSamples() {
    std::vector<std::vector<Sample>> out;
    for (Track& t : tracks_) {
        std::vector<Sample> s;
        // A track without kept places is taken as it is: a long movie's
        // index is never held twice.
        const bool hasPlaces =
            std::any_of(t.samples.begin(), t.samples.end(), [](const Sample& x) { return x.place >= 0; });
        if (!hasPlaces) {
            s = std::move(t.samples);
        } else {
            s.reserve(t.samples.size());
            for (const Sample& x : t.samples) {
                if (x.place < 0) {
                    s.push_back(x);
                } else {
                    Place& p = places_[static_cast<size_t>(x.place)];
                    s.insert(s.end(), p.samples.begin(), p.samples.end());
                    p.samples = {};
                }
            }
            t.samples = {};
        }
        // Decoding times rise; no picture shows before it is decoded.
        for (size_t i = 0; i < s.size(); ++i) {
            if (i > 0 && s[i].dts <= s[i - 1].dts) s[i].dts = s[i - 1].dts + 1;
            s[i].pts = std::max(s[i].pts, s[i].dts);
        }
        out.push_back(std::move(s));
    }
    return out;
}

int Mp4Writer::finish() {
    if (fd_ < 0) return AVERROR(EINVAL);
    for (const Place& p : places_)
        if (!p.filled) return AVERROR_BUG;
    if (int ret = flushBuffer(); ret < 0) return ret;
    if (error_ < 0) return error_;
    const std::int64_t end = pos_;
    const auto tracks = takeFinalSamples();

    std::int64_t shift = 0;
    std::vector<std::uint8_t> moov = movie(tracks, 0);
    auto fitsRoom = [&](std::int64_t room) {
        const auto n = static_cast<std::int64_t>(moov.size());
        return n == room || n + 8 <= room;
    };
    if (roomSize_ > 0 && !fitsRoom(roomSize_)) {
        // Too little room: the media data moves along by what is missing
        // (the places in the index move with it).
        shift = static_cast<std::int64_t>(moov.size()) - roomSize_;
        for (;;) {
            moov = movie(tracks, shift);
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

std::vector<std::uint8_t> Mp4Writer::movie(const std::vector<std::vector<Sample>>& tracks, std::int64_t shift) const {
    Boxes b;
    // Taken at once rather than grown by copying: a sample's size, place and
    // times come to at most about 20 bytes.
    std::size_t samples = 0;
    for (const auto& t : tracks) samples += t.size();
    b.d.reserve(std::size_t{64} * 1024 + samples * 20);
    struct Timing {
        std::int64_t mediaDuration = 0, start = 0, shown = 0;  // track time scale
        std::int64_t movieDuration = 0;                        // movie time scale, edits included
    };
    std::vector<Timing> timing(tracks.size());
    std::int64_t movieDuration = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
        const auto& s = tracks[i];
        if (s.empty()) continue;
        const Sample& last = s.back();
        std::int64_t lastDur = last.duration;
        if (lastDur <= 0) lastDur = s.size() > 1 ? last.dts - s[s.size() - 2].dts : 1;
        timing[i].mediaDuration = last.dts + lastDur - s.front().dts;
        // Shown: from the first picture on to the end of the one shown last
        // (with pictures shown out of decoding order, not the last decoded).
        std::int64_t first = s.front().pts, end = 0;
        for (size_t k = 0; k < s.size(); ++k) {
            const std::int64_t step = k + 1 < s.size() ? s[k + 1].dts - s[k].dts : lastDur;
            first = std::min(first, s[k].pts);
            end = std::max(end, s[k].pts + (s[k].duration > 0 ? s[k].duration : step));
        }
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
        b.u32(static_cast<std::uint32_t>(tracks.size() + 1));
        b.close(mvhd);
    }
    for (size_t i = 0; i < tracks.size(); ++i) {
        const Track& t = tracks_[i];
        const AVCodecParameters* par = t.par.get();
        const auto& s = tracks[i];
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
        if (!s.empty() && (tm.start != 0 || s.front().dts != 0 || tm.shown != tm.mediaDuration)) {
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
            b.u64(static_cast<std::uint64_t>(std::max<std::int64_t>(0, tm.start - s.front().dts)));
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
        size_t from = 0;
        for (size_t k = 0; k < s.size(); ++k) {
            totalBytes += s[k].size;
            windowBytes += s[k].size;
            while (s[k].dts - s[from].dts >= t.tb.den) windowBytes -= s[from++].size;
            maxWindow = std::max(maxWindow, windowBytes);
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
            std::vector<std::int64_t> steps;
            steps.reserve(s.size());
            for (size_t k = 0; k < s.size(); ++k) {
                std::int64_t d = k + 1 < s.size() ? s[k + 1].dts - s[k].dts : s[k].duration;
                if (k + 1 == s.size() && d <= 0) d = k > 0 ? s[k].dts - s[k - 1].dts : 1;
                steps.push_back(d);
            }
            writeRuns(b, "stts", steps);
        }
        // Key pictures, unless every sample is one.
        if (std::any_of(s.begin(), s.end(), [](const Sample& x) { return !x.key; })) {
            const auto keys =
                static_cast<std::uint32_t>(std::count_if(s.begin(), s.end(), [](const Sample& x) { return x.key; }));
            const size_t stss = b.openFull("stss", 0, 0);
            b.u32(keys);
            for (size_t k = 0; k < s.size(); ++k)
                if (s[k].key) b.u32(static_cast<std::uint32_t>(k + 1));
            b.close(stss);
        }
        // Showing times, where they differ from decoding times.
        if (std::any_of(s.begin(), s.end(), [](const Sample& x) { return x.pts != x.dts; })) {
            std::vector<std::int64_t> offsets;
            offsets.reserve(s.size());
            for (const Sample& x : s) offsets.push_back(x.pts - x.dts);
            writeRuns(b, "ctts", offsets);
        }
        // Chunks: samples of this track that lie one after another in the file.
        std::vector<std::int64_t> chunkOffsets;
        std::vector<std::uint32_t> chunkSamples;
        for (size_t k = 0; k < s.size(); ++k) {
            if (k > 0 && s[k].offset == s[k - 1].offset + s[k - 1].size) {
                ++chunkSamples.back();
            } else {
                chunkOffsets.push_back(s[k].offset + shift);
                chunkSamples.push_back(1);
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
            const bool same =
                !s.empty() && std::all_of(s.begin(), s.end(), [&](const Sample& x) { return x.size == s[0].size; });
            b.u32(same ? s[0].size : 0);
            b.u32(static_cast<std::uint32_t>(s.size()));
            if (!same)
                for (const Sample& x : s) b.u32(x.size);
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
        if (!t.video && !s.empty()) {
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
            b.u32(static_cast<std::uint32_t>(s.size()));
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
