/*
 * Pixel checks of Canvas painting. Each test sets tool and colour, feeds mouse events, paints onto
 * a white image through paint, and compares chosen pixels with pure colours. Checkerboard stands
 * in for the screen behind the canvas and records each grab. ringFrame supplies the "ZoomLens"
 * frame. Together they show stroke width and caps, stacking order, the lens's magnification, grab
 * reuse and fallbacks, drawable dispatch, repaints after list changes, and placement on dense or
 * scaled painters.
 */
#include <gtest/gtest.h>

#include <QPainter>

#include "annotation_fakes.h"
#include "recording/annotation/canvas.h"

using namespace pm;

namespace {

// Pure colours without antialiasing blend, so the centre pixels of a stroke can be compared
// exactly.
const QRgb kWhite = qRgb(255, 255, 255);
const QRgb kRed = qRgb(255, 0, 0);
const QRgb kGreen = qRgb(0, 255, 0);
const QRgb kBlue = qRgb(0, 0, 255);
const QRgb kBlack = qRgb(0, 0, 0);
const QRgb kMagenta = qRgb(255, 0, 255);

// A white fill means any pixel the canvas leaves alone reads kWhite. The whole image is the area
// to draw, and windowNumber is handed on to the screen source.
QImage paint(Canvas& canvas, QSize size, std::int64_t windowNumber = 7) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(kWhite);
    QPainter painter(&image);
    canvas.draw(painter, windowNumber, QRectF(QPointF(0, 0), QSizeF(size)));
    return image;
}

// Forces alpha to 255 so a pixel compares with the opaque constants by its colour channels alone.
QRgb at(const QImage& image, int x, int y) { return image.pixel(x, y) | 0xff000000u; }

// The shortest gesture that commits one annotation: down, one drag, up.
void drag(Canvas& canvas, QPointF from, QPointF to) {
    canvas.mouseDown(from);
    canvas.mouseDragged(to);
    canvas.mouseUp(to);
}

// A desktop of 10-pixel black and white squares, black at its top-left;
// records what it was asked for.
struct Checkerboard {
    std::vector<std::pair<QRect, std::int64_t>> asked;
    bool empty = false;
    ScreenBelowCanvasSource source() {
        return [this](const QRect& rect, std::int64_t window) {
            asked.emplace_back(rect, window);
            if (empty) return QImage();
            QImage image(rect.size(), QImage::Format_RGB32);
            // Coordinates are relative to the returned image. For example (0, 0) is in square 0+0,
            // which is even, so black; (10, 0) is in square 1, which is odd, so white.
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, ((x / 10 + y / 10) % 2) ? kWhite : kBlack);
            return image;
        };
    }
};

// A frame image: transparent with a 10-pixel magenta ring at its edge.
QImage ringFrame() {
    QImage image(320, 320, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(kMagenta));
    QPainterPath ring;
    // QPainterPath fills odd-even by default, so the inner 300x300 rect cuts a hole and only the
    // 10-pixel ring is painted.
    ring.addRect(0, 0, 320, 320);
    ring.addRect(10, 10, 300, 300);
    p.drawPath(ring);
    return image;
}

}  // namespace

TEST(AnnotationDrawing, StrokesArePureColourFourPointsWideWithRoundEnds) {
    struct Case {
        AnnotationColor color;
        QRgb expected;
    };
    for (const Case& c :
         {Case{AnnotationColor::red, kRed}, Case{AnnotationColor::green, kGreen}, Case{AnnotationColor::blue, kBlue}}) {
        SCOPED_TRACE(rawValue(c.color));
        Canvas canvas;
        canvas.setColor(c.color);
        canvas.setAnnotation(AnnotationType::line);
        drag(canvas, QPointF(100, 20), QPointF(100, 150));
        const QImage image = paint(canvas, QSize(200, 200));
        // Four points wide: pixels 98 to 101 are the line, 97 and 102 are not.
        for (int x : {98, 99, 100, 101}) EXPECT_EQ(at(image, x, 80), c.expected) << x;
        for (int x : {96, 102, 103}) EXPECT_EQ(at(image, x, 80), kWhite) << x;
        // Round end: the cap reaches 2 points past the end on the line's
        // axis, but not into the square's corner.
        EXPECT_NE(at(image, 100, 151), kWhite);
        // The pixel centre (101.5, 151.5) lies about 2.12 from the end point (100, 150), just past
        // the cap's radius of 2. A round cap leaves it short of full colour, where a square cap
        // would fill it.
        EXPECT_NE(at(image, 101, 151), c.expected);
        EXPECT_EQ(at(image, 100, 153), kWhite);
    }
}

