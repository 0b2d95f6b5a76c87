#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/defaults.h"
#include "support/analytics.h"
#include "support/support_fakes.h"
#include "support/test_util.h"

using pm::AnalyticsEvent;
using pm::UsageAnalytics;

namespace {

class AnalyticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        defaults_ = std::make_unique<pm::UserDefaults>(pm::test::makeTempDir("analytics") / "defaults.json");
        client_ = std::make_shared<pm::test::RecordingAnalytics>();
        pm::setAnalyticsClient(client_);
    }
    void TearDown() override { pm::setAnalyticsClient(nullptr); }
    // A new launch of the same installation keeps the settings file.
    void relaunch() {
        const auto file = defaults_->file();
        defaults_.reset();
        defaults_ = std::make_unique<pm::UserDefaults>(file);
    }
    // The settings the events are handed, in a file of this test.
    std::unique_ptr<pm::UserDefaults> defaults_;
    std::shared_ptr<pm::test::RecordingAnalytics> client_;
};


TEST(AnalyticsEvent, TwentyFiveNamesInOrder) {
    const char* names[] = {"AppLaunched",
                           "StatusMenuDidOpen",
                           "StartRecord",
                           "ScreenHistoryDidOpen",
                           "AutoRestartRecord",
                           "StopRecord",
                           "FileExport",
                           "DropboxExport",
                           "PelmarotExport",
                           "FirstLogin",
                           "FirstLaunch",
                           "Onboarding",
                           "QuitApp",
                           "DidInitiateSignin",
                           "Signout",
                           "PermissionEnable",
                           "GiveAllPermissions",
                           "DisplayMenuOnFirstLaunch",
                           "ShowPrivacyAlert",
                           "VideoListDidOpen",
                           "StartScreenRecord",
                           "StopScreenRecord",
                           "httpError",
                           "didCopyUrl",
                           "didSendToEmail"};
    static_assert(sizeof names / sizeof names[0] == pm::kAnalyticsEventCount);
    for (int i = 0; i < pm::kAnalyticsEventCount; ++i) {
        EXPECT_EQ(pm::rawValue(static_cast<AnalyticsEvent>(i)), names[i]);
        EXPECT_EQ(pm::analyticsEventFromRawValue(names[i]), static_cast<AnalyticsEvent>(i));
    }
    EXPECT_EQ(pm::analyticsEventFromRawValue("fileexport"), std::nullopt);
    EXPECT_EQ(pm::analyticsEventFromRawValue("Dropbox" + std::string("Export")), AnalyticsEvent::DropboxExport);
    EXPECT_EQ(pm::analyticsEventFromRawValue("Nowhere" + std::string("Export")), std::nullopt);
}

TEST_F(AnalyticsTest, OneTimeLaunchEventsAcrossTwoLaunches) {
    // First launch: diagnostics, the open-menu task, then FirstLaunchState.
    UsageAnalytics::track(AnalyticsEvent::AppLaunched);
    UsageAnalytics::trackFirstLaunch(*defaults_);
    UsageAnalytics::trackDisplayMenuOnFirstLaunch(*defaults_);
    defaults_->set("firstLaunch", false);
    relaunch();
    UsageAnalytics::track(AnalyticsEvent::AppLaunched);
    UsageAnalytics::trackFirstLaunch(*defaults_);
    UsageAnalytics::trackDisplayMenuOnFirstLaunch(*defaults_);
    EXPECT_EQ(client_->names(),
              (std::vector<std::string>{"AppLaunched", "FirstLaunch", "DisplayMenuOnFirstLaunch", "AppLaunched"}));
    // The number of displays is checked where there are screens
    // (analytics_widgets_test.cpp).
    EXPECT_TRUE(client_->events[1].hasProperties);
}

