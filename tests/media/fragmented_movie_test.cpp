// The playable length of a damaged fragmented movie comes back at once,
// whatever its box sizes and sample counts claim.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/fragmented_movie.h"
#include "media/mp4_boxes.h"
#include "support/test_util.h"

namespace pm {
namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// `v` big-endian in `n` bytes; bytes beyond its eight are zeros.
void put(Bytes& b, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0);
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes box(const char* type, const Bytes& payload) {
    Bytes b;
    put(b, payload.size() + 8, 4);
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
// A box header with a 64-bit size of our choosing (what follows is up to the caller).
Bytes header64(const char* type, std::uint64_t size) {
    Bytes b;
    put(b, 1, 4);
    b.insert(b.end(), type, type + 4);
    put(b, size, 8);
    return b;
}
Bytes fields(std::initializer_list<std::pair<std::uint64_t, int>> values) {
    Bytes b;
    for (auto [v, n] : values) put(b, v, n);
    return b;
}

constexpr std::uint32_t kTimescale = 1000;
constexpr std::uint32_t kDuration = 100;  // a tenth of a second a sample
constexpr std::uint32_t kSize = 10;

// One video track of `kDuration`-long, `kSize`-byte samples by default;
// `extra` goes into the movie header after the track.
Bytes movieHeader(const Bytes& extra = {}) {
    const Bytes tkhd = box("tkhd", fields({{3, 4}, {0, 4}, {0, 4}, {1, 4}, {0, 4}}));
    const Bytes mdhd = box("mdhd", fields({{0, 4}, {0, 4}, {0, 4}, {kTimescale, 4}, {0, 4}}));
    const Bytes hdlr = box("hdlr", fields({{0, 4}, {0, 4}, {0x76696465, 4}, {0, 12}}));
    const Bytes trak = box("trak", cat({tkhd, box("mdia", cat({mdhd, hdlr}))}));
    const Bytes trex = box("trex", fields({{0, 4}, {1, 4}, {1, 4}, {kDuration, 4}, {kSize, 4}, {0, 4}}));
    return box("moov", cat({trak, box("mvex", trex), extra}));
}

// A run of `count` samples with no per-sample fields, its data right after the fragment header.
Bytes runWithoutSampleFields(std::uint32_t count, std::uint32_t dataOffset) {
    return box("trun", fields({{0x000001, 4}, {count, 4}, {dataOffset, 4}}));
}

// A fragment at `moofAt` holding `runs`, and its media data of `dataBytes` bytes.
Bytes fragment(const std::vector<Bytes>& runs, std::uint64_t dataBytes, const Bytes& trafExtra = {}) {
    const Bytes tfhd = box("tfhd", fields({{0, 4}, {1, 4}}));
    const Bytes tfdt = box("tfdt", fields({{0, 4}, {0, 4}}));
    Bytes traf = cat({tfhd, tfdt});
    for (const Bytes& r : runs) traf = cat({traf, r});
    traf = cat({traf, trafExtra});
    const Bytes moof = box("moof", box("traf", traf));
    return cat({moof, box("mdat", Bytes(dataBytes, 0x5a))});
}

std::uint32_t fragmentHeaderSize(std::size_t runs, std::size_t trafExtra = 0) {
    // moof(8) traf(8) tfhd(16) tfdt(16) runs(20 each) + what the caller adds, then mdat's header (8).
    return static_cast<std::uint32_t>(8 + 8 + 16 + 16 + 20 * runs + trafExtra + 8);
}

TEST(FragmentedMovie, DamagedSizesAndCountsAreMeasuredAtOnce) {
    const auto dir = test::makeTempDir();
    const Bytes ftyp = box("ftyp", fields({{0x69736f6d, 4}, {0, 4}}));
    const std::uint32_t oneRun = fragmentHeaderSize(1);
    // Boxes whose 64-bit size, added to their offset, wraps round to the start
    // of what holds them: the movie header's track and extensions come first
    // (its payload less the header), the fragment's tfhd, tfdt and run (52 bytes).
    const Bytes wrapsInsideTheMovieHeader = header64("free", ~std::uint64_t{0} - (movieHeader().size() - 8) + 1);
    const Bytes wrapsInsideTheFragment = header64("free", ~std::uint64_t{0} - 52 + 1);
    struct Case {
        const char* name;
        Bytes file;
        double seconds;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {"2^32 - 1 samples without per-sample fields, three of them in the file",
         cat({ftyp, movieHeader(), fragment({runWithoutSampleFields(0xffffffff, oneRun)}, 3 * kSize)}), 0.3, true},
        {"ten such runs in one fragment",
         cat({ftyp, movieHeader(),
              fragment(std::vector<Bytes>(10, runWithoutSampleFields(0xffffffff, fragmentHeaderSize(10))), 3 * kSize)}),
         0.3, true},
        {"a run of 25 samples, all in the file",
         cat({ftyp, movieHeader(), fragment({runWithoutSampleFields(25, oneRun)}, 25 * kSize)}), 2.5, false},
        {"a top-level box whose size wraps to the file's start",
         [&] {
             Bytes f = cat({ftyp, movieHeader(), fragment({runWithoutSampleFields(4, oneRun)}, 4 * kSize)});
             const Bytes wrap = header64("free", ~std::uint64_t{0} - f.size() + 1);
             return cat({f, wrap, Bytes(64, 0)});
         }(),
         0.4, true},
        {"a top-level box whose size runs past the end",
         cat({ftyp, movieHeader(), fragment({runWithoutSampleFields(4, oneRun)}, 4 * kSize),
              header64("free", std::uint64_t{1} << 40)}),
         0.4, true},
        {"a box in the movie header whose size wraps",
         cat({ftyp, movieHeader(wrapsInsideTheMovieHeader), fragment({runWithoutSampleFields(4, oneRun)}, 4 * kSize)}),
         0.4, false},
        {"a box in the fragment whose size wraps",
         cat({ftyp, movieHeader(),
              fragment({runWithoutSampleFields(4, fragmentHeaderSize(1, 16))}, 4 * kSize, wrapsInsideTheFragment)}),
         0.4, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path movie = dir / ("movie" + std::to_string(n++) + ".mp4");
        std::ofstream(movie, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.file.data()), static_cast<std::streamsize>(c.file.size()));
        const auto m = measureFragmentedMovie(movie);
        ASSERT_TRUE(m);
        EXPECT_DOUBLE_EQ(m->seconds, c.seconds);
        EXPECT_EQ(m->truncated, c.truncated);
        EXPECT_EQ(m->fragments, 1);
    }
}

// Boxes with nothing inside: read as empty (nothing copied from nowhere;
// the sanitizers of the fuzzing build stopped on an 8-byte fragment).
TEST(FragmentedMovie, EmptyBoxesAreMeasuredAsNoMovie) {
    const auto dir = test::makeTempDir();
    const Bytes ftyp = box("ftyp", fields({{0x69736f6d, 4}, {0, 4}}));
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"an empty fragment alone", box("moof", {})},
        {"an empty header and an empty fragment", cat({ftyp, box("moov", {}), box("moof", {})})},
        {"a header and an empty fragment", cat({ftyp, movieHeader(), box("moof", {})})},
    };
    int n = 0;
    for (const auto& [name, file] : cases) {
        SCOPED_TRACE(name);
        const fs::path movie = dir / ("empty" + std::to_string(n++) + ".mp4");
        std::ofstream(movie, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        const auto m = measureFragmentedMovie(movie);
        EXPECT_FALSE(m && m->seconds > 0) << "nothing to play";
        // Reading nothing at a place in the file, into nowhere, succeeds.
        const mp4::FileBytes bytes(movie);
        EXPECT_TRUE(bytes.read(file.size(), nullptr, 0));
        EXPECT_TRUE(bytes.read(0, nullptr, 0));
        EXPECT_FALSE(bytes.read(file.size() + 1, nullptr, 0));
    }
}

}  // namespace
}  // namespace pm