TEST(AnnotationDrawing, LaterDrawingsCoverEarlierOnesAndTheDragCoversAll) {
    Canvas canvas;
    canvas.setAnnotation(AnnotationType::Rectangle);
    // A fresh canvas draws in blue, as the check at (60, 20) confirms.
    drag(canvas, QPointF(20, 20), QPointF(180, 180));  // blue
    canvas.setColor(AnnotationColor::red);
    canvas.setAnnotation(AnnotationType::line);
    drag(canvas, QPointF(100, 0), QPointF(100, 200));

    QImage image = paint(canvas, QSize(200, 200));
    // (100, 20) lies on both the rectangle's top edge and the red line; red is added later, so red
    // is on top.
    EXPECT_EQ(at(image, 100, 20), kRed);    // where they cross
    EXPECT_EQ(at(image, 60, 20), kBlue);    // the rectangle elsewhere
    EXPECT_EQ(at(image, 100, 100), kRed);   // the line inside
    EXPECT_EQ(at(image, 60, 100), kWhite);  // nothing is filled

    // A green rectangle being dragged along the top edge lies over both.
    canvas.setColor(AnnotationColor::green);
    canvas.setAnnotation(AnnotationType::Rectangle);
    // No mouseUp follows, so this rectangle stays in progress. It is drawn over everything but not
    // yet counted in annotationList.
    canvas.mouseDown(QPointF(60, 20));
    canvas.mouseDragged(QPointF(140, 60));
    image = paint(canvas, QSize(200, 200));
    EXPECT_EQ(at(image, 100, 20), kGreen);
    EXPECT_EQ(at(image, 80, 20), kGreen);
    EXPECT_EQ(at(image, 100, 100), kRed);
    EXPECT_EQ(at(image, 20, 100), kBlue);
    EXPECT_EQ(canvas.annotationList().size(), 2u);
}

TEST(AnnotationDrawing, LensShowsTheDesktopBelowMagnifiedTwiceInsideItsFrame) {
    Checkerboard desktop;
    int frameLookups = 0;
    CanvasEnvironment env;
    env.screenBelowCanvas = desktop.source();
    env.images = [&](const QString& name) {
        if (name == "ZoomLens") ++frameLookups;
        return name == "ZoomLens" ? ringFrame() : QImage();
    };
    Canvas canvas(std::move(env));
    // A red stroke under the lens: the lens shows the desktop, not our drawing.
    canvas.setColor(AnnotationColor::red);
    canvas.setAnnotation(AnnotationType::Pen);
    canvas.setAnnotationList(
        {Annotation{AnnotationType::Pen, AnnotationColor::red, zoom_lens::lensPath(QPointF(200, 200))}});
    canvas.setAnnotation(AnnotationType::zoom);
    canvas.mouseEntered(QPointF(200, 200));

    const QImage image = paint(canvas, QSize(400, 400), 42);
    ASSERT_EQ(desktop.asked.size(), 1u);
    // A 150x150 grab centred on (200, 200), shown twice as large, gives a 300-pixel lens from 50
    // to 350. The window number 42 reaches the source unchanged.
    EXPECT_EQ(desktop.asked[0].first, QRect(125, 125, 150, 150));
    EXPECT_EQ(desktop.asked[0].second, 42);
    // Each 10-pixel square of the desktop is 20 pixels wide in the lens,
    // which starts at (50, 50).
    for (int i = 3; i <= 11; ++i) {
        for (int j = 3; j <= 11; ++j) {
            SCOPED_TRACE(testing::Message() << "square " << i << "," << j);
            const QRgb expected = ((i + j) % 2) ? kWhite : kBlack;
            EXPECT_EQ(at(image, 50 + 20 * i + 3, 50 + 20 * j + 3), expected);
            EXPECT_EQ(at(image, 50 + 20 * i + 16, 50 + 20 * j + 16), expected);
        }
    }
    // Inside the square but outside the circle: not painted; the frame ring
    // 10 points outside the lens.
    EXPECT_EQ(at(image, 60, 60), kWhite);
    // The 320-pixel frame sits 10 pixels outside the 300-pixel lens, from 40 to 360. So 45 falls
    // on its ring and 35 falls outside it.
    EXPECT_EQ(at(image, 45, 200), kMagenta);
    EXPECT_EQ(at(image, 200, 355), kMagenta);
    EXPECT_EQ(at(image, 35, 200), kWhite);

    // Repainting with the lens where it was grabs nothing new; a move does.
    paint(canvas, QSize(400, 400), 42);
    canvas.mouseMoved(QPointF(200, 200));
    paint(canvas, QSize(400, 400), 42);
    EXPECT_EQ(desktop.asked.size(), 1u);
    canvas.mouseMoved(QPointF(210, 200));
    paint(canvas, QSize(400, 400), 42);
    ASSERT_EQ(desktop.asked.size(), 2u);
    EXPECT_EQ(desktop.asked[1].first, QRect(135, 125, 150, 150));
    EXPECT_EQ(frameLookups, 1);
}

