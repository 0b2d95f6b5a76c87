// Tab strip, progress overlay, windows, small controls and auto-hiding views.
#define QTEST_QPA_MOUSE_HANDLING
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "platform/display_session.h"
#include "support/test_util.h"
#include "uikit/auto_hide.h"
#include "uikit/backgrounds.h"
#include "uikit/colors.h"
#include "uikit/progress_overlay.h"
#include "uikit/small_controls.h"
#include "uikit/small_views.h"
#include "uikit/tab_control.h"
#include "uikit/test_window_stack.h"
#include "uikit/windows.h"
#include "uikit_fakes.h"

namespace pm {
namespace {

QColor pixel(QWidget& w, int x, int y) { return QColor(w.grab().toImage().pixel(x, y)); }

// ------------------------------------------------------------------ tab strip

class TabStripTest : public testing::Test {
protected:
    // Each of the three tabs gets an index equal to its position, and a plain widget fills
    // position 3, so the tests can select a position that holds no tab; every index passed to
    // didTap is recorded in order.
    void SetUp() override {
        for (unsigned i = 0; i < 3; ++i) {
            tabs[i] = new CustomTabItem(QString("Tab %1").arg(i), i, &control);
            control.addView(tabs[i]);
        }
        spacer = new QWidget(&control);
        control.addView(spacer);  // position 3: not a tab
        control.didTap = [this](unsigned index) { reported.push_back(index); };
        control.resize(400, 40);
        control.show();
    }
    // Reads the on-state of the three tabs in position order, so the expected vectors below read
    // left to right across the strip.
    std::vector<bool> states() const { return {tabs[0]->isOn(), tabs[1]->isOn(), tabs[2]->isOn()}; }

