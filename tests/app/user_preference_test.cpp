/*
 * Checks UserPreference, which keeps the app's settings in a UserDefaults file and, per the tests,
 * posts a named notification to the NotificationCenter it was built with after storing a value.
 * The fixture points XDG_CONFIG_HOME and XDG_VIDEOS_DIR at a temporary folder before building the
 * objects, so the default export folder and the autostart entry land there. It restores both
 * variables afterwards. Observers for seven notification names record each posted name in order,
 * so a test compares exactly which posts a call made. Several tests reopen the defaults file to
 * show where each value landed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/user_preference.h"
#include "platform/defaults.h"
#include "platform/files.h"
#include "platform/notifications.h"
#include "support/test_util.h"
#include "support/util.h"

namespace fs = std::filesystem;
using pm::UserPreference;

namespace {

class UserPreferenceTest : public ::testing::Test {
protected:
    // Each variable's earlier value, or nullopt when it was unset, is saved first so TearDown can
    // put it back. The variables are then set before UserDefaults and UserPreference are made.
    void SetUp() override {
        root_ = pm::test::makeTempDir("prefs");
        for (const char* sub : {"config", "videos"}) fs::create_directories(root_ / sub);
        for (const char* var : {"XDG_CONFIG_HOME", "XDG_VIDEOS_DIR"}) {
            const char* v = std::getenv(var);
            saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
        }
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("XDG_VIDEOS_DIR", (root_ / "videos").c_str(), 1);
        // Settings go to config/Pelmarot/defaults.json under the temporary root, not to the user's
        // own file.
        defaults_ = std::make_unique<pm::UserDefaults>(root_ / "config" / "Pelmarot" / "defaults.json");
        prefs_ = std::make_unique<UserPreference>(*defaults_, *center_);
        // Each post appends its name to posted_, which the tests compare as an ordered list.
        for (const char* name :
             {UserPreference::CameraStateChanged, UserPreference::MicStateChanged, UserPreference::CameraChanged,
              UserPreference::MicChanged, UserPreference::CameraSettingsChanged,
              UserPreference::DidUpdateRecordingState, UserPreference::CameraFrameSizeChanged}) {
            tokens_.push_back(center_->addObserver(name, [this](const std::string& n) { posted_.push_back(n); }));
        }
    }
    // The launch-at-login program is set through a static call, so it is cleared here to keep it
    // from carrying into the next test.
    void TearDown() override {
        tokens_.clear();
        UserPreference::setLaunchAtLoginExecutable(std::nullopt);
        for (const auto& [var, value] : saved_) {
            // A variable that was unset before the test is unset again rather than set to an empty
            // string.
            if (value) {
                setenv(var.c_str(), value->c_str(), 1);
            } else {
                unsetenv(var.c_str());
            }
        }
    }
    pm::UserDefaults& defaults() { return *defaults_; }
    UserPreference& prefs() { return *prefs_; }

    fs::path root_;
    // The program's notification centre, as main hands it.
    std::shared_ptr<pm::NotificationCenter> center_ = pm::NotificationCenter::make();
    // Declared before prefs_, so it is destroyed after the UserPreference built on it.
    std::unique_ptr<pm::UserDefaults> defaults_;
    std::unique_ptr<UserPreference> prefs_;
    // Each tracked variable's name with its value before the test, nullopt when it was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::vector<pm::ObserverToken> tokens_;
    std::vector<std::string> posted_;
};


// The raw names come back in allKeys order, twenty of them. keyFromRawValue accepts only a name
// spelled exactly as stored, so attemptRetart maps to its key and attemptRestart to nothing.
TEST(UserPreferenceKeys, TwentyKeysInTheirFixedOrder) {
    const std::vector<std::string> expected = {"exportDefaultLocation",
                                               "exportDefaultLocationBookmark",
                                               "launchAtLogin",
                                               "camera",
                                               "mic",
                                               "micOn",
                                               "cameraOn",
                                               "sharePromptShown",
                                               "firstLaunch",
                                               "cameraFrame",
                                               "videoDisplayMode",
                                               "attemptRetart",
                                               "isRecording",
                                               "tipsv1",
                                               "tipsv1ActivePage",
                                               "cameraFrameSize",
                                               "screenRecordPromptShown",
                                               "firstLogin",
                                               "displayMenuOnFirstLaunch",
                                               "showntips"};
    std::vector<std::string> names;
    for (auto k : UserPreference::allKeys()) names.push_back(UserPreference::rawValue(k));
    EXPECT_EQ(names, expected);
    EXPECT_EQ(UserPreference::keyFromRawValue("attemptRetart"), UserPreference::Keys::attemptRetart);
    EXPECT_EQ(UserPreference::keyFromRawValue("attemptRestart"), std::nullopt);
}

TEST_F(UserPreferenceTest, SettersStoreThenPostEveryTime) {
    prefs().setCameraFrame(1);
    prefs().setCameraFrame(1);
    prefs().setVideoDisplayMode(1);
    prefs().setRecording(true);
    prefs().setMicOn(false);
    // Every setter call posts, even when the value does not change: the two setCameraFrame(1)
    // calls give two posts, and setVideoDisplayMode posts the same CameraSettingsChanged name.
    EXPECT_EQ(posted_,
              (std::vector<std::string>{"CameraSettingsChanged", "CameraSettingsChanged", "CameraSettingsChanged",
                                        "DidUpdateRecordingState", "MicStateChanged"}));
    // Each fallback differs from the value written (2 against the stored 1, true against the
    // stored false), so a pass proves the value was stored rather than defaulted.
    EXPECT_EQ(pm::Util::integer(defaults(), "cameraFrame", 2), 1);
    EXPECT_EQ(pm::Util::integer(defaults(), "videoDisplayMode", 0), 1);
    EXPECT_TRUE(pm::Util::boolean(defaults(), "isRecording", false));
    EXPECT_FALSE(pm::Util::boolean(defaults(), "micOn", true));

    // The posts go only to the centre the settings object was made with.
    const auto other = pm::NotificationCenter::make();
    int heardElsewhere = 0;
    auto token = other->addObserver("DidUpdateRecordingState", [&](const std::string&) { ++heardElsewhere; });
    posted_.clear();
    prefs().setRecording(false);
    EXPECT_EQ(posted_, std::vector<std::string>{"DidUpdateRecordingState"});
    EXPECT_EQ(heardElsewhere, 0);
    // A second UserPreference over the same defaults but another centre. Its post reaches only
    // that centre, yet the isRecording value it writes is seen through the shared defaults.
    UserPreference otherPrefs(defaults(), *other);
    otherPrefs.setRecording(true);
    EXPECT_EQ(posted_, std::vector<std::string>{"DidUpdateRecordingState"});
    EXPECT_EQ(heardElsewhere, 1);
    EXPECT_TRUE(pm::Util::boolean(defaults(), "isRecording", false));
}

TEST_F(UserPreferenceTest, CameraOnTurnsTheMicOnWithoutItsNotification) {
    prefs().setMicOn(false);
    posted_.clear();
    // Turning the camera on also stores micOn as true, but only CameraStateChanged is posted, not
    // MicStateChanged.
    prefs().setCameraOn(true);
    EXPECT_TRUE(pm::Util::boolean(defaults(), "micOn", false));
    EXPECT_TRUE(pm::Util::boolean(defaults(), "cameraOn", false));
    EXPECT_EQ(posted_, std::vector<std::string>{"CameraStateChanged"});

    prefs().setMicOn(false);  // nothing turns the camera off
    EXPECT_TRUE(pm::Util::boolean(defaults(), "cameraOn", false));
    posted_.clear();
    // Turning the camera off leaves micOn alone, so it stays false from the call above.
    prefs().setCameraOn(false);
    EXPECT_FALSE(pm::Util::boolean(defaults(), "micOn", true));  // left as it was
    EXPECT_FALSE(pm::Util::boolean(defaults(), "cameraOn", true));
    EXPECT_EQ(posted_, std::vector<std::string>{"CameraStateChanged"});
}

TEST_F(UserPreferenceTest, ResetAllRemovesTheTwelvePerUserKeys) {
    auto& d = defaults();
    // All twenty keys are given a value first, so whatever survives resetAll is exactly the kept
    // set.
    for (auto k : UserPreference::allKeys()) d.set(UserPreference::rawValue(k), true);
    prefs().resetAll();
    std::vector<std::string> left = d.keys();
    // Sorted so the test does not depend on the order keys() returns. Eight names are left, so the
    // other twelve were removed.
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {"attemptRetart",
                                         "cameraFrameSize",
                                         "displayMenuOnFirstLaunch",
                                         "exportDefaultLocation",
                                         "exportDefaultLocationBookmark",
                                         "firstLogin",
                                         "launchAtLogin",
                                         "screenRecordPromptShown"};
    EXPECT_EQ(left, expected);
}

TEST_F(UserPreferenceTest, TwoSettingsFilesEachKeepTheirOwn) {
    // What one object writes lands in its own file only, and a sign-out's
    // reset clears only its own: read back from the files themselves.
    const fs::path firstFile = root_ / "first" / "defaults.json";
    const fs::path secondFile = root_ / "second" / "defaults.json";
    {
        // The inner scopes close each UserDefaults, so the next block opens the files afresh and
        // reads only what reached disk.
        pm::UserDefaults first(firstFile), second(secondFile);
        UserPreference firstPrefs(first, *center_), secondPrefs(second, *center_);
        firstPrefs.setCameraOn(true);
        secondPrefs.setMicOn(false);
        secondPrefs.setCameraFrame(1);
        secondPrefs.setRecording(true);
        // Only firstPrefs marks launch-at-login, so the marker must appear in the first file
        // alone.
        firstPrefs.enableLaunchAtLoginIfUnset();
    }
    {
        pm::UserDefaults first(firstFile), second(secondFile);
        EXPECT_EQ(pm::Util::optionalBool(first, "cameraOn"), true);
        // True even though only setCameraOn was called on the first file, since turning the camera
        // on also turns the mic on.
        EXPECT_EQ(pm::Util::optionalBool(first, "micOn"), true);
        EXPECT_EQ(pm::Util::optionalBool(first, "launchAtLogin"), true);
        EXPECT_FALSE(first.contains("cameraFrame"));
        EXPECT_FALSE(first.contains("isRecording"));
        EXPECT_EQ(pm::Util::optionalBool(second, "micOn"), false);
        EXPECT_EQ(pm::Util::optionalInteger(second, "cameraFrame"), 1);
        EXPECT_EQ(pm::Util::optionalBool(second, "isRecording"), true);
        EXPECT_FALSE(second.contains("cameraOn"));
        EXPECT_FALSE(second.contains("launchAtLogin"));

        // Reset through a new UserPreference on the second file; the checks after the block show
        // the first file untouched.
        UserPreference(second, *center_).resetAll();
    }
    pm::UserDefaults first(firstFile), second(secondFile);
    EXPECT_EQ(pm::Util::optionalBool(first, "cameraOn"), true);
    EXPECT_EQ(pm::Util::optionalBool(first, "micOn"), true);
    EXPECT_FALSE(second.contains("micOn"));
    EXPECT_FALSE(second.contains("cameraFrame"));
    EXPECT_FALSE(second.contains("isRecording"));
}

TEST_F(UserPreferenceTest, ExportFolderDefaultsToPelmarotInTheVideosFolder) {
    const fs::path expected = root_ / "videos" / "Pelmarot";
    // With nothing stored, the export folder is Pelmarot inside XDG_VIDEOS_DIR, and after the read
    // that folder exists on disk.
    EXPECT_EQ(prefs().exportDefaultLocation(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(UserPreference::defaultExportFolder(), expected);
}

TEST_F(UserPreferenceTest, ExportFolderIsStoredAsThePathsBytes) {
    const fs::path chosen = root_ / "my clips";
    fs::create_directories(chosen);
    EXPECT_TRUE(prefs().setExportDefaultLocation(chosen));
    const auto stored = defaults().object("exportDefaultLocationBookmark");
    ASSERT_TRUE(stored);
    const auto text = chosen.string();
    // The bookmark value is the path's own characters as Bytes, held in the variant that object()
    // returns.
    EXPECT_EQ(std::get<pm::Bytes>(*stored), pm::Bytes(text.begin(), text.end()));
    EXPECT_EQ(prefs().exportDefaultLocation(), chosen);

    // A folder that does not exist is not stored; the previous one stays.
    EXPECT_FALSE(prefs().setExportDefaultLocation(root_ / "nowhere"));
    EXPECT_EQ(prefs().exportDefaultLocation(), chosen);

    // Once the stored folder is gone there is no export folder (not the default).
    fs::remove(chosen);
    // A stored folder that has since vanished gives nullopt; the default applies only when nothing
    // is stored.
    EXPECT_EQ(prefs().exportDefaultLocation(), std::nullopt);

    // Passing nullopt removes the stored key, so the default under the videos folder comes back.
    EXPECT_TRUE(prefs().setExportDefaultLocation(std::nullopt));
    EXPECT_FALSE(defaults().contains("exportDefaultLocationBookmark"));
    EXPECT_EQ(prefs().exportDefaultLocation(), root_ / "videos" / "Pelmarot");
}

TEST_F(UserPreferenceTest, LaunchAtLoginIsRegisteredOnceThroughTheAutostartEntry) {
    // A path with a space, a percent sign and a double quote, to exercise the Exec line's quoting.
    UserPreference::setLaunchAtLoginExecutable(fs::path("/opt/Pelmarot 1%/bin/pel\"marot"));
    const fs::path entry = root_ / "config" / "autostart" / "pelmarot.desktop";
    EXPECT_EQ(UserPreference::autostartEntryPath(), entry);
    EXPECT_FALSE(UserPreference::isLaunchAtLoginHelperEnabled());

    prefs().enableLaunchAtLoginIfUnset();
    EXPECT_TRUE(UserPreference::isLaunchAtLoginHelperEnabled());
    EXPECT_EQ(pm::Util::optionalBool(defaults(), "launchAtLogin"), true);
    std::string text;
    ASSERT_TRUE(pm::readFile(entry, text));
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    // Worked through: the whole path is wrapped in double quotes and % is written as %%. The inner
    // quote is written as two backslashes followed by the quote.
    EXPECT_NE(text.find("Exec=\"/opt/Pelmarot 1%%/bin/pel\\\\\"marot\"\n"), std::string::npos) << text;

    // The user switched it off in the account pane: a later launch leaves it.
    EXPECT_TRUE(UserPreference::setLaunchAtLoginHelperEnabled(false));
    EXPECT_FALSE(UserPreference::isLaunchAtLoginHelperEnabled());
    prefs().enableLaunchAtLoginIfUnset();
    EXPECT_FALSE(UserPreference::isLaunchAtLoginHelperEnabled());
}

TEST_F(UserPreferenceTest, AStoredFalseMarkerRegistersNothing) {
    // A stored false counts as set: no entry file is written and nothing is enabled.
    defaults().set("launchAtLogin", false);
    prefs().enableLaunchAtLoginIfUnset();
    EXPECT_FALSE(fs::exists(UserPreference::autostartEntryPath()));
    EXPECT_FALSE(UserPreference::isLaunchAtLoginHelperEnabled());
}

TEST_F(UserPreferenceTest, AnEntryWithoutTheMainGroupOrHiddenIsNotEnabled) {
    const fs::path entry = UserPreference::autostartEntryPath();
    fs::create_directories(entry.parent_path());
    struct Case {
        const char* text;
        bool enabled;
    };
    // Enabled only when a [Desktop Entry] group exists and neither Hidden=true nor
    // X-GNOME-Autostart-enabled=false appears inside it. Hidden=true under another group is
    // ignored, and an empty file is not enabled.
    const Case cases[] = {
        {"", false},
        {"[Other]\nExec=x\n", false},
        {"[Desktop Entry]\nExec=x\n", true},
        {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nExec=x\n[Other]\nHidden=true\n", true},
    };
    for (const auto& c : cases) {
        // Opening the stream truncates the file, so each case sees only its own text.
        std::ofstream(entry) << c.text;
        EXPECT_EQ(UserPreference::isLaunchAtLoginHelperEnabled(), c.enabled) << c.text;
    }
}

TEST_F(UserPreferenceTest, AFailedRegistrationIsTriedAgainAtTheNextLaunch) {
    // The autostart folder cannot be made: a file stands in its place.
    std::ofstream(root_ / "config" / "autostart") << "not a folder";
    // Making the autostart folder fails because a file holds its name. The marker stays unset, so
    // no registration is recorded that did not happen.
    prefs().enableLaunchAtLoginIfUnset();
    EXPECT_EQ(pm::Util::optionalBool(defaults(), "launchAtLogin"), std::nullopt);
    fs::remove(root_ / "config" / "autostart");
    // With the blocking file gone, the same call registers the entry and stores the marker as
    // true.
    prefs().enableLaunchAtLoginIfUnset();
    EXPECT_EQ(pm::Util::optionalBool(defaults(), "launchAtLogin"), true);
    EXPECT_TRUE(UserPreference::isLaunchAtLoginHelperEnabled());
}

}  // namespace
