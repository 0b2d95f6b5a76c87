// The streaming reader of video lists decides every body as the record
// decoder does, value for value.
#include <gtest/gtest.h>

#include "library/video_list_decoder.h"

namespace pm {
namespace {

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(VideoListDecoder, AgreesWithTheRecordDecoder) {
    const std::vector<std::string> bodies{
        "[]",
        R"([{"videoId":"a"}])",
        R"([{"videoId":"a","name":"Réunion","duration":12,"sharedBy":null,"status":"uploaded"},{"videoId":"b","duration":1.5}])",
        R"([{"videoId":"a","extra":{"videoId":5,"name":[1,2,{"x":null}]},"more":[[]],"flag":true,"n":3}])",
        R"([{"videoId":"a","duration":null}])",
        R"([{"videoId":"a","name":"first","name":"second"}])",
        R"([{"videoId":"a","localPath":"/x","storageMode":"dropbox","shareId":"s","smallThumbnail":"t","thumbnail":"u","rawUrl":"r","deviceName":"d","createdAt":"c"}])",
        // Failures: the whole list.
        R"([{"name":"no id"}])",
        R"([{"videoId":5}])",
        R"([{"videoId":null}])",
        R"([{"videoId":"a"},{"videoId":"b","duration":"12"}])",
        R"([{"videoId":"a","duration":true}])",
        R"([{"videoId":"a","name":5}])",
        R"([{"videoId":"a","name":{"first":"x"}}])",
        R"([{"videoId":"a","status":["uploaded"]}])",
        R"([{"videoId":"a","videoId":7}])",
        R"({"videoId":"a"})",
        R"([["a"]])",
        R"(["a"])",
        R"([1])",
        R"([null])",
        R"([{"videoId":"a"}] trailing)",
        R"([{"videoId":"a"})",
        "",
        "null",
        "<html>hello</html>",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        const auto expected = VideoJSONItem::decodeList(bytes(body));
        const auto got = decodeVideoList(bytes(body));
        ASSERT_EQ(got.has_value(), expected.has_value());
        if (!got) continue;
        ASSERT_EQ(got->size(), expected->size());
        for (std::size_t i = 0; i < got->size(); ++i) {
            const auto& a = (*got)[i];
            const auto& b = (*expected)[i];
            EXPECT_EQ(a.id, b.id);
            EXPECT_EQ(a.f.name, b.f.name);
            EXPECT_EQ(a.f.duration, b.f.duration);
            EXPECT_EQ(a.f.sharedBy, b.f.sharedBy);
            EXPECT_EQ(a.f.status, b.f.status);
            EXPECT_EQ(a.f.localPath, b.f.localPath);
            EXPECT_EQ(a.f.storageMode, b.f.storageMode);
            EXPECT_EQ(a.f.shareId, b.f.shareId);
            EXPECT_EQ(a.f.smallThumbnail, b.f.smallThumbnail);
            EXPECT_EQ(a.f.thumbnail, b.f.thumbnail);
            EXPECT_EQ(a.f.rawUrl, b.f.rawUrl);
            EXPECT_EQ(a.f.deviceName, b.f.deviceName);
            EXPECT_EQ(a.f.createdAt, b.f.createdAt);
        }
    }
}

}  // namespace
}  // namespace pm
