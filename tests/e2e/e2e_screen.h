// What the screen shows: pictures of parts of it, kept beside the test
// program or read pixel by pixel.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>

#include <algorithm>
#include <cstdlib>

namespace pm::e2e {

inline void savePicture(const QRect& area, const QString& name) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QRect clipped = area.adjusted(-10, -10, 10, 10).intersected(screen->geometry());
    const QPixmap picture = screen->grabWindow(0, clipped.x(), clipped.y(), clipped.width(), clipped.height());
    EXPECT_TRUE(picture.save(QCoreApplication::applicationDirPath() + QLatin1Char('/') + name)) << name.toStdString();
}

// The picture `area` of the screen (root coordinates) shows now.
inline QImage grabScreenArea(const QRect& area) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || area.isEmpty()) return {};
    return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

// The share of the pixels of `area` (root coordinates) within `tolerance` of
// `colour`, the three differences summed.
inline double shareOfScreenNear(const QRect& area, const QColor& colour, int tolerance) {
    const QImage picture = grabScreenArea(area);
    if (picture.isNull()) return 0;
    int near = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QColor c = picture.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                    std::abs(c.blue() - colour.blue()) <=
                tolerance)
                ++near;
        }
    return double(near) / std::max(1, picture.width() * picture.height());
}

}  // namespace pm::e2e
