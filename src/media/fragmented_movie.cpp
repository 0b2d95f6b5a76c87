#include "media/fragmented_movie.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace pm {

namespace {

struct Box {
    char type[5] = {0};
    std::uint64_t at = 0;     // offset of the header
    std::uint64_t start = 0;  // offset of the payload
    std::uint64_t end = 0;    // offset after the box (may lie past the file's end)
    bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
};

// A byte range of the file held in memory, read big-endian.
class Reader {
public:
    Reader(const std::vector<unsigned char>& bytes, std::size_t from, std::size_t to) : b_(bytes), p_(from), end_(to) {}
    bool ok() const { return ok_; }
    std::size_t pos() const { return p_; }
    std::uint64_t u(int n) {
        if (!ok_ || p_ + n > end_) {
            ok_ = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | b_[p_ + i];
        p_ += n;
        return v;
    }
    void skip(std::size_t n) {
        if (p_ + n > end_) ok_ = false;
        p_ = std::min(p_ + n, end_);
    }
    // The next child box inside [pos, end); false when none is whole.
    bool child(Box& box) {
        if (!ok_ || p_ + 8 > end_) return false;
        const std::size_t at = p_;
        std::uint64_t size = u(4);
        const std::uint64_t t = u(4);
        std::uint64_t header = 8;
        if (size == 1) {
            size = u(8);
            header = 16;
        } else if (size == 0) {
            size = end_ - at;
        }
        // Compared with what is left, so no size wraps past the end.
        if (!ok_ || size < header || size > end_ - at) return false;
        for (int i = 0; i < 4; ++i) box.type[i] = static_cast<char>((t >> (24 - 8 * i)) & 0xff);
        box.at = at;
        box.start = at + header;
        box.end = at + size;
        return true;
    }
    void seek(std::size_t to) { p_ = std::min(to, end_); }

private:
    const std::vector<unsigned char>& b_;
    std::size_t p_;
    std::size_t end_;
    bool ok_ = true;
};

struct Track {
    std::uint32_t timescale = 0;
    bool video = false;
    bool audio = false;
    std::uint32_t defaultDuration = 0;
    std::uint32_t defaultSize = 0;
    std::uint64_t end = 0;  // in the track's timescale
    bool cut = false;       // a sample was found incomplete: later ones do not count
};

// Reads a top-level box header at `at`; false when not even the header is in the file.
bool topBox(std::ifstream& in, std::uint64_t at, std::uint64_t fileSize, Box& box) {
    if (at + 8 > fileSize) return false;
    unsigned char h[16];
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(h), 8)) return false;
    std::uint64_t size = (std::uint64_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
    std::uint64_t header = 8;
    if (size == 1) {
        if (at + 16 > fileSize || !in.read(reinterpret_cast<char*>(h + 8), 8)) return false;
        size = 0;
        for (int i = 8; i < 16; ++i) size = (size << 8) | h[i];
        header = 16;
    } else if (size == 0) {
        size = fileSize - at;
    }
    if (size < header) return false;
    std::memcpy(box.type, h + 4, 4);
    box.at = at;
    box.start = at + header;
    // A box may end past the file's end (cut off), but a size larger than
    // what is left only says that: it never wraps round to an earlier offset.
    box.end = size <= fileSize - at ? at + size : fileSize + 1;
    return true;
}

bool readRange(std::ifstream& in, std::uint64_t from, std::uint64_t to, std::vector<unsigned char>& out) {
    out.resize(static_cast<std::size_t>(to - from));
    in.clear();
    in.seekg(static_cast<std::streamoff>(from));
    return static_cast<bool>(in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size())));
}

void readMoov(const std::vector<unsigned char>& b, std::map<std::uint32_t, Track>& tracks) {
    Reader moov(b, 0, b.size());
    Box box;
    while (moov.child(box)) {
        if (box.is("trak")) {
            Reader trak(b, box.start, box.end);
            Box t;
            std::uint32_t id = 0;
            Track track;
            while (trak.child(t)) {
                if (t.is("tkhd")) {
                    Reader r(b, t.start, t.end);
                    const auto version = r.u(1);
                    r.skip(3);
                    r.skip(version == 1 ? 16 : 8);
                    id = static_cast<std::uint32_t>(r.u(4));
                } else if (t.is("mdia")) {
                    Reader mdia(b, t.start, t.end);
                    Box m;
                    while (mdia.child(m)) {
                        Reader r(b, m.start, m.end);
                        if (m.is("mdhd")) {
                            const auto version = r.u(1);
                            r.skip(3);
                            r.skip(version == 1 ? 16 : 8);
                            track.timescale = static_cast<std::uint32_t>(r.u(4));
                        } else if (m.is("hdlr")) {
                            r.skip(8);
                            const auto handler = r.u(4);
                            track.video = handler == 0x76696465;  // 'vide'
                            track.audio = handler == 0x736f756e;  // 'soun'
                        }
                        mdia.seek(m.end);
                    }
                }
                trak.seek(t.end);
            }
            if (id != 0 && track.timescale != 0) tracks[id] = track;
        } else if (box.is("mvex")) {
            Reader mvex(b, box.start, box.end);
            Box x;
            while (mvex.child(x)) {
                if (x.is("trex")) {
                    Reader r(b, x.start, x.end);
                    r.skip(4);
                    const auto id = static_cast<std::uint32_t>(r.u(4));
                    r.skip(4);
                    const auto duration = static_cast<std::uint32_t>(r.u(4));
                    const auto size = static_cast<std::uint32_t>(r.u(4));
                    if (r.ok()) {
                        tracks[id].defaultDuration = duration;  // the track may come later
                        tracks[id].defaultSize = size;
                    }
                }
                mvex.seek(x.end);
            }
        }
        moov.seek(box.end);
    }
}

