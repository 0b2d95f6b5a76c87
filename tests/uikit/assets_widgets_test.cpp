// Colours, the image catalogue, image operations, strings and fonts.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QGuiApplication>
#include <QPainter>

#include "uikit/colors.h"
#include "uikit/image_asset.h"
#include "uikit/kit.h"
#include "uikit/localized.h"

namespace pm {
namespace {

struct Rgb {
    int r, g, b;
};

// Each colour channel is compared as a fraction of 255 to within 1e-6; alpha is a fraction passed
// in directly.
void expectColor(const QColor& c, Rgb want, double alpha = 1.0) {
    EXPECT_NEAR(c.redF(), want.r / 255.0, 1e-6);
    EXPECT_NEAR(c.greenF(), want.g / 255.0, 1e-6);
    EXPECT_NEAR(c.blueF(), want.b / 255.0, 1e-6);
    EXPECT_NEAR(c.alphaF(), alpha, 2e-5);  // QColor keeps 16 bits a channel
}

// Every named colour against its exact 0–255 components, all opaque.
TEST(Colors, NamedColoursHaveTheirExactComponents) {
    const std::vector<std::pair<QColor, Rgb>> table = {
        {color::brandBlue(), {57, 64, 224}},  {color::lavender(), {203, 206, 255}},   {color::gray68(), {68, 68, 68}},
        {color::midGray(), {127, 127, 128}},  {color::dustyViolet(), {103, 98, 166}}, {color::gray40(), {40, 40, 40}},
        {color::gray240(), {240, 240, 240}},  {color::gray44(), {44, 44, 44}},        {color::gray52(), {52, 52, 52}},
        {color::paleGray(), {237, 235, 235}}, {color::errorRed(), {216, 35, 70}},
    };
    for (const auto& [c, want] : table) expectColor(c, want);
}

TEST(Colors, HexReadsRgbaOnlyWhenTheTopByteIsSet) {
    // The top byte is set, so this reads as RRGGBBAA: grey 64 with alpha 160/255, about 0.627.
    expectColor(color::fromHex(0x404040A0), {64, 64, 64}, 160 / 255.0);
    expectColor(color::fromHex(0xFFFFFFFF), {255, 255, 255});
    // Zero and 0x3940E0 have a zero top byte, so they read as opaque 0xRRGGBB.
    expectColor(color::fromHex(0), {0, 0, 0});
    expectColor(color::fromHex(0x3940E0), {57, 64, 224});
    // Red 0 written as RRGGBBAA has a zero top byte: read as 0xRRGGBB, so the
    // green byte becomes red.
    expectColor(color::fromHex(0x0011FF80), {0x11, 0xFF, 0x80});
    // fromRGB takes alpha as a fraction, here half.
    expectColor(color::fromRGB(57, 64, 224, 0.5), {57, 64, 224}, 0.5);
}

TEST(ImageAssets, NamesAreExactAndCaseSensitive) {
    // The catalogue holds 90 names, in a fixed order that starts with "info" and ends with
    // "crop_inactive".
    EXPECT_EQ(allImageAssets().size(), 90u);
    EXPECT_EQ(imageAssetFromRawValue("CameraOn"), ImageAsset::CameraOn);
    // Lookup is exact: a different case, a trailing space or an empty string finds nothing.
    EXPECT_EQ(imageAssetFromRawValue("cameraon"), std::nullopt);
    EXPECT_EQ(imageAssetFromRawValue("CameraOn "), std::nullopt);
    EXPECT_EQ(imageAssetFromRawValue(""), std::nullopt);
    EXPECT_EQ(rawValue(ImageAsset::CameraFrameCicularLargeActive), "CameraFrameCicularLargeActive");
    EXPECT_EQ(rawValue(allImageAssets().front()), "info");
    EXPECT_EQ(rawValue(allImageAssets().back()), "crop_inactive");
}

// A missing image stops the program, so every name must have its drawing.
TEST(ImageAssets, EveryNameResolvesToAVisibleImageAtOneAndTwoX) {
    // For every asset, at 1x and 2x, the image must load, measure its point size times the scale
    // in pixels, report its point size back, and have at least one pixel that is not fully
    // transparent.
    for (ImageAsset asset : allImageAssets()) {
        SCOPED_TRACE(rawValue(asset).toStdString());
        const QSize points = imageAssetSize(asset);
        ASSERT_FALSE(points.isEmpty());
        for (qreal dpr : {1.0, 2.0}) {
            const QImage image = requireAssetImage(rawValue(asset), dpr);
            ASSERT_FALSE(image.isNull());
            EXPECT_EQ(image.size(), points * dpr);
            EXPECT_EQ(imagePointSize(image), QSizeF(points));
            bool drawn = false;
            // The scan stops at the first pixel with any alpha.
            for (int y = 0; y < image.height() && !drawn; ++y)
                for (int x = 0; x < image.width() && !drawn; ++x) drawn = qAlpha(image.pixel(x, y)) > 0;
            EXPECT_TRUE(drawn) << "blank image";
        }
    }
}

TEST(ImageAssetsDeathTest, UnknownNameStopsTheProgram) {
    // The threadsafe style runs the death test in a freshly started process; the dying output must
    // name the missing image.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(requireAssetImage("NoSuchImage"), "NoSuchImage");
}

TEST(ImageOperations, ResizedToFillCoversTheTargetKeepingTheRatio) {
    QImage wide(100, 50, QImage::Format_ARGB32_Premultiplied);
    wide.fill(Qt::red);
    // Filling scales by the larger ratio: 100x50 to 30x30 uses 0.6, giving 60x30; 100x100 to 30x20
    // uses 0.3, giving 30x30.
    EXPECT_EQ(resizedToFill(wide, QSize(30, 30))->size(), QSize(60, 30));
    QImage square(100, 100, QImage::Format_ARGB32_Premultiplied);
    square.fill(Qt::red);
    EXPECT_EQ(resizedToFill(square, QSize(30, 20))->size(), QSize(30, 30));
    // resized gives exactly the size asked for, and a null image gives no result from either
    // operation.
    EXPECT_EQ(resized(square, QSize(15, 15))->size(), QSize(15, 15));
    EXPECT_FALSE(resized(QImage(), QSize(15, 15)).has_value());
    EXPECT_FALSE(resizedToFill(QImage(), QSize(15, 15)).has_value());
}

TEST(ImageOperations, TintFillsTheShapeFlatAndKeepsTheTransparentPart) {
    QImage shape(10, 10, QImage::Format_ARGB32_Premultiplied);
    shape.fill(Qt::transparent);
    // Only the left half is painted, in green.
    QPainter(&shape).fillRect(0, 0, 5, 10, QColor(20, 200, 20));
    const QImage red = tinted(shape, Qt::red);
    // Inside the shape the tint is exactly red, not a blend with the green; outside it stays fully
    // transparent, and a null image stays null.
    EXPECT_EQ(QColor(red.pixel(2, 5)), QColor(Qt::red));
    EXPECT_EQ(qAlpha(red.pixel(7, 5)), 0);
    EXPECT_TRUE(tinted(QImage(), Qt::red).isNull());
}

TEST(ImageOperations, LayerImageReportsAMissingName) {
    // Stdout is captured because a missing layer image is reported there, with a null image
    // returned.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(makeLayerImage("Nope", std::nullopt).isNull());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Image named Nope doesn't exist\n");
    const QImage tintedLayer = makeLayerImage("Startrecord", QColor(Qt::green));
    ASSERT_FALSE(tintedLayer.isNull());
    // The tinted layer's pixel at (20, 20) has the plain green colour, compared by rgb() so alpha
    // is left out.
    EXPECT_EQ(QColor(tintedLayer.pixel(20, 20)).rgb(), QColor(Qt::green).rgb());
}

TEST(Localized, KnownKeysHaveTextAndUnknownKeysComeBackUnchanged) {
    EXPECT_EQ(localized("OK"), "OK");
    EXPECT_EQ(localized("Your question..."), "Your question...");
    EXPECT_FALSE(localized("RecordDiskFullTitle").isEmpty());
    EXPECT_NE(localized("RecordDiskFullTitle"), "RecordDiskFullTitle");
    // An unknown key comes back as itself; a key added at run time is looked up like the others.
    EXPECT_EQ(localized("SomeKeyNobodyDefined"), "SomeKeyNobodyDefined");
    addLocalizedStrings({{"UikitTestKey", "Added text"}});
    EXPECT_EQ(localized("UikitTestKey"), "Added text");
}

// The menus (the popover's device lists among them) are in the windows' own
// font and size, not in another one (they were in Roboto at 14 pt, larger
// than every text around them).
TEST(Fonts, MenuFontIsTheWindowsFontInAMediumWeight) {
    // The fonts are loaded first; family and size are compared as QFontInfo resolves them, against
    // the application's default font.
    loadUikitFonts();
    const QFont& f = menuFont();
    EXPECT_EQ(QFontInfo(f).family(), QFontInfo(QGuiApplication::font()).family());
    EXPECT_DOUBLE_EQ(QFontInfo(f).pointSizeF(), QFontInfo(QGuiApplication::font()).pointSizeF());
    EXPECT_EQ(f.weight(), QFont::Medium);
}

}  // namespace
}  // namespace pm
