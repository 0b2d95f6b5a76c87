// Drop-down menus: anchoring, sizing, closing and the delayed reports.
// Clicks go through the window, as real ones do, so the menu watches them.
#define QTEST_QPA_MOUSE_HANDLING
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <QVBoxLayout>

#include "uikit/custom_button.h"
#include "uikit/dropdown.h"
#include "uikit/kit.h"
#include "uikit/menu.h"
#include "uikit/test_window_stack.h"
#include "uikit/text_fields.h"
#include "uikit_fakes.h"

namespace pm {
namespace {

// Identifiers are "id0", "id1", and so on, unlike the plain-number identifiers the gallery uses.
DropdownMenuItems devices(std::initializer_list<const char*> titles) {
    DropdownMenuItems items;
    int n = 0;
    for (const char* t : titles) items.push_back(std::make_shared<SimpleMenuItem>(QString("id%1").arg(n++), t));
    return items;
}

// A bottom menu anchors at the button's bottom-right corner (100 + 20, 50 + 10) = (120, 60); a top
// menu anchors at its top-left corner. Raw position names are case-sensitive, so "Bottom" is
// rejected.
TEST(MenuGeometry, AnchorIsBottomRightForBottomAndTopLeftForTop) {
    const QRect button(100, 50, 20, 10);  // right edge 120, bottom edge 60
    EXPECT_EQ(Menu::anchorPoint(button, MenuPosition::bottom), QPoint(120, 60));
    EXPECT_EQ(Menu::anchorPoint(button, MenuPosition::top), QPoint(100, 50));
    EXPECT_EQ(menuPositionFromRawValue("bottom"), MenuPosition::bottom);
    EXPECT_EQ(menuPositionFromRawValue("top"), MenuPosition::top);
    EXPECT_EQ(menuPositionFromRawValue("Bottom"), std::nullopt);
    EXPECT_EQ(rawValue(MenuPosition::top), "top");
}

// An empty menu is 57 × 30 with its right edge 10 past the anchor, which gives x = 300 − 57 + 10 =
// 253. Each item adds 50 to the height. The width grows by the widest title's rounded-up advance
// plus 3.
TEST(DeviceMenuViewGeometry, FrameHangsBelowTheAnchorAndGrowsWithItems) {
    DeviceMenuView view;
    EXPECT_EQ(view.containerFrameFor(QPoint(300, 200)), QRect(300 - 57 + 10, 200, 57, 30));
    view.setItems(devices({"Built-in Microphone", "USB Audio", "Headset"}));
    const int m = view.maxTitleWidth();
    const QFontMetricsF metrics(menuFont());
    EXPECT_EQ(m, int(std::ceil(metrics.horizontalAdvance("Built-in Microphone"))) + 3);
    const QRect frame = view.containerFrameFor(QPoint(300, 200));
    EXPECT_EQ(frame.height(), 180);  // 3 x 50 + 30
    EXPECT_EQ(frame.width(), m + 57);
    EXPECT_EQ(frame.top(), 200);                     // top edge on the anchor
    EXPECT_EQ(frame.x() + frame.width(), 300 + 10);  // right edge 10 past it
    view.show();
    EXPECT_EQ(view.columnWidth(), m + 37);
}

// With two identifiers given, only the first one's row (id2, row 2) is marked. A tap reports the
// marked row's identifier. With no marked row a tap does nothing, and an unknown identifier marks
// no row.
TEST(DeviceMenuView, MarksOnlyTheFirstChosenIdentifierAndReportsTaps) {
    DeviceMenuView view;
    view.setItems(devices({"A", "B", "C"}));
    view.setSelectedItem({"id2", "id0"});
    QStringList reported;
    view.setSelected([&](const QString& id) { reported << id; });
    view.show();
    const auto rows = view.table()->selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().row(), 2);
    EXPECT_TRUE(reported.isEmpty());  // marking sends no report
    view.tapOnMenu();
    EXPECT_EQ(reported, QStringList{"id2"});
    view.table()->clearSelection();
    view.tapOnMenu();  // no row: ignored, the menu stays open
    EXPECT_EQ(reported.size(), 1);
    view.setSelectedItem({"nothing"});
    view.show();
    EXPECT_TRUE(view.table()->selectionModel()->selectedRows().isEmpty());
}

// Below: x = 400 − 160 = 240 and y = 100 − 15 = 85. At an anchor of 550, a menu placed below would
// end at 535 + 124 = 659, past the 600-pixel bottom, so it flips upwards to y = 550 − 15 − 124 =
// 411.
TEST(MediaMenuViewGeometry, OpensBelowOrFlipsUpWhenItWouldLeaveTheVisibleArea) {
    const QRect visible(0, 0, 800, 600);
    const QSize size(160, 124);
    // Below-left, overlapping the button by 15.
    EXPECT_EQ(MediaMenuView::frameFor(QPoint(400, 100), size, visible), QRect(240, 85, 160, 124));
    // Near the bottom: upwards, its bottom edge 15 above the anchor.
    const QRect up = MediaMenuView::frameFor(QPoint(400, 550), size, visible);
    EXPECT_EQ(up, QRect(240, 550 - 15 - 124, 160, 124));
    EXPECT_EQ(up.y() + up.height(), 550 - 15);
}

// Entry buttons with tags 1 to 3 report "1", "2" and "3". release() avoids a double free, because
// the parent widget already deletes the view.
TEST(MediaMenuView, ReportsEntryTagsAsDecimalText) {
    QWidget parent;
    std::unique_ptr<MenuContentView> view(makeMenuContent("MyVideoMediaMenu", &parent));
    ASSERT_TRUE(view);
    auto* media = dynamic_cast<MediaMenuView*>(view.get());
    ASSERT_TRUE(media);
    QStringList reported;
    media->setSelected([&](const QString& id) { reported << id; });
    for (int tag : {1, 2, 3}) media->entryButton(tag)->click();
    EXPECT_EQ(reported, (QStringList{"1", "2", "3"}));
    EXPECT_EQ(makeMenuContent("NoSuchMenu", &parent), nullptr);
    view.release();  // owned by `parent`
}

// A 400 × 300 window at (100, 100) with one child widget to receive outside clicks. Each menu made
// here hangs from a 20 × 20 button at (300, 10) in the window's coordinates.
class MenuTest : public testing::Test {
protected:
    void SetUp() override {
        base.resize(400, 300);
        base.move(100, 100);
        auto* layout = new QVBoxLayout(&base);
        other = new QWidget(&base);
        other->setMinimumSize(100, 100);
        layout->addWidget(other);
        base.show();
        base.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&base));
    }
    std::unique_ptr<Menu> makeMenu() {
        auto menu = std::make_unique<Menu>(stack, devices({"One", "Two"}), QStringList{"id1"}, &base, "DeviceMenuView",
                                           MenuPosition::bottom, QRect(300, 10, 20, 20));
        // Records whether the menu window was still visible when the report arrived. menu_ is set
        // only by the tests that check this.
        menu->selected = [this](const QString& id) {
            chosen << id;
            windowVisibleAtReport = menu_ && menu_->menuWindow()->isVisible();
        };
        menu->canceled = [this] {
            ++cancels;
            windowVisibleAtReport = menu_ && menu_->menuWindow()->isVisible();
        };
        return menu;
    }

    // The menu waits on the timers of the stack it is made in.
    test::FakeTimers timers;
    // Declared after timers because members are built in declaration order and the stack needs the
    // timers already built.
    WindowStack stack{test::windowSystem(), timers};
    QWidget base;
    QWidget* other = nullptr;
    Menu* menu_ = nullptr;
    QStringList chosen;
    int cancels = 0;
    bool windowVisibleAtReport = true;
};

