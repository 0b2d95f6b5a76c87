// The first-run pages: the page flow, the button, the reported pages, the
// sign-in, and the launch task that shows them.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QSet>
#include <QSystemTrayIcon>
#include <QTest>

#include "app/onboarding/onboarding.h"
#include "app/onboarding/tutorial_movie.h"
#include "platform/notifications.h"
#include "support/analytics.h"
#include "support/fake_account_state.h"
#include "support/test_util.h"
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
    // The program's notification centre, as main hands it.
    std::shared_ptr<NotificationCenter> center = NotificationCenter::make();
};

TEST_F(OnboardingTest, PagesButtonAndSignin) {
    OnboardContent content(*center);  // reports page 0 as soon as the pages are loaded
    EXPECT_EQ(analytics->events, (std::vector<std::string>{"Onboarding page=0"}));
    auto* button = content.signinButton();
    auto* pages = content.pageController();
    int logins = 0, completions = 0;
    content.login = [&] { ++logins; };
    auto token = center->addObserver(kOnBoardExperienceCompleted, [&](const std::string&) { ++completions; });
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

// The first-run window may stay open for long while the user reads: the
// movie plays once each time its page shows and then holds its last
// picture, so an open window costs nothing. A picture the movie repeats is
// not painted again, and nothing plays while the page is off screen.
TEST_F(OnboardingTest, TutorialMoviePlaysOnceWhileOnScreenThenHoldsItsLastPicture) {
    TutorialMovieView movie;
    movie.play();
    EXPECT_FALSE(movie.isPlaying()) << "nothing plays before the page shows";
    movie.show();
    ASSERT_TRUE(movie.isPlaying());
    // The movie lasts 6 s: it ends well within the wait.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !movie.isPlaying(); }, std::chrono::seconds(30)));
    const int shown = movie.picturesShown();
    EXPECT_LT(shown, movie.frameCount()) << "repeated pictures were painted again";
    EXPECT_GT(shown, movie.frameCount() / 2);
    EXPECT_GT(movie.currentFrame(), movie.frameCount() / 2);
    test::runMainLoopFor(std::chrono::milliseconds(600));
    EXPECT_EQ(movie.picturesShown(), shown) << "the ended movie went on painting";
    // Shown again (the user came back to the page): it plays again, and stops when hidden.
    movie.hide();
    movie.show();
    EXPECT_TRUE(movie.isPlaying());
    test::runMainLoopFor(std::chrono::milliseconds(300));
    EXPECT_GT(movie.picturesShown(), shown);
    movie.hide();
    EXPECT_FALSE(movie.isPlaying());
}

TEST_F(OnboardingTest, LaunchTaskShowsPagesThenPermissions) {
    bool signedIn = false, allowed = false;
    int permissionWindows = 0;
    OnboardTask::Environment env;
    env.account = pm::test::accountStateOf([&] { return signedIn; });
    env.allowRecording = [&] { return allowed; };
    env.showPermissionWindow = [&] { ++permissionWindows; };
    env.makeOnboarding = [this] { return makeOOBEWindowController(*center); };
    env.center = center.get();
    OnboardTask task(env);
    task.execute();
    ASSERT_TRUE(task.onboardexperience());
    EXPECT_TRUE(task.onboardexperience()->isVisible());
    // The user clicks through the window the task shows: three times Next,
    // then Sign in, which starts the web sign-in and ends the first run.
    OnboardContent* content = task.onboardexperience()->content();
    ASSERT_TRUE(content);
    int logins = 0;
    content->login = [&] { ++logins; };
    CustomButton* button = content->signinButton();
    for (int page = 0; page < 3; ++page) {
        EXPECT_FALSE(button->toggleState()) << page;
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(task.onboardexperience()) << "Next must not end the first run";
        EXPECT_EQ(content->pageController()->selectedIndex(), page + 1);
    }
    EXPECT_TRUE(button->toggleState());
    EXPECT_EQ(logins, 0);
    signedIn = true;  // the browser sign-in finishes later; the first run ends at once
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(logins, 1);
    EXPECT_FALSE(task.onboardexperience());  // the window is gone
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
    env.account = pm::test::accountStateOf([] { return false; });
    env.allowRecording = [] { return true; };
    env.makeOnboarding = [this] { return makeOOBEWindowController(*center); };
    env.center = center.get();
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

namespace pm {
namespace {

// Every first-run page shows a picture of what it explains: the movie on the
// first, a bundled picture on the others (never an empty area).
TEST(OnboardingPages, EachPageShowsItsPicture) {
    const auto center = NotificationCenter::make();
    OnboardContent content(*center);
    auto* pages = content.pageController();
    for (int index = 0; index < 4; ++index) {
        QWidget* page = content.findChild<QWidget*>(QStringLiteral("screen%1").arg(index + 1));
        ASSERT_TRUE(page) << index;
        if (index == 0) {
            auto* movie = page->findChild<TutorialMovieView*>(QStringLiteral("Tutorial"));
            ASSERT_TRUE(movie);
            EXPECT_GE(movie->frameCount(), 30);  // a few seconds of the program, not a still
            continue;
        }
        auto* picture = page->findChild<QLabel*>(QStringLiteral("Picture"));
        ASSERT_TRUE(picture) << index;
        const QImage image = picture->pixmap().toImage();
        ASSERT_FALSE(image.isNull()) << index;
        EXPECT_GE(image.width(), 300) << index;
        // A real picture has many colours, not a flat area.
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); y += 7)
            for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 40) << index;
    }
    (void)pages;
}

// Signing in records nothing by itself: the last page says what starts a
// recording instead of promising one, and where that button is: in the tray
// icon's menu, or in Pelmarot's window on a desktop without a tray (as here,
// on the offscreen platform).
TEST(OnboardingPages, LastPageSaysWhereTheRecordButtonIs) {
    EXPECT_EQ(signInPageText(true), QStringLiteral("Sign in with your browser. Nothing is recorded until you press "
                                                   "the record button in the tray icon's menu."));
    EXPECT_EQ(signInPageText(false), QStringLiteral("Sign in with your browser. Nothing is recorded until you press "
                                                    "the record button in Pelmarot's window."));
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    const auto center = NotificationCenter::make();
    OnboardContent content(*center);
    QWidget* page = content.findChild<QWidget*>(QStringLiteral("screen4"));
    ASSERT_TRUE(page);
    auto* body = page->findChild<QLabel*>(QStringLiteral("Body"));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->text(), signInPageText(false));
    EXPECT_FALSE(body->text().contains(QStringLiteral("tray")));
    EXPECT_FALSE(body->text().contains(QStringLiteral("starts recording")));
}

// The first page tells the same truth as the last: the last hour is kept
// once recording was started, not always.
TEST(OnboardingPages, FirstPageSaysTheScreenIsKeptOnceRecordingStarts) {
    const auto center = NotificationCenter::make();
    OnboardContent content(*center);
    QWidget* page = content.findChild<QWidget*>(QStringLiteral("screen1"));
    ASSERT_TRUE(page);
    auto* body = page->findChild<QLabel*>(QStringLiteral("Body"));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->text(),
              QStringLiteral("Once you press record, Pelmarot keeps the last hour of your screen to cut clips from."));
    EXPECT_FALSE(body->text().contains(QStringLiteral("never miss")));
}

}  // namespace
}  // namespace pm
