#pragma once
// Small damaged movies whose headers claim far more than their bytes hold,
// and recordings whose index does not hold together.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pm::test {

// Where a damaged movie claims its samples.
enum class HugeClaim {
    sampleTable,            // the track's sample tables
    sampleTablePastTheEnd,  // the same, in a movie header that claims to run past the file's end
    fragmentRun,            // a fragment's run (the track's tables claim none)
};

// A 555-byte MPEG-4 movie with one picture track whose sample tables claim
// 89 million one-byte samples in one chunk (and an edit list), and whose
// movie and track headers give no duration. FFmpeg's reader builds an index
// entry for every sample as it opens the movie: 2 GB and seconds, unless its
// allocations are limited. The other claims are variations of it.
inline std::string hugeSampleCountMovie(HugeClaim claim = HugeClaim::sampleTable) {
    auto be = [](std::uint64_t v, int bytes) {
        std::string out;
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return out;
    };
    auto box = [&](const char* type, const std::string& payload) { return be(8 + payload.size(), 4) + type + payload; };
    auto full = [&](const char* type, std::uint32_t versionAndFlags, const std::string& payload) {
        return box(type, be(versionAndFlags, 4) + payload);
    };
    const std::uint64_t samples = claim == HugeClaim::fragmentRun ? 0 : 89'000'000;
    const std::string mvhd = full("mvhd", 0, be(0, 4) + be(0, 4) + be(1000, 4) + be(0, 4) + std::string(80, '\0'));
    const std::string tkhd =
        full("tkhd", 3, be(0, 4) + be(0, 4) + be(1, 4) + be(0, 4) + be(0, 4) + std::string(60, '\0'));
    const std::string edts = box("edts", full("elst", 0, be(1, 4) + be(1, 4) + be(1, 4) + be(0x10000, 4)));
    const std::string mdhd = full("mdhd", 0, be(0, 4) + be(0, 4) + be(1000, 4) + be(0, 4) + be(0, 4));
    const std::string hdlr = full("hdlr", 0, be(0, 4) + "vide" + std::string(13, '\0'));
    // An H.264 sample entry of 64 x 64 without its parameter sets.
    const std::string avc1 =
        box("avc1", std::string(6, '\0') + be(1, 2) + std::string(16, '\0') + be(64, 2) + be(64, 2) + be(0x480000, 4) +
                        be(0x480000, 4) + be(0, 4) + be(1, 2) + std::string(32, '\0') + be(24, 2) + be(0xffff, 2));
    const std::string stbl =
        box("stbl", full("stsd", 0, be(1, 4) + avc1) + full("stts", 0, be(1, 4) + be(samples, 4) + be(1, 4)) +
                        full("stsc", 0, be(1, 4) + be(1, 4) + be(samples, 4) + be(1, 4)) +
                        full("stsz", 0, be(1, 4) + be(samples, 4)) + full("stco", 0, be(1, 4) + be(0, 4)));
    const std::string trak = box("trak", tkhd + edts + box("mdia", mdhd + hdlr + box("minf", stbl)));
    const std::string ftyp = box("ftyp", "isom" + be(0, 4) + "isom");
    std::string moov = box("moov", mvhd + trak);
    switch (claim) {
        case HugeClaim::sampleTable: break;
        case HugeClaim::sampleTablePastTheEnd: moov.replace(0, 4, be(1u << 30, 4)); break;
        case HugeClaim::fragmentRun: {
            const std::string mvex = box("mvex", full("trex", 0, be(1, 4) + be(1, 4) + be(1, 4) + be(1, 4) + be(0, 4)));
            moov = box("moov", mvhd + trak + mvex);
            const std::string traf = box("traf", full("tfhd", 0x20000, be(1, 4)) + full("trun", 0, be(89'000'000, 4)));
            return ftyp + moov + box("moof", full("mfhd", 0, be(1, 4)) + traf);
        }
    }
    return ftyp + moov;
}

