// The search for the encoder settings of the cut points: headers that state
// display fields (as the encoding library writes them from whatever its
// release was told) are reproduced from what the headers themselves say,
// never from the movie's parameters, which a reader that does not probe the
// pictures leaves empty; without settings that reproduce them, the cut
// points get headers of their own under another identifier.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "media/export/gop_reencoder.h"
#include "media/export/splice_settings.h"
#include "media/export/x264_encoder.h"
#include "media/h264_util.h"

namespace pm {
namespace {
using namespace media_export;

// The recorder's options, as a recording's settings text names them.
constexpr const char* kRecorderParams = "sliced-threads=1:sync-lookahead=0:rc-lookahead=0:bframes=0:keyint=600";

struct Written {
    ff::CodecPtr enc;
    h264::ParameterSets sets;
    std::string settingsText;
};

// Headers as an encoder told `shape` and `extra` writes them, with the
// settings text it leaves in its first picture.
Written write(const EncoderShape& shape, const std::string& extra, const std::string& preset = "ultrafast") {
    Written w;
    int err = 0;
    std::string params = kRecorderParams;
    if (!extra.empty()) params += ":" + extra;
    w.enc = openX264(shape, preset, params, 23, 1, &err);
    EXPECT_TRUE(w.enc) << err;
    if (!w.enc) return w;
    w.sets = h264::parameterSets(w.enc->extradata, w.enc->extradata_size).value_or(h264::ParameterSets{});
    // One picture, for the settings text.
    ff::FramePtr f = ff::makeFrame();
    f->format = shape.pixFmt;
    f->width = shape.width;
    f->height = shape.height;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? shape.height / 2 : shape.height); ++y)
            std::memset(f->data[p] + y * f->linesize[p], 128, static_cast<size_t>(p ? shape.width / 2 : shape.width));
    f->pts = 0;
    EXPECT_GE(avcodec_send_frame(w.enc.get(), f.get()), 0);
    avcodec_send_frame(w.enc.get(), nullptr);
    ff::PacketPtr pkt = ff::makePacket();
    while (avcodec_receive_packet(w.enc.get(), pkt.get()) == 0) {
        if (auto text = h264::x264SettingsText(pkt->data, pkt->size)) w.settingsText = *text;
        av_packet_unref(pkt.get());
    }
    EXPECT_FALSE(w.settingsText.empty());
    return w;
}

// The movie's parameters as the reader gives them without probing: size,
// format and the avcC, nothing of the display fields.
std::shared_ptr<AVCodecParameters> unprobedParameters(const Written& w) {
    std::shared_ptr<AVCodecParameters> p(avcodec_parameters_alloc(),
                                         [](AVCodecParameters* x) { avcodec_parameters_free(&x); });
    avcodec_parameters_from_context(p.get(), w.enc.get());
    p->sample_aspect_ratio = AVRational{0, 1};
    p->color_range = AVCOL_RANGE_UNSPECIFIED;
    p->color_primaries = AVCOL_PRI_UNSPECIFIED;
    p->color_trc = AVCOL_TRC_UNSPECIFIED;
    p->color_space = AVCOL_SPC_UNSPECIFIED;
    p->chroma_location = AVCHROMA_LOC_UNSPECIFIED;
    return p;
}

EncoderShape recorderShape() {
    EncoderShape s;
    s.width = 320;
    s.height = 180;
    s.timeBase = AVRational{1, 600};
    s.frameRate = AVRational{30, 1};
    s.range = AVCOL_RANGE_MPEG;
    return s;
}

// The settings found for a recording written as `w` (none when none are),
// checked: the cut points' encoder, opened as they open it, writes the
// recording's headers.
std::optional<SpliceSettings> foundFor(const Written& w) {
    auto par = unprobedParameters(w);
    SpliceSettings found;
    Outcome o = findSpliceSettings(par.get(), w.sets, w.settingsText, AVRational{1, 600}, AVRational{30, 1}, 1, found);
    EXPECT_EQ(o.kind, Outcome::ok) << o.reason;
    EXPECT_FALSE(found.ownHeaders);
    if (o.kind != Outcome::ok) return std::nullopt;
    EncoderShape again = found.shape;
    again.timeBase = found.timeBase;
    int err = 0;
    ff::CodecPtr enc = openX264(again, found.preset, found.params, -1, found.threads, &err);
    EXPECT_TRUE(enc) << err;
    if (enc) {
        EXPECT_EQ(h264::parameterSets(enc->extradata, enc->extradata_size), w.sets);
    }
    return found;
}

