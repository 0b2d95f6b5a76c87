#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    void SetUp() override {
        root_ = pm::test::makeTempDir("prefs");
        for (const char* sub : {"config", "videos"}) fs::create_directories(root_ / sub);
        for (const char* var : {"XDG_CONFIG_HOME", "XDG_VIDEOS_DIR"}) {
            const char* v = std::getenv(var);
            saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
        }
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("XDG_VIDEOS_DIR", (root_ / "videos").c_str(), 1);
        pm::UserDefaults::resetStandard(root_ / "config" / "Pelmarot" / "defaults.json");
        for (const char* name :
             {UserPreference::CameraStateChanged, UserPreference::MicStateChanged, UserPreference::CameraChanged,
              UserPreference::MicChanged, UserPreference::CameraSettingsChanged,
              UserPreference::DidUpdateRecordingState, UserPreference::CameraFrameSizeChanged}) {
            tokens_.push_back(center_->addObserver(name, [this](const std::string& n) { posted_.push_back(n); }));
        }
    }
    void TearDown() override {
        tokens_.clear();
        UserPreference::setLaunchAtLoginExecutable(std::nullopt);
        for (const auto& [var, value] : saved_) {
            if (value) {
                setenv(var.c_str(), value->c_str(), 1);
            } else {
                unsetenv(var.c_str());
            }
        }
    }
    static pm::UserDefaults& defaults() { return pm::UserDefaults::standard(); }

    fs::path root_;
    // The program's notification centre, as main hands it.
    std::shared_ptr<pm::NotificationCenter> center_ = pm::NotificationCenter::make();
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::vector<pm::ObserverToken> tokens_;
    std::vector<std::string> posted_;
};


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
    UserPreference::setCameraFrame(*center_, 1);
    UserPreference::setCameraFrame(*center_, 1);
    UserPreference::setVideoDisplayMode(*center_, 1);
    UserPreference::setRecording(*center_, true);
    UserPreference::setMicOn(*center_, false);
    EXPECT_EQ(posted_,
              (std::vector<std::string>{"CameraSettingsChanged", "CameraSettingsChanged", "CameraSettingsChanged",
                                        "DidUpdateRecordingState", "MicStateChanged"}));
    EXPECT_EQ(pm::Util::integer("cameraFrame", 2), 1);
    EXPECT_EQ(pm::Util::integer("videoDisplayMode", 0), 1);
    EXPECT_TRUE(pm::Util::boolean("isRecording", false));
    EXPECT_FALSE(pm::Util::boolean("micOn", true));

    // The posts go only to the centre the setter is handed.
    const auto other = pm::NotificationCenter::make();
    int heardElsewhere = 0;
    auto token = other->addObserver("DidUpdateRecordingState", [&](const std::string&) { ++heardElsewhere; });
    posted_.clear();
    UserPreference::setRecording(*center_, false);
    EXPECT_EQ(posted_, std::vector<std::string>{"DidUpdateRecordingState"});
    EXPECT_EQ(heardElsewhere, 0);
    UserPreference::setRecording(*other, true);
    EXPECT_EQ(posted_, std::vector<std::string>{"DidUpdateRecordingState"});
    EXPECT_EQ(heardElsewhere, 1);
}

TEST_F(UserPreferenceTest, CameraOnTurnsTheMicOnWithoutItsNotification) {
    UserPreference::setMicOn(*center_, false);
    posted_.clear();
    UserPreference::setCameraOn(*center_, true);
    EXPECT_TRUE(pm::Util::boolean("micOn", false));
    EXPECT_TRUE(pm::Util::boolean("cameraOn", false));
    EXPECT_EQ(posted_, std::vector<std::string>{"CameraStateChanged"});

    UserPreference::setMicOn(*center_, false);  // nothing turns the camera off
    EXPECT_TRUE(pm::Util::boolean("cameraOn", false));
    posted_.clear();
    UserPreference::setCameraOn(*center_, false);
    EXPECT_FALSE(pm::Util::boolean("micOn", true));  // left as it was
    EXPECT_FALSE(pm::Util::boolean("cameraOn", true));
    EXPECT_EQ(posted_, std::vector<std::string>{"CameraStateChanged"});
}