// The anchor is the button's bottom-right corner, (300 + 20, 10 + 20) = (320, 30) in the window.
// Two items give a height of 2 × 50 + 30 = 130.
TEST_F(MenuTest, WindowHangsFromTheButtonsBottomRightCorner) {
    auto menu = makeMenu();
    menu->show();
    QWidget* window = menu->menuWindow();
    ASSERT_TRUE(window->isVisible());
    const QPoint anchor = base.mapToGlobal(QPoint(320, 30));
    EXPECT_EQ(window->geometry().top(), anchor.y());
    EXPECT_EQ(window->geometry().x() + window->geometry().width(), anchor.x() + 10);
    EXPECT_EQ(window->geometry().height(), 2 * 50 + 30);
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(window->testAttribute(Qt::WA_TranslucentBackground));
}

// Cancelling hides the window and stops listening at once, but the report waits exactly 0.15 s:
// nothing at 0.149 s, one report at 0.150 s. A second cancel on a closed menu adds nothing.
TEST_F(MenuTest, CancelReportsOnce015SecondsAfterTheWindowWentAway) {
    auto menu = makeMenu();
    menu_ = menu.get();
    menu->show();
    menu->cancel();
    EXPECT_FALSE(menu->menuWindow()->isVisible());
    EXPECT_FALSE(menu->isListening());
    timers.advance(0.149);
    EXPECT_EQ(cancels, 0);
    timers.advance(0.001);
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(windowVisibleAtReport);
    menu->cancel();  // closed already: nothing further
    timers.advance(1.0);
    EXPECT_EQ(cancels, 1);
}

