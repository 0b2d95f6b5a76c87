/*
 * Drives each annotation tool by hand, with no canvas, feeding it pointer events while a Collector
 * stands in as its delegate and records every finished annotation. The tests fix how raw values
 * and makeCreator map to tool classes, and when a pen stroke or shape is kept or dropped. They
 * also fix which points end up in a finished path, that shapes come out the same for any drag
 * direction, and that the zoom lens follows the pointer without ever finishing. The last test
 * checks the lens geometry helpers against plain pixel arithmetic.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "recording/annotation/annotation_tools.h"

using namespace pm;

namespace {

// Acts as the tools' delegate and keeps a copy of each annotation passed to didCreate, in order,
// so a test can count finished drawings and inspect them.
struct Collector : AnnotationCreatorDelegate {
    std::vector<PathBasedAnnotation> created;
    void didCreate(const PathBasedAnnotation& annotation) override { created.push_back(annotation); }
};

// The points a path passes through, in order.
std::vector<QPointF> points(const QPainterPath& path) {
    std::vector<QPointF> out;
    // Every element is read, so on curved paths this would also return Bezier control points; it
    // is used only on pen and line paths made of straight segments.
    for (int i = 0; i < path.elementCount(); ++i) out.emplace_back(path.elementAt(i).x, path.elementAt(i).y);
    return out;
}

}  // namespace

TEST(AnnotationTools, RawValuesAndTheToolForEachKind) {
    EXPECT_EQ(annotationTypeFromRawValue(0), AnnotationType::Pen);
    EXPECT_EQ(annotationTypeFromRawValue(4), AnnotationType::zoom);
    // Type raw values run 0 to 4; one past the end and negative values give an empty result.
    EXPECT_FALSE(annotationTypeFromRawValue(5));
    EXPECT_FALSE(annotationTypeFromRawValue(-1));
    EXPECT_EQ(annotationColorFromRawValue(2), AnnotationColor::blue);
    EXPECT_FALSE(annotationColorFromRawValue(3));
    EXPECT_FALSE(annotationColorFromRawValue(-1));

    struct Case {
        AnnotationType type;
        const char* tool;
    };
    const Case cases[] = {{AnnotationType::Pen, "Freehand"},
                          {AnnotationType::Rectangle, "Shape"},
                          {AnnotationType::Ellipse, "Shape"},
                          {AnnotationType::line, "Shape"},
                          {AnnotationType::zoom, "ZoomLensCreator"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(rawValue(c.type));
        auto tool = AnnotationUtility::makeCreator(c.type, AnnotationColor::red);
        // The dynamic_cast chain names the concrete class makeCreator built; "?" means none of the
        // three, which fails the comparison below.
        const std::string kind = dynamic_cast<Freehand*>(tool.get())          ? "Freehand"
                                 : dynamic_cast<Shape*>(tool.get())           ? "Shape"
                                 : dynamic_cast<ZoomLensCreator*>(tool.get()) ? "ZoomLensCreator"
                                                                              : "?";
        EXPECT_EQ(kind, c.tool);
        EXPECT_EQ(tool->annotationType(), c.type);
        EXPECT_EQ(tool->annotationColor(), AnnotationColor::red);
        // A fresh tool has no delegate, so finished drawings reach no one until setDelegate is
        // called.
        EXPECT_EQ(tool->delegate(), nullptr);
        EXPECT_FALSE(tool->currentAnnotation());
        // The list of tools offers each kind once.
        EXPECT_EQ(std::count_if(drawingTools().begin(), drawingTools().end(),
                                [&](const DrawingTool& t) { return t.type == c.type; }),
                  1);
    }
}

TEST(AnnotationTools, PenKeepsThePointerPathWithoutTheReleasePointAndDropsClicks) {
    struct Case {
        const char* name;
        std::vector<QPointF> drags;
        bool kept;
        QRectF bounds;
    };
    // Every case presses at (20, 20). In these cases a stroke is dropped while its bounds are
    // under one point both wide and high: 0.5 by 0.5 goes, 5 by 0 and 0 by 1 stay. The stroke up
    // and left passes (20,20), (15,12), (5,2), spanning x 5 to 20 and y 2 to 20, so QRectF(5, 2,
    // 15, 18).
    const Case cases[] = {
        {"click without movement", {}, false, {}},
        {"drag back to the press point", {QPointF(20, 20)}, false, {}},
        {"0.5 by 0.5 points", {QPointF(20.5, 20.5)}, false, {}},
        {"5 points to the right only", {QPointF(25, 20)}, true, QRectF(20, 20, 5, 0)},
        {"1 point down only", {QPointF(20, 21)}, true, QRectF(20, 20, 0, 1)},
        {"a stroke up and left", {QPointF(15, 12), QPointF(5, 2)}, true, QRectF(5, 2, 15, 18)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collector collector;
        Freehand pen(AnnotationType::Pen, AnnotationColor::green);
        pen.setDelegate(&collector);
        pen.mouseDown(QPointF(20, 20));
        for (QPointF p : c.drags) pen.mouseDragged(p);
        // The keep rule already applies to the preview before release: currentAnnotation exists
        // only for strokes that will be kept.
        EXPECT_EQ(bool(pen.currentAnnotation()), c.kept);
        pen.mouseUp(QPointF(300, 300));  // far away: must not become part of the stroke
        // A dropped stroke tells the delegate nothing and its path stays open, so later drags
        // would extend it.
        if (!c.kept) {
            EXPECT_TRUE(collector.created.empty());
            EXPECT_TRUE(pen.activePath());  // the stroke goes on until one passes
            continue;
        }
        ASSERT_EQ(collector.created.size(), 1u);
        const auto& made = collector.created[0];
        EXPECT_EQ(made.type, AnnotationType::Pen);
        EXPECT_EQ(made.colorValue, AnnotationColor::green);
        EXPECT_EQ(made.pathValue.boundingRect(), c.bounds);
        // The finished path is the press point followed by every drag point; the release point is
        // never added.
        std::vector<QPointF> expected{QPointF(20, 20)};
        expected.insert(expected.end(), c.drags.begin(), c.drags.end());
        EXPECT_EQ(points(made.pathValue), expected);
        EXPECT_FALSE(pen.activePath());
        EXPECT_FALSE(pen.currentAnnotation());
    }

    // Events before any press do nothing.
    Collector collector;
    Freehand pen(AnnotationType::Pen, AnnotationColor::red);
    pen.setDelegate(&collector);
    // With no press there is no path, so drag and release are ignored.
    pen.mouseDragged(QPointF(5, 5));
    pen.mouseUp(QPointF(50, 50));
    EXPECT_TRUE(collector.created.empty());
    EXPECT_FALSE(pen.activePath());
}

TEST(AnnotationTools, ShapesAreTheSameFromAnyDragDirection) {
    // Every drag spans the rectangle from (100, 150) to (200, 200).
    const std::pair<QPointF, QPointF> drags[] = {
        {QPointF(100, 150), QPointF(200, 200)},
        {QPointF(200, 200), QPointF(100, 150)},
        {QPointF(200, 150), QPointF(100, 200)},
        {QPointF(100, 200), QPointF(200, 150)},
    };
    // Whichever corner the press starts on, the rectangle spans x 100 to 200 and y 150 to 200,
    // giving width 100 and height 50.
    const QRectF expected(100, 150, 100, 50);
    for (AnnotationType type : {AnnotationType::Rectangle, AnnotationType::Ellipse}) {
        for (const auto& [from, to] : drags) {
            SCOPED_TRACE(testing::Message() << rawValue(type) << " from " << from.x() << "," << from.y());
            Collector collector;
            Shape shape(type, AnnotationColor::blue);
            shape.setDelegate(&collector);
            shape.mouseDown(from);
            EXPECT_FALSE(shape.currentAnnotation());  // no end point yet
            shape.mouseDragged(to);
            ASSERT_TRUE(shape.currentAnnotation());
            shape.mouseUp(to);
            ASSERT_EQ(collector.created.size(), 1u);
            const QPainterPath& path = collector.created[0].pathValue;
            EXPECT_EQ(path.boundingRect(), expected);
            EXPECT_EQ(collector.created[0].type, type);
            // The rectangle's corners lie on its outline; the ellipse's do not.
            const bool cornerOnOutline = path.elementAt(0).x == 100 && path.elementAt(0).y == 150;
            EXPECT_EQ(cornerOnOutline, type == AnnotationType::Rectangle);
            EXPECT_TRUE(path.contains(QPointF(150, 175)));
            // (101, 151) lies inside the rectangle's corner but outside the ellipse's curve.
            EXPECT_EQ(path.contains(QPointF(101, 151)), type == AnnotationType::Rectangle);
            EXPECT_FALSE(shape.startPoint());
            EXPECT_FALSE(shape.endPoint());
        }
    }
}

TEST(AnnotationTools, LineRunsFromPressToReleaseAndTinyShapesAreDropped) {
    Collector collector;
    Shape line(AnnotationType::line, AnnotationColor::red);
    line.setDelegate(&collector);
    line.mouseDown(QPointF(300, 40));
    line.mouseDragged(QPointF(250, 60));
    line.mouseUp(QPointF(200, 90));  // the release point ends the line
    ASSERT_EQ(collector.created.size(), 1u);
    // The drag to (250, 60) only moves the preview; the finished line holds just the press and
    // release points.
    EXPECT_EQ(points(collector.created[0].pathValue), (std::vector<QPointF>{QPointF(300, 40), QPointF(200, 90)}));

    // 0.5 by 0.5 points: dropped at release; both points stay until the next press.
    line.mouseDown(QPointF(10, 10));
    // This line is too small and is dropped at release, yet both stored points stay until the next
    // mouseDown sets the start and clears the end.
    line.mouseUp(QPointF(10.5, 10.5));
    EXPECT_EQ(collector.created.size(), 1u);
    EXPECT_EQ(line.startPoint(), QPointF(10, 10));
    EXPECT_EQ(line.endPoint(), QPointF(10.5, 10.5));
    line.mouseDown(QPointF(40, 40));
    EXPECT_EQ(line.startPoint(), QPointF(40, 40));
    EXPECT_FALSE(line.endPoint());

    // A flat rectangle 1 point high is kept; a click is not.
    Shape rect(AnnotationType::Rectangle, AnnotationColor::red);
    rect.setDelegate(&collector);
    rect.mouseDown(QPointF(5, 5));
    rect.mouseUp(QPointF(5, 5));
    EXPECT_EQ(collector.created.size(), 1u);
    rect.mouseDown(QPointF(5, 5));
    rect.mouseUp(QPointF(5, 6));
    EXPECT_EQ(collector.created.size(), 2u);
}

TEST(AnnotationTools, LensFollowsThePointerBetweenEnteringAndLeaving) {
    Collector collector;
    ZoomLensCreator lens(AnnotationType::zoom, AnnotationColor::green);
    lens.setDelegate(&collector);
    // Before mouseEntered, movement is ignored and no lens is shown.
    lens.mouseMoved(QPointF(400, 300));
    EXPECT_FALSE(lens.currentAnnotation());  // not entered yet

    lens.mouseEntered(QPointF(10, 10));
    lens.mouseMoved(QPointF(400, 300));
    auto shown = lens.currentAnnotation();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->type, AnnotationType::zoom);
    EXPECT_EQ(shown->colorValue, AnnotationColor::green);
    // The circle inscribed in the square from (250, 150) to (550, 450).
    EXPECT_EQ(shown->pathValue.boundingRect(), QRectF(250, 150, 300, 300));
    EXPECT_TRUE(shown->pathValue.contains(QPointF(400, 155)));
    EXPECT_FALSE(shown->pathValue.contains(QPointF(255, 155)));

    // A press or a drag moves the lens just as a plain move does: centred at (600, 500), the
    // 300-point square starts at (450, 350).
    for (auto move : {&ZoomLensCreator::mouseDown, &ZoomLensCreator::mouseDragged}) {
        (lens.*move)(QPointF(600, 500));
        EXPECT_EQ(lens.currentAnnotation()->pathValue.boundingRect(), QRectF(450, 350, 300, 300));
        lens.mouseMoved(QPointF(400, 300));
    }
    // Release and scroll leave the lens in place, even when given a distant point.
    lens.mouseUp(QPointF(0, 0));
    lens.scrollWheel(QPointF(0, 0));
    EXPECT_EQ(lens.currentAnnotation()->pathValue.boundingRect(), QRectF(250, 150, 300, 300));

    // After leaving, moves are ignored and the lens vanishes. Entering again places it at once:
    // entering at (500, 500) puts the square at (350, 350).
    lens.mouseExited(QPointF(0, 0));
    lens.mouseMoved(QPointF(500, 500));
    EXPECT_FALSE(lens.currentAnnotation());
    lens.mouseEntered(QPointF(500, 500));
    EXPECT_EQ(lens.currentAnnotation()->pathValue.boundingRect(), QRectF(350, 350, 300, 300));
    EXPECT_TRUE(collector.created.empty());  // the lens is never finished
}

TEST(AnnotationTools, LensMagnifiesTheCentralHalfAndItsFrameSurroundsIt) {
    // In the view's top-left coordinates: a lens at (x, y) magnifies the
    // screen square from (x - 75, y - 75) to (x + 75, y + 75), and its
    // frame covers (x - 160, y - 160) to (x + 160, y + 160).
    for (QPointF p : {QPointF(400, 300), QPointF(0, 0), QPointF(1919.5, 1079)}) {
        SCOPED_TRACE(testing::Message() << p.x() << "," << p.y());
        // No clamping or rounding is applied: (0,0) gives negative coordinates, and x 1919.5
        // carries through unchanged.
        const QRectF lens = zoom_lens::lensSquare(p);
        EXPECT_EQ(lens, QRectF(p.x() - 150, p.y() - 150, 300, 300));
        // captureRect is the central 150 points of the 300-point lens square. frameRect reaches 10
        // points past the lens on each side, 320 across.
        EXPECT_EQ(zoom_lens::captureRect(lens), QRectF(p.x() - 75, p.y() - 75, 150, 150));
        EXPECT_EQ(zoom_lens::frameRect(lens), QRectF(p.x() - 160, p.y() - 160, 320, 320));
    }
}
