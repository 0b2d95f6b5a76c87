// Text fields, the link field and the modal alert.
#define QTEST_QPA_MOUSE_HANDLING
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/desktop_shell.h"
#include "support/support_fakes.h"
#include "uikit/colors.h"
#include "uikit/link_field.h"
#include "uikit/localized.h"
#include "uikit/modal_alert.h"
#include "uikit/test_window_stack.h"
#include "uikit/text_fields.h"
#include "uikit/window_stack.h"

namespace pm {
namespace {

// ---------------------------------------------------------------- text fields

TEST(FileNameFieldTest, ReturnLeavesNothingSelectedAndTheCaretAtTheEnd) {
    // Runs once with no modifier and once with Shift held, so the field must collapse the
    // selection whatever modifier comes with Return. Selecting all, moving the caret to 0 and
    // selecting all again leaves the whole name selected. Only a key release is sent, so the field
    // has to act on the release of Return.
    for (Qt::KeyboardModifiers mods : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::ShiftModifier)}) {
        FileNameField field;
        field.setText("Pelmarot-clip");
        field.show();
        field.selectAll();
        field.setCursorPosition(0);
        field.selectAll();
        QTest::keyRelease(&field, Qt::Key_Return, mods);
        EXPECT_FALSE(field.hasSelectedText());
        EXPECT_EQ(field.cursorPosition(), field.text().size());
    }
}

// On a 120 by 28 field, the pixels at rows 0 and 1 in the middle column, and the left edge at mid
// height, must all be the brand blue. This gives a frame two pixels thick along the top and
// present on the left side.
TEST(FileNameFieldTest, DrawsA2PointBrandBlueFrame) {
    FileNameField field;
    field.resize(120, 28);
    const QImage image = field.grab().toImage();
    EXPECT_EQ(QColor(image.pixel(60, 0)), color::brandBlue());
    EXPECT_EQ(QColor(image.pixel(60, 1)), color::brandBlue());
    EXPECT_EQ(QColor(image.pixel(0, 14)), color::brandBlue());
}

// A fresh toggle starts off and has empty keys, so its text is empty. Changing the state alone
// leaves the old text in place. Only updateAppearance() replaces the text and colour with the
// localized key and colour of the current state.
TEST(ToggleTextFieldTest, ShowsTheLocalisedKeyAndColourOfTheStateAfterUpdate) {
    ToggleTextField t;
    t.updateAppearance();
    EXPECT_EQ(t.text(), "");  // empty keys: empty text
    t.setOn("Quit");
    t.setOff("Cancel");
    t.setOnColor(Qt::red);
    t.setOffColor(Qt::green);
    t.updateAppearance();
    EXPECT_EQ(t.text(), localized("Cancel"));
    EXPECT_EQ(t.textColor(), QColor(Qt::green));
    t.setToggleState(true);
    EXPECT_EQ(t.text(), localized("Cancel"));  // not refreshed yet
    t.updateAppearance();
    EXPECT_EQ(t.text(), localized("Quit"));
    EXPECT_EQ(t.textColor(), QColor(Qt::red));
}

// The label has the button's exact geometry and is raised above it. The click at (50, 30) in
// window coordinates therefore lands on both. Exactly one click on the button shows that the label
// passes the press and release through to the widget behind it.
TEST(TapIgnoreTextFieldTest, ClickOnTheLabelPressesTheButtonBehindIt) {
    QWidget window;
    window.resize(200, 100);
    auto* button = new QPushButton("Behind", &window);
    button->setGeometry(10, 10, 150, 50);
    auto* label = new TapIgnoreTextField(&window);
    label->setText("over the button");
    label->setGeometry(10, 10, 150, 50);
    label->raise();
    window.show();
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(50, 30));
    EXPECT_EQ(clicks, 1);
}

// Uses the desktop's own shell rather than a fake. open() must return false for a script scheme
// and for text that is not an address.
TEST(HyperlinkTest, OpensOnlyWebAddresses) {
    // The desktop's own handler, as on a user's desktop: it refuses these.
    FreedesktopShell shell;
    Hyperlink link(shell);
    link.setPath("javascript:alert(1)");
    EXPECT_FALSE(link.open());
    link.setPath("not an address");
    EXPECT_FALSE(link.open());
}