    CustomTabControl control;
    CustomTabItem* tabs[3] = {};
    QWidget* spacer = nullptr;
    std::vector<unsigned> reported;
};

// A tap is reported every time, even on the tab that is already on: two clicks on tab 1 give two
// reports of 1 while the states stay the same.
TEST_F(TabStripTest, TapSelectsOnlyThatTabAndReportsItsIndexEvenWhenAlreadySelected) {
    QTest::mouseClick(tabs[1], Qt::LeftButton);
    EXPECT_EQ(states(), (std::vector<bool>{false, true, false}));
    QTest::mouseClick(tabs[1], Qt::LeftButton);
    EXPECT_EQ(states(), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(reported, (std::vector<unsigned>{1, 1}));
}

// select() changes the states but never calls didTap. Selecting position 3, which holds the spacer
// rather than a tab, turns every tab off instead of leaving the previous one on.
TEST_F(TabStripTest, SelectInCodeDoesNotReportAndANonTabPositionLeavesAllOff) {
    control.select(2);
    EXPECT_EQ(states(), (std::vector<bool>{false, false, true}));
    control.select(3);
    EXPECT_EQ(states(), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(reported.empty());
}

// After tabs[0] is given index 2, tapping it selects position 2 and reports 2, while tabs[0]
// itself stays off: the index, not the tapped widget, decides what is selected.
TEST_F(TabStripTest, TapSelectsThePositionNamedByTheIndexNotNecessarilyTheTappedTab) {
    tabs[0]->setIndex(2);
    QTest::mouseClick(tabs[0], Qt::LeftButton);
    EXPECT_EQ(states(), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(reported, (std::vector<unsigned>{2}));
}

// The accent bar is 4 pixels high: rows h-1 to h-4 are brand blue and row h-5 is not. barRect puts
// the bar on the rect's bottom edge, so y 10 plus height 20 gives a bottom of 30 and a bar at y
// 26.
TEST_F(TabStripTest, SelectedTabHasTheAccentBarAlongItsBottomAndABlueTitle) {
    control.select(0);
    const int h = tabs[0]->height();
    EXPECT_EQ(pixel(*tabs[0], 3, h - 1), color::brandBlue());
    EXPECT_EQ(pixel(*tabs[0], 3, h - 4), color::brandBlue());
    EXPECT_NE(pixel(*tabs[0], 3, h - 5), color::brandBlue());
    EXPECT_NE(pixel(*tabs[1], 3, h - 1), color::brandBlue());
    EXPECT_EQ(CustomTabItem::barRect(QRect(0, 10, 50, 20)), QRect(0, 26, 50, 4));
    EXPECT_EQ(CustomTabCell::titleColor(true), color::brandBlue());
    EXPECT_NEAR(CustomTabCell::titleColor(false).redF(), 0.25, 1e-4);  // calibrated white 0.25
    EXPECT_NEAR(CustomTabCell::titleColor(false).blueF(), 0.25, 1e-4);
}

// The threadsafe style runs the death test in a freshly started copy of the test binary. Selecting
// position 0 on a control with no views must abort with a message that contains "outside".
TEST(TabStripDeathTest, PositionOutsideTheViewsStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CustomTabControl c;
            c.select(0);
        },
        "outside");
}

// ------------------------------------------------------------ progress overlay

class ProgressTest : public testing::Test {
protected:
    // The button and the field sit inside an EventIgnorableView so the overlay can switch off
    // their input. The window is made active and exposed first so that clicks and focus changes
    // reach real widgets.
    void SetUp() override {
        window.resize(300, 200);
        auto* layout = new QVBoxLayout(&window);
        content = new EventIgnorableView(&window);
        auto* inner = new QVBoxLayout(content);
        button = new QPushButton("Send", content);
        field = new QLineEdit(content);
        inner->addWidget(button);
        inner->addWidget(field);
        layout->addWidget(content);
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    QWidget window;
    EventIgnorableView* content = nullptr;
    QPushButton* button = nullptr;
    QLineEdit* field = nullptr;
    // Timers scheduled by the overlay only fire when the test calls advance(), and pending()
    // counts those not yet fired.
    test::FakeTimers timers;
};

// While shown, the overlay covers the whole window, makes the content ignore input and takes focus
// onto its hidden key responder. The count and text labels stay hidden, and a click on the button
// is dropped until stop() gives input back.
TEST_F(ProgressTest, CoversTheWindowBlocksInputAndRestoresItOnStop) {
    Progress progress(timers);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    progress.start(content, &window);
    ASSERT_TRUE(progress.isShown());
    EXPECT_EQ(progress.view()->geometry(), window.rect());
    EXPECT_TRUE(content->ignore());
    EXPECT_TRUE(progress.activity()->isAnimating());
    EXPECT_FALSE(progress.count()->isVisible());
    EXPECT_FALSE(progress.progressText()->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), progress.hiddenKeyResponder());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicks, 0);
    // 40 % black over the whole window.
    const QColor dim = QColor(window.grab().toImage().pixel(2, 2));
    // The dimmed pixel must be darker than the window's plain palette colour, so the overlay is
    // drawn over the content and not under it.
    EXPECT_LT(dim.lightness(), QColor(window.palette().color(QPalette::Window)).lightness());
    // The overlay follows the window's size after start, not only at the moment it was shown.
    window.resize(320, 240);
    EXPECT_EQ(progress.view()->geometry(), window.rect());

    progress.stop();
    EXPECT_FALSE(progress.isShown());
    EXPECT_FALSE(content->ignore());
    EXPECT_FALSE(progress.activity()->isAnimating());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
}

TEST_F(ProgressTest, CompleteShowsOneHundredPercentThenStopsAfter01Seconds) {
    Progress progress(timers);
    progress.complete();  // never started: nothing
    progress.stop();
    EXPECT_EQ(timers.pending(), 0);
    progress.start(nullptr, &window);
    progress.complete();
    EXPECT_EQ(progress.count()->text(), "100%");
    EXPECT_FALSE(progress.count()->isVisible());
    progress.complete();  // a second stop is scheduled and finds it hidden
    timers.advance(0.099);
    EXPECT_TRUE(progress.isShown());
    timers.advance(0.001);
    EXPECT_FALSE(progress.isShown());
    // Runs the second scheduled stop, which finds the overlay already hidden and changes nothing.
    timers.advance(1.0);
    // Started again after it stopped.
    progress.start(content, &window);
    EXPECT_TRUE(progress.isShown());
    // A start while the overlay is shown keeps it shown.
    progress.start(content, &window);  // while shown: only hides the labels
    EXPECT_TRUE(progress.isShown());
}

// Destroying a Progress while it is shown clears the content's ignore flag, so the screen does not
// stay blocked.
TEST_F(ProgressTest, ReleasingAShownOverlayGivesTheScreenItsInputBack) {
    {
        Progress progress(timers);
        progress.start(content, &window);
        EXPECT_TRUE(content->ignore());
    }
    EXPECT_FALSE(content->ignore());
}

// The covered window is deleted while a stop is still pending. The overlay then reports itself
// hidden, and both the pending stop and a later explicit stop must run without touching the
// deleted view.
TEST(ProgressLifetime, CoveredWindowGoingFirstLeavesNothingBehind) {
    test::FakeTimers timers;
    Progress progress(timers);
    auto* window = new EventIgnorableWindow;
    window->show();
    progress.start(window, window);
    progress.complete();
    delete window;  // takes the dimming view with it
    EXPECT_FALSE(progress.isShown());
    timers.advance(0.1);  // the pending stop finds nothing to do
    progress.stop();
}

// -------------------------------------------------------------------- windows

TEST(KeepInside, PullsSidesInWithLeftAndBottomWinning) {
    // Each side that lies outside the bounds is pulled back in. When the frame is wider than the
    // bounds, its left edge is put on the left; when it is taller, its bottom goes on the bottom,
    // e.g. y = 800 - 900 = -100.
    const QRectF bounds(0, 0, 1000, 800);
    struct Case {
        QRectF frame, expected;
    };
    const Case cases[] = {
        {{900, 100, 200, 100}, {800, 100, 200, 100}},  // past the right edge
        {{-50, 100, 200, 100}, {0, 100, 200, 100}},    // past the left edge
        {{100, 750, 200, 100}, {100, 700, 200, 100}},  // past the bottom
        {{100, -30, 200, 100}, {100, 0, 200, 100}},    // past the top
        {{-10, 10, 1200, 100}, {0, 10, 1200, 100}},    // wider: left edge on the left
        {{10, -10, 100, 900}, {10, -100, 100, 900}},   // taller: bottom edge on the bottom
        {{100, 100, 200, 100}, {100, 100, 200, 100}},  // inside: unchanged
    };
    // The frame's origin is streamed with a failure so the failing row can be told apart.
    for (const Case& c : cases)
        EXPECT_EQ(keepInsideRect(c.frame, bounds), c.expected) << c.frame.x() << "," << c.frame.y();
}

// Until a pan begins, constrainFrameRect returns an empty rect and panTo is ignored. After
// beginPan at (150,150), moving to (170,160) shifts the window by (20,10), so its top-left goes
// from (100,100) to (120,110).
TEST(MovableWindowTest, DragMovesByTheMouseDeltaAndStaysInside) {
    MovableWindow w(test::windowSystem());
    w.setGeometry(100, 100, 200, 100);
    EXPECT_EQ(w.constrainFrameRect(QRect(5, 5, 50, 50)), QRect(0, 0, 0, 0));
    w.panTo(QPointF(500, 500));  // no press yet: ignored
    EXPECT_EQ(w.geometry().topLeft(), QPoint(100, 100));
    w.beginPan(QPointF(150, 150));
    EXPECT_EQ(w.constrainFrameRect(QRect(5, 5, 50, 50)), QRect(5, 5, 50, 50));
    w.panTo(QPointF(170, 160));
    EXPECT_EQ(w.geometry().topLeft(), QPoint(120, 110));
    // A pan 5000 points to the right stops with the window's right edge on the bounding frame's
    // right edge; both sides use x + width, so the check does not depend on QRect::right()'s
    // off-by-one.
    const QRect b = w.boundingFrame();
    w.panTo(QPointF(150 + 5000, 150));
    EXPECT_EQ(w.geometry().x() + w.geometry().width(), b.x() + b.width());
}

// A window that places itself and takes no keyboard (the camera picture,
// the desktop controller) bypasses the window manager only on XWayland,
// where a compositor such as sway centres the windows it manages; on X11 and
// on Qt's Wayland platform it stays a managed window.
TEST(MovableWindowTest, OnXWaylandAWindowWithoutKeyboardBypassesTheWindowManager) {
    // The two flag sets differ only in WindowDoesNotAcceptFocus, which is what marks a window that
    // takes no keyboard.
    const Qt::WindowFlags panel = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus;
    const Qt::WindowFlags typing = Qt::Tool | Qt::FramelessWindowHint;
    struct Case {
        SessionKind kind;
        bool onXWayland;
        Qt::WindowFlags flags;
        bool bypasses;
    };
    // Of the four cases, only the Wayland session running under XWayland with the no-keyboard
    // flags expects the bypass hint.
    for (const Case& c :
         {Case{SessionKind::X11, false, panel, false}, Case{SessionKind::Wayland, true, panel, true},
          Case{SessionKind::Wayland, true, typing, false}, Case{SessionKind::Wayland, false, panel, false}}) {
        DisplaySession session;
        session.kind = c.kind;
        session.onXWayland = c.onXWayland;
        const Qt::WindowFlags flags = MovableWindow::placeableFlags(c.flags, session);
        EXPECT_EQ(flags.testFlag(Qt::X11BypassWindowManagerHint), c.bypasses)
            << session.describe() << (c.flags.testFlag(Qt::WindowDoesNotAcceptFocus) ? " without keyboard" : "");
        // placeableFlags may add the bypass hint but must leave every other flag exactly as it was
        // given.
        EXPECT_EQ(flags & ~Qt::WindowFlags(Qt::X11BypassWindowManagerHint), c.flags);
    }
}

// A press at (20,20) lands inside the view at (10,10), and a move to (60,40) shifts it by (40,20)
// to (50,30). A move to (900,900) is clamped to the 300x200 parent less the view's 50x50 size,
// which gives (250,150).
TEST(MoveableViewTest, DragStaysInsideTheParent) {
    QWidget parent;
    parent.resize(300, 200);
    MoveableView view(&parent);
    view.setGeometry(10, 10, 50, 50);
    parent.show();
    QTest::mousePress(parent.windowHandle(), Qt::LeftButton, {}, QPoint(20, 20));
    QTest::mouseMove(parent.windowHandle(), QPoint(60, 40));
    EXPECT_EQ(view.geometry().topLeft(), QPoint(50, 30));
    QTest::mouseMove(parent.windowHandle(), QPoint(900, 900));
    EXPECT_EQ(view.geometry(), QRect(250, 150, 50, 50));
    QTest::mouseRelease(parent.windowHandle(), Qt::LeftButton, {}, QPoint(900, 900));
}

TEST(EventIgnorableWindowTest, DropsKeysAndClicksWhileIgnoring) {
    EventIgnorableWindow w;
    auto* layout = new QVBoxLayout(&w);
    auto* button = new QPushButton("Go", &w);
    auto* field = new QLineEdit(&w);
    layout->addWidget(button);
    layout->addWidget(field);
    w.show();
    QApplication::setActiveWindow(&w);
    // The field has focus, so with ignoring switched off the typed keys land in it and the test
    // can tell dropped keys from keys sent elsewhere.
    field->setFocus();
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    // While ignoring, both the click and the key presses are dropped; after setIgnore(false) the
    // same input goes through.
    w.setIgnore(true);
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::keyClicks(field, "abc");
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(field->text(), "");
    w.setIgnore(false);
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::keyClicks(field, "abc");
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(field->text(), "abc");
    EXPECT_EQ(w.palette().color(QPalette::Window), QColor(Qt::white));
}

// ------------------------------------------------------------ small controls

TEST(SpinnableButtonTest, OneTurnAtATimeWhileSpinAndStopsAtTheStartAngle) {
    // updateSpinning does nothing until spin is set. Calling it twice while spinning still leaves
    // a single turn animation, so turns never overlap.
    SpinnableButton b;
    b.updateSpinning();
    EXPECT_FALSE(b.isTurning());  // spin not set
    b.setSpin(true);
    b.updateSpinning();
    b.updateSpinning();
    EXPECT_EQ(b.findChildren<QVariantAnimation*>().size(), 1);
    auto* turn = b.findChild<QVariantAnimation*>();
    // Halfway through a 1000 ms turn the rotation reads 180 degrees.
    turn->setCurrentTime(500);
    EXPECT_DOUBLE_EQ(b.rotation(), 180.0);
    turn->setCurrentTime(1000);  // the end of a turn starts the next while spinning
    EXPECT_TRUE(b.isTurning());
    // The finished turn is removed through deferred deletion, so posted deletes are flushed before
    // counting; otherwise the old animation would still be found next to the new one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the finished turn goes
    ASSERT_EQ(b.findChildren<QVariantAnimation*>().size(), 1);
    // Switching spin off does not cut the running turn: it ends at 1000 ms, and only then does the
    // button stop turning, back at rotation 0.
    b.setSpin(false);
    EXPECT_TRUE(b.isTurning());  // the running turn ends first
    turn = b.findChild<QVariantAnimation*>();
    turn->setCurrentTime(1000);
    EXPECT_FALSE(b.isTurning());
    EXPECT_DOUBLE_EQ(b.rotation(), 0.0);  // at rest at the start angle
}

// fraction divides the value by the span of the range without subtracting the minimum, so 30 over
// 20..60 gives 30 / 40 = 0.75. The progressed part keeps the bar's x and takes that share of its
// width (200 * 0.25 = 50), and the knob is inset 2.5 on every side (20 - 5 = 15).
TEST(CustomSliderTest, SplitIsValueOverTheRangeAndTheKnobIsInsetBy25) {
    EXPECT_FLOAT_EQ(CustomSliderCell::fraction(25, 0, 100), 0.25f);
    EXPECT_FLOAT_EQ(CustomSliderCell::fraction(30, 20, 60), 0.75f);  // not (30-20)/40
    EXPECT_EQ(CustomSliderCell::progressedRect(QRectF(10, 0, 200, 4), 0.25f), QRectF(10, 0, 50, 4));
    EXPECT_EQ(CustomSliderCell::knobOval(QRectF(0, 0, 20, 20)), QRectF(2.5, 2.5, 15, 15));
    CustomSlider s;
    s.setRange(0, 100);
    s.setValue(25);
    s.setProgressed(QColor(255, 0, 0));
    s.setRemaining(QColor(0, 255, 0));
    s.resize(216, 24);
    const QImage image = s.grab().toImage();
    const QRectF bar = s.barRect();
    // Samples taken 5 pixels inside each end of the bar: the left end, below 25 %, shows the
    // progressed colour and the right end shows the remaining colour.
    EXPECT_EQ(QColor(image.pixel(int(bar.x() + 5), int(bar.center().y()))), QColor(255, 0, 0));
    EXPECT_EQ(QColor(image.pixel(int(bar.right() - 5), int(bar.center().y()))), QColor(0, 255, 0));
}

// Clicking before the closures are set must do nothing. Once they are set, each button calls only
// its own closure, once per click.
TEST(ToolbarOptionTest, ButtonsCallTheirClosuresOnlyWhenSet) {
    ToolbarOption t;
    t.sync()->click();
    t.web()->click();
    int sync = 0, web = 0;
    t.syncAction = [&] { ++sync; };
    t.openWeb = [&] { ++web; };
    t.sync()->click();
    t.web()->click();
    EXPECT_EQ(sync, 1);
    EXPECT_EQ(web, 1);
    t.resize(120, 40);
    // The pixel near the top middle is the strip's brand-blue bar.
    EXPECT_EQ(pixel(t, 60, 2), color::brandBlue());
}

// The strip's two buttons look like two, and each says what it does (it
// looked like one "Web" button that did two things).
TEST(ToolbarOptionTest, TheTwoButtonsArePartedAndNamed) {
    ToolbarOption t;
    t.resize(102, 40);
    t.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&t));
    EXPECT_EQ(t.sync()->toolTip().toStdString(), "Sync with your cloud library");
    EXPECT_EQ(t.web()->toolTip().toStdString(), "Open your videos in the web app");
    // The divider's x must fall strictly between the sync button's right edge and the web button's
    // left edge, and a reddish line must be drawn at that column.
    const int x = t.dividerX();
    EXPECT_GT(x, t.sync()->geometry().right());
    EXPECT_LT(x, t.web()->geometry().left());
    const QColor line(t.grab().toImage().pixel(x, 20));
    EXPECT_GT(line.red(), 150) << "no line between the buttons";
}

