/*
 * Tests VideoClip, the record of one screen recording and its JSON sidecar: building a clip from a
 * movie path inside the recordings folder, writing sidecar text, and the defaults and refusals
 * applied when a sidecar is read back. Several tests write small MPEG-4 files into the recordings
 * folder so that a zero, tiny or absurd stored length is replaced by the duration read from the
 * movie's header. Sidecar text is checked for size, nesting depth and number range before a clip
 * is made, and a start time the clock cannot hold refuses the sidecar. All tests share the
 * recordings folder and the process-wide duration probe, so movie names are made unique and an
 * installed probe is cleared before any assertion can stop the test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "editor/media_fixture.h"
#include "media/media_asset.h"
#include "model/video_clip.h"
#include "platform/files.h"
#include "support/test_util.h"
#include "support/unwrap.h"

namespace fs = std::filesystem;
using nlohmann::json;
using pm::ScreenRecordingType;
using pm::VideoClip;

namespace {

// Writes a minimal MPEG-4 file whose movie header says `seconds` (timescale 1000).
void writeMovie(const fs::path& path, double seconds, int version = 0) {
    // Appends the low `bytes` bytes of v, most significant first; for example v=1000, bytes=4
    // appends 00 00 03 E8.
    auto be = [](std::string& out, std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    // The header payload is a version byte, three flag bytes, creation and modification times, the
    // timescale, the duration, then 80 zero bytes of padding.
    std::string mvhd;
    be(mvhd, version, 1);
    be(mvhd, 0, 3);
    // Version 1 widens both times and the duration to 8 bytes; version 0 keeps them at 4.
    const int timeBytes = version == 1 ? 8 : 4;
    be(mvhd, 0, timeBytes);
    be(mvhd, 0, timeBytes);
    be(mvhd, 1000, 4);
    // The duration is in ticks of the 1000-per-second timescale, so 4.25 seconds is written as
    // 4250; the cast truncates any fraction of a tick.
    be(mvhd, static_cast<std::uint64_t>(seconds * 1000), timeBytes);
    mvhd.append(80, '\0');
    std::string box;
    // A box's size counts its own 8-byte header (the size field and the four-letter type) as well
    // as its payload.
    be(box, 8 + mvhd.size(), 4);
    box += "mvhd" + mvhd;
    // The file is a 16-byte ftyp box, an empty 8-byte free box, then moov holding the mvhd box, so
    // a reader must step over two boxes before it reaches the header.
    std::string file;
    be(file, 16, 4);
    file += "ftypisom";
    be(file, 0, 4);
    be(file, 8, 4);
    file += "free";
    be(file, 8 + box.size(), 4);
    file += "moov" + box;
    // Creates the folder first so the stream can open even when the recordings folder does not
    // exist yet.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << file;
}

// A clip accepts only movies under this folder, so test movies are written here for sidecars'
// relative paths to reach them.
fs::path dataDir() { return pm::recordingsFolderPath(); }

// A valid sidecar that each table case edits one key of; completed is false here, so a case that
// makes it read true shows a real change.
json baseSidecar() {
    return json{{"id", 7},
                {"length", 12.5},
                {"relative_path", "Pelmarot/data/a.mp4"},
                {"start_time", 1600000000.25},
                {"completed", false},
                {"type", 1},
                {"viewed", true}};
}

}  // namespace

// The path holds the data marker twice; make cuts at the first one for the relative path,
// absoluteURL keeps the path as given, and localPath rebuilds it under the application support
// folder.
TEST(VideoClip, NewClipTakesPathFromFirstMarkerAndDefaults) {
    auto clip = VideoClip::make(3, "/x/Pelmarot/data/Pelmarot/data/m.mp4", ScreenRecordingType::screenAndCamera, 100.0);
    EXPECT_EQ(clip->relativePath(), "Pelmarot/data/Pelmarot/data/m.mp4");
    EXPECT_EQ(clip->id(), 3);
    EXPECT_EQ(clip->startTime(), 100.0);
    EXPECT_EQ(clip->length(), 0);
    EXPECT_FALSE(clip->completed());
    EXPECT_FALSE(clip->viewed());
    EXPECT_FALSE(clip->title());
    EXPECT_FALSE(clip->error());
    EXPECT_EQ(clip->absoluteURL(), fs::path("/x/Pelmarot/data/Pelmarot/data/m.mp4"));
    EXPECT_EQ(clip->localPath(), pm::applicationSupportFolder() / "Pelmarot/data/Pelmarot/data/m.mp4");
    // Constructing directly from a path outside the recordings folder must throw
    // PlatformException; reaching the next line means nothing was thrown.
    try {
        VideoClip(1, "/tmp/elsewhere/m.mp4", ScreenRecordingType::screen);
        ADD_FAILURE() << "a movie outside the recordings folder is a programming error";
    } catch (const pm::PlatformException& e) {
        EXPECT_EQ(e.name(), "NSInvalidArgumentException");
        EXPECT_NE(e.reason().find("Required value was nil in "), std::string::npos) << e.reason();
    }
}

TEST(VideoClip, MetadataFileReplacesExtension) {
    auto clip =
        VideoClip::make(1, dataDir() / "pelmarot-screenrecord-2020-0412-09.30.05.mp4", ScreenRecordingType::screen);
    EXPECT_EQ(clip->metadataFile(), dataDir() / "pelmarot-screenrecord-2020-0412-09.30.05.json");
}

// Without title and error the JSON has seven keys, with both it has nine, and local_path is never
// written.
TEST(VideoClip, WritesNineKeysWithEscapedSlashesAndReadsBothForms) {
    auto clip = VideoClip::make(5, dataDir() / "m.mp4", ScreenRecordingType::screenAndCamera, 1234.5);
    clip->setLength(2.5);
    clip->setCompleted(true);
    auto j = clip->toJSON();
    EXPECT_EQ(j.size(), 7u);  // no "title", "error", never "local_path"
    EXPECT_FALSE(j.contains("title"));
    EXPECT_FALSE(j.contains("error"));
    EXPECT_FALSE(j.contains("local_path"));
    clip->setTitle("T/1");
    clip->setError("disk/broken");
    j = clip->toJSON();
    EXPECT_EQ(j.size(), 9u);
    EXPECT_TRUE(j["id"].is_number_integer());
    EXPECT_TRUE(j["type"].is_number_integer());
    EXPECT_EQ(j["type"], 1);

    // sidecarText writes slashes escaped as \/ and puts everything on one line.
    const std::string text = clip->sidecarText();
    EXPECT_NE(text.find(R"("relative_path":"Pelmarot\/data\/m.mp4")"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);

    // Both the escaped text and nlohmann's plain dump must decode to the same clip; error is
    // written but never read back, and equality still holds even though the error differs.
    for (const std::string& form : {text, j.dump()}) {
        auto back = VideoClip::fromSidecarText(form);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->relativePath(), "Pelmarot/data/m.mp4");
        EXPECT_EQ(back->id(), 5);
        EXPECT_EQ(back->length(), 2.5);
        EXPECT_EQ(back->startTime(), 1234.5);
        EXPECT_TRUE(back->completed());
        EXPECT_EQ(back->type(), ScreenRecordingType::screenAndCamera);
        EXPECT_EQ(back->title(), "T/1");
        EXPECT_FALSE(back->error()) << "error text is never read back";
        EXPECT_TRUE(*back == *clip) << "same id, start, movie and completed flag";
    }
}

// Each case edits one key of baseSidecar and checks one decoded field: a missing or non-boolean
// completed reads true, a missing viewed reads false, a missing or non-integer id reads -1, and a
// type outside 0 to 2 falls back to screen.
TEST(VideoClip, DecodingDefaultsTable) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        std::function<void(const VideoClip&)> check;
    };
    const Case cases[] = {
        {"no completed → true", [](json& j) { j.erase("completed"); },
         [](const VideoClip& c) { EXPECT_TRUE(c.completed()); }},
        {"completed not bool → true", [](json& j) { j["completed"] = "no"; },
         [](const VideoClip& c) { EXPECT_TRUE(c.completed()); }},
        {"no viewed → false", [](json& j) { j.erase("viewed"); }, [](const VideoClip& c) { EXPECT_FALSE(c.viewed()); }},
        {"no type → 0", [](json& j) { j.erase("type"); },
         [](const VideoClip& c) { EXPECT_EQ(c.type(), ScreenRecordingType::screen); }},
        {"type 3 → 0", [](json& j) { j["type"] = 3; },
         [](const VideoClip& c) { EXPECT_EQ(c.type(), ScreenRecordingType::screen); }},
        {"type -1 → 0", [](json& j) { j["type"] = -1; },
         [](const VideoClip& c) { EXPECT_EQ(c.type(), ScreenRecordingType::screen); }},
        {"type 2 kept", [](json& j) { j["type"] = 2; },
         [](const VideoClip& c) { EXPECT_EQ(c.type(), ScreenRecordingType::reserved); }},
        {"no id → -1", [](json& j) { j.erase("id"); }, [](const VideoClip& c) { EXPECT_EQ(c.id(), -1); }},
        {"string id → -1", [](json& j) { j["id"] = "7"; }, [](const VideoClip& c) { EXPECT_EQ(c.id(), -1); }},
        {"error not read", [](json& j) { j["error"] = "boom"; }, [](const VideoClip& c) { EXPECT_FALSE(c.error()); }},
        {"length 0.011 kept", [](json& j) { j["length"] = 0.011; },
         [](const VideoClip& c) { EXPECT_DOUBLE_EQ(c.length(), 0.011); }},
        {"local_path gives relative path and absolute URL",
         [](json& j) {
             // With no relative_path, the file URL's path is percent-decoded, so %20 becomes a
             // space, and then cut at the marker.
             j.erase("relative_path");
             j["local_path"] = "file:///Volumes/Disk/Pelmarot/data/a%20b.mp4";
         },
         [](const VideoClip& c) {
             EXPECT_EQ(c.relativePath(), "Pelmarot/data/a b.mp4");
             EXPECT_EQ(c.absoluteURL(), fs::path("/Volumes/Disk/Pelmarot/data/a b.mp4"));
         }},
    };
    // A fresh baseSidecar on each pass keeps one case's edit from leaking into the next, and
    // SCOPED_TRACE labels any failure with the case name.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        json j = baseSidecar();
        tc.edit(j);
        auto clip = VideoClip::fromJSON(j);
        ASSERT_TRUE(clip);
        tc.check(*clip);
    }
}

// A missing or non-numeric length or start time, no usable path, or a path that climbs out through
// "..", lies outside the marker or is absolute, each makes fromJSON return empty.
TEST(VideoClip, RejectsSidecarsThatCannotMakeAClip) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
    };
    const Case cases[] = {
        {"no length", [](json& j) { j.erase("length"); }},
        {"length text", [](json& j) { j["length"] = "12"; }},
        {"no start_time", [](json& j) { j.erase("start_time"); }},
        {"start_time null", [](json& j) { j["start_time"] = nullptr; }},
        {"no path at all", [](json& j) { j.erase("relative_path"); }},
        {"local_path without marker",
         [](json& j) {
             j.erase("relative_path");
             j["local_path"] = "file:///tmp/a.mp4";
         }},
        {"relative path escaping the folder",
         [](json& j) { j["relative_path"] = "Pelmarot/data/../../../.ssh/id_rsa"; }},
        {"relative path outside the marker", [](json& j) { j["relative_path"] = "Other/a.mp4"; }},
        {"absolute relative path", [](json& j) { j["relative_path"] = "/etc/Pelmarot/data/a.mp4"; }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        json j = baseSidecar();
        tc.edit(j);
        EXPECT_FALSE(VideoClip::fromJSON(j));
    }
    // JSON that is not an object, truncated text and empty text are refused as well.
    EXPECT_FALSE(VideoClip::fromJSON(json::array()));
    EXPECT_FALSE(VideoClip::fromSidecarText("{\"id\": 1,"));
    EXPECT_FALSE(VideoClip::fromSidecarText(""));
}

// An old sidecar names its movie by a file URL whose escapes may make bytes
// that the sidecar, written back, cannot hold: such a sidecar is refused
// rather than rewritten to name another file.
TEST(VideoClip, OldSidecarPathsAreWrittenBackAsTheyWereOrRefused) {
    // A null movie marks a URL whose decoded bytes are not valid UTF-8 or contain a NUL; those
    // sidecars must be refused.
    struct Case {
        const char* name;
        const char* url;
        const char* movie;  // the movie it names; none: refused
    };
    const Case cases[] = {
        {"escaped UTF-8", "file:///Volumes/Disk/Pelmarot/data/caf%C3%A9.mp4", "Pelmarot/data/caf\xc3\xa9.mp4"},
        {"a byte that is not UTF-8", "file:///Volumes/Disk/Pelmarot/data/a%80.mp4", nullptr},
        {"half a character", "file:///Volumes/Disk/Pelmarot/data/caf%C3.mp4", nullptr},
        {"a NUL", "file:///Volumes/Disk/Pelmarot/data/a%00.json.mp4", nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        json j = baseSidecar();
        j.erase("relative_path");
        j["local_path"] = tc.url;
        auto clip = VideoClip::fromJSON(j);
        if (!tc.movie) {
            EXPECT_FALSE(clip);
            continue;
        }
        // An accepted clip must survive a write and a second read with the same localPath, so the
        // rewritten sidecar still names the same movie.
        ASSERT_TRUE(clip);
        EXPECT_EQ(clip->relativePath(), tc.movie);
        auto again = VideoClip::fromSidecarText(clip->sidecarText());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->localPath(), clip->localPath());
    }
}

// The recorder's movies measure as the media library's reader measures them
// (the longest track), read from their boxes alone.
TEST(VideoClip, RecordingsMeasureAsTheMediaReaderTellsThem) {
    // Each recipe variant writes a 75-frame recording, and probeMovieDuration must agree with
    // probeMediaAsset to within 1e-9 seconds.
    struct Case {
        const char* name;
        std::function<void(pm::test::RecordingRecipe&)> edit;
    };
    const Case cases[] = {
        {"picture and sound", [](pm::test::RecordingRecipe&) {}},
        {"as the recorder writes", [](pm::test::RecordingRecipe& r) { r.asTheRecorderWrites = true; }},
        {"pictures last to the next",
         [](pm::test::RecordingRecipe& r) {
             r.picturesLastToTheNext = true;
             r.droppedFrames = {10, 11, 12, 89};
         }},
        {"sound only", [](pm::test::RecordingRecipe& r) { r.video = false; }},
        {"picture only", [](pm::test::RecordingRecipe& r) { r.audio = false; }},
    };
    const fs::path dir = pm::test::makeTempDir("measured");
    int n = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        pm::test::RecordingRecipe recipe;
        recipe.frames = 75;
        tc.edit(recipe);
        const fs::path movie = dir / ("recording" + std::to_string(++n) + ".mp4");
        // writeRecording returns something falsy on success, so ASSERT_FALSE stops this case when
        // the recording could not be written.
        ASSERT_FALSE(pm::test::writeRecording(movie, recipe));
        const auto media = pm::probeMediaAsset(movie);
        ASSERT_TRUE(media);
        ASSERT_GT(media->durationSeconds, 2.0);
        EXPECT_NEAR(pm::probeMovieDuration(movie).value_or(-1), media->durationSeconds, 1e-9);
    }
}

TEST(VideoClip, ShortLengthIsMeasuredFromTheMovie) {
    // Using the unique temp dir's name keeps this movie from clashing with others in the shared
    // recordings folder.
    const auto name = "measured-" + pm::test::makeTempDir().filename().string() + ".mp4";
    writeMovie(dataDir() / name, 4.25);
    for (double stored : {0.0, 0.005, 0.01}) {
        json j = baseSidecar();
        j["relative_path"] = std::string("Pelmarot/data/") + name;
        j["length"] = stored;
        auto clip = VideoClip::fromJSON(j);
        ASSERT_TRUE(clip);
        EXPECT_DOUBLE_EQ(clip->length(), 4.25) << stored;
    }
    // A version-1 header with 8-byte fields must be measured too: 3500 ticks at 1000 per second
    // give 3.5.
    writeMovie(dataDir() / ("v1-" + name), 3.5, 1);
    EXPECT_DOUBLE_EQ(pm::probeMovieDuration(dataDir() / ("v1-" + name)).value_or(-1), 3.5);
    // A movie still being written (no movie header) measures as 0.
    std::ofstream(dataDir() / ("partial-" + name), std::ios::binary) << std::string(
        "\0\0\0\x10"
        "ftypisom\0\0\0\0",
        16);
    // A lone 16-byte ftyp box with no moov yields no duration, and a clip stored with length 0
    // then keeps 0 rather than being refused.
    EXPECT_FALSE(pm::probeMovieDuration(dataDir() / ("partial-" + name)));
    json j = baseSidecar();
    j["relative_path"] = "Pelmarot/data/partial-" + name;
    j["length"] = 0;
    ASSERT_TRUE(VideoClip::fromJSON(j));
    EXPECT_EQ(VideoClip::fromJSON(j)->length(), 0);
}

TEST(VideoClip, InstalledProbeIsUsed) {
    // The probe stands in for reading the movie, so the stored length of 0 is replaced by its 9.0.
    pm::setMovieDurationProbe([](const fs::path&) { return std::optional<double>(9.0); });
    json j = baseSidecar();
    j["length"] = 0;
    auto clip = VideoClip::fromJSON(j);
    // The probe is cleared with an empty function before the ASSERT, so a failing check cannot
    // leave it installed for later tests.
    pm::setMovieDurationProbe({});
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->length(), 9.0);
}

// == compares id, start time, movie path and completed flag, and changing any one of them breaks
// equality; sameClip with nullptr is false.
TEST(VideoClip, EqualityComparesIdStartMovieAndCompletion) {
    auto a = VideoClip::make(1, dataDir() / "a.mp4", ScreenRecordingType::screen, 10.0);
    EXPECT_TRUE(*a == *a);
    auto b = VideoClip::make(2, dataDir() / "a.mp4", ScreenRecordingType::screen, 10.0);
    auto c = VideoClip::make(1, dataDir() / "a.mp4", ScreenRecordingType::screen, 11.0);
    EXPECT_FALSE(*a == *b);
    EXPECT_FALSE(*a == *c);
    auto d = VideoClip::make(1, dataDir() / "other.mp4", ScreenRecordingType::screen, 10.0);
    EXPECT_FALSE(*a == *d);
    auto e = VideoClip::make(1, dataDir() / "a.mp4", ScreenRecordingType::screen, 10.0);
    EXPECT_TRUE(*a == *e);
    e->setCompleted(true);
    EXPECT_FALSE(*a == *e);
    EXPECT_TRUE(pm::sameClip(a, a));
    EXPECT_FALSE(pm::sameClip(a, nullptr));
}

// A start of 0 and a length of 61 put the end 61 seconds later, and the description shows only the
// movie's file name.
TEST(VideoClip, DebugDescription) {
    auto clip = VideoClip::make(4, dataDir() / "m.mp4", ScreenRecordingType::screen, 0.0);
    clip->setLength(61);
    EXPECT_EQ(clip->debugDescription(),
              "Video: ([4], path: m.mp4 start:1970-01-01 00:00:00 +0000 end:1970-01-01 00:01:01 +0000 duration:61)");
}

// fromSidecarText refuses text over kMaxSidecarBytes, or nested deeper than a set limit, before it
// parses; brackets inside a string, even after an escaped quote, do not count toward the depth.
TEST(VideoClip, OversizedOrDeeplyNestedSidecarsAreRefusedUnparsed) {
    const std::string good = R"({"id":3,"length":2,"relative_path":"Pelmarot\/data\/a.mp4","start_time":1})";
    struct Case {
        const char* name;
        std::string bytes;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"a plain sidecar", good, true},
        {"brackets inside a string do not count",
         R"({"id":3,"length":2,"relative_path":"Pelmarot\/data\/a.mp4","start_time":1,"title":")" +
             std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}",
         true},
        {"a sidecar padded beyond the size limit", good + std::string(VideoClip::kMaxSidecarBytes, ' '), false},
        {"50 MB of [", std::string(50u << 20, '['), false},
        {"deep nesting within the size limit", std::string(100000, '[') + std::string(100000, ']'), false},
        {"a nested value deeper than a sidecar ever is",
         R"({"id":3,"length":2,"relative_path":"Pelmarot\/data\/a.mp4","start_time":1,"x":)" + std::string(40, '[') +
             std::string(40, ']') + "}",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clip = VideoClip::fromSidecarText(c.bytes);
        EXPECT_EQ(static_cast<bool>(clip), c.accepted);
        if (clip) {
            EXPECT_EQ(clip->id(), 3);
        }
    }
}

// Lengths of a year, 1e300, the largest double and a negative value are replaced by the movie's
// 4.25 seconds, and endTime must never come before startTime.
TEST(VideoClip, AbsurdLengthsAreMeasuredFromTheMovie) {
    const auto name = "absurd-" + pm::test::makeTempDir().filename().string() + ".mp4";
    writeMovie(dataDir() / name, 4.25);
    // A movie whose header claims 2^63 ticks: not believed either.
    const auto huge = "huge-" + name;
    // 9.2e15 seconds at 1000 ticks per second is 9.2e18 ticks, close to 2^63, so it needs version
    // 1's 8-byte field.
    writeMovie(dataDir() / huge, 9.2e15, 1);
    struct Case {
        const char* name;
        json length;
        std::string movie;
        double expected;
    };
    const std::vector<Case> cases = {
        {"a sane length is kept", 12.5, name, 12.5},
        {"a year", 365.0 * 24 * 3600, name, 4.25},
        {"1e300", 1e300, name, 4.25},
        {"the largest double", std::numeric_limits<double>::max(), name, 4.25},
        {"negative", -1e300, name, 4.25},
        {"no sane length and a damaged movie header", 1e300, huge, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json j = baseSidecar();
        j["relative_path"] = "Pelmarot/data/" + c.movie;
        j["length"] = c.length;
        auto clip = VideoClip::fromSidecarText(j.dump());
        ASSERT_TRUE(clip);
        EXPECT_DOUBLE_EQ(clip->length(), c.expected);
        EXPECT_GE(clip->endTime(), clip->startTime());
    }
    // A start time that overflows a double is no start time.
    EXPECT_FALSE(VideoClip::fromSidecarText(
        R"({"id":3,"length":2,"relative_path":"Pelmarot\/data\/a.mp4","start_time":1e400})"));
}

namespace {

// Text of a sidecar for the movie `movie` with "length" and "start_time" as written.
std::string sidecarText(const std::string& movie, const std::string& length, const std::string& start,
                        const std::string& more = "") {
    // The text is built by hand rather than through nlohmann so that numbers no JSON value can
    // hold, such as 1e400 or NaN, reach the reader exactly as written.
    return R"({"id":3,"length":)" + length + R"(,"relative_path":"Pelmarot\/data\/)" + movie + R"(","start_time":)" +
           start + more + "}";
}

}  // namespace

// Times are checked on read: a length beyond a double is measured like any
// absurd length (the parser alone would refuse the whole sidecar and the
// recording would vanish from the listings), a start time the clock cannot
// hold refuses the sidecar like a missing one.
TEST(VideoClip, SidecarTimesBeyondWhatTheClockHoldsAreCheckedOnRead) {
    const auto name = "times-" + pm::test::makeTempDir().filename().string() + ".mp4";
    writeMovie(dataDir() / name, 4.25);
    struct Case {
        const char* name;
        std::string text;
        double length;  // < 0: refused
        std::string startText;
    };
    // 8e9 seconds is accepted while plus or minus 9.3e9 is refused: 2^63 nanoseconds is about
    // 9.22e9 seconds, so a start beyond that cannot be held as 64-bit nanoseconds.
    const std::vector<Case> cases = {
        {"a length of 1e400", sidecarText(name, "1e400", "1600000000"), 4.25, "2020-09-13 12:26:40 +0000"},
        {"a length of -1E+400", sidecarText(name, "-1E+400", "1600000000"), 4.25, "2020-09-13 12:26:40 +0000"},
        {"a string that looks like a huge number stays as it is",
         sidecarText(name, "1e400", "1600000000", R"(,"title":"1e400 \" 2e999")"), 4.25, "2020-09-13 12:26:40 +0000"},
        {"the latest start time", sidecarText(name, "2", "8e9"), 2, "2223-07-06 14:13:20 +0000"},
        {"a start time past what nanoseconds hold", sidecarText(name, "2", "9.3e9"), -1, ""},
        {"a start time long before 1970", sidecarText(name, "2", "-9.3e9"), -1, ""},
        {"a start time past a double", sidecarText(name, "2", "1e400"), -1, ""},
        {"a start time past time_t", sidecarText(name, "2", "1e300"), -1, ""},
        {"a length that is no number", sidecarText(name, "NaN", "1600000000"), -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clip = VideoClip::fromSidecarText(c.text);
        if (c.length < 0) {
            EXPECT_FALSE(clip);
            continue;
        }
        ASSERT_TRUE(clip);
        EXPECT_DOUBLE_EQ(clip->length(), c.length);
        const std::string description = clip->debugDescription();
        EXPECT_NE(description.find("start:" + c.startText), std::string::npos) << description;
        // The title contains "1e400" after an escaped quote and must come back unchanged, so only
        // real numbers are checked for range.
        if (clip->title()) EXPECT_EQ(*clip->title(), "1e400 \" 2e999");
    }
    // dateText prints "no date" for values it cannot turn into a date (plus or minus 1e300, NaN,
    // 1e17), while -86400 is one day before the epoch.
    for (double t : {1e300, -1e300, std::numeric_limits<double>::quiet_NaN(), 1e17})
        EXPECT_EQ(pm::dateText(t), "no date") << t;
    EXPECT_EQ(pm::dateText(-86400), "1969-12-31 00:00:00 +0000");
}

// A box whose 64-bit size wraps past the end of the file once sent the
// movie-header reader round for ever, and the listing at start with it.
TEST(VideoClip, AMovieWhoseBoxSizeWrapsMeasuresAsEmpty) {
    auto be = [](std::string& out, std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    // A box at `at` whose end wraps round to `to`, an earlier box.
    auto wrapping = [&](std::uint64_t at, std::uint64_t to) {
        std::string b;
        be(b, 1, 4);
        b += "free";
        be(b, ~std::uint64_t{0} - at + 1 + to, 8);
        return b;
    };
    // The same 16-byte ftyp box starts both files, so a top-level box placed after it begins at
    // offset 16.
    std::string ftyp;
    be(ftyp, 16, 4);
    ftyp += "ftypisom";
    be(ftyp, 0, 4);
    // A top-level box after the file type; a box inside the movie header before its mvhd.
    const std::string topLevel = ftyp + wrapping(16, 0) + std::string(32, '\0');
    // The movie header's payload starts at 24: a "skip" box, then one at 32 that wraps back to it.
    std::string moovPayload = std::string("\0\0\0\x08skip", 8) + wrapping(32, 24) + std::string(32, '\0');
    // In the nested case moov starts at 16 and its payload at 24: an 8-byte skip box fills 24 to
    // 32, and the box at 32 wraps back to 24.
    std::string nested = ftyp;
    be(nested, 8 + moovPayload.size(), 4);
    nested += "moov" + moovPayload;
    const auto dir = pm::test::makeTempDir().filename().string();
    for (const auto& [label, bytes] : {std::pair{"top", topLevel}, std::pair{"nested", nested}}) {
        SCOPED_TRACE(label);
        const std::string name = std::string("wrap-") + label + "-" + dir + ".mp4";
        fs::create_directories(dataDir());
        std::ofstream(dataDir() / name, std::ios::binary) << bytes;
        // mp4Duration must give up and return empty instead of looping for ever, and the clip then
        // keeps its stored length of 0.
        EXPECT_FALSE(pm::mp4Duration(dataDir() / name));
        auto clip = VideoClip::fromSidecarText(sidecarText(name, "0", "1600000000"));
        ASSERT_TRUE(clip);
        EXPECT_EQ(clip->length(), 0);
    }
}
