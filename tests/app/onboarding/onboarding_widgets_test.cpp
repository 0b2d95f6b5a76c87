// The first-run pages: the page flow, the button, the reported pages, the
// sign-in, and the launch task that shows them.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QTest>

#include "app/onboarding/onboarding.h"
#include "app/onboarding/tutorial_movie.h"
#include "platform/notifications.h"
#include "support/analytics.h"
#include "uikit/custom_button.h"
#include "uikit/small_controls.h"
#include "uikit/small_views.h"

namespace pm {
namespace {

class CapturingAnalytics : public AnalyticsClient {
public:
    std::vector<std::string> events;
    void track(const std::string& name) override { events.push_back(name); }
    void track(const std::string& name, const AnalyticsProperties& p) override {
        std::string line = name;
        for (const auto& [k, v] : p)
            if (auto* s = std::get_if<std::string>(&v)) line += " " + k + "=" + *s;
        events.push_back(line);
    }
};

class OnboardingTest : public ::testing::Test {
protected:
    void SetUp() override { setAnalyticsClient(analytics); }
    void TearDown() override { setAnalyticsClient(nullptr); }
    std::shared_ptr<CapturingAnalytics> analytics = std::make_shared<CapturingAnalytics>();
};

TEST_F(OnboardingTest, PagesButtonAndSignin) {
    OnboardContent content;  // reports page 0 as soon as the pages are loaded
    EXPECT_EQ(analytics->events, (std::vector<std::string>{"Onboarding page=0"}));
    auto* button = content.signinButton();
    auto* pages = content.pageController();
    int logins = 0, completions = 0;
    content.login = [&] { ++logins; };
    auto token = NotificationCenter::defaultCenter().addObserver(kOnBoardExperienceCompleted,
                                                                 [&](const std::string&) { ++completions; });
    for (int expected = 1; expected <= 3; ++expected) {
        EXPECT_FALSE(button->toggleState());
        content.signin();  // "Next"
        EXPECT_EQ(pages->selectedIndex(), expected);
        EXPECT_EQ(pages->pageControl()->activePage(), expected);
        EXPECT_EQ(pages->pageControl()->numberOfPages(), 4);
    }
    EXPECT_TRUE(button->toggleState());
    EXPECT_NEAR(button->cell().tint->alphaF(), 0.85, 0.01);
    EXPECT_EQ(analytics->events.back(), "Onboarding page=3");

    content.signin();
    content.signin();
    EXPECT_EQ(logins, 2);
    EXPECT_EQ(completions, 2);  // once per press
    EXPECT_EQ(analytics->events.back(), "DidInitiateSignin location=OOBE");

    pages->navigateBack();  // a swipe back: Next again, grey
    EXPECT_FALSE(button->toggleState());
    EXPECT_EQ(*button->cell().tint, QColor(80, 80, 80));
}

TEST_F(OnboardingTest, TutorialMovieIsBundledAndPlays) {
    TutorialMovieView movie;
    EXPECT_GT(movie.frameCount(), 10);
}

TEST_F(OnboardingTest, LaunchTaskShowsPagesThenPermissions) {
    bool signedIn = false, allowed = false;
    int permissionWindows = 0;
    OnboardTask::Environment env;
    env.isSignedIn = [&] { return signedIn; };
    env.allowRecording = [&] { return allowed; };
    env.showPermissionWindow = [&] { ++permissionWindows; };
    env.makeOnboarding = [] { return makeOOBEWindowController(); };
    OnboardTask task(env);
    task.execute();
    ASSERT_TRUE(task.onboardexperience());
    EXPECT_TRUE(task.onboardexperience()->isVisible());
    // The sign-in completes elsewhere and the notification arrives.
    signedIn = true;
    NotificationCenter::defaultCenter().post(kOnBoardExperienceCompleted);
    EXPECT_FALSE(task.onboardexperience());
    EXPECT_EQ(permissionWindows, 1);
    EXPECT_EQ(analytics->events.back(), "ShowPrivacyAlert");

    // Signed in with every permission: nothing shows.
    allowed = true;
    OnboardTask second(env);
    second.execute();
    EXPECT_FALSE(second.onboardexperience());
    EXPECT_EQ(permissionWindows, 1);
}

// The Sign in button's click ends the first run: the window (and the button
// in it) must outlive that click and go once the event loop is back. Run it
// with MALLOC_PERTURB_ or under ASan to see a window destroyed inside the
// click read back.
TEST_F(OnboardingTest, ClickingSignInOnTheLastPageClosesTheWindowAfterTheClick) {
    OnboardTask::Environment env;
    env.isSignedIn = [] { return false; };
    env.allowRecording = [] { return true; };
    env.makeOnboarding = [] { return makeOOBEWindowController(); };
    OnboardTask task(env);
    task.execute();
    QPointer<OOBEWindowController> window = task.onboardexperience();
    ASSERT_TRUE(window);
    OnboardContent* content = window->content();
    int logins = 0;
    content->login = [&] { ++logins; };
    QPointer<CustomButton> button = content->signinButton();
    for (int page = 1; page <= 3; ++page) QTest::mouseClick(button, Qt::LeftButton);  // "Next"
    ASSERT_TRUE(button->toggleState());

    QTest::mouseClick(button, Qt::LeftButton);  // "Sign in"
    EXPECT_EQ(logins, 1);
    EXPECT_FALSE(task.onboardexperience());
    ASSERT_TRUE(window) << "the window was destroyed inside the button's own click";
    EXPECT_TRUE(button);
    EXPECT_FALSE(window->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(window) << "the window stays after the click";
}

}  // namespace
}  // namespace pm
