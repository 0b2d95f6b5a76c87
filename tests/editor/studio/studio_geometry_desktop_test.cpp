// The studio window on the screen: it fits the screen's available area, a
// size the user drags to keeps the picture's aspect, the clock shows its
// whole date in the locale's own time format, and it steps aside for the
// crop frame's corner.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScreen>

#include <cstdlib>

#include "app/video_player.h"
#include "editor/studio/crop_view.h"
#include "editor/studio/studio_fixture.h"
#include "model/fake_clip_exports.h"
#include "support/scratch_settings.h"
#include "support/test_util.h"
#include "uikit/kit.h"
#include "uikit/test_window_stack.h"

using namespace pm;
using namespace pm::test;

namespace {

struct Studio {
    std::unique_ptr<StudioWindowController> controller;
    explicit Studio(const std::vector<VideoClipPtr>& clips) {
        loadUikitFonts();
        StudioServices s;
        s.defaults = &test::scratchSettings();
        s.windows = &test::windowStack();
        s.exports = std::make_shared<test::FakeClipExports>();
        s.exportFolder = [] { return std::optional<std::filesystem::path>(); };
        s.showMessage = [](const QString&, const QString&) {};
        controller = VideoPlayer::makeStudioWindowController({}, s);
        controller->loadVideos(clips, StudioMode::afterRecording);
        controller->present([] {});
    }
    PlayerWindow& window() { return *controller->window(); }
    StudioViewController& studio() { return *controller->studio(); }
};

TEST(StudioClockText, TimesFollowTheLocaleAndDatesAreLong) {
    const QDateTime at(QDate(2026, 12, 12), QTime(14, 5, 9));
    EXPECT_EQ(studioTimeText(at, QLocale(QLocale::German, QLocale::Germany)).toStdString(), "14:05:09");
    EXPECT_EQ(studioTimeText(at, QLocale(QLocale::English, QLocale::UnitedKingdom)).toStdString(), "14:05:09");
    const QString us = studioTimeText(at, QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_TRUE(us.startsWith(QStringLiteral("2:05:09")) && us.endsWith(QStringLiteral("PM"))) << us.toStdString();
    EXPECT_FALSE(us.contains(QStringLiteral("UTC")) || us.contains(QStringLiteral("GMT"))) << us.toStdString();
    EXPECT_EQ(studioDateText(at, QLocale(QLocale::English, QLocale::UnitedKingdom)).toStdString(),
              "Saturday, 12 December 2026");
}

TEST(StudioGeometryDesktop, FitsTheAvailableAreaAndKeepsTheAspectWhenResized) {
    const auto clips = makeStudioRecordings({{6000, 30}}, 320, 180);
    Studio s(clips);
    auto& w = s.window();
    ASSERT_TRUE(runMainLoopUntil([&] { return w.isVisible(); }));
    runMainLoopFor(std::chrono::milliseconds(300));
    const QRect avail = w.screen()->availableGeometry();
    // The whole window, frame included, is on the screen and as tall as the area.
    EXPECT_TRUE(avail.contains(w.frameGeometry())) << w.frameGeometry().width() << "x" << w.frameGeometry().height();
    EXPECT_EQ(w.frameGeometry().height(), avail.height());
    EXPECT_EQ(w.width(), s.studio().contentSize(w.height()).width());

    // The user drags the window to 1500 x 800: it settles at the picture's aspect.
    const std::string resize = "xdotool windowsize " + std::to_string(w.winId()) + " 1500 800";
    ASSERT_EQ(std::system(resize.c_str()), 0);
    ASSERT_TRUE(runMainLoopUntil([&] { return w.height() == 800 && w.width() != 1500; }, std::chrono::seconds(5)))
        << w.width() << "x" << w.height();
    EXPECT_EQ(w.width(), s.studio().contentSize(800).width());
    // For a 16:9 picture below a 28-point title and above the 80-point
    // control area and the 60-point clip panel: (800 - 168) * 16 / 9.
    EXPECT_NEAR(w.width(), (800 - 168) * 16.0 / 9.0, 1.0);
}

TEST(StudioGeometryDesktop, TheClockShowsItsWholeDateAndStepsAsideForTheCropFrame) {
    const auto clips = makeStudioRecordings({{1'797'120'000, 30}}, 320, 180);  // a Saturday in December 2026
    Studio s(clips);
    auto& w = s.window();
    ASSERT_TRUE(runMainLoopUntil([&] { return w.isVisible(); }));
    s.studio().tick();
    QLabel* date = s.studio().currentPlaydateLabel();
    ASSERT_FALSE(date->text().isEmpty());
    // The date is laid out whole: its label is as wide as its text.
    EXPECT_GE(date->width(), date->fontMetrics().horizontalAdvance(date->text())) << date->text().toStdString();
    EXPECT_GE(s.studio().playtimeView()->width(), date->fontMetrics().horizontalAdvance(date->text()));
    EXPECT_TRUE(s.studio().playtimeView()->isVisible());

    s.studio().crop();  // the crop frame over the picture
    EXPECT_FALSE(s.studio().playtimeView()->isVisible());
    s.studio().crop();
    EXPECT_TRUE(s.studio().playtimeView()->isVisible());
}

}  // namespace
