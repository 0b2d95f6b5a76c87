/*
 * Exercises UpdateTask against a FakeUpdater injected through makeUpdater, so no network is
 * involved. The fixture builds the task's environment from fields a test can change before make().
 * Tests set the fake's state directly and feed transitions to the task through
 * updaterStateChanged. They cover the menu per updater state and sign-in, the feed request built
 * at start, the single alert a user check ends in, the install alert, and parsing of feed replies
 * and notes.
 */
#include <gtest/gtest.h>

#include "app/update_task.h"
#include "app_fakes.h"
#include "backend_client/fake_account_session.h"
#include "recording/fake_recording_control.h"
#include "support/fake_account_state.h"
#include "support/test_util.h"

namespace pm {
namespace {

// state() returns current. checks counts check calls, intervals keeps each interval passed to
// startAutomaticChecks, and installed keeps each install. moveTo sets the state and reports (new,
// old) to the observer the task registered.
struct FakeUpdater final : Updater {
    int current = 0;
    int checks = 0;
    bool readOnly = false;
    std::vector<UpdateInfo> installed;
    std::function<void(int, int)> observer;
    std::function<void(const UpdateInfo&)> handler;
    std::vector<double> intervals;
    int state() const override { return current; }
    void setStateObserver(std::function<void(int, int)> o) override { observer = std::move(o); }
    void setUpdateHandler(std::function<void(const UpdateInfo&)> h) override { handler = std::move(h); }
    void startAutomaticChecks(double i) override { intervals.push_back(i); }
    void checkForUpdates() override { ++checks; }
    bool isReadOnlyVolume() const override { return readOnly; }
    void installAndRelaunch(const UpdateInfo& u) override { installed.push_back(u); }
    void moveTo(int s) {
        const int old = current;
        current = s;
        if (observer) observer(s, old);
    }
};

// reachable is read at every call of networkReachable. makeUpdater saves the request the task
// built into request, so tests can check its URL, authorization and timeout.
struct UpdateFixture : ::testing::Test {
    bool reachable = true;
    test::FakeAccountSession account{"tok"};
    test::FakeRecordingControl recording;
    std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
    std::shared_ptr<test::FakeAlertPresenter> alerts = std::make_shared<test::FakeAlertPresenter>();
    std::optional<FeedRequest> request;
    std::shared_ptr<UpdateTask> make() {
        UpdateTask::Environment env;
        env.account = &account;
        env.recording = &recording;
        env.networkReachable = [this] { return reachable; };
        env.bundleVersion = [] { return std::string("1.0.0"); };
        env.backendBaseURL = [] { return std::string("https://api.example/v1/"); };
        env.alerts = alerts;
        // The current updater pointer is returned on every call, so a test that wants a fresh fake
        // replaces updater before make().
        env.makeUpdater = [this](const FeedRequest& r) {
            request = r;
            return updater;
        };
        return UpdateTask::make(env);
    }
};

TEST_F(UpdateFixture, MenuFollowsTheUpdaterWhileSignedIn) {
    auto task = make();
    // What the menu item reads in each state of the updater.
    const std::pair<int, std::string> titles[] = {{0, "Check for Updates..."},
                                                  {1, "Checking for Update..."},
                                                  {2, "Downloading Update..."},
                                                  {3, "Awaiting Application Relaunch"}};
    for (const auto& [state, title] : titles) {
        updater->current = state;
        // The menu is enabled only in state 0; every other state disables it with its own title.
        EXPECT_EQ(task->isMenuEnabled(), state == 0) << state;
        EXPECT_EQ(task->menuTitle(), title) << state;
    }
    // After logout the menu is disabled and the title falls back to the idle one, even with the
    // updater in state 3.
    account.logout();
    updater->current = 3;
    EXPECT_FALSE(task->isMenuEnabled());
    EXPECT_EQ(task->menuTitle(), "Check for Updates...");
}

// While signed out, neither starting checks nor reading the menu title creates an updater.
TEST_F(UpdateFixture, SignedOutMakesNoUpdater) {
    account.logout();
    auto task = make();
    task->startUpdateChecks();
    task->menuTitle();
    EXPECT_FALSE(task->hasUpdater());
}

// Calling start twice still records one interval: 43200 seconds, which is 12 × 3600, or twelve
// hours. The URL is the base plus clients/mac/latest?version=, and the authorization is "Bearer "
// plus the account token.
TEST_F(UpdateFixture, FeedRequestAndTwelveHourChecksStartedOnce) {
    auto task = make();
    task->startUpdateChecks();
    task->startUpdateChecks();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url, "https://api.example/v1/clients/mac/latest?version=1.0.0");
    EXPECT_EQ(request->authorization, "Bearer tok");
    EXPECT_EQ(request->timeoutSeconds, 60);
    EXPECT_EQ(updater->intervals, std::vector<double>{43200});
}

// The cases are a writable volume with network, a read-only volume, and no network. Only the first
// gives the up-to-date message naming v1.0.0. Each case makes a fresh fake, because make() hands
// out whatever updater currently points at.
TEST_F(UpdateFixture, UserCheckReportsItsOutcome) {
    struct Case {
        bool readOnly, reachable;
    } cases[] = {{false, true}, {true, true}, {false, false}};
    for (const auto& c : cases) {
        alerts->calls.clear();
        updater = std::make_shared<FakeUpdater>();
        updater->readOnly = c.readOnly;
        reachable = c.reachable;
        auto task = make();
        task->checkForUpdates();
        EXPECT_EQ(updater->checks, 1);
        // Moving into checking shows nothing; the alert waits until the state returns to 0.
        task->updaterStateChanged(1, 0);
        EXPECT_TRUE(alerts->calls.empty());
        task->updaterStateChanged(0, 1);
        ASSERT_EQ(alerts->calls.size(), 1u);
        if (!c.readOnly && c.reachable) {
            EXPECT_TRUE(alerts->calls[0].message.contains("v1.0.0"));
        } else {
            EXPECT_FALSE(alerts->calls[0].message.contains("v1.0.0"));
        }
        EXPECT_FALSE(task->shouldShowUptoDate());
        task->updaterStateChanged(0, 1);  // a later automatic check shows nothing
        EXPECT_EQ(alerts->calls.size(), 1u);
    }
}

TEST_F(UpdateFixture, InstallAlertNotWhileRecordingAndNotesKeepLineBreaks) {
    auto task = make();
    // The notes hold a backslash followed by n, not a newline; the alert must show a real line
    // break.
    UpdateInfo info{std::string("2.0"), std::string("Line one\\nLine two"), std::string("https://dl.example/p")};
    // While recording, no install alert is shown.
    recording.recordState = RecordState::Recording;
    task->showInstallAlertIfNeeded(info);
    EXPECT_TRUE(alerts->calls.empty());
    recording.recordState = RecordState::Idle;
    // The second button declines and the first installs; installing passes the download URL on to
    // the updater.
    alerts->answers = {kAlertSecondButtonReturn};
    task->showInstallAlertIfNeeded(info);
    ASSERT_EQ(alerts->calls.size(), 1u);
    EXPECT_EQ(alerts->calls[0].message, "Line one\nLine two");
    EXPECT_EQ(alerts->calls[0].primaryTitle, QString("UpdateInstall"));
    EXPECT_TRUE(updater->installed.empty());
    alerts->answers = {kAlertFirstButtonReturn};
    task->showInstallAlertIfNeeded(info);
    ASSERT_EQ(updater->installed.size(), 1u);
    EXPECT_EQ(updater->installed[0].downloadURL, "https://dl.example/p");
}

TEST(UpdateFeedTest, RepliesAndNotes) {
    // A reply whose version equals the running one gives no update, and neither does unparseable
    // text.
    EXPECT_FALSE(parseFeedReply("{\"version\":\"1.0.0\"}", "1.0.0"));
    EXPECT_FALSE(parseFeedReply("not json", "1.0.0"));
    auto u = parseFeedReply(R"({"version":"1.1.0","releaseName":"1.1","releaseNotes":"a","downloadURL":"file:///x"})",
                            "1.0.0");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->releaseName, "1.1");
    // A file URL is dropped, while the rest of the reply is kept.
    EXPECT_FALSE(u->downloadURL);  // only web pages are opened
    // The input holds a, \, n, b, \, \, c, \. The output is a, newline, b, \, \, c, \. Only the
    // escaped n becomes a line break; double and trailing backslashes stay as they are.
    EXPECT_EQ(displayedReleaseNotes("a\\nb\\\\c\\"), "a\nb\\\\c\\");
}

}  // namespace
}  // namespace pm
