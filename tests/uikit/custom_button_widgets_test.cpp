// CustomButton: the fast-click guard, the busy switch, appearance and drawing.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "uikit/custom_button.h"
#include "uikit/image_asset.h"
#include "uikit_fakes.h"

namespace pm {
namespace {

class CustomButtonTest : public testing::Test {
protected:
    void SetUp() override {
        button.setOn("CameraOn");
        button.setOff("CameraOff");
        button.setHover("CameraHover");
        button.resize(40, 40);
        button.show();
        button.updateAppearance();
    }
    // A press at `pressAt`, released at `releaseAt`.
    void tap(double pressAt, double releaseAt) {
        // The fake clock is set before each event, so the guard reads the press time on press and
        // the release time on release.
        clock.t = pressAt;
        QTest::mousePress(&button, Qt::LeftButton);
        clock.t = releaseAt;
        QTest::mouseRelease(&button, Qt::LeftButton);
    }

    // Declared before the button, so the clock is built first and outlives the button.
    test::FakeClock clock;
    CustomButton button;
};

// A press is accepted only when it comes strictly more than 0.4 s after the last accepted tap
// ended. The first tap ends at 1000.5, so a press at 1000.9 is dropped and one at 1001.0 clicks.
TEST_F(CustomButtonTest, FastTapGuardAcceptsOnlyPressesMoreThan04SecondsAfterTheLastEnd) {
    struct Case {
        double pressAfterLastEnd;
        bool accepted;
    };
    const Case cases[] = {{0.3, false}, {0.4, false}, {0.5, true}, {0.0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pressAfterLastEnd);
        // A new button for each case, so every case starts with no earlier tap.
        CustomButton b;
        b.setAvoidFastTap(clock);
        b.resize(40, 40);
        b.show();
        QSignalSpy clicks(&b, &QAbstractButton::clicked);
        // The first press after creation is always accepted; a long press
        // (1000.0 to 1000.5): the interval counts from its end.
        clock.t = 1000.0;
        QTest::mousePress(&b, Qt::LeftButton);
        clock.t = 1000.5;
        QTest::mouseRelease(&b, Qt::LeftButton);
        ASSERT_EQ(clicks.count(), 1);
        clock.t = 1000.5 + c.pressAfterLastEnd;
        QTest::mousePress(&b, Qt::LeftButton);
        clock.t += 0.01;
        QTest::mouseRelease(&b, Qt::LeftButton);
        EXPECT_EQ(clicks.count(), c.accepted ? 2 : 1);
        // A dropped press leaves the end of the last accepted one.
        EXPECT_DOUBLE_EQ(b.previousTapTime(), c.accepted ? clock.t : 1000.5);
    }
}

// Dropped presses never move the reference time. Presses at 10.1, 10.2 and 10.3 all measure from
// 10.0, so 10.45, 0.45 s later, is the first one to get through.
TEST_F(CustomButtonTest, RapidSeriesLetsThroughTheFirstPressPastTheIntervalSinceTheLastAcceptedEnd) {
    button.setAvoidFastTap(clock);
    QSignalSpy clicks(&button, &QAbstractButton::clicked);
    tap(10.0, 10.0);                                // accepted, ends at 10.0
    for (double t : {10.1, 10.2, 10.3}) tap(t, t);  // all within 0.4 of 10.0
    EXPECT_EQ(clicks.count(), 1);
    tap(10.45, 10.45);  // first past the interval
    EXPECT_EQ(clicks.count(), 2);
    EXPECT_DOUBLE_EQ(button.previousTapTime(), 10.45);
}

// Without setAvoidFastTap, two taps 0.01 s apart both click.
TEST_F(CustomButtonTest, WithoutTheGuardEveryPressClicks) {
    QSignalSpy clicks(&button, &QAbstractButton::clicked);
    tap(100.0, 100.01);
    tap(100.02, 100.03);
    EXPECT_EQ(clicks.count(), 2);
}

// While ignoring taps, neither pressed nor clicked is emitted and previousTapTime stays 0, so the
// guard does not block the first press after ignoring is switched off.
TEST_F(CustomButtonTest, IgnoreTapSwallowsPressesAndLeavesTheGuardAlone) {
    button.setAvoidFastTap(clock);
    QSignalSpy clicks(&button, &QAbstractButton::clicked);
    QSignalSpy pressed(&button, &QAbstractButton::pressed);
    button.setIgnoreTap(true);
    tap(100.0, 100.1);
    EXPECT_EQ(clicks.count(), 0);
    EXPECT_EQ(pressed.count(), 0);
    EXPECT_DOUBLE_EQ(button.previousTapTime(), 0.0);
    button.setIgnoreTap(false);
    tap(100.2, 100.3);
    EXPECT_EQ(clicks.count(), 1);
}

// setToggleState alone changes neither the image nor the title; only updateAppearance applies the
// on or off pair.
TEST_F(CustomButtonTest, ToggleStateShowsItsImageAndTitleOnlyAfterUpdateAppearance) {
    button.setOnTitle("Stop");
    button.setOffTitle("Start");
    button.updateAppearance();
    EXPECT_EQ(button.imageName(), "CameraOff");
    EXPECT_EQ(button.text(), "Start");
    button.setToggleState(true);
    EXPECT_EQ(button.imageName(), "CameraOff");  // not refreshed yet
    button.updateAppearance();
    EXPECT_EQ(button.imageName(), "CameraOn");
    EXPECT_EQ(button.text(), "Stop");
}

// The hover image appears only while the button is off and enabled. A button that is on keeps its
// on image, and a disabled one keeps its off image under the pointer.
TEST_F(CustomButtonTest, HoverShowsTheHoverImageOnlyWhenOffEnabledAndImageDrawn) {
    button.setSupportsHover(true);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&button, &enter);
    EXPECT_EQ(button.imageName(), "CameraHover");
    QApplication::sendEvent(&button, &leave);
    EXPECT_EQ(button.imageName(), "CameraOff");