// The "Web" button stays white text on the blue bar after a click, under the
// pointer and pressed: never a light panel that hides the text.
TEST(ToolbarOptionTest, TheWebButtonStaysReadableInEveryState) {
    ToolbarOption t;
    t.resize(240, 40);
    t.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&t));
    auto* web = t.web();
    QTest::mouseClick(web, Qt::LeftButton);
    // After a click the web button does not keep keyboard focus, which is one of the states
    // checked for readability.
    EXPECT_FALSE(web->hasFocus());
    // Counts the share of near-white pixels (every channel above 200) inside the web button's
    // rect. Above 0 means the white text is drawn; below 0.35 means the button is not covered by a
    // light panel.
    const auto lightShare = [&] {
        const QImage image = t.grab().toImage();
        const QRect r = web->geometry();
        int light = 0, all = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) {
                const QColor c(image.pixel(x, y));
                light += c.red() > 200 && c.green() > 200 && c.blue() > 200;
                ++all;
            }
        return double(light) / all;
    };
    struct Case {
        const char* name;
        bool underMouse, down;
    };
    for (const Case c :
         {Case{"after the click", false, false}, Case{"under the pointer", true, false}, Case{"pressed", true, true}}) {
        // The hover and pressed states are set directly on the button rather than by moving a real
        // pointer, so each case is repeatable.
        web->setAttribute(Qt::WA_UnderMouse, c.underMouse);
        web->setDown(c.down);
        EXPECT_LT(lightShare(), 0.35) << c.name << ": white on white";
        EXPECT_GT(lightShare(), 0.0) << c.name << ": the white text is there";
    }
    // Releases the pressed state so the button does not stay down when the test ends.
    web->setDown(false);
}

