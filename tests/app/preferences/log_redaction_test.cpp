// The log that goes with a message to support carries no token, e-mail
// address or other secret, and keeps everything else as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/preferences/log_redaction.h"
#include "platform/files.h"
#include "support/test_util.h"

namespace pm {
namespace {

TEST(LogRedaction, SecretsGoAndTheRestStays) {
    struct Case {
        std::string line, expected;
    };
    // The token follows no key or header, so only the list of known secrets passed as the second
    // argument can remove it, as the "device … registered" case checks.
    const std::string token = "9f3b2c1d0e9f8a7b6c5d4e3f2a1b0c9d";
    // Only the value goes. Keys, quotes, separators and what follows stay:
    // "customToken=XYZ&client=mac" keeps "&client=mac", the address keeps its trailing dot, and
    // "errorCode 1001" is not taken for a secret.
    for (const auto& c : std::vector<Case>{
             {"[Core] Application started", "[Core] Application started"},
             {"[Auth] signed in as me@localhost", "[Auth] signed in as [removed]"},
             {"mail: first.last+tag@example.co.uk.", "mail: [removed]."},
             {"Authorization: Bearer abc.def-ghi", "Authorization: [removed]"},
             {"header bearer abc123, next", "header bearer [removed], next"},
             {"GET /login?customToken=XYZ&client=mac", "GET /login?customToken=[removed]&client=mac"},
             {"pelmarot://app/login?token=abcd1234", "pelmarot://app/login?token=[removed]"},
             {"upload ?X-Signature=00ff&expires=9", "upload ?X-Signature=[removed]&expires=9"},
             {R"({"token":"tok","name":"clip"})", R"({"token":"[removed]","name":"clip"})"},
             {R"({"password": "hunter2"})", R"({"password": "[removed]"})"},
             {"device " + token + " registered", "device [removed] registered"},
             {"errorCode 1001 for /v1/videos", "errorCode 1001 for /v1/videos"},
             {"", ""},
         }) {
        // Streaming the input line names the failing case in the report.
        EXPECT_EQ(redactLogText(c.line, {token}), c.expected) << c.line;
    }
    // Lines and their ends stay as they were.
    EXPECT_EQ(redactLogText("a\nme@x.org\r\n\nb"), "a\n[removed]\r\n\nb");
}

TEST(LogRedaction, TheCopyIsPrivateAndNamedAfterTheLog) {
    const auto dir = test::makeTempDir("redact");
    const auto log = dir / "pelmarot_2026-12-13.log";
    std::ofstream(log) << "[Auth] token=secret1 for me@example.com\n[Core] fine\n";
    const auto out = test::makeTempDir("redact-out");
    std::string error;
    // No known secrets are passed here, so "secret1" and the address must go by pattern alone.
    const auto copy = writeRedactedLogCopy(log, out, {}, &error);
    ASSERT_TRUE(copy) << error;
    // The copy is written into the output folder under the log's own file name.
    EXPECT_EQ(copy->filename(), "pelmarot_2026-12-13.log");
    std::string text;
    ASSERT_TRUE(readFile(*copy, text));
    EXPECT_EQ(text, "[Auth] token=[removed] for [removed]\n[Core] fine\n");
    // Masking with perms::all drops the special bits, so only the nine access bits are compared:
    // the copy must be readable and writable by its owner alone.
    EXPECT_EQ(std::filesystem::status(*copy).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Without a log the copy is an empty file; an unreadable log is an error.
    const auto empty = writeRedactedLogCopy(std::nullopt, out, {}, &error);
    ASSERT_TRUE(empty);
    EXPECT_EQ(std::filesystem::file_size(*empty), 0u);
    // A missing log fails and leaves its reason in error, unlike the absent log above, which gives
    // an empty file.
    EXPECT_FALSE(writeRedactedLogCopy(dir / "missing.log", out, {}, &error));
    EXPECT_EQ(error, "the log file could not be read");
}

}  // namespace
}  // namespace pm