TEST(AnnotationDrawing, LensWithoutAPictureDrawsNothingAndWithoutItsFrameDrawsThePicture) {
    struct Case {
        const char* name;
        bool picture;
        bool frame;
    };
    for (const Case& c : {Case{"no picture", false, true}, Case{"no frame image", true, false}}) {
        SCOPED_TRACE(c.name);
        Checkerboard desktop;
        desktop.empty = !c.picture;
        CanvasEnvironment env;
        env.screenBelowCanvas = desktop.source();
        const bool frame = c.frame;
        env.images = [frame](const QString& name) { return frame && name == "ZoomLens" ? ringFrame() : QImage(); };
        Canvas canvas(std::move(env));
        canvas.setAnnotation(AnnotationType::zoom);
        canvas.mouseEntered(QPointF(200, 200));
        const QImage image = paint(canvas, QSize(400, 400));
        EXPECT_EQ(at(image, 45, 200), kWhite);  // no frame either way
        // Lens pixel 193 maps to desktop offset (193 - 50) / 2 = 71.5, which is square 7,7 with
        // even parity, so black.
        EXPECT_EQ(at(image, 193, 193), c.picture ? kBlack : kWhite);
    }

    // No source at all: nothing, and nothing crashes.
    Canvas canvas;
    canvas.setAnnotation(AnnotationType::zoom);
    canvas.mouseEntered(QPointF(200, 200));
    const QImage image = paint(canvas, QSize(400, 400));
    EXPECT_EQ(image.pixel(200, 200) | 0xff000000u, kWhite);
}

TEST(AnnotationDrawing, MakeDrawableChoosesByKindAndEmptyDrawsNothing) {
    // zoom must yield a ZoomDrawable and every other kind a StrokeBasedDrawable that keeps the
    // type. Both keep the colour, even with an empty path.
    for (AnnotationType type : {AnnotationType::Pen, AnnotationType::Rectangle, AnnotationType::Ellipse,
                                AnnotationType::line, AnnotationType::zoom}) {
        for (AnnotationColor color : {AnnotationColor::red, AnnotationColor::blue}) {
            SCOPED_TRACE(testing::Message() << rawValue(type) << "/" << rawValue(color));
            auto drawable = makeDrawable(Annotation{type, color, {}});
            if (type == AnnotationType::zoom) {
                auto* lens = dynamic_cast<ZoomDrawable*>(drawable.get());
                ASSERT_NE(lens, nullptr);
                EXPECT_EQ(lens->annotationColor(), color);
            } else {
                auto* stroke = dynamic_cast<StrokeBasedDrawable*>(drawable.get());
                ASSERT_NE(stroke, nullptr);
                EXPECT_EQ(stroke->annotationColor(), color);
                EXPECT_EQ(stroke->annotation().type, type);
            }
        }
    }
    QImage image(20, 20, QImage::Format_ARGB32_Premultiplied);
    image.fill(kWhite);
    const QImage before = image;
    {
        QPainter painter(&image);
        EmptyDrawable(AnnotationColor::red).draw(painter, 1, QRectF(0, 0, 20, 20));
    }
    // Compared with the copy taken before painting: EmptyDrawable changes no pixel.
    EXPECT_EQ(image, before);
}

