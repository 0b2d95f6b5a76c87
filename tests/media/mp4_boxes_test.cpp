// The box reader under the movie readers: which boxes a walk gives and why it
// stops, on malformed bytes as a cut-off or damaged file has them, read from
// memory and from a file alike.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "media/mp4_boxes.h"
#include "support/test_util.h"

namespace pm::mp4 {
namespace {

using Bytes = std::vector<unsigned char>;

// Writes the low n bytes of v, most significant first: be(0x100, 4) gives 00 00 01 00. Any bytes
// of v above n are dropped by the cast.
Bytes be(std::uint64_t v, int n) {
    Bytes out;
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return out;
}

// Lays the parts end to end in order, the way boxes sit one after another in a file or inside a
// parent's payload.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Takes exactly the first four characters of t, with no terminator, as a box type.
Bytes type(const char* t) { return Bytes(t, t + 4); }

// A box with a 32-bit size field of `size` (the real size unless told).
Bytes box(const char* t, const Bytes& payload, std::optional<std::uint64_t> size = std::nullopt) {
    // The default size counts the 8-byte header, so box("skip", {1, 2, 3, 4}) claims 12. A given
    // size is written as it stands, which lets cases claim 0, less than a header, or more than the
    // bytes hold.
    return cat({be(size.value_or(8 + payload.size()), 4), type(t), payload});
}

// A box with a 64-bit size (size field 1).
Bytes largeBox(const char* t, const Bytes& payload, std::optional<std::uint64_t> size = std::nullopt) {
    // The header here is 16 bytes (size field 1, the type, then the 64-bit size), so
    // largeBox("mdat", eight) claims 24 and its payload starts at 16.
    return cat({be(1, 4), type(t), be(size.value_or(16 + payload.size()), 8), payload});
}

// One box as a walk reported it: `at` is where its header starts, `start` where its payload
// starts, `end` where it ends, and `toEnd` is set when a size of 0 made it run to the end of its
// range. The defaulted == lets EXPECT_EQ compare whole vectors of them.
struct Seen {
    std::string type;
    std::uint64_t at, start, end;
    bool toEnd = false;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << s.type << " [" << s.at << ", " << s.start << ", " << s.end << ")" << (s.toEnd ? " to the end" : "");
}

struct Case {
    const char* name;
    Bytes bytes;
    bool inFirstBox;  // walk the payload of the first top-level box, not the top level
    std::vector<Seen> boxes;
    WalkEnd why;
};

// Offsets in a worked case: in "a child larger than its parent", moov holds mvhd (8 bytes, at 8)
// and a trak at 16 that claims 32 and so would end at 48. Moov itself ends at 32, so the walk
// inside moov stops cut off after mvhd, although the file goes on.
std::vector<Case> cases() {
    // Eight filler bytes serve as a payload whose content no case looks at.
    const Bytes eight(8, 0xee);
    return {
        {"nothing", {}, false, {}, WalkEnd::end},
        {"a size without its type", {0, 0, 0, 16, 'f', 'r', 'e'}, false, {}, WalkEnd::end},
        {"two boxes, then less than a header",
         cat({box("free", {}), box("skip", {1, 2, 3, 4}), Bytes(5, 0)}),
         false,
         {{"free", 0, 8, 8}, {"skip", 8, 16, 20}},
         WalkEnd::end},
        {"a 64-bit size", largeBox("mdat", eight), false, {{"mdat", 0, 16, 24}}, WalkEnd::end},
        {"a 64-bit size cut off before its last bytes",
         cat({be(1, 4), type("mdat"), be(0, 4)}),
         false,
         {},
         WalkEnd::end},
        {"size 0 runs to the file's end",
         cat({box("free", {}), box("mdat", Bytes(10, 7), 0)}),
         false,
         {{"free", 0, 8, 8}, {"mdat", 8, 16, 26, true}},
         WalkEnd::end},
        {"a size smaller than its header",
         cat({box("free", {}), box("junk", eight, 4)}),
         false,
         {{"free", 0, 8, 8}},
         WalkEnd::malformed},
        {"a 64-bit size smaller than its 16-byte header", largeBox("mdat", eight, 12), false, {}, WalkEnd::malformed},
        {"a box larger than the file", box("moov", eight, 0x100), false, {}, WalkEnd::cutOff},
        {"a 64-bit size near 2^64 does not wrap round",
         cat({box("ftyp", {}), largeBox("mdat", eight, ~0ull - 7)}),
         false,
         {{"ftyp", 0, 8, 8}},
         WalkEnd::cutOff},
        {"a child larger than its parent, the file going on",
         cat({box("moov", cat({box("mvhd", {}), box("trak", eight, 32)})), box("free", Bytes(40, 0))}),
         true,
         {{"mvhd", 8, 16, 16}},
         WalkEnd::cutOff},
        {"a child of size 0 runs to its parent's end, not the file's",
         cat({box("moov", box("trak", eight, 0)), box("free", eight)}),
         true,
         {{"trak", 8, 16, 24, true}},
         WalkEnd::end},
        {"a parent's payload of less than a header",
         cat({box("moov", {1, 2, 3}), box("free", eight)}),
         true,
         {},
         WalkEnd::end},
    };
}

// With inFirstBox, a throwaway walker reads the first top-level box and a second walker is built
// over that box alone, so children are bounded by it. If no first box exists, the result is empty
// and `why` is left untouched.
std::vector<Seen> walk(const ByteSource& bytes, bool inFirstBox, WalkEnd& why) {
    std::optional<BoxWalker> walker;
    if (inFirstBox) {
        const auto parent = BoxWalker(bytes).next();
        if (!parent) return {};
        walker.emplace(bytes, *parent);
    } else {
        walker.emplace(bytes);
    }
    std::vector<Seen> seen;
    while (const auto b = walker->next()) seen.push_back({std::string(b->type, 4), b->at, b->start, b->end, b->toEnd});
    why = walker->why();
    // After the walk reports its end, a further next must still give nothing; it must not resume
    // past a malformed or cut-off box.
    EXPECT_FALSE(walker->next()) << "a walk that stopped stays stopped";
    return seen;
}

// Each case is walked twice, once from a MemoryBytes over the vector and once from a FileBytes
// over the same bytes on disk. Both sources must give the same boxes and the same reason.
TEST(Mp4Boxes, MalformedBoxesEndTheWalkAtTheLastWholeBoxInMemoryAndInAFile) {
    const auto dir = test::makeTempDir("boxes");
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        WalkEnd why{};
        const MemoryBytes memory(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(walk(memory, c.inFirstBox, why), c.boxes);
        EXPECT_EQ(why, c.why);

        // One path is truncated and rewritten for every case, so the file holds only this case's
        // bytes; the size check confirms it.
        const auto path = dir / "movie.mp4";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        const FileBytes file(path);
        ASSERT_TRUE(file.ok());
        EXPECT_EQ(file.size(), c.bytes.size());
        EXPECT_EQ(walk(file, c.inFirstBox, why), c.boxes);
        EXPECT_EQ(why, c.why);
    }
}

TEST(Mp4Boxes, ARangeIsCutToTheBytesAndFindGivesTheFirstBoxOfItsType) {
    // A range claimed past the bytes' end ends with them: a box that fits the
    // claim but not the bytes is cut off.
    const auto cut = box("mdat", Bytes(8, 0), 100);
    const MemoryBytes cutMemory(cut.data(), cut.size());
    BoxWalker claimed(cutMemory, 0, 1000);
    EXPECT_FALSE(claimed.next());
    EXPECT_EQ(claimed.why(), WalkEnd::cutOff);

    // Offsets: ftyp is 0..8, the first free is 8..17 (one payload byte), moov starts at 17 with
    // mvhd at 25, and the last free is at 33.
    const auto bytes = cat({box("ftyp", {}), box("free", {9}), box("moov", box("mvhd", {})), box("free", {})});
    const MemoryBytes memory(bytes.data(), bytes.size());
    const auto moov = BoxWalker(memory).find("moov");
    ASSERT_TRUE(moov);
    EXPECT_EQ(moov->at, 17u);
    const auto mvhd = BoxWalker(memory, *moov).find("mvhd");
    ASSERT_TRUE(mvhd);
    EXPECT_EQ(mvhd->at, 25u);
    // With two free boxes at the top level, find returns the first one, at 8.
    EXPECT_EQ(BoxWalker(memory).find("free")->at, 8u);
    EXPECT_FALSE(BoxWalker(memory, *moov).find("free")) << "a box beside the parent is not its child";
    EXPECT_FALSE(FileBytes(test::makeTempDir("boxes") / "absent.mp4").ok());
}

TEST(Mp4Boxes, FieldsReadBigEndianAndNothingPastTheirEnd) {
    // Byte 0 sits outside the range used by f, and the final 9 sits just past it, so each read can
    // be checked against the range bounds.
    const Bytes b = {1, 0x12, 0x34, 0x56, 0x78, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 9};
    // Covers bytes 1 up to 13 of b, twelve bytes. u(4) reads 12 34 56 78 and u(8) reads ff..fe,
    // which uses up the range exactly.
    Fields f(b.data(), 1, 13);
    EXPECT_EQ(f.u(4), 0x12345678u);
    EXPECT_EQ(f.u(8), 0xfffffffffffffffeull);
    EXPECT_TRUE(f.ok());
    EXPECT_EQ(f.u(1), 0u) << "the byte after the range is not the fields'";
    EXPECT_FALSE(f.ok());

    // Covers bytes 0 to 4. After skip(3), u(1) reads b[3] = 0x56 and reaches the end; skip(1) then
    // goes past it, which marks g not ok, and later reads give 0.
    Fields g(b.data(), 0, 4);
    g.skip(3);
    EXPECT_EQ(g.u(1), 0x56u);
    g.skip(1);
    EXPECT_FALSE(g.ok());
    EXPECT_EQ(g.u(1), 0u);
}

}  // namespace
}  // namespace pm::mp4
