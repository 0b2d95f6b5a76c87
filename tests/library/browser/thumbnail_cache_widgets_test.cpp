// The grid's picture decoder keeps what a cell shows, never more than the
// cell's pixels, and refuses pictures whose claimed size is absurd.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QPainter>

#include <chrono>

#include "library/browser/damaged_pictures.h"
#include "library/browser/ui/thumbnail_cache.h"

namespace pm {
namespace {

QByteArray bytes(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

// A picture of `size`, red on its left half and blue on its right.
QByteArray halves(QSize size, const char* format = "PNG") {
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(QRect(0, 0, size.width() / 2, size.height()), Qt::red);
    p.fillRect(QRect(size.width() / 2, 0, size.width() - size.width() / 2, size.height()), Qt::blue);
    p.end();
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return out;
}

// A JPEG stored 40 x 30 whose EXIF orientation turns it upright to 30 x 40.
QByteArray turnedJpeg() {
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::green);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    // An APP1 segment: "Exif", a big-endian TIFF header and one entry,
    // Orientation (0x0112) = 6 (turn a quarter clockwise).
    const char app1[] =
        "\xff\xe1\x00\x22"
        "Exif\x00\x00"
        "MM\x00\x2a\x00\x00\x00\x08"
        "\x00\x01"
        "\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00"
        "\x00\x00\x00\x00";
    jpeg.insert(2, QByteArray(app1, sizeof app1 - 1));
    return jpeg;
}

// A progressive JPEG of `size` whose last scan is written `repeats` more
// times before its end: each repeat refines the whole picture again.
QByteArray progressiveJpeg(QSize size, int repeats = 0) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::green);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "JPEG");
    writer.setProgressiveScanWrite(true);
    if (!writer.write(image)) return {};
    const qsizetype lastScan = jpeg.lastIndexOf(QByteArrayLiteral("\xff\xda"));
    const qsizetype end = jpeg.lastIndexOf(QByteArrayLiteral("\xff\xd9"));
    if (lastScan < 0 || end < lastScan) return {};
    const QByteArray scan = jpeg.mid(lastScan, end - lastScan);
    for (int i = 0; i < repeats; ++i) jpeg.insert(end, scan);
    return jpeg;
}

TEST(ThumbnailCacheDecode, KeepsWhatTheCellShowsAtMostTheCellsPixels) {
    const QSize cell = ThumbnailCache::pictureSize();
    struct Case {
        const char* name;
        QByteArray picture;
        QSize kept;  // empty: refused
    };
    const Case cases[] = {
        // A 16:9 picture: its middle with the cell's shape, scaled down.
        {"full HD", halves({1920, 1080}), cell},
        // The JPEG reader clips and scales while it decodes.
        {"full HD JPEG", halves({1920, 1080}, "JPEG"), cell},
        // Smaller than the cell: kept as it is (painting scales it up).
        {"small", halves({100, 60}), {99, 60}},
        // Cut in its stored orientation, then turned upright: the cell's shape.
        {"turned JPEG", turnedJpeg(), {30, 18}},
        // A progressive JPEG as encoders write it (ten scans), and one whose
        // last scan repeats: each repeat cost as much as a picture, and the
        // size a thumbnail may have allowed minutes of work.
        {"progressive JPEG", progressiveJpeg({160, 90}), {148, 90}},
        {"progressive JPEG, 90 more scans", progressiveJpeg({160, 90}, 90), {148, 90}},
        {"progressive JPEG, 91 more scans", progressiveJpeg({160, 90}, 91), {}},
        {"progressive 8K JPEG, 3000 more scans", progressiveJpeg({7680, 4320}, 3000), {}},
        // A drawing costs what its contents ask, whatever size it claims (and
        // may hold such JPEGs of its own).
        {"SVG",
         QByteArray("<svg xmlns='http://www.w3.org/2000/svg' width='100' height='60'>"
                    "<rect width='100' height='60' fill='red'/></svg>"),
         {}},
        // Far from the cell's shape: only the middle pixels the cell shows.
        // Scaled up to cover the cell first, these took 571 MB and 1.2 GB.
        {"1 x 600 PGM", bytes(test::tallGreyPgm()), {1, 1}},
        {"4000 x 1 BMP", bytes(test::runLengthBmp(4000, 1, true)), {1, 1}},
        {"1 x 4000 BMP", bytes(test::runLengthBmp(1, 4000)), {1, 1}},
        // Sides or pixels no thumbnail has, claimed by 64 bytes.
        {"30000 x 200 BMP", bytes(test::runLengthBmp(30000, 200)), {}},
        {"12000 x 12000 BMP", bytes(test::runLengthBmp(12000, 12000)), {}},
        {"no picture", QByteArray("not a picture"), {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto start = std::chrono::steady_clock::now();
        const QImage image = ThumbnailCache::decode(tc.picture);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
        if (tc.kept.isEmpty()) {
            EXPECT_TRUE(image.isNull());
            continue;
        }
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), tc.kept);
        EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
    }
    // The cut keeps the picture's middle: red on the left, blue on the right.
    const QImage hd = ThumbnailCache::decode(halves({1920, 1080}));
    ASSERT_FALSE(hd.isNull());
    EXPECT_EQ(hd.pixelColor(10, cell.height() / 2), QColor(Qt::red));
    EXPECT_EQ(hd.pixelColor(cell.width() - 10, cell.height() / 2), QColor(Qt::blue));
    const QImage jpeg = ThumbnailCache::decode(halves({1920, 1080}, "JPEG"));
    ASSERT_FALSE(jpeg.isNull());
    EXPECT_GT(jpeg.pixelColor(10, cell.height() / 2).red(), 200);
    EXPECT_GT(jpeg.pixelColor(cell.width() - 10, cell.height() / 2).blue(), 200);
    EXPECT_EQ(ThumbnailCache::decode(bytes(test::tallGreyPgm())).pixelColor(0, 0), QColor(128, 128, 128));
    EXPECT_EQ(ThumbnailCache::decode(bytes(test::runLengthBmp(4000, 1, true))).pixelColor(0, 0), QColor(128, 128, 128));
}

}  // namespace
}  // namespace pm
