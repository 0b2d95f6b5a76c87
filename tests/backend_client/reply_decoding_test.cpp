// Replies of every shape against every decoder of a backend reply: what the
// backend sends is decoded to the right value, anything else is refused, and
// no reply stops the program (the whole table also runs under the sanitizers).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend_client/licensing_manager.h"
#include "backend_client/pulse.h"
#include "backend_client/video_records.h"
#include "model/media.h"
#include "share/destinations/backend/cloud_share.h"

namespace pm {
namespace {

using nlohmann::json;

// Copies the characters byte for byte, embedded NUL and bytes that are not UTF-8 included, so each
// malformed body reaches the decoder exactly as written.
http::Bytes bodyBytes(const std::string& s) { return http::Bytes(s.begin(), s.end()); }

// One row per reply type. The name labels failures through SCOPED_TRACE and keys kGoodValues. The
// required list drives the wrong-kind test.
struct Decoder {
    const char* name;
    // The wrong-kind test erases or replaces each listed field in turn and expects a refusal.
    // Fields not listed, such as "name" for VideoJSONItem, are never probed that way.
    std::vector<const char*> required;  // string fields it cannot do without
    // The decoded value as text, or nothing when the reply is refused.
    std::function<std::optional<std::string>(const http::Bytes&)> decode;
};

// Built once on first call as a function-local static and shared by every test. Each lambda joins
// the decoded fields with "|", so one string comparison checks them all, and std::nullopt stands
// for a refusal.
const std::vector<Decoder>& decoders() {
    static const std::vector<Decoder> all = {
        {"UserInfo",
         {"email", "firstName", "lastName"},
         [](const http::Bytes& b) -> std::optional<std::string> {
             auto v = UserInfo::decode(b);
             if (!v) return std::nullopt;
             return v->email + "|" + v->firstName + "|" + v->lastName;
         }},
        {"ActivationResult",
         {"token"},
         [](const http::Bytes& b) -> std::optional<std::string> {
             auto v = ActivationResult::decode(b);
             if (!v) return std::nullopt;
             return v->token;
         }},
        {"CustomTokenResult",
         {"token"},
         [](const http::Bytes& b) -> std::optional<std::string> {
             auto v = CustomTokenResult::decode(b);
             if (!v) return std::nullopt;
             return v->token;
         }},
        {"CreateVideoResult",
         {"videoId", "bucket", "path", "token"},
         [](const http::Bytes& b) -> std::optional<std::string> {
             auto v = CreateVideoResult::decode(b);
             if (!v) return std::nullopt;
             return v->videoId + "|" + v->bucket + "|" + v->path + "|" + v->token;
         }},
        {"ThumbnailPathResult",
         {"thumbnailId", "originalUrl", "resizedUrl"},
         [](const http::Bytes& b) -> std::optional<std::string> {
             auto v = ThumbnailPathResult::decode(b);
             if (!v) return std::nullopt;
             return v->thumbnailId + "|" + v->originalUrl + "|" + v->resizedUrl;
         }},
        {"ShareResponse",
         {"shareId"},
         [](const http::Bytes& b) -> std::optional<std::string> {
             auto v = ShareResponse::decode(b);
             if (!v) return std::nullopt;
             return v->shareId;
         }},
        {"PelmarotVideoUploadResult",
         {"url"},
         [](const http::Bytes& b) -> std::optional<std::string> {
             auto v = PelmarotVideoUploadResult::decode(b);
             if (!v) return std::nullopt;
             return v->url;
         }},
        {"VideoJSONItem",
         {"videoId"},
         [](const http::Bytes& b) -> std::optional<std::string> {
             auto v = VideoJSONItem::decode(b);
             if (!v) return std::nullopt;
             // This type keeps the identifier in id, not videoId, and its name is optional. "-"
             // marks an absent name, so a decode that lost the name would give "0f3a9c|-" and fail
             // to match.
             return v->id + "|" + v->f.name.value_or("-");
         }},
    };
    return all;
}

// One reply that holds every field any decoder needs, as the backend writes them.
json goodReply() {
    // Holds the union of all fields, so each decoder must ignore the fields it does not read. The
    // token mixes '.', '-' and '_', so the token-shape check must accept those characters for the
    // good values to decode.
    return json{{"email", "m@example.com"},
                {"firstName", "Ma"},
                {"lastName", "Ro"},
                {"token", "3f9a0c1b.e27d-48a6_b"},
                {"videoId", "0f3a9c"},
                {"bucket", "bk"},
                {"path", "videos/0f3a9c.mp4"},
                {"thumbnailId", "t1"},
                {"originalUrl", "https://h/o.png"},
                {"resizedUrl", "https://h/r.png"},
                {"shareId", "5e8d2a"},
                {"url", "https://h/upload"},
                {"name", "Demo"}};
}

// at() throws for a name with no row, so every decoder added to decoders() needs its expected text
// here.
const std::map<std::string, std::string> kGoodValues = {
    {"UserInfo", "m@example.com|Ma|Ro"},
    {"ActivationResult", "3f9a0c1b.e27d-48a6_b"},
    {"CustomTokenResult", "3f9a0c1b.e27d-48a6_b"},
    {"CreateVideoResult", "0f3a9c|bk|videos/0f3a9c.mp4|3f9a0c1b.e27d-48a6_b"},
    {"ThumbnailPathResult", "t1|https://h/o.png|https://h/r.png"},
    {"ShareResponse", "5e8d2a"},
    {"PelmarotVideoUploadResult", "https://h/upload"},
    {"VideoJSONItem", "0f3a9c|Demo"},
};

TEST(ReplyDecodingTest, TheBackendsRepliesDecodeToTheirValues) {
    // 400000 opening brackets closed by as many gives valid JSON nested very deep.
    const std::string deep = std::string(400000, '[') + std::string(400000, ']');
    std::string withDeepField = goodReply().dump();
    // dump() of an object ends in '}', so inserting just before it keeps one valid object that now
    // has an "extra" member holding the deep array.
    withDeepField.insert(withDeepField.size() - 1, ",\"extra\":" + deep);
    for (const auto& d : decoders()) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(d.decode(bodyBytes(goodReply().dump())), kGoodValues.at(d.name));
        // Fields nobody reads, however deep, change nothing.
        EXPECT_EQ(d.decode(bodyBytes(withDeepField)), kGoodValues.at(d.name));
    }
}

TEST(ReplyDecodingTest, MalformedRepliesAreRefused) {
    const std::string good = goodReply().dump();
    // Every decoder must refuse each of these bodies: non-objects, truncated text, a NUL, bytes
    // that are not UTF-8, an HTML page, unclosed nesting, a deeply nested member under an unknown
    // key, and trailing data after a complete object.
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"empty", ""},
        {"null", "null"},
        {"an array", "[" + good + "]"},
        {"a string", "\"" + good + "\""},
        {"cut short", good.substr(0, good.size() / 2)},
        {"a NUL inside", good.substr(0, 10) + std::string(1, '\0') + good.substr(10)},
        {"invalid UTF-8 in a string", "{\"email\":\"\xff\xfe\"," + good.substr(1)},
        {"HTML", "<html><body>502 Bad Gateway</body></html>"},
        {"1 MB of nesting", std::string(1u << 20, '[')},
        {"nested and closed", "{\"a\":" + std::string(500000, '[') + std::string(500000, ']') + "}"},
        {"two objects", good + good},
    };
    // Each body is tried against each decoder, and the trace names both on a failure.
    for (const auto& [name, body] : bodies) {
        for (const auto& d : decoders()) {
            SCOPED_TRACE(std::string(name) + " / " + d.name);
            EXPECT_EQ(d.decode(bodyBytes(body)), std::nullopt);
        }
    }
}

