/*
 * Checks the H.264 helpers against input built by hand. The settings x264 writes are turned into
 * encoder options, and found again inside a picture's SEI unit. Parameter sets read the same from
 * an avcC record and from an Annex B stream, and Annex B pictures are turned into length-prefixed
 * ones. Frame numbers are rewritten in every slice of a picture, and sequence parameter sets are
 * checked field by field. BitWriter lays out bits most significant first, with Exp-Golomb codes;
 * sliceNal and SpsFields::nal escape its output themselves, and packetOf joins units with 4-byte
 * big-endian lengths.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "media/h264_util.h"

namespace pm::h264 {
namespace {

// Colon-separated values come back comma-separated under the encoder's option names. The first
// deblock field, its on/off flag, is dropped, and the analyse pair becomes a list of partition
// names.
TEST(X264Settings, BecomeOptionsTheEncoderTakes) {
    const std::string text =
        "cabac=1 ref=3 deblock=1:-1:0 analyse=0x3:0x113 me=hex subme=7 psy=1 psy_rd=1.00:0.00 mixed_ref=1 "
        "me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=-2 "
        "threads=12 lookahead_threads=2 decimate=1 bframes=3 b_pyramid=2 direct=1 open_gop=0 keyint=60 "
        "rc=crf crf=23.0 ip_ratio=1.40 aq=1:1.00";
    auto o = x264OptionsFromSettings(text);
    const std::map<std::string, std::string> expected = {
        {"deblock", "-1,0"},     {"partitions", "i4x4,i8x8,p8x8,b8x8"},
        {"psy-rd", "1.00,0.00"}, {"mixed-refs", "1"},
        {"me-range", "16"},      {"chroma-qp-offset", "-2"},
        {"dct-decimate", "1"},   {"b-pyramid", "normal"},
        {"direct", "spatial"},   {"open-gop", "0"},
        {"ipratio", "1.40"},     {"aq-mode", "1"},
        {"aq-strength", "1.00"}, {"8x8dct", "1"},
        {"crf", "23.0"},         {"keyint", "60"},
        {"fast-pskip", "1"},
    };
    for (const auto& [k, v] : expected) EXPECT_EQ(o[k], v) << k;
    // Settings with no matching option are left out entirely rather than passed through.
    for (const char* dropped : {"rc", "threads", "lookahead-threads", "cqm", "deadzone", "analyse"})
        EXPECT_EQ(o.count(dropped), 0u) << dropped;
    // A deblock setting whose first field is 0 becomes the no-deblock switch, and an analyse pair
    // of zeros becomes no partitions at all.
    EXPECT_EQ(x264OptionsFromSettings("deblock=0:0:0")["no-deblock"], "1");
    EXPECT_EQ(x264OptionsFromSettings("analyse=0:0")["partitions"], "none");
}

TEST(X264Settings, FoundInsideAPicture) {
    // A length-prefixed SEI unit of user data: a 16-byte identifier, then the encoder's banner,
    // whose text after "options: " up to the zero byte is what comes back.
    std::string pkt = std::string("\x00\x00\x00\x20\x06\x05", 6) + "0123456789abcdef" +
                      "x264 - core 164 - H.264/MPEG-4 AVC codec - options: cabac=0 ref=1" + std::string("\x00\x80", 2);
    auto text = x264SettingsText(reinterpret_cast<const std::uint8_t*>(pkt.data()), static_cast<int>(pkt.size()));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "cabac=0 ref=1");
    // Bytes without the banner give no text.
    EXPECT_FALSE(x264SettingsText(reinterpret_cast<const std::uint8_t*>("abc"), 3));
}

TEST(ParameterSets, SameFromAvcCAndAnnexB) {
    const Bytes sps = {0x67, 0x42, 0xc0, 0x1e, 0xd9};
    const Bytes pps = {0x68, 0xce, 0x3c, 0x80};
    // The avcC record is version 1, then the profile, compatibility and level bytes. Then 0xff,
    // whose low two bits give a 4-byte length (3 + 1), and 0xe1, whose low five bits give one SPS;
    // each set follows its own 2-byte length.
    Bytes avcc = {1, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0, 5};
    avcc.insert(avcc.end(), sps.begin(), sps.end());
    avcc.push_back(1);
    avcc.push_back(0);
    avcc.push_back(4);
    avcc.insert(avcc.end(), pps.begin(), pps.end());
    // The Annex B form mixes a 4-byte and a 3-byte start code, so both must be recognised.
    Bytes annexB = {0, 0, 0, 1};
    annexB.insert(annexB.end(), sps.begin(), sps.end());
    annexB.insert(annexB.end(), {0, 0, 1});
    annexB.insert(annexB.end(), pps.begin(), pps.end());
    auto a = parameterSets(avcc.data(), static_cast<int>(avcc.size()));
    auto b = parameterSets(annexB.data(), static_cast<int>(annexB.size()));
    ASSERT_TRUE(a && b);
    // Both layouts must give the same sets in the same order.
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->sps[0], sps);
    EXPECT_EQ(avccLengthSize(avcc.data(), static_cast<int>(avcc.size())), 4);

    // Pictures lose their parameter sets and get 4-byte lengths.
    Bytes picture = annexB;
    // An IDR slice (type 5) follows the SPS and PPS; only it survives, behind a length of 3.
    picture.insert(picture.end(), {0, 0, 1, 0x65, 0x88, 0x84});
    const Bytes lp = annexBToLengthPrefixed(picture.data(), static_cast<int>(picture.size()), 4);
    EXPECT_EQ(lp, (Bytes{0, 0, 0, 3, 0x65, 0x88, 0x84}));
}

class BitWriter {
public:
    // Writes the low n bits of v, most significant first.
    void bits(std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    }
    void ue(std::uint32_t k) {
        // Widened to 64 bits so that k = UINT32_MAX still gets its +1 without wrapping.
        const std::uint64_t v = std::uint64_t{k} + 1;
        int zeros = 0;
        while (v >> (zeros + 1)) ++zeros;
        bits(0, zeros);
        for (int i = zeros; i >= 0; --i) bit(static_cast<std::uint32_t>((v >> i) & 1));
    }
    // Maps a positive v to 2v - 1 and the rest to -2v: 1 gives 1, -1 gives 2, 127 gives 253, -128
    // gives 256.
    void se(std::int64_t v) { ue(static_cast<std::uint32_t>(v > 0 ? 2 * v - 1 : -2 * v)); }
    void bit(std::uint32_t b) {
        // n_ counts the bits written; a fresh zero byte is started at each byte boundary, so an
        // unfinished last byte is padded with zero bits.
        if (n_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (n_ % 8));
        ++n_;
    }
    Bytes bytes() const { return bytes_; }

private:
    Bytes bytes_;
    size_t n_ = 0;
};

// A slice NAL of the given type and reference importance: its header's
// first fields (first macroblock `firstMb`, a P slice, parameter set 0), a
// 4-bit frame number, five zero bits and `tail`, escaped as a NAL unit is.
Bytes sliceNal(int refIdc, std::uint32_t firstMb, std::uint32_t frameNum, const Bytes& tail, int type = 1) {
    BitWriter w;
    w.ue(firstMb);
    w.ue(0);
    w.ue(0);
    w.bits(frameNum, 4);
    // The last byte's unused bits stay zero before the tail is appended. That is one bit when
    // firstMb is 0 (seven bits of fields) and five when it is 1023 (27 bits).
    Bytes rbsp = w.bytes();
    rbsp.insert(rbsp.end(), tail.begin(), tail.end());
    // nal_ref_idc goes in bits 5 and 6 and the unit type in the low five: refIdc 2 with type 1
    // gives 0x41.
    Bytes nal{static_cast<std::uint8_t>((refIdc << 5) | type)};
    int zeros = 0;
    for (std::uint8_t b : rbsp) {
        // After two zero bytes, any byte from 0 to 3 gets an emulation prevention 0x03 before it,
        // which also ends the zero run.
        if (zeros >= 2 && b <= 3) {
            nal.push_back(3);
            zeros = 0;
        }
        nal.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return nal;
}

Bytes packetOf(const std::vector<Bytes>& nals) {
    Bytes p;
    for (const Bytes& n : nals) {
        const auto len = static_cast<std::uint32_t>(n.size());
        // A 4-byte big-endian length goes ahead of each unit.
        for (int b = 3; b >= 0; --b) p.push_back(static_cast<std::uint8_t>(len >> (8 * b)));
        p.insert(p.end(), n.begin(), n.end());
    }
    return p;
}

// The frame number is rewritten in every slice of the picture, wherever the
// fields before it leave it; the escaping is made anew (a frame number of 0
// can turn a byte to zero, and a zero run into a start code); other units
// pass unchanged.
TEST(FrameNumbers, AreRewrittenInEverySliceAndEscapedAnew) {
    const Bytes tail{0x00, 0x01, 0x80};
    const Bytes sei{0x06, 0x05, 0x01, 0xAA, 0x80};
    struct Case {
        const char* name;
        std::uint32_t firstMb, from, to;
    };
    const Case cases[] = {
        {"frame number inside the first byte", 0, 9, 3},
        // First macroblock 1023 takes 21 bits: the frame number's last three
        // bits and five zero bits make the fourth byte; 0 makes it a zero byte
        // before the tail's 0x00 0x01, which then needs an escape.
        {"frame number across bytes, escape appears", 1023, 7, 0},
        {"frame number across bytes, escape goes", 1023, 0, 6},
    };
    for (const Case& c : cases) {
        const Bytes picture =
            packetOf({sei, sliceNal(2, c.firstMb, c.from, tail), sliceNal(2, c.firstMb + 1, c.from, tail)});
        // Seeded with a value no case uses, so the check below shows the old frame number really
        // was reported.
        std::uint32_t was = 99;
        // The two 4s fit the packet's 4-byte lengths and the 4-bit frame number the slices carry.
        auto renumbered = withFrameNum(picture.data(), static_cast<int>(picture.size()), 4, 4, c.to, &was);
        ASSERT_TRUE(renumbered) << c.name;
        EXPECT_EQ(was, c.from) << c.name;
        EXPECT_EQ(*renumbered,
                  packetOf({sei, sliceNal(2, c.firstMb, c.to, tail), sliceNal(2, c.firstMb + 1, c.to, tail)}))
            << c.name;
    }
    // The escape really is there in one case and not in the other.
    const Bytes escaped = sliceNal(2, 1023, 0, tail), plain = sliceNal(2, 1023, 7, tail);
    // The 0x03 inserted before the tail's 0x00 0x01 makes up the extra byte.
    EXPECT_EQ(escaped.size(), plain.size() + 1);
}

TEST(FrameNumbers, AreLeftAloneWhereRenumberingWouldBreakThePicture) {
    const Bytes tail{0x12, 0x80};
    struct Case {
        const char* name;
        Bytes packet;
    };
    // The cases are an IDR picture, a picture with nal_ref_idc 0, and slices with frame numbers 4
    // and 5. Then a packet holding only an SEI unit, and a length of 9 in a 6-byte packet.
    const Case cases[] = {
        {"a key picture", packetOf({sliceNal(3, 0, 0, tail, 5)})},
        {"a picture nothing refers to", packetOf({sliceNal(0, 0, 4, tail)})},
        {"slices that disagree", packetOf({sliceNal(2, 0, 4, tail), sliceNal(2, 5, 5, tail)})},
        {"no slice at all", packetOf({Bytes{0x06, 0x05, 0x80}})},
        {"a length past the end", Bytes{0, 0, 0, 9, 0x41, 0xB0}},
    };
    // Each case must give no packet at all, not a partly rewritten one.
    for (const Case& c : cases)
        EXPECT_FALSE(withFrameNum(c.packet.data(), static_cast<int>(c.packet.size()), 4, 4, 1)) << c.name;
}

// A sequence parameter set as a recording's stream carries it, each field
// open to a damaged value.
struct SpsFields {
    // High profile (100), so the chroma, bit depth and scaling fields are written.
    std::uint32_t profile = 100;
    std::uint32_t id = 0;
    std::uint32_t chromaFormat = 1;
    std::uint32_t bitDepthLumaMinus8 = 0;
    bool scalingList = false;
    std::int64_t scalingDelta = 0;  // the first delta of the one list sent
    std::uint32_t log2MaxFrameNumMinus4 = 0;
    std::uint32_t pocType = 2;
    std::uint32_t log2MaxPocLsbMinus4 = 0;
    std::uint32_t pocCycle = 0;
    std::uint32_t maxRefFrames = 1;
    // 80 macroblocks wide and, with the 44 written below, 45 high: a picture of 1280 by 720.
    std::uint32_t widthMbsMinus1 = 79;
    std::uint32_t timeScale = 60;

    Bytes nal() const {
        BitWriter w;
        // profile_idc, then the constraint flags with the reserved bits, then level_idc.
        w.bits(profile, 8);
        w.bits(0, 8);
        w.bits(40, 8);  // level 4.0
        w.ue(id);
        if (profile == 100) {
            w.ue(chromaFormat);
            // separate_colour_plane_flag exists only for 4:4:4.
            if (chromaFormat == 3) w.bit(0);
            w.ue(bitDepthLumaMinus8);
            // Chroma bit depth stays at 8, followed by the transform bypass flag.
            w.ue(0);
            w.bit(0);
            w.bit(scalingList);
            if (scalingList) {
                // There are twelve lists for 4:4:4 and eight otherwise; only the first is marked
                // present.
                for (int i = 0; i < (chromaFormat != 3 ? 8 : 12); ++i) {
                    w.bit(i == 0);
                    if (i != 0) continue;
                    // The delta, then one that ends the list (a next scale of 0).
                    w.se(scalingDelta);
                    // The next scale follows from a last scale of 8, wrapped to 0..255. A delta of
                    // -128 gives 136, so the closing delta is 120, and 136 + 120 wraps to 0.
                    const std::int64_t next = ((8 + scalingDelta) % 256 + 256) % 256;
                    // Choosing between -next and 256 - next keeps the closing delta within
                    // -128..127.
                    if (next != 0) w.se(next <= 128 ? -next : 256 - next);
                }
            }
        }
        w.ue(log2MaxFrameNumMinus4);
        w.ue(pocType);
        if (pocType == 0) w.ue(log2MaxPocLsbMinus4);
        // For order count type 1: the always-zero flag, two offsets, then the cycle length and one
        // offset per cycle entry.
        if (pocType == 1) {
            w.bit(0);
            w.se(0);
            w.se(0);
            w.ue(pocCycle);
            for (std::uint32_t i = 0; i < pocCycle; ++i) w.se(1);
        }
        w.ue(maxRefFrames);
        // Gaps in frame numbers are not allowed.
        w.bit(0);
        w.ue(widthMbsMinus1);
        w.ue(44);
        w.bit(1);  // frames only
        w.bit(1);
        w.bit(0);  // no cropping
        w.bit(1);  // VUI
        // No aspect ratio, overscan, signal type or chroma location information follows.
        w.bit(0);
        w.bit(0);
        w.bit(0);
        w.bit(0);
        w.bit(1);  // timing
        // One unit per tick against the time scale, then the fixed frame rate flag.
        w.bits(1, 32);
        w.bits(timeScale, 32);
        w.bit(1);
        w.bits(0, 16);  // the rest of the VUI
        // The NAL header carries nal_ref_idc 3 and type 7; the payload is escaped as in sliceNal.
        Bytes nal{0x67};
        int zeros = 0;
        for (std::uint8_t b : w.bytes()) {
            if (zeros >= 2 && b <= 3) {
                nal.push_back(3);
                zeros = 0;
            }
            nal.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return nal;
    }
};

// Every field is held to the range the format gives it; a stream outside it
// is refused as a whole (the cut points then re-encode rather than renumber,
// and no frame-number width reaches a shift).
TEST(SequenceParameterSets, FieldsOutsideTheirRangesRefuseTheStream) {
    struct Case {
        const char* name;
        std::function<void(SpsFields&)> edit;
        int log2MaxFrameNum;  // 0: refused
    };
    const std::vector<Case> cases = {
        {"as recorded", [](SpsFields&) {}, 4},
        {"the widest frame number", [](SpsFields& s) { s.log2MaxFrameNumMinus4 = 12; }, 16},
        {"a frame number of 17 bits", [](SpsFields& s) { s.log2MaxFrameNumMinus4 = 13; }, 0},
        {"a frame number that overflows an int", [](SpsFields& s) { s.log2MaxFrameNumMinus4 = 0xfffffffe; }, 0},
        {"a frame number past the shift's width", [](SpsFields& s) { s.log2MaxFrameNumMinus4 = 28; }, 0},
        {"order count type 3", [](SpsFields& s) { s.pocType = 3; }, 0},
        {"the widest order count", [](SpsFields& s) { s.pocType = 0, s.log2MaxPocLsbMinus4 = 12; }, 4},
        {"an order count too wide", [](SpsFields& s) { s.pocType = 0, s.log2MaxPocLsbMinus4 = 13; }, 0},
        {"the longest order count cycle", [](SpsFields& s) { s.pocType = 1, s.pocCycle = 255; }, 4},
        {"an order count cycle too long", [](SpsFields& s) { s.pocType = 1, s.pocCycle = 256; }, 0},
        {"16 reference frames", [](SpsFields& s) { s.maxRefFrames = 16; }, 4},
        {"17 reference frames", [](SpsFields& s) { s.maxRefFrames = 17; }, 0},
        {"parameter set 31", [](SpsFields& s) { s.id = 31; }, 4},
        {"parameter set 32", [](SpsFields& s) { s.id = 32; }, 0},
        {"chroma format 4", [](SpsFields& s) { s.chromaFormat = 4; }, 0},
        {"14-bit samples", [](SpsFields& s) { s.bitDepthLumaMinus8 = 6; }, 4},
        {"15-bit samples", [](SpsFields& s) { s.bitDepthLumaMinus8 = 7; }, 0},
        {"a scaling delta of -128", [](SpsFields& s) { s.scalingList = true, s.scalingDelta = -128; }, 4},
        {"a scaling delta of 127", [](SpsFields& s) { s.scalingList = true, s.scalingDelta = 127; }, 4},
        {"a scaling delta of -129", [](SpsFields& s) { s.scalingList = true, s.scalingDelta = -129; }, 0},
        {"a scaling delta that overflows an int",
         [](SpsFields& s) { s.scalingList = true, s.scalingDelta = 0x7fffffff; }, 0},
        {"the widest picture", [](SpsFields& s) { s.widthMbsMinus1 = 1054; }, 4},
        {"a picture wider than any level", [](SpsFields& s) { s.widthMbsMinus1 = 1055; }, 0},
        {"a time scale of 0", [](SpsFields& s) { s.timeScale = 0; }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpsFields fields;
        c.edit(fields);
        const Bytes sps = fields.nal();
        // All three readers must agree: a refused field makes each of them return nothing.
        const auto refs = spsReferencing(sps);
        const auto format = spsPictureFormat(sps);
        const auto timing = spsTiming(sps);
        if (c.log2MaxFrameNum == 0) {
            EXPECT_FALSE(refs);
            EXPECT_FALSE(format);
            EXPECT_FALSE(timing);
            continue;
        }
        ASSERT_TRUE(refs && format && timing);
        // log2MaxFrameNum is the field plus 4: 0 gives 4 and 12 gives 16.
        EXPECT_EQ(refs->log2MaxFrameNum, c.log2MaxFrameNum);
        EXPECT_EQ(refs->maxRefFrames, static_cast<int>(fields.maxRefFrames));
        EXPECT_EQ(format->bitDepthLuma, 8 + static_cast<int>(fields.bitDepthLumaMinus8));
        EXPECT_EQ(timing->timeScale, 60u);
    }
}

}  // namespace
}  // namespace pm::h264