// A click opens the link through the shell the link was handed, and only there.
TEST(HyperlinkTest, OpensThroughTheShellItIsHanded) {
    // The link is given only shell, so other must stay empty. A click at (10, 10) inside the 80 by
    // 20 link records exactly one opened address.
    test::FakeShell shell, other;
    Hyperlink link(shell);
    link.setPath("https://127.0.0.1/faqs");
    link.resize(80, 20);
    link.show();
    QTest::mouseClick(&link, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(shell.opened, (std::vector<std::string>{"https://127.0.0.1/faqs"}));
    EXPECT_TRUE(other.opened.empty());
}

TEST(PlaceHolderTextViewTest, PlaceholderOnlyWhileEmptyAndInsetBy8) {
    PlaceHolderTextView view;
    EXPECT_EQ(view.placeholderString(), localized("Your question..."));
    EXPECT_EQ(view.placeholderColor(), QColor(Qt::gray));
    // The placeholder rectangle is inset 8 on the left and on the right only. A 100 by 50
    // rectangle becomes x 8, width 100 - 16 = 84, with the same top and height.
    EXPECT_EQ(view.placeholderRect(QRectF(0, 0, 100, 50)), QRectF(8, 0, 84, 50));
    view.resize(200, 100);
    view.show();
    view.grab();
    // grab() forces a paint, so the draw counter must grow while the view is empty. After text is
    // set, a further paint must leave the counter where it was.
    const int drawsEmpty = view.placeholderDraws();
    EXPECT_GT(drawsEmpty, 0);
    view.setPlainText("How do I share?");
    view.grab();
    EXPECT_EQ(view.placeholderDraws(), drawsEmpty);
}

// ----------------------------------------------------------------- link field

class LinkFieldTest : public testing::Test {
protected:
    // Each tap on the link is recorded in taps so the tests can count taps and check which link
    // was reported. The field is shown so that layout, link rectangles and real mouse events work.
    void SetUp() override {
        field.resize(400, 40);
        field.setLink("app://web-app");
        field.didTapLink = [this](const QString& link) { taps << link; };
        field.show();
    }
    // Looks for a format run that starts and ends exactly at the given range and has a pure blue
    // foreground. A blue run of any other extent does not count.
    bool isLinkColoured(int from, int length) const {
        for (const auto& f : field.attributedText().formats) {
            if (f.start == from && f.length == length && f.format.foreground().color() == QColor(0, 0, 255))
                return true;
        }
        return false;
    }

    LinkField field;
    QStringList taps;
};

TEST_F(LinkFieldTest, OnlyTheLinkPhraseIsBlueAndClickable) {
    field.setText("Open the web application to share");
    field.setLinkPhrase("web");
    // "Open " is 5 units and "the " is 4, so "web" starts at 9 and is 3 long.
    ASSERT_EQ(field.linkRange(), std::make_pair(9, 3));
    EXPECT_TRUE(isLinkColoured(9, 3));
    const auto rects = field.linkRects();
    ASSERT_EQ(rects.size(), 1u);
    field.handleClick(rects[0].center());
    // A point one unit inside the top left corner still counts as a hit. The third point, 20 to
    // the right of the rectangle, is outside the margin, so only two taps are recorded.
    field.handleClick(rects[0].topLeft() + QPointF(1, 1));  // within the 3-point margin
    field.handleClick(QPointF(rects[0].right() + 20, rects[0].center().y()));
    EXPECT_EQ(taps, (QStringList{"app://web-app", "app://web-app"}));
    // A real click goes through mouse-up.
    QTest::mouseClick(field.windowHandle(), Qt::LeftButton, {}, rects[0].center().toPoint());
    EXPECT_EQ(taps.size(), 3);
}

TEST_F(LinkFieldTest, AbsentPhraseGivesPlainTextAndNoClicks) {
    field.setText("Nothing to click here");
    field.setLinkPhrase("web");
    EXPECT_EQ(field.linkRange(), std::nullopt);
    // Without the phrase, the text carries a single format run and no blue range. linkRects()
    // still returns one rectangle, but it is null, so no point can hit it.
    EXPECT_EQ(field.attributedText().formats.size(), 1);
    const auto rects = field.linkRects();
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_TRUE(rects[0].isNull());
    field.handleClick(QPointF(0, 0));
    EXPECT_TRUE(taps.isEmpty());
    // An empty phrase also gives no range.
    field.setLinkPhrase("");
    EXPECT_EQ(field.linkRange(), std::nullopt);
}

TEST_F(LinkFieldTest, FirstOccurrenceOnlyAndCountedInUtf16Units) {
    field.setText("web and web");
    field.setLinkPhrase("web");
    // With the phrase twice in the text, only the first one, at 0, becomes the link.
    EXPECT_EQ(field.linkRange(), std::make_pair(0, 3));
    field.setText(QString::fromUtf8("\xF0\x9F\x8E\xA5\xF0\x9F\x8E\xA5 the web"));  // two astral characters
    field.setLinkPhrase("web");
    // The expected start 9 counts each of the two characters as two UTF-16 units: 4 units, then
    // the 5 units of " the ".
    EXPECT_EQ(field.linkRange(), std::make_pair(9, 3));
    EXPECT_TRUE(isLinkColoured(9, 3));
    // The rectangle lies over "web": right of the start of "the".
    EXPECT_GT(field.linkRects()[0].left(), 30);
}

TEST_F(LinkFieldTest, IconPhraseBecomesBlanksWithTheImageDrawnOverIt) {
    field.setText("Press <icon> for more");
    field.iconPhrase = "<icon>";
    field.iconName = QString("MediaMenu");
    field.setLinkPhrase("<icon>");
    // The icon phrase is replaced in the shown text by eight spaces. The blue run the test expects
    // starts at 6 and has the phrase's own length of 6.
    EXPECT_EQ(field.attributedText().text, "Press " + QString(8, QLatin1Char(' ')) + " for more");
    EXPECT_TRUE(isLinkColoured(6, 6));
    const QRectF r = field.linkRects()[0];
    field.handleClick(r.center());
    EXPECT_EQ(taps.size(), 1);
    const QImage image = field.grab().toImage();
    bool drawn = false;
    for (int x = int(r.left()); x < int(r.left()) + 24 && !drawn; ++x)
        drawn = QColor(image.pixel(x, int(r.top()) + 3 + 12)) != QColor(image.pixel(1, 1));
    EXPECT_TRUE(drawn);
    // An image name that does not resolve must still paint without crashing.
    field.iconName = QString("NotAnImage");  // no image, no failure
    field.grab();
}

// ---------------------------------------------------------------- modal alert

class ModalAlertTest : public testing::Test {
protected:
    // Answers the alerts run with `observer` with `act` once they run.
    void answerWith(std::function<void(QMessageBox&)> act) {
        // Records the button titles and both texts as soon as the alert is handed over. It queues
        // act with a zero timer so that act runs only after the alert's event loop is running.
        // Because the alert is the timer's context, the queued act is dropped if the alert is
        // destroyed first.
        observer = [this, act](QMessageBox& box) {
            QMessageBox* alert = &box;
            titles.clear();
            for (QAbstractButton* b : box.buttons()) titles << b->text();
            text = box.text();
            informative = box.informativeText();
            QTimer::singleShot(0, alert, [alert, act] { act(*alert); });
        };
    }

    AlertObserver observer;
    QStringList titles;
    QString text, informative;
};

TEST_F(ModalAlertTest, OneOkButtonByDefaultAndReturnPressesIt) {
    bool modal = false, aboveFloating = false;
    answerWith([&](QMessageBox& box) {
        // The alert must be modal to the whole application and sit at a window level above the
        // notification level.
        modal = box.isModal() && box.windowModality() == Qt::ApplicationModal;
        aboveFloating = test::windowStack().level(&box) > WindowLevel::notification.rawValue;
        QTest::keyClick(&box, Qt::Key_Return);
    });
    EXPECT_EQ(runModalAlert(test::windowStack(), observer, AlertStyle::warning, QString("Recording failed"), ""),
              kAlertFirstButtonReturn);
    EXPECT_EQ(titles, QStringList{localized("OK")});
    EXPECT_EQ(text, "Recording failed");
    EXPECT_EQ(informative, "");
    EXPECT_TRUE(modal);
    EXPECT_TRUE(aboveFloating);
}

TEST_F(ModalAlertTest, SecondaryIsDefaultMovesReturnToTheSecondButtonWhateverItsValue) {
    // Passing the flag at all, true or false, makes Return answer with the second button. The call
    // at the end, which leaves the flag out, keeps Return on the first button.
    for (bool flag : {true, false}) {
        answerWith([](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); });
        EXPECT_EQ(runModalAlert(test::windowStack(), observer, AlertStyle::critical, QString("Quit?"), "Busy",
                                QString("Cancel"), QString("Quit"), flag),
                  kAlertSecondButtonReturn);
        EXPECT_EQ(titles, (QStringList{localized("Quit"), localized("Cancel")}));
    }
    // Even with Return moved to the second button, clicking the button at index 0 still answers
    // with the first-button value.
    answerWith([](QMessageBox& box) { box.buttons().at(0)->click(); });
    EXPECT_EQ(runModalAlert(test::windowStack(), observer, AlertStyle::critical, QString("Quit?"), "Busy",
                            QString("Cancel"), QString("Quit"), true),
              kAlertFirstButtonReturn);
    // Without the flag Return stays on the first button.
    answerWith([](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); });
    EXPECT_EQ(runModalAlert(test::windowStack(), observer, AlertStyle::informational, std::nullopt, "x",
                            QString("Cancel"), QString("Retry")),
              kAlertFirstButtonReturn);
}