TEST(AnnotationDrawing, RepaintsFollowEveryChangeOfTheList) {
    // The canvas reads time from this clock, which starts at 1000 s and moves only on advance.
    test::ManualSeconds clock;
    CanvasEnvironment env;
    env.clock = clock.function();
    Canvas canvas(std::move(env));
    canvas.setAnnotation(AnnotationType::Rectangle);
    drag(canvas, QPointF(20, 20), QPointF(180, 180));
    QImage image = paint(canvas, QSize(200, 200));
    EXPECT_EQ(at(image, 60, 20), kBlue);
    EXPECT_EQ(at(image, 100, 20), kBlue);

    // Drawings added after a repaint lie over the earlier ones.
    canvas.setColor(AnnotationColor::red);
    canvas.setAnnotation(AnnotationType::line);
    drag(canvas, QPointF(100, 10), QPointF(100, 190));
    image = paint(canvas, QSize(200, 200));
    EXPECT_EQ(at(image, 100, 20), kRed);
    EXPECT_EQ(at(image, 60, 20), kBlue);
    canvas.setColor(AnnotationColor::green);
    drag(canvas, QPointF(10, 20), QPointF(190, 20));
    image = paint(canvas, QSize(200, 200));
    EXPECT_EQ(at(image, 100, 20), kGreen);
    EXPECT_EQ(at(image, 100, 100), kRed);
    canvas.setColor(AnnotationColor::red);

    // A list replaced by another of the same length shows only the new one.
    Annotation green{AnnotationType::line, AnnotationColor::green, {}};
    green.pathValue.moveTo(0, 100);
    green.pathValue.lineTo(200, 100);
    // Three lines replace a list that also held three drawings: the rectangle and two lines. The
    // old drawings must still vanish, so a repaint cannot go by the count alone.
    canvas.setAnnotationList({green, green, green});
    image = paint(canvas, QSize(200, 200));
    EXPECT_EQ(at(image, 60, 20), kWhite);
    EXPECT_EQ(at(image, 100, 20), kWhite);
    EXPECT_EQ(at(image, 100, 100), kGreen);

    // Erased by a scroll: nothing is left.
    clock.advance(1);
    canvas.scrollWheel(QPointF());
    image = paint(canvas, QSize(200, 200));
    EXPECT_EQ(at(image, 100, 100), kWhite);

    // A drawing outside the area painted before still shows.
    canvas.setAnnotation(AnnotationType::line);
    drag(canvas, QPointF(0, 10), QPointF(40, 10));
    {
        QImage small(200, 200, QImage::Format_ARGB32_Premultiplied);
        small.fill(kWhite);
        QPainter painter(&small);
        // This paint covers only 0..50. The second line added afterwards lies outside that area,
        // yet the full paint must show both lines.
        canvas.draw(painter, 1, QRectF(0, 0, 50, 50));
    }
    drag(canvas, QPointF(150, 190), QPointF(190, 190));
    image = paint(canvas, QSize(200, 200));
    EXPECT_EQ(at(image, 20, 10), kRed);
    EXPECT_EQ(at(image, 170, 190), kRed);
}

TEST(AnnotationDrawing, DrawingsLandOnTheSamePointsOnADenseScreenOrUnderAScaledPainter) {
    for (const bool scaledPainter : {false, true}) {
        // Either way one point is two pixels: a device pixel ratio of 2, or a painter scaled twice
        // onto an image of ratio 1.
        SCOPED_TRACE(scaledPainter ? "painter scaled twice" : "device pixel ratio 2");
        Canvas canvas;
        canvas.setAnnotation(AnnotationType::Rectangle);
        drag(canvas, QPointF(20, 20), QPointF(180, 180));
        canvas.setColor(AnnotationColor::red);
        canvas.setAnnotation(AnnotationType::line);
        drag(canvas, QPointF(100, 0), QPointF(100, 200));
        // One reaching past the view's corner at fractions of a point.
        drag(canvas, QPointF(-10.3, -7.7), QPointF(10.2, 6.9));

        QImage image(400, 400, QImage::Format_ARGB32_Premultiplied);
        image.fill(kWhite);
        if (!scaledPainter) image.setDevicePixelRatio(2);
        {
            QPainter painter(&image);
            if (scaledPainter) painter.scale(2, 2);
            canvas.draw(painter, 1, QRectF(0, 0, 200, 200));
        }
        // The rectangle's top edge covers y 18 to 22 points: pixels 36 to 43.
        for (int y : {36, 37, 42, 43}) EXPECT_EQ(at(image, 120, y), kBlue) << y;
        for (int y : {35, 44}) EXPECT_EQ(at(image, 120, y), kWhite) << y;
        // The red line at x 100 points is pixel 200. (150, 200) pixels is (75, 100) points, inside
        // the unfilled rectangle, so it stays white.
        EXPECT_EQ(at(image, 200, 40), kRed);
        EXPECT_EQ(at(image, 200, 200), kRed);
        EXPECT_EQ(at(image, 150, 200), kWhite);
    }
}
