#pragma once
// Small damaged movies whose headers claim far more than their bytes hold.
#include <cstdint>
#include <string>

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

}  // namespace pm::test