TEST(ReplyDecodingTest, RequiredFieldsOfTheWrongKindAreRefused) {
    // The "missing" value is never written: the loop below erases the field instead.
    const std::vector<std::pair<const char*, json>> wrong = {
        {"missing", json()},  // (erased below)
        {"null", nullptr},
        {"number", 5},
        {"boolean", true},
        {"object", json{{"a", "b"}}},
        {"array", json::array({"a"})},
    };
    for (const auto& d : decoders()) {
        for (const char* field : d.required) {
            for (const auto& [kind, value] : wrong) {
                SCOPED_TRACE(std::string(d.name) + "." + field + ": " + kind);
                json reply = goodReply();
                // kind is a const char*, so it is wrapped in std::string to compare contents
                // rather than pointers.
                if (std::string(kind) == "missing") {
                    reply.erase(field);
                } else {
                    // operator[] replaces the good value, so the reply differs from goodReply() in
                    // this one field only.
                    reply[field] = value;
                }
                EXPECT_EQ(d.decode(bodyBytes(reply.dump())), std::nullopt);
            }
        }
    }
}

// Identifiers that become parts of addresses or the share link the user is
// given: only the backend's own form is taken.
TEST(ReplyDecodingTest, IdentifiersOfAnotherShapeAreRefused) {
    // Every entry must be refused both as shareId and as videoId. 129 characters is one more than
    // the 128 that isBackendIdShape accepts in the shapes test.
    const std::vector<std::string> odd = {
        "",
        "../s?x=1#",
        "a b",
        std::string("a\0b", 3),
        "a/b",
        "caf\xc3\xa9",
        "%2e%2e",
        std::string(129, 'a'),
        "a\r\nX-Injected: 1",
    };
    for (const auto& id : odd) {
        SCOPED_TRACE(id);
        json share = goodReply();
        // Every other field stays good, so a refusal can only come from the identifier's shape.
        share["shareId"] = id;
        EXPECT_FALSE(ShareResponse::decode(bodyBytes(share.dump())));
        json video = goodReply();
        video["videoId"] = id;
        EXPECT_FALSE(CreateVideoResult::decode(bodyBytes(video.dump())));
    }
    // A device token goes into a header: CR, LF and NUL never reach one.
    for (const std::string& token :
         {std::string("abc\r\nX-Injected: 1"), std::string("ab\0c", 4), std::string("a b")}) {
        // Each of these tokens contains CR/LF, a NUL or a space, and ActivationResult must refuse
        // every one.
        json reply = goodReply();
        reply["token"] = token;
        EXPECT_FALSE(ActivationResult::decode(bodyBytes(reply.dump())));
    }
}

}  // namespace
}  // namespace pm
