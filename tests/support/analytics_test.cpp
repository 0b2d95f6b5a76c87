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
        pm::UserDefaults::resetStandard(pm::test::makeTempDir("analytics") / "defaults.json");
        client_ = std::make_shared<pm::test::RecordingAnalytics>();
        pm::setAnalyticsClient(client_);
    }
    void TearDown() override { pm::setAnalyticsClient(nullptr); }
    // A new launch of the same installation keeps the settings file.
    static void relaunch() {
        const auto file = pm::UserDefaults::standard().file();
        pm::UserDefaults::resetStandard(file);
    }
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
    UsageAnalytics::trackFirstLaunch();
    UsageAnalytics::trackDisplayMenuOnFirstLaunch();
    pm::UserDefaults::standard().set("firstLaunch", false);
    relaunch();
    UsageAnalytics::track(AnalyticsEvent::AppLaunched);
    UsageAnalytics::trackFirstLaunch();
    UsageAnalytics::trackDisplayMenuOnFirstLaunch();
    EXPECT_EQ(client_->names(),
              (std::vector<std::string>{"AppLaunched", "FirstLaunch", "DisplayMenuOnFirstLaunch", "AppLaunched"}));
    // The number of displays is checked where there are screens
    // (analytics_widgets_test.cpp).
    EXPECT_TRUE(client_->events[1].hasProperties);
}

TEST_F(AnalyticsTest, FirstLoginOnceOverTwoSignInsAndAgainAfterTheKeyIsRemoved) {
    UsageAnalytics::trackFirstLogin();
    UsageAnalytics::trackFirstLogin();
    EXPECT_EQ(client_->names(), std::vector<std::string>{"FirstLogin"});
    EXPECT_FALSE(std::get<bool>(*pm::UserDefaults::standard().object("firstLogin")));
    pm::UserDefaults::standard().remove("firstLogin");
    UsageAnalytics::trackFirstLogin();
    EXPECT_EQ(client_->names().size(), 2u);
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