// Adds the whole samples of one fragment to the tracks. `moofAt` is the
// fragment's offset in the file, `fileSize` how much of the file exists.
void readMoof(const std::vector<unsigned char>& b, std::uint64_t moofAt, std::uint64_t fileSize,
              std::map<std::uint32_t, Track>& tracks) {
    Reader moof(b, 0, b.size());
    Box traf;
    while (moof.child(traf)) {
        if (!traf.is("traf")) {
            moof.seek(traf.end);
            continue;
        }
        Reader tr(b, traf.start, traf.end);
        Box box;
        Track* track = nullptr;
        std::uint64_t base = moofAt;
        std::uint32_t defDuration = 0, defSize = 0;
        std::uint64_t decodeTime = 0;
        bool haveDecodeTime = false;
        std::uint64_t dataPos = 0;
        bool firstRun = true;
        while (tr.child(box)) {
            Reader r(b, box.start, box.end);
            if (box.is("tfhd")) {
                r.skip(1);
                const auto flags = r.u(3);
                const auto id = static_cast<std::uint32_t>(r.u(4));
                auto it = tracks.find(id);
                track = it != tracks.end() && it->second.timescale ? &it->second : nullptr;
                if (track) {
                    defDuration = track->defaultDuration;
                    defSize = track->defaultSize;
                }
                if (flags & 0x01) base = r.u(8);
                if (flags & 0x02) r.skip(4);
                if (flags & 0x08) defDuration = static_cast<std::uint32_t>(r.u(4));
                if (flags & 0x10) defSize = static_cast<std::uint32_t>(r.u(4));
            } else if (box.is("tfdt")) {
                const auto version = r.u(1);
                r.skip(3);
                decodeTime = r.u(version == 1 ? 8 : 4);
                haveDecodeTime = r.ok();
            } else if (box.is("trun") && track) {
                r.skip(1);
                const auto flags = r.u(3);
                const auto count = r.u(4);
                if (flags & 0x01) {
                    const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.u(4)));
                    dataPos = base + offset;
                } else if (firstRun) {
                    dataPos = base;
                }
                firstRun = false;
                if (flags & 0x04) r.skip(4);
                if (!haveDecodeTime) decodeTime = track->end;
                if (!(flags & 0xf00)) {
                    // No field per sample: every sample has the default
                    // duration and size, so the count is not walked through
                    // (it may be anything up to 2^32 - 1).
                    std::uint64_t whole = count;
                    if (defSize > 0) whole = dataPos <= fileSize ? std::min(count, (fileSize - dataPos) / defSize) : 0;
                    if (track->cut) whole = 0;
                    if (whole > 0) track->end = std::max(track->end, decodeTime + whole * defDuration);
                    if (whole < count) track->cut = true;
                    dataPos += count * defSize;
                    decodeTime += count * defDuration;
                }
                // Otherwise each sample takes at least four bytes of the run:
                // the count is bounded by the box's size.
                for (std::uint64_t i = 0; (flags & 0xf00) && i < count && r.ok(); ++i) {
                    const std::uint32_t duration = (flags & 0x100) ? static_cast<std::uint32_t>(r.u(4)) : defDuration;
                    const std::uint32_t size = (flags & 0x200) ? static_cast<std::uint32_t>(r.u(4)) : defSize;
                    if (flags & 0x400) r.skip(4);
                    if (flags & 0x800) r.skip(4);
                    if (!r.ok()) break;
                    const bool whole = dataPos <= fileSize && size <= fileSize - dataPos;
                    if (whole && !track->cut) {
                        track->end = std::max(track->end, decodeTime + duration);
                    } else {
                        track->cut = true;
                    }
                    dataPos += size;
                    decodeTime += duration;
                }
                haveDecodeTime = true;
            }
            tr.seek(box.end);
        }
        moof.seek(traf.end);
    }
}

}  // namespace

std::optional<PlayableMovieLength> measureFragmentedMovie(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const auto fileSize = static_cast<std::uint64_t>(in.tellg());
    std::map<std::uint32_t, Track> tracks;
    bool haveMoov = false;
    PlayableMovieLength result;
    constexpr std::uint64_t kMaxHeader = 64u << 20;  // a movie or fragment header larger than this is not ours
    std::vector<unsigned char> bytes;
    std::uint64_t at = 0;
    Box box;
    while (topBox(in, at, fileSize, box)) {
        const bool whole = box.end <= fileSize;
        if (box.is("moov") || box.is("moof")) {
            if (!whole) {
                result.truncated = true;
                break;
            }
            if (box.end - box.start > kMaxHeader || !readRange(in, box.start, box.end, bytes)) break;
            if (box.is("moov")) {
                readMoov(bytes, tracks);
                haveMoov = true;
            } else if (haveMoov) {
                readMoof(bytes, box.at, fileSize, tracks);
                ++result.fragments;
            }
        } else if (!whole) {
            result.truncated = true;
            break;
        }
        at = box.end;
    }
    if (!haveMoov || result.fragments == 0) return std::nullopt;
    for (const auto& [id, t] : tracks) {
        if (t.cut) result.truncated = true;
    }
    double video = -1, audio = -1;
    for (const auto& [id, t] : tracks) {
        if (!t.timescale) continue;
        const double end = static_cast<double>(t.end) / t.timescale;
        if (t.video) video = std::max(video, end);
        if (t.audio) audio = std::max(audio, end);
    }
    if (video >= 0) {
        result.seconds = video;
    } else if (audio >= 0) {
        result.seconds = audio;
    } else {
        return std::nullopt;
    }
    return result;
}

}  // namespace pm