    button.setToggleState(true);
    button.updateAppearance();
    QApplication::sendEvent(&button, &enter);
    EXPECT_EQ(button.imageName(), "CameraOn");
    QApplication::sendEvent(&button, &leave);

    button.setToggleState(false);
    button.updateAppearance();
    button.setEnabled(false);
    QApplication::sendEvent(&button, &enter);
    EXPECT_EQ(button.imageName(), "CameraOff");
}

// With drawsBackground, the off image is kept when the button is on and under the pointer; only
// the title follows the state.
TEST_F(CustomButtonTest, DrawsBackgroundKeepsTheImageAndChangesOnlyTheTitle) {
    button.setDrawsBackground(true);
    button.setSupportsHover(true);
    button.setOnTitle("On");
    button.setToggleState(true);
    button.updateAppearance();
    EXPECT_EQ(button.imageName(), "CameraOff");
    EXPECT_EQ(button.text(), "On");
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&button, &enter);
    EXPECT_EQ(button.imageName(), "CameraOff");
}

// updateAppearance on a button with no image names must abort with a message that contains
// "image".
TEST(CustomButtonDeathTest, UpdateAppearanceWithoutImageNamesStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CustomButton b;
            b.updateAppearance();
        },
        "image");
}

// The fill covers the button inset by 3 on every side: in 40 wide, x 3 to 36 are green while x 2
// and x 37 are not. Shadow and radius are off, so the corner pixel (3,3) is filled too.
TEST(CustomButtonDrawing, BackgroundIsTheRedrawnAreaInsetBy3AndOutlineFollowsTheState) {
    CustomButton b;
    b.setDrawsBackground(true);
    b.setRequiresShadow(false);
    b.setColor(QColor(0, 200, 0));
    b.setRadius(0);
    b.resize(40, 30);
    QImage image = b.grab().toImage();
    EXPECT_EQ(QColor(image.pixel(20, 15)), QColor(0, 200, 0));
    EXPECT_EQ(QColor(image.pixel(3, 3)), QColor(0, 200, 0));
    EXPECT_NE(QColor(image.pixel(2, 15)), QColor(0, 200, 0));
    EXPECT_NE(QColor(image.pixel(37, 15)), QColor(0, 200, 0));

    // The outline's top edge uses the inactive colour while the button is off and the active
    // colour once it is on, read at (20,0).
    CustomButton outline;
    outline.setDrawsRoundedRect(true);
    outline.setActiveRoundedRectColor(QColor(255, 0, 0));
    outline.setInActiveRoundedRectColor(QColor(0, 0, 255));
    outline.resize(40, 30);
    image = outline.grab().toImage();
    EXPECT_EQ(QColor(image.pixel(20, 0)).blue(), 255);
    outline.setToggleState(true);
    image = outline.grab().toImage();
    EXPECT_EQ(QColor(image.pixel(20, 0)).red(), 255);
    // The outline's corners are 8 pt whatever `radius` holds: the corner pixel
    // stays clear.
    EXPECT_NE(QColor(image.pixel(0, 0)).red(), 255);
}

}  // namespace
}  // namespace pm