TEST_F(AnalyticsTest, FirstLoginOnceOverTwoSignInsAndAgainAfterTheKeyIsRemoved) {
    UsageAnalytics::trackFirstLogin(*defaults_);
    UsageAnalytics::trackFirstLogin(*defaults_);
    EXPECT_EQ(client_->names(), std::vector<std::string>{"FirstLogin"});
    EXPECT_FALSE(std::get<bool>(*defaults_->object("firstLogin")));
    defaults_->remove("firstLogin");
    UsageAnalytics::trackFirstLogin(*defaults_);
    EXPECT_EQ(client_->names().size(), 2u);
}

// The one-time events of two installations, each with its settings file,
// are sent once for each: what one has sent is noted in its own file only.
TEST_F(AnalyticsTest, TwoSettingsFilesEachKeepTheirOwnOneTimeEvents) {
    pm::UserDefaults other(pm::test::makeTempDir("analytics") / "defaults.json");
    other.set("firstLaunch", false);
    UsageAnalytics::trackFirstLogin(*defaults_);
    UsageAnalytics::trackDisplayMenuOnFirstLaunch(*defaults_);
    UsageAnalytics::trackFirstLaunch(other);
    UsageAnalytics::trackFirstLogin(other);
    UsageAnalytics::trackDisplayMenuOnFirstLaunch(other);
    UsageAnalytics::trackFirstLaunch(*defaults_);
    EXPECT_EQ(client_->names(), (std::vector<std::string>{"FirstLogin", "DisplayMenuOnFirstLaunch", "FirstLogin",
                                                          "DisplayMenuOnFirstLaunch", "FirstLaunch"}));
    EXPECT_EQ(defaults_->object("firstLogin"), pm::DefaultsValue(false));
    EXPECT_EQ(other.object("firstLogin"), pm::DefaultsValue(false));
    EXPECT_FALSE(defaults_->contains("firstLaunch")) << "the other installation's first launch is not this one's";
}

TEST_F(AnalyticsTest, PropertiesOfTheEventsThatCarryThem) {
    UsageAnalytics::trackHTTPError(503, "Service Unavailable");
    UsageAnalytics::trackOnboarding(2);
    UsageAnalytics::trackPermissionEnable("screen");
    UsageAnalytics::track(AnalyticsEvent::StartRecord, UsageAnalytics::deviceProperties(true, false));
    using P = pm::AnalyticsProperties;
    using V = pm::AnalyticsPropertyValue;
    const std::vector<std::pair<std::string, P>> expected = {
        {"httpError", P{{"errorCode", V(std::string("503"))}, {"errorMessage", V(std::string("Service Unavailable"))}}},
        {"Onboarding", P{{"page", V(std::string("2"))}}},
        {"PermissionEnable", P{{"device", V(std::string("screen"))}}},
        {"StartRecord", P{{"MicOn", V(true)}, {"CameraOn", V(false)}}},
    };
    ASSERT_EQ(client_->events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(client_->events[i].name, expected[i].first);
        EXPECT_EQ(client_->events[i].properties, expected[i].second) << expected[i].first;
    }
}

TEST(JsonLinesAnalytics, AppendsOneLinePerEvent) {
    const auto file = pm::test::makeTempDir("analytics") / "sub" / "analytics.jsonl";
    {
        auto client = pm::makeJsonLinesAnalyticsClient(file);
        client->track("AppLaunched");
        client->track("StartRecord", {{"MicOn", true}, {"page", std::string("3")}});
    }  // the client's queue finishes its work before it goes
    std::ifstream in(file);
    std::string line;
    std::vector<nlohmann::json> lines;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["event"], "AppLaunched");
    EXPECT_FALSE(lines[0].contains("properties"));
    EXPECT_EQ(lines[1]["event"], "StartRecord");
    EXPECT_EQ(lines[1]["properties"], (nlohmann::json{{"MicOn", true}, {"page", "3"}}));
    EXPECT_TRUE(lines[1]["time"].is_number());
    EXPECT_EQ(pm::defaultAnalyticsFile().filename(), "analytics.jsonl");
}

}  // namespace
