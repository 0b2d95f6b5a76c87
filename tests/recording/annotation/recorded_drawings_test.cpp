// The drawings the capture lays into the recorded pictures: where they land
// in the picture, at its size; the lens left out; none while no capture
// lays them in, and none once cleared.
#include <gtest/gtest.h>

#include "media/capture/screen_overlay.h"
#include "recording/annotation/canvas.h"
#include "recording/annotation/recorded_drawings.h"

namespace pm {
namespace {

// The overlay's pixel at the picture's (x, y) as 0xAARRGGBB; 0 outside it.
std::uint32_t pixelAt(const OverlayImage& o, int x, int y) {
    if (x < o.x || y < o.y || x >= o.x + o.width || y >= o.y + o.height) return 0;
    return o.pixels[static_cast<std::size_t>(y - o.y) * o.width + (x - o.x)];
}

void drag(Canvas& canvas, QPointF from, QPointF to) {
    canvas.mouseDown(from);
    canvas.mouseDragged(to);
    canvas.mouseUp(to);
}

TEST(RecordedDrawings, TheDrawingsLandWhereTheyAreOnScreenAtThePicturesScale) {
    struct Case {
        const char* name;
        int pictureWidth, pictureHeight;  // 0: the capture has no picture yet
        double devicePixelRatio;
        double scale;  // picture pixels per canvas point
    };
    const Case cases[] = {
        {"picture twice the points", 1920, 1080, 1.0, 2.0},
        {"picture as large as the points", 960, 540, 2.0, 1.0},
        {"no picture yet: the screen's ratio", 0, 0, 1.5, 1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenOverlay overlay;
        overlay.beginCapture();
        overlay.setPictureSize(c.pictureWidth, c.pictureHeight);
        RecordedDrawings drawings(overlay);
        Canvas canvas;
        canvas.setColor(AnnotationColor::red);
        canvas.setAnnotation(AnnotationType::Rectangle);
        drag(canvas, {100, 100}, {300, 200});
        canvas.setColor(AnnotationColor::green);
        canvas.setAnnotation(AnnotationType::line);
        canvas.mouseDown({400, 300});
        canvas.mouseDragged({500, 300});  // still being drawn
        drawings.update(canvas, QSizeF(960, 540), c.devicePixelRatio);
        const auto o = overlay.current();
        ASSERT_TRUE(o);
        const auto px = [&](double x, double y) {
            return pixelAt(*o, static_cast<int>(x * c.scale), static_cast<int>(y * c.scale));
        };
        EXPECT_EQ(px(100, 150), 0xffff0000u);  // the rectangle's left side, opaque red
        EXPECT_EQ(px(200, 100), 0xffff0000u);  // its top
        EXPECT_EQ(px(200, 150), 0u);           // inside: the screen shows through
        EXPECT_EQ(px(450, 300), 0xff00ff00u);  // the line in progress
        EXPECT_EQ(px(600, 400), 0u);
    }
}

TEST(RecordedDrawings, NothingWithoutACaptureTheLensLeftOutAndClearedOnHiding) {
    ScreenOverlay overlay;
    RecordedDrawings drawings(overlay);
    Canvas canvas;
    canvas.setAnnotation(AnnotationType::Rectangle);
    drag(canvas, {10, 10}, {50, 50});
    // X11: the grab takes the canvas window itself.
    EXPECT_FALSE(drawings.wanted());
    drawings.update(canvas, QSizeF(960, 540), 1.0);
    EXPECT_FALSE(overlay.current());

    overlay.beginCapture();
    overlay.setPictureSize(960, 540);
    drawings.update(canvas, QSizeF(960, 540), 1.0);
    ASSERT_TRUE(overlay.current());
    // The lens (its choice erases the drawings) lays nothing in.
    canvas.setAnnotation(AnnotationType::zoom);
    canvas.mouseEntered({200, 200});
    canvas.mouseMoved({210, 210});
    drawings.update(canvas, QSizeF(960, 540), 1.0);
    EXPECT_FALSE(overlay.current());

    canvas.setAnnotation(AnnotationType::Ellipse);
    drag(canvas, {10, 10}, {50, 50});
    drawings.update(canvas, QSizeF(960, 540), 1.0);
    ASSERT_TRUE(overlay.current());
    drawings.clear();
    EXPECT_FALSE(overlay.current());
}

// Under Wayland the lens shows the capture's picture of the screen from when
// it was chosen: asked for on the first use, the part under the lens at the
// picture's scale, kept until the lens is put away.
TEST(RecordedDrawings, TheLensShowsTheCapturesPictureOnceItCame) {
    ScreenOverlay overlay;
    overlay.beginCapture();
    RecordedDrawings drawings(overlay);
    EXPECT_TRUE(drawings.screenPicture(QRect(10, 10, 20, 20), QSizeF(100, 50)).isNull());
    ASSERT_TRUE(overlay.pictureWanted());
    // The capture's picture, twice the points: left half red, right half blue (B, G, R, 0).
    auto picture = std::make_shared<ScreenPicture>();
    picture->width = 200;
    picture->height = 100;
    picture->pixels.resize(200 * 100 * 4);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x) {
            std::uint8_t* p = picture->pixels.data() + (y * 200 + x) * 4;
            p[0] = x < 100 ? 0 : 255;
            p[2] = x < 100 ? 255 : 0;
        }
    overlay.offerPicture(picture);
    EXPECT_FALSE(overlay.pictureWanted());
    const QImage lens = drawings.screenPicture(QRect(40, 10, 20, 20), QSizeF(100, 50));
    ASSERT_EQ(lens.size(), QSize(40, 40));
    EXPECT_EQ(lens.pixel(5, 20), qRgb(255, 0, 0));
    EXPECT_EQ(lens.pixel(35, 20), qRgb(0, 0, 255));
    // Past the screen's edge: transparent.
    EXPECT_EQ(qAlpha(drawings.screenPicture(QRect(95, 10, 10, 10), QSizeF(100, 50)).pixel(15, 5)), 0);
    drawings.dropScreenPicture();
    EXPECT_FALSE(overlay.picture());
}

}  // namespace
}  // namespace pm