TEST(SpliceSettings, HeadersWithDisplayFieldsAreReproducedFromTheHeadersThemselves) {
    struct Case {
        const char* name;
        AVRational sar;
        AVColorRange range;
        AVColorPrimaries primaries;
        std::string extra;    // what the writing encoder was told besides
        AVRational toldRate;  // the frame rate the writing encoder was told
    };
    const Case cases[] = {
        {"nothing stated", {0, 1}, AVCOL_RANGE_MPEG, AVCOL_PRI_UNSPECIFIED, "", {30, 1}},
        {"square pixels", {1, 1}, AVCOL_RANGE_MPEG, AVCOL_PRI_UNSPECIFIED, "", {30, 1}},
        {"a ratio of the table", {4, 3}, AVCOL_RANGE_MPEG, AVCOL_PRI_UNSPECIFIED, "", {30, 1}},
        {"a ratio of its own", {7, 5}, AVCOL_RANGE_MPEG, AVCOL_PRI_UNSPECIFIED, "", {30, 1}},
        {"full range, BT.709", {1, 1}, AVCOL_RANGE_JPEG, AVCOL_PRI_BT709, "", {30, 1}},
        // A newer release writes the chroma siting it is told.
        {"chroma siting", {0, 1}, AVCOL_RANGE_MPEG, AVCOL_PRI_UNSPECIFIED, "chromaloc=1", {30, 1}},
        {"video format and overscan",
         {0, 1},
         AVCOL_RANGE_MPEG,
         AVCOL_PRI_UNSPECIFIED,
         "videoformat=pal:overscan=crop",
         {30, 1}},
        // An encoder told another frame rate chose another level.
        {"level of another rate", {0, 1}, AVCOL_RANGE_MPEG, AVCOL_PRI_UNSPECIFIED, "", {120, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncoderShape shape = recorderShape();
        shape.sar = c.sar;
        shape.range = c.range;
        shape.primaries = c.primaries;
        shape.frameRate = c.toldRate;
        Written w = write(shape, c.extra);
        ASSERT_EQ(w.sets.sps.size(), 1u);
        foundFor(w);
    }
}

// Where the cut points encode their key picture alone (every picture refers
// to the one before it only, as the recorder's do), the search hands back the
// key picture's encoder it tried, one thread, writing the recording's
// headers, and settings that give those headers with one thread: the key
// picture's encoder is opened once. Settings from the cache come without
// one (it was handed out), the same as found; and a recording whose headers
// no settings reproduce keeps its slice threads for its own headers.
TEST(SpliceSettings, AKeyPictureSearchHandsBackTheKeyPicturesEncoder) {
    struct Case {
        const char* name;
        std::string extra;
        bool keyAlone;
    };
    const Case cases[] = {
        {"the recorder's", "", true},
        {"three reference pictures", "ref=3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Written w = write(recorderShape(), c.extra);
        EXPECT_EQ(keyPictureAlone(w.sets), c.keyAlone);
    }

    Written w = write(recorderShape(), "keyint=300");
    ASSERT_TRUE(keyPictureAlone(w.sets));
    auto par = unprobedParameters(w);
    // A search on two processors, with the key picture's encoder tried.
    auto search = [&](const std::optional<std::string>& text, SpliceSettings& s, KeyPictureTry& k) {
        return findSpliceSettings(par.get(), w.sets, text, AVRational{1, 600}, AVRational{30, 1}, 2, s, &k).kind;
    };
    SpliceSettings found;
    KeyPictureTry key{keyPictureParams(), nullptr};
    ASSERT_EQ(search(w.settingsText, found, key), Outcome::ok);
    EXPECT_FALSE(found.ownHeaders);
    EXPECT_EQ(found.threads, 1);
    ASSERT_TRUE(key.encoder);
    EXPECT_EQ(key.encoder->thread_count, 1);
    EXPECT_EQ(h264::parameterSets(key.encoder->extradata, key.encoder->extradata_size), w.sets);
    // The same encoder as the cut point would open for its key picture.
    const KeyEncoder opened = openKeyEncoder(found, AVRational{30, 1}, w.sets);
    ASSERT_TRUE(opened.enc);
    EXPECT_EQ(opened.enc->thread_count, key.encoder->thread_count);
    EXPECT_EQ(opened.enc->time_base.num, key.encoder->time_base.num);
    EXPECT_EQ(opened.enc->time_base.den, key.encoder->time_base.den);

    SpliceSettings again;
    KeyPictureTry cached{keyPictureParams(), nullptr};
    ASSERT_EQ(search(w.settingsText, again, cached), Outcome::ok);
    EXPECT_FALSE(cached.encoder);
    EXPECT_EQ(again.params, found.params);
    EXPECT_EQ(again.threads, found.threads);

    SpliceSettings own;
    KeyPictureTry none{keyPictureParams(), nullptr};
    ASSERT_EQ(search(std::nullopt, own, none), Outcome::ok);
    EXPECT_TRUE(own.ownHeaders);
    EXPECT_FALSE(none.encoder);
    EXPECT_EQ(own.threads, 2);
}

// The cut points' pictures are encoded from the preset the recording's were:
// the fastest one analyses no intra partitions, which no option turns off,
// and its key pictures come out finer in fewer bytes and sooner.
TEST(SpliceSettings, TheCutPointsSetOutFromTheRecordingsPreset) {
    struct Case {
        const char* preset;    // the recording's
        const char* expected;  // the cut points'
    };
    for (const Case& c : {Case{"ultrafast", "ultrafast"}, Case{"veryfast", ""}, Case{"medium", ""}}) {
        SCOPED_TRACE(c.preset);
        Written w = write(recorderShape(), "", c.preset);
        ASSERT_EQ(w.sets.sps.size(), 1u);
        const auto found = foundFor(w);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->preset, c.expected);
    }
}

// A recording without settings text: the cut points' encoder writes sets of
// its own, under an identifier the recording does not use, of the same
// picture size, profile and level, whatever the profile.
TEST(SpliceSettings, WithoutSettingsTheCutPointsGetHeadersOfTheirOwn) {
    struct Case {
        const char* name;
        std::string extra;  // what the writing encoder was told besides
        int profile;
    };
    const Case cases[] = {
        {"baseline", "", 66},
        {"main", "cabac=1", 77},
        {"high", "cabac=1:8x8dct=1", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Written w = write(recorderShape(), c.extra);
        auto par = unprobedParameters(w);
        SpliceSettings found;
        Outcome o =
            findSpliceSettings(par.get(), w.sets, std::nullopt, AVRational{1, 600}, AVRational{30, 1}, 2, found);
        ASSERT_EQ(o.kind, Outcome::ok) << o.reason;
        ASSERT_TRUE(found.ownHeaders);
        ASSERT_EQ(found.headers.sps.size(), 1u);
        ASSERT_EQ(found.headers.pps.size(), 1u);
        EXPECT_NE(found.headers.sps[0], w.sets.sps[0]);
        const auto ownId = h264::spsId(found.headers.sps[0]), recordedId = h264::spsId(w.sets.sps[0]);
        ASSERT_TRUE(ownId && recordedId);
        EXPECT_NE(*ownId, *recordedId);
        const auto ownPps = h264::ppsIds(found.headers.pps[0]);
        ASSERT_TRUE(ownPps);
        EXPECT_EQ(ownPps->sps, *ownId);
        EXPECT_NE(ownPps->pps, h264::ppsIds(w.sets.pps[0])->pps);
        const auto own = h264::spsSignal(found.headers.sps[0]), recorded = h264::spsSignal(w.sets.sps[0]);
        ASSERT_TRUE(own && recorded);
        EXPECT_EQ(recorded->profile, c.profile);
        EXPECT_EQ(own->profile, recorded->profile);
        EXPECT_EQ(own->level, recorded->level);
        // The cut points' encoder, opened as they open it, writes those sets.
        EncoderShape again = found.shape;
        again.timeBase = found.timeBase;
        int err = 0;
        ff::CodecPtr enc = openX264(again, found.preset, found.params, -1, found.threads, &err);
        ASSERT_TRUE(enc) << err;
        EXPECT_EQ(h264::parameterSets(enc->extradata, enc->extradata_size), found.headers);
    }

    Written w = write(recorderShape(), "");
    auto par = unprobedParameters(w);
    SpliceSettings found;
    ASSERT_EQ(findSpliceSettings(par.get(), w.sets, std::nullopt, AVRational{1, 600}, AVRational{30, 1}, 2, found).kind,
              Outcome::ok);
    // The movie's header carries both: the recording's first, then the cut points'.
    const h264::Bytes& sps = w.sets.sps[0];
    const h264::Bytes& pps = w.sets.pps[0];
    h264::Bytes avcc = {1,
                        sps[1],
                        sps[2],
                        sps[3],
                        0xff,
                        0xe1,
                        static_cast<std::uint8_t>(sps.size() >> 8),
                        static_cast<std::uint8_t>(sps.size())};
    avcc.insert(avcc.end(), sps.begin(), sps.end());
    avcc.insert(avcc.end(), {1, static_cast<std::uint8_t>(pps.size() >> 8), static_cast<std::uint8_t>(pps.size())});
    avcc.insert(avcc.end(), pps.begin(), pps.end());
    auto both = h264::avccWithSets(avcc.data(), static_cast<int>(avcc.size()), found.headers);
    ASSERT_TRUE(both);
    auto back = h264::parameterSets(both->data(), static_cast<int>(both->size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sps, (std::vector<h264::Bytes>{w.sets.sps[0], found.headers.sps[0]}));
    EXPECT_EQ(back->pps, (std::vector<h264::Bytes>{w.sets.pps[0], found.headers.pps[0]}));
    EXPECT_EQ(h264::avccLengthSize(both->data(), static_cast<int>(both->size())), 4);
}

}  // namespace
}  // namespace pm