// A press and release on the same point is a tap. The same pair with a one-pixel move in between
// counts as a drag: no tap is reported and shouldNotifyTap stays false afterwards.
TEST(TappableViewTest, ReportsATapOnlyWithoutADrag) {
    TappableView v;
    v.resize(100, 100);
    v.show();
    int taps = 0;
    v.didTap = [&] { ++taps; };
    QTest::mousePress(v.windowHandle(), Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mouseRelease(v.windowHandle(), Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(taps, 1);
    QTest::mousePress(v.windowHandle(), Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mouseMove(v.windowHandle(), QPoint(11, 10));
    QTest::mouseRelease(v.windowHandle(), Qt::LeftButton, {}, QPoint(11, 10));
    EXPECT_EQ(taps, 1);
    EXPECT_FALSE(v.shouldNotifyTap());
}

// --------------------------------------------------------------- small views

TEST(PageControlTest, DotsEvery20PointsAndTheActiveOneMidGray) {
    // Dots are 10x10 and start every 20 points, so dot 2 starts at x 40. With page 1 active, x 25
    // lies in the middle dot and x 5 in the first.
    PageControl pc;
    pc.setNumberOfPages(3);
    pc.setActivePage(1);
    const auto dots = pc.dotRects();
    ASSERT_EQ(dots.size(), 3u);
    EXPECT_EQ(dots[2], QRectF(40, 0, 10, 10));
    pc.resize(60, 10);
    EXPECT_EQ(pixel(pc, 25, 5), PageControl::activeColor());
    EXPECT_EQ(pixel(pc, 5, 5), PageControl::otherColor());
    // An active page past the last dot leaves every dot in the other colour. With zero pages there
    // are no dot rects at all.
    pc.setActivePage(7);  // outside: every dot the other colour
    EXPECT_EQ(pixel(pc, 25, 5), PageControl::otherColor());
    pc.setNumberOfPages(0);
    EXPECT_TRUE(pc.dotRects().empty());
}

// The filled part is progress times the full width from the left, e.g. 0.5 of 200 gives 100, so x
// 90 is filled and x 110 is not.
TEST(ColoredProgressTest, FillsProgressOfTheRedrawnWidth) {
    EXPECT_EQ(ColoredProgress::filledRect(QRectF(0, 0, 200, 4), 0.5f), QRectF(0, 0, 100, 4));
    EXPECT_EQ(ColoredProgress::filledRect(QRectF(0, 0, 200, 4), 0.0f).width(), 0.0);
    EXPECT_EQ(ColoredProgress::filledRect(QRectF(0, 0, 200, 4), 1.0f).width(), 200.0);
    ColoredProgress p;
    p.setProgressColor(QColor(255, 0, 0));
    p.setProgress(0.5f);
    p.resize(200, 4);
    EXPECT_EQ(pixel(p, 90, 2), QColor(255, 0, 0));
    EXPECT_NE(pixel(p, 110, 2), QColor(255, 0, 0));
}

// Hiding the view before any spinner is set must not fail. After that, the spinner animates
// exactly while the view is visible.
TEST(BufferViewTest, SpinnerTurnsExactlyWhileShown) {
    QWidget parent;
    BufferView view(&parent);
    view.setVisible(false);  // no spinner yet: no failure
    auto* spinner = new ActivityIndicator(&view);
    view.setProgress(spinner);
    view.setVisible(true);
    EXPECT_TRUE(spinner->isAnimating());
    view.setVisible(false);
    EXPECT_FALSE(spinner->isAnimating());
}

// Setting clipsToBounds to true prints nothing, while false prints the exact read-only message to
// stdout. backgroundColor stays empty until one is set.
TEST(ViewShims, ClipsToBoundsIsReadOnlyAndSaysSo) {
    QWidget v;
    testing::internal::CaptureStdout();
    view::setClipsToBounds(&v, true);
    view::setClipsToBounds(&v, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't set clipsToBounds to false. Property is Read-only\n");
    EXPECT_EQ(view::backgroundColor(&v), std::nullopt);
    view::setBackgroundColor(&v, QColor(Qt::red));
    EXPECT_EQ(view::backgroundColor(&v), QColor(Qt::red));
    v.setGeometry(0, 0, 20, 10);
    // Centring a 20x10 view on (50,50) puts its top-left at (50 - 10, 50 - 5) = (40,45).
    view::setCenter(&v, QPointF(50, 50));
    EXPECT_EQ(v.geometry(), QRect(40, 45, 20, 10));
    EXPECT_EQ(view::center(&v), QPointF(50, 50));
}

// The image is scaled to cover the view and the overhang is cropped evenly. A 200x100 image in a
// square view keeps 100x100 from x 50; a 100x200 image in a 2:1 view keeps 100x50 from y (200 -
// 50) / 2 = 75.
TEST(AspectFillImageViewTest, CropsTheOverhangKeepingTheRatio) {
    EXPECT_EQ(AspectFillImageView::sourceRect(QSizeF(200, 100), QSizeF(100, 100)), QRectF(50, 0, 100, 100));
    EXPECT_EQ(AspectFillImageView::sourceRect(QSizeF(100, 200), QSizeF(100, 50)), QRectF(0, 75, 100, 50));
}

// ------------------------------------------------------------ drawn backgrounds

TEST(DrawnBackgrounds, FillsAndGradientsHaveTheirColours) {
    // Each background is 101 pixels tall, so rows 0 and 100 are its top and bottom. The red
    // channel is checked at the top within 2 and the blue channel at the bottom within 3, which
    // leaves room for gradient rounding.
    struct Case {
        DrawnBackground* view;
        QColor top, bottom;
    };
    // The owned pointers keep every view alive through the loop; owned[1] is the DockFrame used
    // for the corner check after it.
    std::vector<std::unique_ptr<DrawnBackground>> owned;
    auto make = [&](DrawnBackground* v) {
        owned.emplace_back(v);
        v->resize(40, 101);
        return v;
    };
    const Case cases[] = {
        {make(new PelmarotBrandGradient), QColor(143, 133, 251), color::brandBlue()},
        {make(new DockFrame), QColor(54, 54, 54), color::gray40()},
        {make(new PelmarotWhiteBackground), Qt::white, Qt::white},
        {make(new StudioBackground), color::gray40(), color::gray40()},
        {make(new TipsView), QColor(251, 247, 230), QColor(251, 247, 230)},
        {make(new VideoOptionsLine), QColor(42, 42, 42), QColor(42, 42, 42)},
        {make(new VideoOptionsBackground), QColor(65, 65, 65), QColor(65, 65, 65)},
        {make(new NotificationBackground), color::gray240(), color::gray240()},
    };
    for (const Case& c : cases) {
        const QImage image = c.view->grab().toImage();
        EXPECT_LE(std::abs(QColor(image.pixel(20, 0)).red() - c.top.red()), 2);
        EXPECT_LE(std::abs(QColor(image.pixel(20, 100)).blue() - c.bottom.blue()), 3);
    }
    // Masked 9 pt corners for the dock frame only.
    EXPECT_EQ(qAlpha(owned[1]->grab().toImage().pixel(0, 0)) < 255 ||
                  QColor(owned[1]->grab().toImage().pixel(0, 0)) != QColor(54, 54, 54),
              true);
    // A rounded brand gradient uses a 5-point radius without masking to its bounds. The menu
    // background has no radius until it is layer-backed, and then 9.
    PelmarotBrandGradient rounded;
    rounded.setRoundedCorner(true);
    EXPECT_EQ(rounded.cornerRadius(), 5.0);
    EXPECT_FALSE(rounded.masksToBounds());
    MenuOptionsBackground menu;
    EXPECT_EQ(menu.cornerRadius(), 0.0);
    menu.setLayerBacked(true);
    EXPECT_EQ(menu.cornerRadius(), 9.0);
}

// ---------------------------------------------------------- auto-hiding views

TEST(ViewAutoHideHandlerTest, ShowRestartsTheDelayFromTheLastCall) {
    // Creating the handler unhides the view but starts its alpha at 0. A second show(5) at 3 s
    // restarts the delay: 7.9 s after the first call it is still fully shown, and the hide comes 5
    // s after the second call, leaving no hide pending.
    QWidget view;
    view.hide();
    test::FakeTimers timers;
    ViewAutoHideHandler handler(&view, timers);
    EXPECT_FALSE(view.isHidden());
    EXPECT_DOUBLE_EQ(handler.alpha(), 0.0);
    handler.show(5.0f);
    EXPECT_DOUBLE_EQ(handler.targetAlpha(), 1.0);
    timers.advance(3.0);
    handler.show(5.0f);
    timers.advance(4.9);  // 7.9 s after the first call, 4.9 after the second
    EXPECT_DOUBLE_EQ(handler.targetAlpha(), 1.0);
    timers.advance(0.1);
    EXPECT_DOUBLE_EQ(handler.targetAlpha(), 0.0);
    EXPECT_FALSE(handler.hasPendingHide());
}

// hide() with no timer running sets the target alpha to 0 at once. show(0) still goes through a
// timer, so the hide only happens when a zero advance fires it.
TEST(ViewAutoHideHandlerTest, HideWithoutATimerAndAZeroDelay) {
    QWidget view;
    test::FakeTimers timers;
    ViewAutoHideHandler handler(&view, timers);
    handler.hide();
    EXPECT_DOUBLE_EQ(handler.targetAlpha(), 0.0);
    handler.show(0.0f);
    EXPECT_DOUBLE_EQ(handler.targetAlpha(), 1.0);
    timers.advance(0.0);
    EXPECT_DOUBLE_EQ(handler.targetAlpha(), 0.0);
    handler.show(5.0f);
    // The fade runs over the default duration.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // earlier fades go
    auto* fade = view.findChild<QPropertyAnimation*>();
    ASSERT_NE(fade, nullptr);
    EXPECT_EQ(fade->duration(), 250);
    fade->setCurrentTime(250);
    EXPECT_DOUBLE_EQ(handler.alpha(), 1.0);
}

// Destroying the handler cancels its pending hide, so pending() reads 0 and the view is left
// visible.
TEST(ViewAutoHideHandlerTest, ReleasedHandlerLeavesTheViewAndItsTimerDoesNothing) {
    QWidget view;
    test::FakeTimers timers;
    auto handler = std::make_unique<ViewAutoHideHandler>(&view, timers);
    handler->show(5.0f);
    handler.reset();
    timers.advance(10.0);  // no crash, nothing runs
    EXPECT_EQ(timers.pending(), 0);
    EXPECT_FALSE(view.isHidden());
}

}  // namespace
}  // namespace pm