// How a recording's index is damaged: its second fragment's, or its
// picture track's number.
enum class IndexDamage {
    decodeTimeOverflow,   // the fragment's decoding time 2^63 + 16 (no time in microseconds holds it)
    hugeSampleSize,       // its first sample's size 2^29 (negative in FFmpeg's index, which keeps 30 bits)
    samplesOutsideFile,   // its sample data placed 1 GiB on, past the file's end
    trackNumberTooLarge,  // the picture track's number 2^31 + 1, wherever it stands
};

// A movie as the recorder writes it (fragments with runs that state each
// sample's size and their data's place) with its index damaged; empty when
// it has nothing of that kind to damage.
inline std::string damagedIndex(std::string movie, IndexDamage damage) {
    struct Box {
        std::size_t payload, end;
        std::string type;
    };
    auto read = [&](std::size_t at, int n) {
        std::uint64_t v = 0;
        for (int k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(movie[at + k]);
        return v;
    };
    auto write = [&](std::size_t at, std::uint64_t v, int n) {
        for (int k = n - 1; k >= 0; --k, v >>= 8) movie[at + k] = static_cast<char>(v & 0xff);
    };
    auto boxes = [&](std::size_t from, std::size_t to) {
        std::vector<Box> out;
        for (std::size_t at = from; to - at >= 8;) {
            std::uint64_t size = read(at, 4), header = 8;
            if (size == 1 && to - at >= 16) size = read(at + 8, 8), header = 16;
            if (size == 0) size = to - at;
            if (size < header || size > to - at) break;
            out.push_back(Box{at + header, at + size, movie.substr(at + 4, 4)});
            at += size;
        }
        return out;
    };
    auto child = [&](const Box& in, const char* type) -> std::optional<Box> {
        for (const Box& b : boxes(in.payload, in.end))
            if (b.type == type) return b;
        return std::nullopt;
    };
    const std::vector<Box> top = boxes(0, movie.size());
    if (damage == IndexDamage::trackNumberTooLarge) {
        bool changed = false;
        auto renumber = [&](std::size_t at) {
            if (read(at, 4) == 1) write(at, 0x80000001u, 4), changed = true;
        };
        for (const Box& t : top) {
            for (const Box& b : boxes(t.payload, t.end)) {
                if (b.type == "trak")
                    for (const Box& h : boxes(b.payload, b.end))
                        if (h.type == "tkhd") renumber(h.payload + 4 + (movie[h.payload] == 1 ? 16 : 8));
                if (b.type == "mvex")
                    for (const Box& h : boxes(b.payload, b.end))
                        if (h.type == "trex") renumber(h.payload + 4);
                if (b.type == "traf")
                    for (const Box& h : boxes(b.payload, b.end))
                        if (h.type == "tfhd") renumber(h.payload + 4);
            }
        }
        return changed ? movie : std::string();
    }
    int fragments = 0;
    for (const Box& moof : top) {
        if (moof.type != "moof" || ++fragments != 2) continue;
        const auto traf = child(moof, "traf");
        if (!traf) return {};
        if (damage == IndexDamage::decodeTimeOverflow) {
            const auto tfdt = child(*traf, "tfdt");
            if (!tfdt || movie[tfdt->payload] != 1) return {};
            write(tfdt->payload + 4, 0x8000000000000010u, 8);
            return movie;
        }
        const auto trun = child(*traf, "trun");
        if (!trun) return {};
        const std::size_t run = trun->payload;
        const std::uint64_t flags = read(run, 4) & 0xffffff;
        if (!(flags & 0x1)) return {};
        if (damage == IndexDamage::samplesOutsideFile) {
            write(run + 8, read(run + 8, 4) + (1u << 30), 4);
            return movie;
        }
        const std::size_t first = run + 12 + ((flags & 0x4) ? 4 : 0) + ((flags & 0x100) ? 4 : 0);
        if (!(flags & 0x200)) return {};
        write(first, 0x20000000u, 4);
        return movie;
    }
    return {};
}

}  // namespace pm::test
