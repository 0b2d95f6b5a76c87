#include <gtest/gtest.h>

#include "platform/media/h264_util.h"

namespace pm::h264 {
namespace {

TEST(X264Settings, BecomeOptionsTheEncoderTakes) {
    const std::string text =
        "cabac=1 ref=3 deblock=1:-1:0 analyse=0x3:0x113 me=hex subme=7 psy=1 psy_rd=1.00:0.00 mixed_ref=1 "
        "me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=-2 "
        "threads=12 lookahead_threads=2 decimate=1 bframes=3 b_pyramid=2 direct=1 open_gop=0 keyint=60 "
        "rc=crf crf=23.0 ip_ratio=1.40 aq=1:1.00";
    auto o = x264OptionsFromSettings(text);
    const std::map<std::string, std::string> expected = {
        {"deblock", "-1,0"}, {"partitions", "i4x4,i8x8,p8x8,b8x8"}, {"psy-rd", "1.00,0.00"}, {"mixed-refs", "1"},
        {"me-range", "16"}, {"chroma-qp-offset", "-2"}, {"dct-decimate", "1"}, {"b-pyramid", "normal"},
        {"direct", "spatial"}, {"open-gop", "0"}, {"ipratio", "1.40"}, {"aq-mode", "1"}, {"aq-strength", "1.00"},
        {"8x8dct", "1"}, {"crf", "23.0"}, {"keyint", "60"}, {"fast-pskip", "1"},
    };
    for (const auto& [k, v] : expected) EXPECT_EQ(o[k], v) << k;
    for (const char* dropped : {"rc", "threads", "lookahead-threads", "cqm", "deadzone", "analyse"})
        EXPECT_EQ(o.count(dropped), 0u) << dropped;
    EXPECT_EQ(x264OptionsFromSettings("deblock=0:0:0")["no-deblock"], "1");
    EXPECT_EQ(x264OptionsFromSettings("analyse=0:0")["partitions"], "none");
}

TEST(X264Settings, FoundInsideAPicture) {
    std::string pkt = std::string("\x00\x00\x00\x20\x06\x05", 6) + "0123456789abcdef" +
                      "x264 - core 164 - H.264/MPEG-4 AVC codec - options: cabac=0 ref=1" + std::string("\x00\x80", 2);
    auto text = x264SettingsText(reinterpret_cast<const std::uint8_t*>(pkt.data()), static_cast<int>(pkt.size()));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "cabac=0 ref=1");
    EXPECT_FALSE(x264SettingsText(reinterpret_cast<const std::uint8_t*>("abc"), 3));
}

TEST(ParameterSets, SameFromAvcCAndAnnexB) {
    const Bytes sps = {0x67, 0x42, 0xc0, 0x1e, 0xd9};
    const Bytes pps = {0x68, 0xce, 0x3c, 0x80};
    Bytes avcc = {1, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0, 5};
    avcc.insert(avcc.end(), sps.begin(), sps.end());
    avcc.push_back(1);
    avcc.push_back(0);
    avcc.push_back(4);
    avcc.insert(avcc.end(), pps.begin(), pps.end());
    Bytes annexB = {0, 0, 0, 1};
    annexB.insert(annexB.end(), sps.begin(), sps.end());
    annexB.insert(annexB.end(), {0, 0, 1});
    annexB.insert(annexB.end(), pps.begin(), pps.end());
    auto a = parameterSets(avcc.data(), static_cast<int>(avcc.size()));
    auto b = parameterSets(annexB.data(), static_cast<int>(annexB.size()));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->sps[0], sps);
    EXPECT_EQ(avccLengthSize(avcc.data(), static_cast<int>(avcc.size())), 4);

    // Pictures lose their parameter sets and get 4-byte lengths.
    Bytes picture = annexB;
    picture.insert(picture.end(), {0, 0, 1, 0x65, 0x88, 0x84});
    const Bytes lp = annexBToLengthPrefixed(picture.data(), static_cast<int>(picture.size()), 4);
    EXPECT_EQ(lp, (Bytes{0, 0, 0, 3, 0x65, 0x88, 0x84}));
}

}  // namespace
}  // namespace pm::h264