// A choice from the content hides the window immediately but reaches `selected` only after the
// same 0.15 s delay, and it counts as no cancellation.
TEST_F(MenuTest, ChoiceFromTheContentIsReportedAfterTheDelay) {
    auto menu = makeMenu();
    menu_ = menu.get();
    menu->show();
    menu->menuView()->selected()("id0");
    EXPECT_FALSE(menu->menuWindow()->isVisible());
    EXPECT_TRUE(chosen.isEmpty());
    timers.advance(0.15);
    EXPECT_EQ(chosen, QStringList{"id0"});
    EXPECT_EQ(cancels, 0);
    EXPECT_FALSE(windowVisibleAtReport);
}

// Destroying the menu during the delay suppresses the pending report.
TEST_F(MenuTest, ReleasedMenuReportsNothing) {
    auto menu = makeMenu();
    menu->show();
    menu->cancel();
    menu.reset();
    timers.advance(1.0);
    EXPECT_EQ(cancels, 0);
}

// Outside clicks are seen through the window, so the click both closes the menu and still reaches
// the button (clicked is 1). It is reported as one cancellation after the delay.
TEST_F(MenuTest, ClickInAnotherWindowClosesAndStillReachesItsTarget) {
    auto menu = makeMenu();
    menu_ = menu.get();
    menu->show();
    QWidget* window = menu->menuWindow();
    // A click inside the menu window leaves it open.
    QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(menu->isClosed());
    CustomButton target(&base);
    target.setGeometry(10, 10, 40, 40);
    target.show();
    int clicked = 0;
    QObject::connect(&target, &QAbstractButton::clicked, [&] { ++clicked; });
    QTest::mouseClick(&target, Qt::LeftButton);
    EXPECT_TRUE(menu->isClosed());
    EXPECT_EQ(clicked, 1);
    timers.advance(0.15);
    EXPECT_EQ(cancels, 1);
}

// Escape sent to the owning window closes the menu; the cancellation is still reported only after
// the delay.
TEST_F(MenuTest, EscapeClosesTheMenuAndReportsOneCancellation) {
    auto menu = makeMenu();
    menu_ = menu.get();
    menu->show();
    QApplication::setActiveWindow(&base);
    QTest::keyClick(base.windowHandle(), Qt::Key_Escape);
    EXPECT_TRUE(menu->isClosed());
    timers.advance(0.15);
    EXPECT_EQ(cancels, 1);
}

