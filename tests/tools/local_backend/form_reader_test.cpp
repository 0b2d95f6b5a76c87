// The local backend's form reader: the application's own forms, split at
// any point, and what it refuses or only counts.
#include <gtest/gtest.h>

#include "platform/http/multipart.h"
#include "tools/local_backend/form_reader.h"

namespace pm {
namespace {

using localbackend::FormReader;

// Returns the encoded form as a string, or an empty string when encode() yields nothing; an empty
// body then makes the part-count assertion below fail instead of crashing.
std::string encoded(const http::MultipartFormData& form) {
    const auto bytes = form.encode();
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The first part's content ends in "\r\n--", and the second ends in a delimiter's opening, so the
// reader must not end a part until a whole delimiter has come.
TEST(FormReader, ReadsTheApplicationsFormsHoweverTheyArriveAndHoldsFieldsOnlyUpToItsBound) {
    http::MultipartFormData form;
    form.append({"description", http::Bytes{'H', 'i', ' ', '\r', '\n', '-', '-'}, {}, {}, {}});
    std::string log(100000, 'l');
    // Only the boundary's first five characters follow "\r\n--", so this stays content; the log
    // becomes 100000 + 4 + 5 = 100009 bytes.
    log += "\r\n--" + form.boundary().substr(0, 5);  // a delimiter's start inside the content
    form.append({"input", http::Bytes(log.begin(), log.end()), {}, std::string("a\"b\\c.log"), "text/plain"});
    const std::string body = encoded(form);
    // Pieces of 1, 7 and 4096 bytes cut delimiters and part heads at different places; the last
    // size feeds the whole body in one call.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, body.size()}) {
        // A fresh reader for each piece size, holding at most 1000 bytes of a part's content; the
        // form's own content type always carries a boundary, so the optional is dereferenced.
        FormReader reader(*FormReader::boundaryOf(form.contentType()), 1000);
        // std::min shortens the last piece so no read passes the body's end, however the piece
        // size divides it.
        for (std::size_t at = 0; at < body.size(); at += piece)
            ASSERT_TRUE(reader.feed(body.data() + at, std::min(piece, body.size() - at))) << piece << " " << at;
        ASSERT_TRUE(reader.finished()) << piece;
        const auto& parts = reader.parts();
        ASSERT_EQ(parts.size(), 2u) << piece;
        EXPECT_EQ(parts[0].name, "description");
        EXPECT_EQ(parts[0].content, "Hi \r\n--");
        EXPECT_EQ(parts[0].size, 7u);
        EXPECT_EQ(parts[1].name, "input");
        // The quote reaches the reader as %22 and is kept that way; it is not decoded back to a
        // quote.
        EXPECT_EQ(parts[1].filename, "a%22b\\c.log") << "as the application writes a quote, a backslash as itself";
        EXPECT_EQ(parts[1].contentType, "text/plain");
        // size counts all 100009 bytes, while content keeps only the first 1000.
        EXPECT_EQ(parts[1].size, log.size()) << "counted whole";
        EXPECT_EQ(parts[1].content, log.substr(0, 1000)) << "held up to the bound";
    }
}

// Each case gives a body for boundary "b", what feed should return and whether the closing "--b--"
// should have been seen.
TEST(FormReader, RefusesWhatIsNoFormAndKnowsAFormWithoutItsEnd) {
    struct Case {
        std::string name, body;
        bool fed, finished;
    };
    // Ten bytes past kMaxPartHead, so the part head exceeds the limit; feed refuses it even when a
    // proper end follows.
    const std::string head(FormReader::kMaxPartHead + 10, 'h');
    // Text before the first delimiter and after the last is accepted; 5000 bytes with no delimiter
    // are accepted but never finish; "--bXY" is refused.
    const std::vector<Case> cases{
        {"whole", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n--b--\r\n", true, true},
        {"preamble and epilogue", "junk\r\n--b\r\n\r\nv\r\n--b--\r\nmore", true, true},
        {"no closing delimiter", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n--b", true, false},
        {"cut in the content", "--b\r\n\r\nvvvv", true, false},
        {"no boundary at all", std::string(5000, 'x'), true, false},
        {"garbage after a delimiter", "--b\r\n\r\nv\r\n--bXY", false, false},
        {"a header line without a colon", "--b\r\nnot a header\r\n\r\nv\r\n--b--", false, false},
        {"a part head too long", "--b\r\nX: " + head, false, false},
        {"a part head too long, then ended", "--b\r\nX: " + head + "\r\n\r\nv\r\n--b--", false, false},
    };
    // Each body goes in one call to a fresh reader with a 64-byte bound.
    for (const auto& c : cases) {
        FormReader reader("b", 64);
        EXPECT_EQ(reader.feed(c.body.data(), c.body.size()), c.fed) << c.name;
        EXPECT_EQ(reader.finished(), c.finished) << c.name;
    }
    // Type and parameter names match regardless of case, a quoted boundary loses its quotes, and
    // other parameters may come first.
    EXPECT_EQ(FormReader::boundaryOf("multipart/form-data; boundary=abc"), "abc");
    EXPECT_EQ(FormReader::boundaryOf("Multipart/Form-Data;charset=utf-8; Boundary=\"a b\""), "a b");
    // A missing, empty or 71-character boundary, or a type that is not multipart/form-data, gives
    // no boundary.
    EXPECT_EQ(FormReader::boundaryOf("multipart/form-data"), std::nullopt);
    EXPECT_EQ(FormReader::boundaryOf("multipart/form-data; boundary="), std::nullopt);
    EXPECT_EQ(FormReader::boundaryOf("multipart/form-data; boundary=" + std::string(71, 'x')), std::nullopt);
    EXPECT_EQ(FormReader::boundaryOf("application/json; boundary=abc"), std::nullopt);
}

}  // namespace
}  // namespace pm