TEST_F(UserPreferenceTest, ResetAllRemovesTheTwelvePerUserKeys) {
    auto& d = defaults();
    for (auto k : UserPreference::allKeys()) d.set(UserPreference::rawValue(k), true);
    UserPreference::resetAll();
    std::vector<std::string> left = d.keys();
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

TEST_F(UserPreferenceTest, ExportFolderDefaultsToPelmarotInTheVideosFolder) {
    const fs::path expected = root_ / "videos" / "Pelmarot";
    EXPECT_EQ(UserPreference::exportDefaultLocation(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(UserPreference::defaultExportFolder(), expected);
}

TEST_F(UserPreferenceTest, ExportFolderIsStoredAsThePathsBytes) {
    const fs::path chosen = root_ / "my clips";
    fs::create_directories(chosen);
    EXPECT_TRUE(UserPreference::setExportDefaultLocation(chosen));
    const auto stored = defaults().object("exportDefaultLocationBookmark");
    ASSERT_TRUE(stored);
    const auto text = chosen.string();
    EXPECT_EQ(std::get<pm::Bytes>(*stored), pm::Bytes(text.begin(), text.end()));
    EXPECT_EQ(UserPreference::exportDefaultLocation(), chosen);

    // A folder that does not exist is not stored; the previous one stays.
    EXPECT_FALSE(UserPreference::setExportDefaultLocation(root_ / "nowhere"));
    EXPECT_EQ(UserPreference::exportDefaultLocation(), chosen);

    // Once the stored folder is gone there is no export folder (not the default).
    fs::remove(chosen);
    EXPECT_EQ(UserPreference::exportDefaultLocation(), std::nullopt);

    EXPECT_TRUE(UserPreference::setExportDefaultLocation(std::nullopt));
    EXPECT_FALSE(defaults().contains("exportDefaultLocationBookmark"));
    EXPECT_EQ(UserPreference::exportDefaultLocation(), root_ / "videos" / "Pelmarot");
}

TEST_F(UserPreferenceTest, LaunchAtLoginIsRegisteredOnceThroughTheAutostartEntry) {
    UserPreference::setLaunchAtLoginExecutable(fs::path("/opt/Pelmarot 1%/bin/pel\"marot"));
    const fs::path entry = root_ / "config" / "autostart" / "pelmarot.desktop";
    EXPECT_EQ(UserPreference::autostartEntryPath(), entry);
    EXPECT_FALSE(UserPreference::isLaunchAtLoginHelperEnabled());

    UserPreference::enableLaunchAtLoginIfUnset();
    EXPECT_TRUE(UserPreference::isLaunchAtLoginHelperEnabled());
    EXPECT_EQ(pm::Util::optionalBool("launchAtLogin"), true);
    std::string text;
    ASSERT_TRUE(pm::readFile(entry, text));
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("Exec=\"/opt/Pelmarot 1%%/bin/pel\\\\\"marot\"\n"), std::string::npos) << text;

    // The user switched it off in the account pane: a later launch leaves it.
    EXPECT_TRUE(UserPreference::setLaunchAtLoginHelperEnabled(false));
    EXPECT_FALSE(UserPreference::isLaunchAtLoginHelperEnabled());
    UserPreference::enableLaunchAtLoginIfUnset();
    EXPECT_FALSE(UserPreference::isLaunchAtLoginHelperEnabled());
}

TEST_F(UserPreferenceTest, AStoredFalseMarkerRegistersNothing) {
    defaults().set("launchAtLogin", false);
    UserPreference::enableLaunchAtLoginIfUnset();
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
    const Case cases[] = {
        {"", false},
        {"[Other]\nExec=x\n", false},
        {"[Desktop Entry]\nExec=x\n", true},
        {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nExec=x\n[Other]\nHidden=true\n", true},
    };
    for (const auto& c : cases) {
        std::ofstream(entry) << c.text;
        EXPECT_EQ(UserPreference::isLaunchAtLoginHelperEnabled(), c.enabled) << c.text;
    }
}

TEST_F(UserPreferenceTest, AFailedRegistrationIsTriedAgainAtTheNextLaunch) {
    // The autostart folder cannot be made: a file stands in its place.
    std::ofstream(root_ / "config" / "autostart") << "not a folder";
    UserPreference::enableLaunchAtLoginIfUnset();
    EXPECT_EQ(pm::Util::optionalBool("launchAtLogin"), std::nullopt);
    fs::remove(root_ / "config" / "autostart");
    UserPreference::enableLaunchAtLoginIfUnset();
    EXPECT_EQ(pm::Util::optionalBool("launchAtLogin"), true);
    EXPECT_TRUE(UserPreference::isLaunchAtLoginHelperEnabled());
}

}  // namespace
