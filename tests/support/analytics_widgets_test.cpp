// "FirstLaunch" reports how many displays the user has: on a platform with
// two screens it says "2".
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>

#include <fstream>

#include "platform/defaults.h"
#include "support/analytics.h"
#include "support/support_fakes.h"
#include "support/test_util.h"

namespace {

// Run in a child of the test below, on an offscreen platform of two screens.
TEST(AnalyticsScreens, FirstLaunchChild) {
    if (!qEnvironmentVariableIsSet("PM_ANALYTICS_SCREENS_CHILD")) GTEST_SKIP() << "run by FirstLaunchCountsTheScreens";
    ASSERT_EQ(QGuiApplication::screens().size(), 2);
    const pm::UserDefaults defaults(pm::test::makeTempDir("analytics") / "defaults.json");
    auto client = std::make_shared<pm::test::RecordingAnalytics>();
    pm::setAnalyticsClient(client);
    pm::UsageAnalytics::trackFirstLaunch(defaults);
    pm::setAnalyticsClient(nullptr);
    ASSERT_EQ(client->names(), std::vector<std::string>{"FirstLaunch"});
    EXPECT_EQ(client->events[0].properties.at("NumberOfDisplays"), pm::AnalyticsPropertyValue(std::string("2")));
}

TEST(AnalyticsScreens, FirstLaunchCountsTheScreens) {
    const auto dir = pm::test::makeTempDir("screens");
    const auto config = dir / "screens.json";
    std::ofstream(config) << R"({"screens": [
        {"name": "left", "x": 0, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
        {"name": "right", "x": 1920, "y": 0, "width": 1280, "height": 1024, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}
    ]})";
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PM_ANALYTICS_SCREENS_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // "-platform" on the command line wins over the test main's environment.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=AnalyticsScreens.FirstLaunchChild"), QStringLiteral("-platform"),
                 QStringLiteral("offscreen:configfile=") + QString::fromStdString(config.string())});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
    std::filesystem::remove_all(dir);
}

}  // namespace
