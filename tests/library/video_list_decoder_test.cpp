// The streaming reader of video lists decides every body as the record
// decoder does, value for value, and leaves out what it cannot read.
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
        R"([{"videoId":"a","duration":1e300},{"videoId":"b","duration":-1e39}])",
        R"([{"videoId":"a","name":5,"name":"five"},{"videoId":5,"videoId":"b"}])",
        // Elements that cannot be read: each is left out, the rest stays.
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
        R"([{"videoId":"a"},[{"videoId":"b"}],"c",{"videoId":"d","name":{"x":[1]}},{"videoId":"e"}])",
        // Failures: no list at all.
        R"([{"videoId":"a"}] trailing)",
        R"([{"videoId":"a"})",
        "",
        "null",
        "<html>hello</html>",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        std::size_t skipped = 0;
        const auto expected = VideoJSONItem::decodeList(bytes(body), &skipped);
        const auto list = decodeVideoList(bytes(body));
        ASSERT_EQ(list.has_value(), expected.has_value());
        if (!list) continue;
        EXPECT_EQ(list->skipped, skipped);
        const auto* got = &list->items;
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

// Another account can share a video whose record carries a name that is a
// number or a length that is text: that record is left out, said in a few
// words for the log, and every other record of the list stays.
TEST(VideoListDecoder, LeavesOutWhatItCannotReadAndKeepsTheRest) {
    const auto list = decodeVideoList(bytes(R"([{"videoId":"v1","name":"Mine"},)"
                                            R"({"videoId":"v2","name":42},)"
                                            R"({"videoId":"v3","duration":"12.5"},)"
                                            R"({"name":"no id"},)"
                                            R"(7,)"
                                            R"({"videoId":"v4","name":"Shared","duration":3}])"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->items.size(), 2u);
    EXPECT_EQ(list->items[0].id, "v1");
    EXPECT_EQ(list->items[1].id, "v4");
    EXPECT_EQ(list->items[1].f.name, "Shared");
    EXPECT_EQ(list->items[1].f.duration, 3.f);
    EXPECT_EQ(list->skipped, 4u);
    // The videos left out that can be named.
    EXPECT_EQ(list->unreadableIds, (std::vector<std::string>{"v2", "v3"}));
    EXPECT_EQ(list->problems, (std::vector<std::string>{
                                  R"(element 1 (videoId "v2"): "name" is not a string)",
                                  R"(element 2 (videoId "v3"): "duration" is not a number)",
                                  R"(element 3 has no "videoId" string)",
                                  "element 4 is not an object",
                              }));
}

// Text that is not UTF-8 costs its own record only (the JSON reader alone
// would refuse the whole list at its first such byte); a record whose
// well-formed text holds the characters standing in for such bytes keeps
// them as they are.
TEST(VideoListDecoder, LeavesOutARecordWhoseTextIsNotUTF8) {
    const std::string latin1 = "caf\xE9";                    // an e-mail as a Latin-1 form sent it
    const std::string overlong = "\xC0\xAF";                 // "/" in two bytes
    const std::string surrogate = "\xED\xA0\x80";            // U+D800 in three bytes
    const std::string cut = "ab\xE2\x82";                    // a sequence cut short
    const std::string standIn = "\xEF\xB7\x90\xEF\xB7\x91";  // U+FDD0 U+FDD1, well formed
    const auto list = decodeVideoList(bytes(
        R"([{"videoId":"v1","name":"Mine"},)"
        R"({"videoId":"v2","sharedBy":")" +
        latin1 + R"(@example.com"},)" + R"({"videoId":")" + overlong + R"("},)" + R"({"videoId":"v4","name":")" +
        surrogate + R"("},)" + R"({"videoId":"v5","deviceName":")" + cut + R"("},)" + R"({"videoId":"v6","name":")" +
        standIn + R"(","other":")" + latin1 + R"("},)" + R"({"videoId":"v7","name":"Shared"}])"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->items.size(), 3u);
    EXPECT_EQ(list->items[0].id, "v1");
    EXPECT_EQ(list->items[1].id, "v6");
    EXPECT_EQ(list->items[1].f.name, standIn);
    EXPECT_EQ(list->items[2].id, "v7");
    EXPECT_EQ(list->skipped, 4u);
    EXPECT_EQ(list->problems, (std::vector<std::string>{
                                  R"(element 1 (videoId "v2"): "sharedBy" is not UTF-8 text)",
                                  R"(element 2 has no "videoId" string)",
                                  R"(element 3 (videoId "v4"): "name" is not UTF-8 text)",
                                  R"(element 4 (videoId "v5"): "deviceName" is not UTF-8 text)",
                              }));
    // Outside a string such a byte is no JSON: the body fails as before.
    EXPECT_FALSE(decodeVideoList(bytes("[\xE9]")));
    EXPECT_FALSE(decodeVideoList(bytes("[{\"videoId\":\"v1\"}\xFF]")));
}

// Only an element whose "videoId" is a string names its video; the last
// "videoId" of a record counts.
TEST(VideoListDecoder, NamesTheLeftOutVideosThatHaveAReadableIdentifier) {
    const auto list = decodeVideoList(bytes(R"([{"videoId":"a","name":5},)"
                                            R"({"videoId":"b","videoId":7,"name":5},)"
                                            R"({"videoId":7,"videoId":"c","duration":"1"},)"
                                            R"({"videoId":"d","extra":{"videoId":"x"},"status":{}},)"
                                            R"({"name":"e"},"f",["g"],)"
                                            R"({"videoId":"h"}])"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->items.size(), 1u);
    EXPECT_EQ(list->items[0].id, "h");
    EXPECT_EQ(list->unreadableIds, (std::vector<std::string>{"a", "c", "d"}));
}

}  // namespace
}  // namespace pm
