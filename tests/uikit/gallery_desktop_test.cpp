// The gallery on the test desktop: every control is drawn (none blank), and
// the screenshot is kept as a test artifact.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QTest>

#include "gallery/kit_gallery.h"
#include "support/test_util.h"
#include "uikit/custom_button.h"
#include "uikit/dropdown.h"
#include "uikit/test_window_stack.h"
#include "uikit/window_stack.h"

namespace pm {
namespace {

bool isUniform(const QImage& image, const QRect& area, QRgb* colour) {
    const QRgb first = image.pixel(area.topLeft());
    *colour = first;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixel(x, y) != first) return false;
    return true;
}

TEST(KitGalleryOnTheDesktop, EveryControlIsDrawn) {
    KitGallery gallery;
    gallery.move(20, 20);
    // Other test programs share the desktop and open large windows of their
    // own (a studio covers the screen): the gallery stays above them.
    gallery.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    gallery.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&gallery));
    test::runMainLoopFor(std::chrono::milliseconds(600));  // fonts, layout, first frames of spinners
    gallery.raise();
    test::runMainLoopFor(std::chrono::milliseconds(100));

    // What the X server shows of the window, not only what the widgets paint.
    QScreen* screen = gallery.screen();
    ASSERT_NE(screen, nullptr);
    const QImage shot = screen->grabWindow(gallery.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(shot.isNull());
    const qreal dpr = shot.width() / qreal(gallery.width());

    const QString dir = QStringLiteral(PM_UIKIT_ARTIFACT_DIR);
    QDir().mkpath(dir);
    const QString file = dir + QStringLiteral("/kit-gallery.png");
    ASSERT_TRUE(shot.save(file));
    std::printf("gallery screenshot: %s\n", file.toUtf8().constData());

    ASSERT_GE(gallery.samples().size(), 50u);
    const QRgb page = KitGallery::pageColor().rgb();
    for (const auto& sample : gallery.samples()) {
        SCOPED_TRACE(sample.name.toStdString());
        ASSERT_TRUE(sample.widget->isVisible());
        const QRect local(sample.widget->mapTo(&gallery, QPoint(0, 0)), sample.widget->size());
        const QRect area = QRect(QPoint(int(local.left() * dpr), int(local.top() * dpr)),
                                 QSize(int(local.width() * dpr), int(local.height() * dpr)))
                               .intersected(shot.rect());
        ASSERT_FALSE(area.isEmpty());
        QRgb colour = 0;
        const bool uniform = isUniform(shot, area, &colour);
        if (sample.solidFill) {
            EXPECT_TRUE(!uniform || (colour & 0xFFFFFF) != (page & 0xFFFFFF)) << "fill not drawn";
        } else {
            EXPECT_FALSE(uniform) << "blank area";
        }
    }
}

// A drop-down opened on the real display: its menu window floats at level 30
// beside the arrow, is drawn, and reports its cancellation after the delay.
TEST(DropdownOnTheDesktop, MenuWindowFloatsAtItsLevelAndIsDrawn) {
    QWidget base;
    base.setGeometry(300, 300, 320, 120);
    auto* dropdown = new CustomDropdown(test::windowStack(), &base);
    dropdown->setGeometry(20, 20, 260, 40);
    dropdown->makeStandardParts("MicOn", "MicOff", "Microphone", "Off");
    dropdown->setToggleState(true);
    dropdown->setMenuNibName("DeviceMenuView");
    dropdown->setMenuPosition("bottom");
    DropdownMenuItems items;
    items.push_back(std::make_shared<SimpleMenuItem>("a", "Built-in Microphone"));
    items.push_back(std::make_shared<SimpleMenuItem>("b", "USB Audio Device"));
    dropdown->menuItems = items;
    dropdown->selectedIdentifier = {"b"};
    base.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&base));
    dropdown->showMenu();
    Menu* menu = dropdown->dropdownMenu();
    ASSERT_NE(menu, nullptr);
    QWidget* window = menu->menuWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(test::windowStack().level(window), 30);
    const QRect arrow(dropdown->dropdown()->mapToGlobal(QPoint(0, 0)), dropdown->dropdown()->size());
    EXPECT_EQ(window->geometry().top(), arrow.y() + arrow.height());
    EXPECT_EQ(window->geometry().x() + window->geometry().width(), arrow.x() + arrow.width() + 10);
    test::runMainLoopFor(std::chrono::milliseconds(200));

    const QImage shot = window->screen()
                            ->grabWindow(0, window->x(), window->y(), window->width(), window->height())
                            .toImage()
                            .convertToFormat(QImage::Format_RGB32);
    const QString dir = QStringLiteral(PM_UIKIT_ARTIFACT_DIR);
    QDir().mkpath(dir);
    ASSERT_TRUE(shot.save(dir + QStringLiteral("/dropdown-menu.png")));
    QRgb colour = 0;
    EXPECT_FALSE(isUniform(shot, shot.rect(), &colour));

    menu->cancel();
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return dropdown->dropdownMenu() == nullptr; }, std::chrono::seconds(5)));
    EXPECT_FALSE(dropdown->dropdown()->toggleState());
}

}  // namespace
}  // namespace pm
