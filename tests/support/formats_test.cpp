/*
 * Checks the text formats of support/formats.h against tables of inputs and the exact strings
 * expected: durations, ISO dates with offsets, display dates, file-name dates, file-name cleaning
 * and small text helpers. Date tests run inside a TimeZone guard that sets TZ for its scope and
 * puts the earlier value back when the scope ends, so each block's expectation depends only on the
 * zone named in that block. kInstant is the one moment that most date cases format, or parse back
 * to.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "support/formats.h"

namespace {

// Runs the test body in a fixed local time zone.
class TimeZone {
public:
    // Keeps the earlier TZ before overwriting it so the destructor can restore it; tzset makes the
    // C library read TZ again now, so conversions inside the scope use the new zone.
    explicit TimeZone(const char* tz) {
        const char* old = std::getenv("TZ");
        if (old) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TimeZone() {
        // A TZ that was never set is unset again rather than set to an empty value, because an
        // empty TZ and a missing one are not treated alike.
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Empty when TZ was not set at construction.
    std::optional<std::string> old_;
};

// 2020-09-15 14:03:22.120 UTC
constexpr double kInstant = 1600178602.120;

}  // namespace

TEST(DurationText, Table) {
    struct Case {
        std::optional<double> seconds;
        const char* text;
    };
    // Rows check that seconds are cut rather than rounded (59.9 gives 0:59 and 3599.99 gives
    // 59:59, not 1:00:00), that hours appear from 3600 on, and that NaN, infinity and 1e300 all
    // give the same " 0:00 " as a missing value.
    const Case cases[] = {
        {std::nullopt, " 0:00 "},
        {0.0, " 0:00 "},
        {59.9, " 0:59 "},
        {61, " 1:01 "},
        {3599.99, " 59:59 "},
        {3600, " 1:00:00 "},
        {3725, " 1:02:05 "},
        {36000, " 10:00:00 "},
        {std::numeric_limits<double>::quiet_NaN(), " 0:00 "},
        {std::numeric_limits<double>::infinity(), " 0:00 "},
        {1e300, " 0:00 "},
    };
    for (const auto& c : cases) {
        // The streamed text names the failing row, with "none" for the row without a value.
        EXPECT_EQ(pm::durationText(c.seconds), c.text) << (c.seconds ? std::to_string(*c.seconds) : "none");
    }
}

TEST(IsoDate, FormatsInTheLocalZoneWithItsOffset) {
    {
        TimeZone tz("UTC0");
        EXPECT_EQ(pm::formatIsoDate(kInstant), "2020-09-15T14:03:22.120+0000");
    }
    {
        // In September this zone keeps summer time, so 14:03:22 UTC plus two hours gives 16:03:22
        // with +0200.
        TimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");  // summer time in September: +0200
        EXPECT_EQ(pm::formatIsoDate(kInstant), "2020-09-15T16:03:22.120+0200");
    }
    {
        // September falls under daylight time here, UTC-4: 14:03:22 minus four hours gives
        // 10:03:22.
        TimeZone tz("EST5EDT,M3.2.0,M11.1.0");
        EXPECT_EQ(pm::formatIsoDate(kInstant), "2020-09-15T10:03:22.120-0400");
    }
}

TEST(IsoDate, ParsesOffsetsAndRoundTrips) {
    TimeZone tz("IST-5:30");
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    // The offset forms +HHMM, +HH:MM and Z all name kInstant, and a two-digit fraction is
    // accepted; no fraction, a space for the T, February 30, trailing text, no zone and empty text
    // all fail.
    const Case cases[] = {
        {"2020-09-15T14:03:22.120+0000", kInstant},
        {"2020-09-15T16:03:22.120+0200", kInstant},
        {"2020-09-15T10:03:22.120-04:00", kInstant},
        {"2020-09-15T14:03:22.120Z", kInstant},
        {"2020-09-15T14:03:22.12Z", kInstant},
        {"2020-09-15T14:03:22Z", std::nullopt},
        {"2020-09-15 14:03:22.120+0000", std::nullopt},
        {"2020-02-30T14:03:22.120+0000", std::nullopt},
        {"2020-09-15T14:03:22.120+0000x", std::nullopt},
        {"2020-09-15T14:03:22.120", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = pm::parseIsoDate(c.text);
        // ASSERT ends the test on a mismatch, so neither optional is dereferenced when it is
        // empty.
        ASSERT_EQ(parsed.has_value(), c.seconds.has_value()) << c.text;
        if (parsed) {
            // The fraction .120 is not exact in a double, so values are compared within a
            // microsecond.
            EXPECT_NEAR(*parsed, *c.seconds, 1e-6) << c.text;
        }
    }
    EXPECT_NEAR(*pm::isoDateFormatter().date("2020-09-15T14:03:22.120Z"), kInstant, 1e-6);
    const auto text = pm::isoDateFormatter().string(kInstant);
    EXPECT_EQ(text, "2020-09-15T19:33:22.120+0530");
    EXPECT_NEAR(*pm::parseIsoDate(text), kInstant, 1e-6);
}

// The month is written as an English abbreviation and the day, zero-padded (Jan 01), is taken in
// the local zone.
TEST(DisplayDate, EnglishMonthAndLocalDay) {
    {
        TimeZone tz("UTC0");
        EXPECT_EQ(pm::formatDisplayDate(kInstant), "Sep 15, 2020");
        EXPECT_EQ(pm::formatDisplayDate(0), "Jan 01, 1970");
    }
    {
        TimeZone tz("JST-9");  // already the next day there late in the evening UTC
        // kInstant plus ten hours is 00:03:22 UTC on September 16, which is 09:03:22 the same day
        // at UTC+9.
        EXPECT_EQ(pm::formatDisplayDate(kInstant + 10 * 3600), "Sep 16, 2020");
        // Parsing and formatting again in the same zone must give back the same day.
        auto parsed = pm::parseDisplayDate("Sep 16, 2020");
        ASSERT_TRUE(parsed);
        EXPECT_EQ(pm::formatDisplayDate(*parsed), "Sep 16, 2020");
        // Month names must match case exactly, and a day the month does not have is rejected.
        EXPECT_EQ(pm::parseDisplayDate("sep 16, 2020"), std::nullopt);
        EXPECT_EQ(pm::parseDisplayDate("Sep 31, 2020"), std::nullopt);
    }
}

TEST(TextHelpers, AppendingMP4Extension) {
    EXPECT_EQ(pm::appendingMP4Extension("clip"), "clip.mp4");
    // The extension is added even when the name already ends in .mp4, while an empty name stays
    // empty.
    EXPECT_EQ(pm::appendingMP4Extension("x.mp4"), "x.mp4.mp4");
    EXPECT_EQ(pm::appendingMP4Extension(""), "");
}

TEST(TextHelpers, TrimmedOrEmpty) {
    EXPECT_EQ(pm::trimmedOrEmpty("   "), "");
    EXPECT_EQ(pm::trimmedOrEmpty(" \t "), pm::emptyString());
    EXPECT_EQ(pm::trimmedOrEmpty(" two words "), "two words");
    // Leading and trailing spaces and tabs go, but the trailing newline here stays.
    EXPECT_EQ(pm::trimmedOrEmpty("\tname\n"), "name\n");
    EXPECT_EQ(pm::trimmedOrEmpty(""), "");
}

TEST(AppInfo, IdentityFromTheBuild) {
    const auto& info = pm::appInfo();
    EXPECT_EQ(info.bundleIdentifier, "com.pelmarot.Pelmarot");
    EXPECT_FALSE(info.version.empty());
    EXPECT_FALSE(info.shortVersion.empty());
    // Each call gives the same object, not a fresh copy.
    EXPECT_EQ(&pm::appInfo(), &info);
}

TEST(FileNames, DateTextInTheLocalZone) {
    TimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    // The local zone's abbreviation ends the text; a NaN time gives empty text.
    EXPECT_EQ(pm::fileNameDateString(kInstant), "2020-09-15-16.03.22CEST");
    EXPECT_EQ(pm::fileNameDateString(std::numeric_limits<double>::quiet_NaN()), "");
}

TEST(FileNames, TypedNamesBecomeOneFileName) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    std::string longEuros = "a";
    for (int i = 0; i < 100; ++i) longEuros += euro;  // 301 bytes
    std::string cutEuros = "a";
    for (int i = 0; i < 79; ++i) cutEuros += euro;  // 238 bytes: the 80th would end past 240
    struct Case {
        std::string typed;
        std::string name;
    };
    // Slashes, backslashes, tabs and newlines each become "-"; leading dots and spaces and
    // trailing spaces are dropped, so ".." leaves nothing; names are cut to 240 bytes and trimmed
    // after the cut, and the cut never splits a multibyte character.
    const Case cases[] = {
        {"holiday", "holiday"},
        {"../../etc/passwd", "-..-etc-passwd"},
        {"/abs", "-abs"},
        {"a\\b", "a-b"},
        {"tab\there\n", "tab-here-"},
        {"..", ""},
        {" . hidden ", "hidden"},
        {"  ", ""},
        {std::string(300, 'x'), std::string(240, 'x')},
        {std::string(239, 'x') + "  y", std::string(239, 'x')},
        {longEuros, cutEuros},
    };
    for (const auto& c : cases) {
        const std::string once = pm::safeFileName(c.typed);
        EXPECT_EQ(once, c.name) << c.typed;
        // Cleaning an already cleaned name must leave it unchanged.
        EXPECT_EQ(pm::safeFileName(once), once) << "cleaning twice changes nothing: " << c.typed;
    }
}