// A short title and a sentence of text (the delete confirmation): the box is
// wide enough for the sentence on one or two lines, not a narrow column.
TEST_F(ModalAlertTest, ASentenceUnderAShortTitleKeepsToOneOrTwoLines) {
    int lines = 0, boxWidth = 0;
    const QString sentence = QStringLiteral("The video is deleted from this computer and from your cloud library.");
    answerWith([&](QMessageBox& box) {
        auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        // The lines the sentence needs at the width the text was given.
        if (label && label->width() > 0)
            lines = (label->fontMetrics().horizontalAdvance(label->text()) + label->width() - 1) / label->width();
        boxWidth = box.width();
        // Clicks the button at index 1 only to close the alert. The answer itself is not checked.
        box.buttons().at(1)->click();
    });
    runModalAlert(test::windowStack(), observer, AlertStyle::informational, QString("Delete video?"), sentence,
                  QString("Cancel"), QString("Delete"), true);
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 2) << "the sentence wraps over " << lines << " lines";
    EXPECT_LT(boxWidth, 900);
}

// The alert opened over a window: the call returns at once, the alert blocks
// clicks into its own window only (a tray menu or another window still takes
// them), and its answer arrives through the callback, as runModalAlert()
// would have returned it.
TEST_F(ModalAlertTest, AnAlertOverAWindowBlocksOnlyThatWindowAndAnswersLater) {
    struct Case {
        const char* name;
        std::function<void(QMessageBox&)> act;
        int expected;
    };
    // Return gives the first-button answer. Escape, a click on the second button, and closing the
    // box all give the second-button answer.
    const Case cases[] = {
        {"Return", [](QMessageBox& b) { QTest::keyClick(&b, Qt::Key_Return); }, kAlertFirstButtonReturn},
        {"Escape", [](QMessageBox& b) { QTest::keyClick(&b, Qt::Key_Escape); }, kAlertSecondButtonReturn},
        {"second button", [](QMessageBox& b) { b.buttons().at(1)->click(); }, kAlertSecondButtonReturn},
        {"closed", [](QMessageBox& b) { b.close(); }, kAlertSecondButtonReturn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget owner, other;
        auto* ownerButton = new QPushButton(QStringLiteral("Owner"), &owner);
        auto* otherButton = new QPushButton(QStringLiteral("Other"), &other);
        int ownerClicks = 0, otherClicks = 0;
        QObject::connect(ownerButton, &QPushButton::clicked, [&] { ++ownerClicks; });
        QObject::connect(otherButton, &QPushButton::clicked, [&] { ++otherClicks; });
        owner.resize(300, 200);
        other.resize(300, 200);
        other.move(400, 0);
        owner.show();
        other.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
        std::vector<int> answers;
        // openWindowAlert returns the box at once instead of running a loop. The QPointer lets the
        // test see the box disappear once it is deleted.
        QPointer<QMessageBox> box = openWindowAlert(
            test::windowStack(), &owner, AlertStyle::informational, QString("Upload failed"), "The service stopped.",
            QString("UploadCancel"), QString("Retry"), std::nullopt, [&](int answer) { answers.push_back(answer); });
        ASSERT_TRUE(box);
        EXPECT_TRUE(answers.empty()) << "answered before anybody did";
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box.data()));
        // Each button's centre is mapped into its top-level window's coordinates, because the
        // clicks are sent to the window handles.
        const QPoint ownerAt = ownerButton->mapTo(&owner, ownerButton->rect().center());
        const QPoint otherAt = otherButton->mapTo(&other, otherButton->rect().center());
        QTest::mouseClick(owner.windowHandle(), Qt::LeftButton, {}, ownerAt);
        QTest::mouseClick(other.windowHandle(), Qt::LeftButton, {}, otherAt);
        QApplication::processEvents();
        EXPECT_EQ(ownerClicks, 0) << "the alert's own window took a click";
        EXPECT_EQ(otherClicks, 1) << "another window was blocked";
        // The answer arrives only after events are processed following the action, and it arrives
        // exactly once.
        c.act(*box);
        QApplication::processEvents();
        EXPECT_EQ(answers, std::vector<int>{c.expected});
        // Runs the pending deferred deletions, so a box that deleted itself later is gone now and
        // the QPointer reads null.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(box.isNull()) << "the closed alert stays";
    }
}

TEST(ModalAlertDeathTest, DefaultSecondButtonWithoutOneStops) {
    // The threadsafe style runs the death case in a freshly started copy of the test program
    // rather than a forked copy of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Asks for the second button as default while passing no second title. The call must end the
    // process with a message containing "second".
    EXPECT_DEATH(
        runModalAlert(test::windowStack(), AlertStyle::warning, QString("t"), "m", std::nullopt, std::nullopt, true),
        "second");
}

}  // namespace
}  // namespace pm
