/*
 * Tests the Util settings accessors against the shared test settings, the data directory, and JSON
 * sidecar writing. It also covers the relaunch handlers, the export-folder cleanup driven by the
 * exported-files manifest, the image cache and the raw-value conversions. The UtilTest fixture
 * gives each test its own XDG data, config and videos folders below the sandbox and a fresh copy
 * of the shared settings. It also provides a separate UserDefaults file that holds the export
 * location. Environment variables are restored and the relaunch handlers are cleared after every
 * test.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/defaults.h"
#include "platform/files.h"
#include "support/export_location.h"
#include "support/scratch_settings.h"
#include "support/support_fakes.h"
#include "support/test_util.h"
#include "support/util.h"
#include "support/utils.h"

namespace fs = std::filesystem;
using pm::Bytes;
using pm::Util;

namespace {

// Each test gets fresh settings and its own XDG folders.
class UtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = pm::test::makeTempDir("util");
        for (const char* sub : {"data", "config", "videos"}) fs::create_directories(root_ / sub);
        // HOME is saved even though SetUp never sets it, so a test that unsets it gets it back in
        // TearDown. XDG_STATE_HOME and XDG_CACHE_HOME are left pointing into the sandbox.
        for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_VIDEOS_DIR", "HOME"}) {
            const char* v = std::getenv(var);
            saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
        }
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("XDG_VIDEOS_DIR", (root_ / "videos").c_str(), 1);
        pm::test::resetSharedSettings(root_ / "config" / "Pelmarot" / "defaults.json");
        // Separate from the shared settings, so the export location a test stores lives only in
        // this file.
        defaults_ = std::make_unique<pm::UserDefaults>(root_ / "own-settings" / "defaults.json");
    }
    void TearDown() override {
        for (const auto& [var, value] : saved_) {
            if (value) {
                setenv(var.c_str(), value->c_str(), 1);
            } else {
                unsetenv(var.c_str());
            }
        }
        // The relaunch test installs lambdas that capture its local variables; clearing them keeps
        // later code from calling into a finished test.
        Util::setRelaunchHandlers({}, {});
    }
    static std::string read(const fs::path& p) {
        std::string s;
        // The result of readFile is ignored.
        pm::readFile(p, s);
        return s;
    }
    fs::path root_;
    // The settings the export folder's functions are handed, in a file of this test.
    std::unique_ptr<pm::UserDefaults> defaults_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct Secret {
    Bytes bytes;
    // setSerializable stores what this returns, so Util::data can read the bytes back.
    pm::DefaultsValue bridgedObject() const { return bytes; }
};

struct Sidecar {
    std::optional<nlohmann::json> json;
    // nullopt stands for a model that yields no dictionary; serializeJson must then write nothing.
    std::optional<nlohmann::json> toJSON() const { return json; }
};

// A model that always gives a dictionary.
struct PlainSidecar {
    nlohmann::json toJSON() const { return {{"id", 3}}; }
};


TEST_F(UtilTest, FreshInstallationGivesTheReadersDefaults) {
    // Every key is absent here, so each reader returns the default it was handed, or nullopt where
    // it takes none.
    EXPECT_TRUE(Util::boolean(pm::test::sharedSettings(), "cameraOn", true));
    EXPECT_FALSE(Util::boolean(pm::test::sharedSettings(), "isRecording", false));
    EXPECT_EQ(Util::integer(pm::test::sharedSettings(), "cameraFrame", 2), 2);
    EXPECT_EQ(Util::string(pm::test::sharedSettings(), "mic"), std::nullopt);
    EXPECT_EQ(Util::stringArray(pm::test::sharedSettings(), "showntips", {}), std::vector<std::string>{});
    EXPECT_EQ(Util::optionalInteger(pm::test::sharedSettings(), "cameraFrameSize"), std::nullopt);
    EXPECT_EQ(Util::optionalBool(pm::test::sharedSettings(), "launchAtLogin"), std::nullopt);
    EXPECT_EQ(Util::data(pm::test::sharedSettings(), "secret", {}), Bytes{});
}

TEST_F(UtilTest, NoValueRemovesTheKeyAndTheEmptyTextIsStored) {
    Util::setString(pm::test::sharedSettings(), "cam-1", "camera");
    EXPECT_EQ(Util::string(pm::test::sharedSettings(), "camera"), "cam-1");
    // Passing no value removes the key itself, not just its contents, while the empty string is
    // stored as a real value.
    Util::setString(pm::test::sharedSettings(), std::nullopt, "camera");
    EXPECT_EQ(Util::string(pm::test::sharedSettings(), "camera"), std::nullopt);
    EXPECT_FALSE(pm::test::sharedSettings().contains("camera"));
    Util::setString(pm::test::sharedSettings(), "", "camera");
    EXPECT_EQ(Util::string(pm::test::sharedSettings(), "camera"), "");

    Util::setData(pm::test::sharedSettings(), Bytes{1, 2, 3}, "blob");
    EXPECT_EQ(Util::data(pm::test::sharedSettings(), "blob", {}), (Bytes{1, 2, 3}));
    Util::setData(pm::test::sharedSettings(), std::nullopt, "blob");
    EXPECT_EQ(Util::data(pm::test::sharedSettings(), "blob", Bytes{9}), Bytes{9});
}

TEST_F(UtilTest, AValueOfAnotherTypeReadsAsAbsent) {
    auto& d = pm::test::sharedSettings();
    // Integers and booleans are not converted into one another. A value of the wrong type reads
    // like an absent key and gives the reader's default.
    d.set("number", std::int64_t{5});
    d.set("flag", true);
    d.set("text", std::string("x"));
    EXPECT_EQ(Util::string(pm::test::sharedSettings(), "number"), std::nullopt);
    EXPECT_EQ(Util::optionalBool(pm::test::sharedSettings(), "number"), std::nullopt);
    EXPECT_EQ(Util::optionalInteger(pm::test::sharedSettings(), "flag"), std::nullopt);
    EXPECT_EQ(Util::optionalInteger(pm::test::sharedSettings(), "number"), 5);
    EXPECT_EQ(Util::optionalBool(pm::test::sharedSettings(), "flag"), true);
    EXPECT_TRUE(Util::boolean(pm::test::sharedSettings(), "text", true));
    EXPECT_EQ(Util::integer(pm::test::sharedSettings(), "text", 7), 7);
    EXPECT_EQ(Util::data(pm::test::sharedSettings(), "text", Bytes{4}), Bytes{4});
    EXPECT_EQ(Util::stringArray(pm::test::sharedSettings(), "text", {"d"}), std::vector<std::string>{"d"});
}

TEST_F(UtilTest, SerializableValuesAreStoredAsTheObjectTheyBridgeTo) {
    Util::setSerializable(pm::test::sharedSettings(), std::optional<Secret>(Secret{{0xde, 0xad}}), "hashed");
    EXPECT_EQ(Util::data(pm::test::sharedSettings(), "hashed", {}), (Bytes{0xde, 0xad}));
    // Util::set with nullopt removes a key that was written through setSerializable as well.
    Util::set(pm::test::sharedSettings(), std::nullopt, "hashed");
    EXPECT_FALSE(pm::test::sharedSettings().contains("hashed"));

    Util::set(pm::test::sharedSettings(), pm::DefaultsValue(std::int64_t{3}), "generic");
    EXPECT_EQ(Util::value<std::int64_t>(pm::test::sharedSettings(), "generic", 0), 3);
    // Asking for the stored value as another type gives nullopt.
    EXPECT_EQ(Util::value<std::string>(pm::test::sharedSettings(), "generic"), std::nullopt);
    Util::set(pm::test::sharedSettings(), std::nullopt, "generic");
    EXPECT_EQ(Util::value<std::int64_t>(pm::test::sharedSettings(), "generic", 9), 9);
}

TEST_F(UtilTest, DataDirectoryIsMadeWithBothLevels) {
    const fs::path expected = root_ / "data" / "Pelmarot" / "data";
    // Proves the call below creates both levels, not only the last one.
    ASSERT_FALSE(fs::exists(root_ / "data" / "Pelmarot"));
    EXPECT_EQ(Util::dataDirectory(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(pm::Utils::dataDirectory(), expected);
    EXPECT_EQ(pm::Utils::applicationSupportDirectory(), root_ / "data");
}

TEST_F(UtilTest, DataDirectoryLeavesAnExistingFolderAlone) {
    const fs::path dir = root_ / "data" / "Pelmarot" / "data";
    fs::create_directories(dir);
    std::ofstream(dir / "keep.mp4") << "movie";
    // The folder's unchanged write time shows it was not removed and made again.
    const auto before = fs::last_write_time(dir);
    EXPECT_EQ(Util::dataDirectory(), dir);
    EXPECT_EQ(fs::last_write_time(dir), before);
    EXPECT_TRUE(fs::exists(dir / "keep.mp4"));
}

TEST_F(UtilTest, DataDirectoryStopsTheProgramWithoutAnApplicationSupportFolder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variables are unset inside the death statement, so only the child process loses them.
    // Without XDG_DATA_HOME or HOME there is no base folder, and the message must say "Application
    // Support".
    EXPECT_DEATH(
        {
            unsetenv("XDG_DATA_HOME");
            unsetenv("HOME");
            Util::dataDirectory();
        },
        "Application Support");
}

TEST_F(UtilTest, SerializeJsonWritesCompactlyAndTheSecondWriteWins) {
    const fs::path file = root_ / "clip.json";
    EXPECT_TRUE(Util::serializeJson(nlohmann::json{{"id", 1}, {"title", "a b"}}, file));
    EXPECT_TRUE(Util::serializeJson(Sidecar{nlohmann::json{{"id", 2}}}, file));
    // The second write replaces the first in full, and the JSON is written without spaces.
    EXPECT_EQ(read(file), R"({"id":2})");
    EXPECT_TRUE(Util::serializeJson(PlainSidecar{}, file));
    EXPECT_EQ(read(file), R"({"id":3})");
}

TEST_F(UtilTest, SerializeJsonReportsAFailedWrite) {
    pm::test::LogCapture capture;
    // The parent folder does not exist, so the write must fail, leave no file and log exactly one
    // error line.
    const fs::path file = root_ / "missing" / "clip.json";
    EXPECT_FALSE(Util::serializeJson(nlohmann::json{{"id", 1}}, file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(capture.text(), "[error] Failed to serialize object to " + file.string() + "\n");
}

TEST_F(UtilTest, SerializeJsonWithoutADictionaryWritesAndLogsNothing) {
    pm::test::LogCapture capture;
    const fs::path file = root_ / "clip.json";
    EXPECT_FALSE(Util::serializeJson(Sidecar{std::nullopt}, file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(capture.text(), "");
}

TEST_F(UtilTest, RelaunchLaunchesThenTerminatesWhateverTheLaunchAnswered) {
    // Both answers of the launch handler must lead to termination, and the logged status must
    // reflect the answer.
    for (bool launched : {true, false}) {
        pm::test::LogCapture capture;
        std::vector<std::string> calls;
        Util::setRelaunchHandlers(
            [&] {
                calls.push_back("launch");
                return launched;
            },
            [&] { calls.push_back("terminate"); });
        Util::relaunchApp();
        EXPECT_EQ(calls, (std::vector<std::string>{"launch", "terminate"}));
        EXPECT_EQ(capture.text(), std::string("[info] [App] Relaunch Pelmarot\n[info] [App] Relaunch status ") +
                                      (launched ? "true" : "false") + "\n");
    }
}

TEST_F(UtilTest, RemoveExportFolderRemovesOnlyTheFilesTheApplicationWrote) {
    const fs::path exportDir = root_ / "chosen";
    const fs::path earlier = root_ / "earlier";
    fs::create_directories(exportDir / "sub");
    fs::create_directories(earlier);
    ASSERT_TRUE(pm::ExportLocation::store(*defaults_, exportDir));
    std::ofstream(exportDir / "clip1.mp4") << "ours";
    std::ofstream(exportDir / "sub" / "clip2.mp4") << "ours";
    std::ofstream(exportDir / "holiday.jpg") << "the user's";
    std::ofstream(earlier / "old.mp4") << "ours, in an earlier folder";
    Util::recordExportedFile(exportDir / "clip1.mp4");
    Util::recordExportedFile(exportDir / "sub" / "clip2.mp4");
    Util::recordExportedFile(earlier / "old.mp4");
    // A recorded name that climbs out of the folder, and a link leading out.
    Util::recordExportedFile(exportDir / ".." / "earlier" / "old.mp4");
    fs::create_symlink(earlier / "old.mp4", exportDir / "link.mp4");
    Util::recordExportedFile(exportDir / "link.mp4");
    // What a sign-out names when it asks before removing them.
    auto removable = Util::removableExportedFiles(*defaults_);
    std::sort(removable.begin(), removable.end());
    // The user's image, the file in the earlier folder, the climbing path and the link are all
    // left out of the list.
    EXPECT_EQ(removable, (std::vector<fs::path>{exportDir / "clip1.mp4", exportDir / "sub" / "clip2.mp4"}));

    Util::removeExportFolder(*defaults_);

    EXPECT_FALSE(fs::exists(exportDir / "clip1.mp4"));
    EXPECT_FALSE(fs::exists(exportDir / "sub" / "clip2.mp4"));
    EXPECT_TRUE(fs::exists(exportDir / "holiday.jpg"));
    EXPECT_TRUE(fs::exists(earlier / "old.mp4"));
    // The folder stays because the user's image is still in it.
    EXPECT_TRUE(fs::is_directory(exportDir));
    // What was removed is forgotten; the rest is remembered.
    const auto left = Util::exportedFiles();
    EXPECT_EQ(std::count(left.begin(), left.end(), exportDir / "clip1.mp4"), 0);
    // Entries for files that were not removed stay in the manifest.
    EXPECT_EQ(std::count(left.begin(), left.end(), earlier / "old.mp4"), 1);
}

TEST_F(UtilTest, RemoveExportFolderRemovesTheFolderWhenOnlyOurFilesWereInIt) {
    // With no stored location, current() gives the default folder below XDG_VIDEOS_DIR and creates
    // it.
    auto folder = pm::ExportLocation::current(*defaults_);  // the default folder, made now
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, root_ / "videos" / "Pelmarot");
    std::ofstream(*folder / "a.mp4") << "ours";
    Util::recordExportedFile(*folder / "a.mp4");
    Util::removeExportFolder(*defaults_);
    // The default folder is removed once it is empty, but its parent is kept.
    EXPECT_FALSE(fs::exists(*folder));
    EXPECT_TRUE(fs::is_directory(root_ / "videos"));
}

TEST_F(UtilTest, RemoveExportFolderKeepsAFolderTheUserChoseEvenWhenEmptied) {
    const fs::path chosen = root_ / "MyClips";
    fs::create_directories(chosen);
    ASSERT_TRUE(pm::ExportLocation::store(*defaults_, chosen));
    std::ofstream(chosen / "a.mp4") << "ours";
    Util::recordExportedFile(chosen / "a.mp4");
    Util::removeExportFolder(*defaults_);
    EXPECT_FALSE(fs::exists(chosen / "a.mp4"));
    // A folder the user stored is kept even when the removal empties it.
    EXPECT_TRUE(fs::is_directory(chosen)) << "the folder the user chose was removed";
    EXPECT_TRUE(Util::removableExportedFiles(*defaults_).empty());
}

// Only the very file the application wrote goes at sign-out: a clip the user
// changed or replaced under the same name stays, and so does one whose entry
// knows only its name (an export that never finished, or a list written by an
// earlier version).
TEST_F(UtilTest, RemoveExportFolderLeavesClipsChangedSinceTheExport) {
    using namespace std::chrono_literals;
    const fs::path folder = root_ / "chosen";
    fs::create_directories(folder);
    ASSERT_TRUE(pm::ExportLocation::store(*defaults_, folder));
    // A list from an earlier version: names only.
    std::ofstream(folder / "legacy.mp4") << "ours";
    fs::create_directories(Util::exportManifestFile().parent_path());
    // Written straight to the manifest as a plain array of path strings, as a list that knows only
    // names.
    std::ofstream(Util::exportManifestFile()) << nlohmann::json::array({(folder / "legacy.mp4").string()}).dump();

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> afterExport;
        bool recordedWhenWritten;
        bool removed;
    };
    // Only "untouched.mp4" is removed. The other cases change the size, the time, the file itself,
    // or skip the second record. The time shifts of 5 s and 10 s make sure the write time differs
    // even where timestamps are coarse.
    const Case cases[] = {
        {"untouched.mp4", [](const fs::path&) {}, true, true},
        {"edited.mp4", [](const fs::path& p) { std::ofstream(p) << "the user's longer edit"; }, true, false},
        {"same-size.mp4",
         [](const fs::path& p) {
             std::ofstream(p) << "OURS";
             fs::last_write_time(p, fs::last_write_time(p) + 5s);
         },
         true, false},
        {"replaced.mp4",
         [](const fs::path& p) {
             fs::remove(p);
             std::ofstream(p) << "ours";
             fs::last_write_time(p, fs::last_write_time(p) + 10s);
         },
         true, false},
        {"unfinished.mp4", [](const fs::path&) {}, false, false},
    };
    for (const auto& c : cases) {
        const fs::path file = folder / c.name;
        // The first record happens before the file exists; only the record made after writing
        // describes the finished file.
        Util::recordExportedFile(file);  // before the export writes it
        std::ofstream(file) << "ours";
        if (c.recordedWhenWritten) Util::recordExportedFile(file);
        c.afterExport(file);
    }

    Util::removeExportFolder(*defaults_);

    // Each case must exist exactly when it was not removed.
    for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::exists(folder / "legacy.mp4"));
    std::string kept;
    ASSERT_TRUE(pm::readFile(folder / "edited.mp4", kept));
    EXPECT_EQ(kept, "the user's longer edit");
    // What stays is still listed, so a later sign-out looks at it again.
    const auto left = Util::exportedFiles();
    EXPECT_EQ(std::count(left.begin(), left.end(), folder / "untouched.mp4"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), folder / "edited.mp4"), 1);
    EXPECT_EQ(std::count(left.begin(), left.end(), folder / "legacy.mp4"), 1);
}

TEST_F(UtilTest, RemoveExportFolderDoesNothingWhenTheStoredFolderIsGone) {
    const fs::path gone = root_ / "gone";
    fs::create_directories(gone);
    ASSERT_TRUE(pm::ExportLocation::store(*defaults_, gone));
    // The stored folder is gone, and the default folder must not be cleaned up in its place.
    fs::remove(gone);
    const fs::path defaultFolder = root_ / "videos" / "Pelmarot";
    fs::create_directories(defaultFolder);
    std::ofstream(defaultFolder / "a.mp4") << "ours";
    Util::recordExportedFile(defaultFolder / "a.mp4");
    Util::removeExportFolder(*defaults_);
    EXPECT_TRUE(fs::exists(defaultFolder / "a.mp4"));
}

// Two settings files with two export folders: each removal takes the
// application's files out of the folder its own settings name, and the
// other folder's stay.
TEST_F(UtilTest, RemoveExportFolderKeepsToTheSettingsItIsHanded) {
    pm::UserDefaults other(root_ / "other-settings" / "defaults.json");
    const fs::path mine = root_ / "mine";
    const fs::path theirs = root_ / "theirs";
    fs::create_directories(mine);
    fs::create_directories(theirs);
    ASSERT_TRUE(pm::ExportLocation::store(*defaults_, mine));
    ASSERT_TRUE(pm::ExportLocation::store(other, theirs));
    // Each clip is recorded before and after it is written, as an export does.
    for (const auto& clip : {mine / "a.mp4", theirs / "b.mp4"}) {
        Util::recordExportedFile(clip);
        std::ofstream(clip) << "clip";
        Util::recordExportedFile(clip);
    }
    // Both clips are in the shared manifest, yet each settings file sees only the clip in its own
    // folder.
    EXPECT_EQ(Util::removableExportedFiles(*defaults_), std::vector<fs::path>{mine / "a.mp4"});
    EXPECT_EQ(Util::removableExportedFiles(other), std::vector<fs::path>{theirs / "b.mp4"});
    Util::removeExportFolder(*defaults_);
    EXPECT_FALSE(fs::exists(mine / "a.mp4"));
    EXPECT_TRUE(fs::exists(theirs / "b.mp4")) << "the other settings' folder is not this removal's";
}

TEST_F(UtilTest, RemoveImageCacheFolder) {
    auto cache = pm::imageCacheDirectory();
    ASSERT_TRUE(cache);
    // The image cache must lie inside the data folder, so removing it leaves that folder in place.
    EXPECT_TRUE(pm::isInsideFolder(root_ / "data", *cache));
    fs::create_directories(*cache / "ab");
    std::ofstream(*cache / "ab" / "img") << "x";
    pm::removeImageCacheFolder();
    EXPECT_FALSE(fs::exists(*cache));
    EXPECT_TRUE(fs::exists(root_ / "data"));
    // A second removal with nothing there must not fail.
    pm::removeImageCacheFolder();  // nothing there: no error
}

TEST_F(UtilTest, LinuxHasNoAppGroupFolder) {
    // No shared app-group folder exists on Linux, so both calls give nullopt.
    EXPECT_EQ(Util::appGroupRecordingDirectory(), std::nullopt);
    EXPECT_EQ(pm::Utils::appGroupRecordingFileURL("x"), std::nullopt);
}

TEST(PhoneEditionTypes, RawValues) {
    EXPECT_EQ(pm::rawValue(pm::WormholeMessage::debug), "WH_DEBUG");
    EXPECT_EQ(pm::wormholeMessageFromRawValue("WH_EVENT"), pm::WormholeMessage::event);
    // Raw-value lookup is case-sensitive.
    EXPECT_EQ(pm::wormholeMessageFromRawValue("wh_event"), std::nullopt);
    EXPECT_EQ(pm::broadcastInfoFromRawValue("SessionKey"), pm::BroadcastInfo::session);
    EXPECT_EQ(pm::rawValue(pm::BroadcastInfo::event), "EventKey");
    EXPECT_EQ(pm::recordingEventFromRawValue(3), pm::RecordingEvent::finished);
    // 5 and -1 match no RecordingEvent value, so both give nullopt.
    EXPECT_EQ(pm::recordingEventFromRawValue(5), std::nullopt);
    EXPECT_EQ(pm::recordingEventFromRawValue(-1), std::nullopt);
}

}  // namespace
