/*
 * Checks how backend video records decode from JSON, how request bodies are built from only the
 * fields that are set, and how thumbnails are scaled. Each table pairs an input with its expected
 * outcome. A list that holds an unreadable record drops that record and counts it rather than
 * failing as a whole. A duration a float cannot hold leaves the video in the list with its length
 * unknown.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "backend_client/export/video_records.h"
#include "library/thumbnail_generator.h"
#include "model/media.h"

namespace pm {
namespace {

// Copies each character of the string into a byte vector, the form the decoders take.
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(MediaRecords, DecodingTable) {
    // A record decodes only with a string videoId. Duration must be a number, and name a string or
    // null. Unknown keys such as "extra" are ignored.
    struct Case {
        const char* json;
        bool decodes;
    } cases[] = {
        {R"({"videoId":"a"})", true},
        {R"({"videoId":"a","duration":12,"name":null,"extra":[1]})", true},
        {R"({"name":"no id"})", false},
        {R"({"videoId":5})", false},
        {R"({"videoId":"a","duration":"12"})", false},
        {R"({"videoId":"a","name":3})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(VideoJSONItem::decode(bytes(c.json)).has_value(), c.decodes) << c.json;
    // The integer 12 reads as a float duration, and a null name reads as no name.
    auto item = *VideoJSONItem::decode(bytes(R"({"videoId":"a","duration":12,"name":null})"));
    EXPECT_FLOAT_EQ(*item.duration(), 12.f);
    EXPECT_FALSE(item.name());
    // A list leaves out the record it cannot read and keeps the rest.
    std::size_t skipped = 0;
    // The second element has no videoId, so it is dropped and counted in skipped.
    const auto list = VideoJSONItem::decodeList(bytes(R"([{"videoId":"a"},{"name":"x"}])"), &skipped);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].id, "a");
    EXPECT_EQ(skipped, 1u);
    EXPECT_FALSE(VideoJSONItem::decodeList(bytes(R"({"videoId":"a"})"))) << "an object is no list";
    // This record differs from item only in its name, yet the two compare equal and hash alike, so
    // name takes no part in either.
    auto other = *VideoJSONItem::decode(bytes(R"({"videoId":"a","name":"other"})"));
    EXPECT_EQ(item, other);
    EXPECT_EQ(std::hash<VideoJSONItem>{}(item), std::hash<VideoJSONItem>{}(other));
}

// A reply's duration no float holds is no duration: the video stays in the
// list with its length unknown.
TEST(MediaRecords, ADurationBeyondAFloatIsUnknown) {
    // 1e300 and -1e39 lie beyond the float range and give no duration. The largest 64-bit integer
    // (about 1.8e19) and 3.4e38 still fit, the latter just under the float maximum.
    struct Case {
        const char* duration;
        std::optional<float> expected;
    } cases[] = {
        {"1e300", std::nullopt}, {"-1e39", std::nullopt}, {"18446744073709551615", 18446744073709551615.f},
        {"3.4e38", 3.4e38f},     {"0.5", 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        // The tested record comes first and a plain record "b" second. Two records back shows an
        // unreadable duration does not drop its video.
        const std::string body = std::string(R"([{"videoId":"a","duration":)") + c.duration + R"(},{"videoId":"b"}])";
        const auto list = VideoJSONItem::decodeList(bytes(body));
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 2u);
        EXPECT_EQ((*list)[0].duration(), c.expected);
    }
}

// Fields left unset are left out of the JSON, and set ones appear in declaration order.
TEST(MediaRecords, RequestBodiesCarryOnlyWhatIsSet) {
    UpdateVideo thumb;
    thumb.thumbnailId = "t";
    EXPECT_EQ(thumb.toJSON().dump(), R"({"thumbnailId":"t"})");
    UpdateVideo final;
    final.status = "uploaded";
    final.duration = 3.5f;
    EXPECT_EQ(final.toJSON().dump(), R"({"status":"uploaded","duration":3.5})");
    // The three empty trailing members add nothing, leaving only videoId and name.
    EXPECT_EQ((ShareVideo{"v", "Shared", {}, {}, {}}).toJSON().dump(), R"({"videoId":"v","name":"Shared"})");
    EXPECT_FALSE(CreateVideoResult::decode(bytes(R"({"videoId":"v","bucket":"b","path":"p"})")))
        << "a reply without token does not decode";
}

// The picture keeps its shape within maxW by maxH. For example, 1080x1920 into 1920x1080 scales by
// 1080/1920 = 0.5625, giving 607.5, which comes out as 607. Into 462.2x260 it scales by 260/1920,
// giving 146.25, which comes out as 146.
TEST(Thumbnails, ScalingTable) {
    struct Case {
        int w, h;
        double maxW, maxH;
        int outW, outH;
    } cases[] = {
        {1920, 1080, 1920, 1080, 1920, 1080},
        {1920, 1080, 1920.0 * 260 / 1080, 260, 462, 260},
        {1080, 1920, 1920, 1080, 607, 1080},  // the height bounds a portrait picture
        {1080, 1920, 1920.0 * 260 / 1080, 260, 146, 260},
        {320, 180, 1920, 1080, 320, 180},  // never enlarged
    };
    for (const auto& c : cases) {
        QImage image(c.w, c.h, QImage::Format_RGB888);
        image.fill(Qt::red);
        auto out = scaledImage(image, c.maxW, c.maxH);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->width(), c.outW) << c.w << "x" << c.h;
        EXPECT_EQ(out->height(), c.outH) << c.w << "x" << c.h;
    }
    // A null image yields no result instead of a scaled one.
    EXPECT_FALSE(scaledImage(QImage(), 10, 10));
}

}  // namespace
}  // namespace pm