// Same timer and stack declaration order as MenuTest. selectionChange also records whether the
// arrow was still on when the choice arrived.
class DropdownTest : public testing::Test {
protected:
    void SetUp() override {
        window.resize(300, 200);
        dropdown = new CustomDropdown(stack, &window);
        dropdown->setGeometry(10, 10, 240, 40);
        dropdown->makeStandardParts("MicOn", "MicOff", "On", "Off");
        dropdown->setMenuNibName("DeviceMenuView");
        dropdown->setMenuPosition("bottom");
        dropdown->willShowMenu = [this] { ++willShow; };
        dropdown->selectionChange = [this](const QString& id) {
            chosen << id;
            arrowOnAtChange = dropdown->dropdown()->toggleState();
        };
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void pressArrow() { QTest::mouseClick(dropdown->dropdown(), Qt::LeftButton); }

    // The menus it opens wait on the timers of its stack.
    test::FakeTimers timers;
    WindowStack stack{test::windowSystem(), timers};
    QWidget window;
    CustomDropdown* dropdown = nullptr;
    int willShow = 0;
    QStringList chosen;
    bool arrowOnAtChange = false;
};

// With no items, willShowMenu runs but no menu opens. Items filled inside that callback are used
// by the same press.
TEST_F(DropdownTest, PressWithoutItemsOnlyAsksForThem) {
    pressArrow();
    EXPECT_EQ(willShow, 1);
    EXPECT_EQ(dropdown->dropdownMenu(), nullptr);
    // The owner may fill the items while being asked.
    dropdown->willShowMenu = [this] {
        ++willShow;
        dropdown->menuItems = devices({"Cam"});
    };
    pressArrow();
    EXPECT_EQ(willShow, 2);
    EXPECT_NE(dropdown->dropdownMenu(), nullptr);
}

// The arrow switches to its "On" image while the menu is open, and the menu view receives the
// drop-down's selected identifiers. A second request still calls willShowMenu (count 2) but keeps
// the same menu.
TEST_F(DropdownTest, OneMenuAtATimeAndTheArrowShowsItsOnImageWhileOpen) {
    dropdown->menuItems = devices({"A", "B"});
    dropdown->selectedIdentifier = {"id1"};
    EXPECT_EQ(dropdown->dropdown()->imageName(), "MenuDropdown");
    pressArrow();
    Menu* first = dropdown->dropdownMenu();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(dropdown->dropdown()->toggleState());
    EXPECT_EQ(dropdown->dropdown()->imageName(), "MenuDropdownOn");
    EXPECT_EQ(first->menuView()->selectedItem(), QStringList{"id1"});
    dropdown->showMenu();  // a second press while open
    EXPECT_EQ(willShow, 2);
    EXPECT_EQ(dropdown->dropdownMenu(), first);
}

// The choice arrives 0.15 s later while the arrow is still on. Only after that does the arrow turn
// off and the menu pointer clear. selectedIdentifier stays untouched.
TEST_F(DropdownTest, ChoiceIsPassedOnBeforeTheArrowTurnsOff) {
    dropdown->menuItems = devices({"A", "B"});
    pressArrow();
    dropdown->dropdownMenu()->menuView()->selected()("id1");
    EXPECT_TRUE(chosen.isEmpty());
    timers.advance(0.15);
    EXPECT_EQ(chosen, QStringList{"id1"});
    EXPECT_TRUE(arrowOnAtChange);
    EXPECT_FALSE(dropdown->dropdown()->toggleState());
    EXPECT_EQ(dropdown->dropdown()->imageName(), "MenuDropdown");
    EXPECT_EQ(dropdown->dropdownMenu(), nullptr);
    EXPECT_TRUE(dropdown->selectedIdentifier.isEmpty());  // the owner decides
}

// The second press closes the menu, but the pointer stays set until the 0.15 s delay ends. The
// press is counted but opens nothing new, and no choice is reported.
TEST_F(DropdownTest, ArrowClickWhileOpenClosesTheMenuWithoutReopeningIt) {
    dropdown->menuItems = devices({"A", "B"});
    pressArrow();
    Menu* menu = dropdown->dropdownMenu();
    ASSERT_NE(menu, nullptr);
    pressArrow();  // cancels first, then reaches the arrow while the menu is still set
    EXPECT_EQ(willShow, 2);
    EXPECT_EQ(dropdown->dropdownMenu(), menu);
    EXPECT_TRUE(menu->isClosed());
    timers.advance(0.15);
    EXPECT_EQ(dropdown->dropdownMenu(), nullptr);
    EXPECT_FALSE(dropdown->dropdown()->toggleState());
    EXPECT_TRUE(chosen.isEmpty());
}

// Toggle state picks the button's image and the title text, and disabling the drop-down disables
// both the button and the arrow.
TEST_F(DropdownTest, ToggleStateAndEnabledReachTheParts) {
    dropdown->setToggleState(true);
    EXPECT_EQ(dropdown->button()->imageName(), "MicOn");
    EXPECT_EQ(dropdown->title()->text(), "On");
    dropdown->setToggleState(false);
    EXPECT_EQ(dropdown->button()->imageName(), "MicOff");
    EXPECT_EQ(dropdown->title()->text(), "Off");
    dropdown->setEnabled(false);
    EXPECT_FALSE(dropdown->button()->isEnabled());
    EXPECT_FALSE(dropdown->dropdown()->isEnabled());
}

// "threadsafe" makes the death test re-run the test binary in the child process. An unknown
// position name such as "left" must end the process with a message containing "position".
TEST(DropdownDeathTest, OpeningWithoutAValidPositionStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            QWidget w;
            auto* d = new CustomDropdown(test::windowStack(), &w);
            d->makeStandardParts("MicOn", "MicOff", "On", "Off");
            d->setMenuNibName("DeviceMenuView");
            d->setMenuPosition("left");
            d->menuItems = devices({"A"});
            d->showMenu();
        },
        "position");
}

}  // namespace
}  // namespace pm
