/*
 * Tests the annotation canvas through a fixture that supplies a manually advanced clock, a cursor
 * that logs its calls, a counting image lookup and a delegate that logs each notification as a
 * word. Pointer events pass from the canvas to whichever tool it currently holds. Finished
 * drawings go into the canvas list and are reported to the delegate, along with repaint, tool and
 * colour changes. The tests fix when scrolling or a tool change erases drawings, what a drawing in
 * progress loses on a tool or colour change, the order of delegate calls, the pointer shape for
 * each tool, and that the delegate may deselect the tool while a drawing finishes.
 */
#include <gtest/gtest.h>

#include <QPainter>

#include "annotation_fakes.h"
#include "recording/annotation/canvas.h"

using namespace pm;
using test::RecordingCanvasDelegate;
using test::RecordingCursor;
using Calls = std::vector<std::string>;

namespace {

struct CanvasFixture {
    test::ManualSeconds clock;
    RecordingCanvasDelegate delegate;
    std::shared_ptr<RecordingCursor> cursor = std::make_shared<RecordingCursor>();
    int imageLookups = 0;
    bool hasPenCursor = true;
    Canvas canvas;

    CanvasFixture() {
        CanvasEnvironment env;
        env.clock = clock.function();
        env.cursor = cursor;
        // Only "PenCursor" while hasPenCursor is set yields a real 24 by 24 image; every other
        // request gets a null QImage. Each request is counted so the caching of lookups can be
        // checked.
        env.images = [this](const QString& name) {
            ++imageLookups;
            if (name == "PenCursor" && hasPenCursor) {
                QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
                image.fill(Qt::black);
                return image;
            }
            return QImage();
        };
        canvas.setEnvironment(std::move(env));
        canvas.setDelegate(&delegate);
    }

    // The midpoint drag gives a pen stroke movement before release; for shapes, the release point
    // sets the end.
    void drag(QPointF from, QPointF to) {
        canvas.mouseDown(from);
        canvas.mouseDragged((from + to) / 2);
        canvas.mouseDragged(to);
        canvas.mouseUp(to);
    }
    void finishDrawings(int count) {
        // Each drawing is 50 by 70 points, shifted 20 points right per index, far above the size
        // at which drawings are dropped.
        for (int i = 0; i < count; ++i) drag(QPointF(10 + i * 20, 10), QPointF(60 + i * 20, 80));
    }
    // Clearing both logs lets the following expectations see only what the step under test caused.
    void forget() {
        delegate.calls.clear();
        cursor->calls.clear();
    }
};

}  // namespace

TEST(AnnotationCanvas, StartsBlueWithoutToolOrDrawings) {
    Canvas canvas;
    EXPECT_EQ(canvas.color(), AnnotationColor::blue);
    EXPECT_FALSE(canvas.annotation());
    EXPECT_EQ(canvas.annotationCreator(), nullptr);
    EXPECT_TRUE(canvas.annotationList().empty());
    // No drawing has finished yet, so there is no creation time to hold off erasing by scroll.
    EXPECT_FALSE(canvas.annotationCreatedTime());
    EXPECT_FALSE(canvas.isInsideCanvas());
}

TEST(AnnotationCanvas, ScrollErasesOnlyHalfASecondAfterTheLatestDrawingAndWithNoneInProgress) {
    struct Case {
        const char* name;
        AnnotationType tool;
        int finished;   // drawings finished before the scroll
        double after;   // seconds between the latest drawing and the scroll
        bool dragging;  // a new drawing is being dragged at the scroll
        bool erased;
    };
    // The delay is inclusive: at 0.3 s the drawings stay, while at 0.5 s and 0.7 s they are
    // erased. A drawing being dragged blocks erasing whatever the delay, as the 60 s case shows,
    // and an empty list gives nothing to erase.
    const Case cases[] = {
        {"0.3 s after a rectangle", AnnotationType::Rectangle, 1, 0.3, false, false},
        {"0.7 s after a rectangle", AnnotationType::Rectangle, 1, 0.7, false, true},
        {"exactly 0.5 s after", AnnotationType::Rectangle, 1, 0.5, false, true},
        {"0.7 s after, during a drag", AnnotationType::Rectangle, 2, 0.7, true, false},
        {"long after, during a pen stroke", AnnotationType::Pen, 2, 60, true, false},
        {"empty list", AnnotationType::Pen, 0, 60, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanvasFixture f;
        f.canvas.setAnnotation(c.tool);
        f.finishDrawings(c.finished);
        f.clock.advance(c.after);
        if (c.dragging) {
            f.canvas.mouseDown(QPointF(300, 300));
            f.canvas.mouseDragged(QPointF(340, 360));
        }
        f.forget();

        f.canvas.scrollWheel(QPointF(5, 5));

        if (c.erased) {
            EXPECT_TRUE(f.canvas.annotationList().empty());
            EXPECT_FALSE(f.canvas.annotation());
            EXPECT_EQ(f.canvas.annotationCreator(), nullptr);
            // Erasing also deselects. The canvas asks for a repaint, reports the emptied list,
            // then reports the tool change, and with no tool left the pointer becomes the arrow.
            EXPECT_EQ(f.delegate.calls, (Calls{"display", "annotations", "tool"}));
            EXPECT_EQ(f.cursor->calls, (Calls{"show", "arrow"}));
        } else {
            EXPECT_EQ(f.canvas.annotationList().size(), size_t(c.finished));
            EXPECT_EQ(f.canvas.annotation(), c.tool);
            // When nothing is erased the delegate hears nothing at all, and a drawing in progress
            // survives the scroll.
            EXPECT_TRUE(f.delegate.calls.empty());
            if (c.dragging) {
                EXPECT_TRUE(f.canvas.annotationCreator()->currentAnnotation());
            }
        }
    }
}

TEST(AnnotationCanvas, ScrollErasesAtOnceDrawingsNoToolFinished) {
    // Drawings put in the list by hand have no finishing time: the delay
    // does not hold them.
    CanvasFixture f;
    // Drawings set through setAnnotationList carry no finishing time, so nothing holds them back:
    // the scroll erases them and deselects the line tool at once.
    f.canvas.setAnnotation(AnnotationType::line);
    Annotation a{AnnotationType::line, AnnotationColor::red, {}};
    a.pathValue.lineTo(40, 40);
    f.canvas.setAnnotationList({a});
    f.canvas.scrollWheel(QPointF());
    EXPECT_TRUE(f.canvas.annotationList().empty());
    EXPECT_FALSE(f.canvas.annotation());
}

TEST(AnnotationCanvas, ToolChangesEraseOnlyToAndFromTheLens) {
    CanvasFixture f;
    f.canvas.setAnnotation(AnnotationType::Pen);
    f.finishDrawings(3);
    f.forget();

    // Between pen and shapes the drawings stay.
    f.canvas.setAnnotation(AnnotationType::Ellipse);
    EXPECT_EQ(f.canvas.annotationList().size(), 3u);
    EXPECT_EQ(f.delegate.calls, (Calls{"tool"}));
    EXPECT_EQ(f.canvas.annotationCreator()->annotationType(), AnnotationType::Ellipse);
    f.forget();

    // To the lens: erased, and the lens stays chosen.
    f.canvas.setAnnotation(AnnotationType::zoom);
    EXPECT_TRUE(f.canvas.annotationList().empty());
    EXPECT_EQ(f.canvas.annotation(), AnnotationType::zoom);
    EXPECT_EQ(f.delegate.calls, (Calls{"display", "annotations", "tool"}));
    f.forget();

    // The lens again: emptied twice, reported twice.
    f.canvas.setAnnotation(AnnotationType::zoom);
    // Erasing happens both for leaving the lens and for arriving at it, so switching from lens to
    // lens reports the pair twice.
    EXPECT_EQ(f.delegate.calls, (Calls{"display", "annotations", "display", "annotations", "tool"}));
    f.forget();

    // Back to the pen: the empty list is emptied and reported again.
    f.canvas.setAnnotation(AnnotationType::Pen);
    // Leaving the lens erases again, even though the list is already empty.
    EXPECT_EQ(f.delegate.calls, (Calls{"display", "annotations", "tool"}));
    EXPECT_EQ(f.canvas.annotation(), AnnotationType::Pen);
    f.forget();

    // No tool: nothing erased beyond what is there, the tool object goes.
    f.finishDrawings(1);
    f.forget();
    // Deselecting destroys the tool object but keeps the finished drawings.
    f.canvas.setAnnotation(std::nullopt);
    EXPECT_EQ(f.canvas.annotationList().size(), 1u);
    EXPECT_EQ(f.canvas.annotationCreator(), nullptr);
    EXPECT_EQ(f.delegate.calls, (Calls{"tool"}));
}

TEST(AnnotationCanvas, ChoosingTheSameToolOrAColourDropsOnlyTheDrawingInProgress) {
    CanvasFixture f;
    f.canvas.setAnnotation(AnnotationType::Pen);
    f.finishDrawings(1);

    // The pen again during a stroke: the stroke is lost, the toolbar refreshed.
    f.canvas.mouseDown(QPointF(100, 100));
    f.canvas.mouseDragged(QPointF(150, 120));
    ASSERT_TRUE(f.canvas.annotationCreator()->currentAnnotation());
    f.forget();
    // Choosing the current tool again builds a new tool object, so the stroke in progress is lost.
    // The release that follows reaches a tool that never saw a press and adds nothing.
    f.canvas.setAnnotation(AnnotationType::Pen);
    EXPECT_EQ(f.delegate.calls, (Calls{"tool"}));
    EXPECT_FALSE(f.canvas.annotationCreator()->currentAnnotation());
    f.canvas.mouseUp(QPointF(150, 120));
    EXPECT_EQ(f.canvas.annotationList().size(), 1u);

    // Green during a stroke: that stroke is dropped, the finished one stays
    // blue, the next stroke is green.
    f.canvas.mouseDown(QPointF(100, 100));
    f.canvas.mouseDragged(QPointF(150, 120));
    f.forget();
    // A colour change reports only "color" and also replaces the drawing in progress; finished
    // drawings keep the colour they were drawn in.
    f.canvas.setColor(AnnotationColor::green);
    EXPECT_EQ(f.delegate.calls, (Calls{"color"}));
    EXPECT_FALSE(f.canvas.annotationCreator()->currentAnnotation());
    EXPECT_EQ(f.canvas.annotationCreator()->annotationColor(), AnnotationColor::green);
    f.canvas.mouseUp(QPointF(150, 120));
    ASSERT_EQ(f.canvas.annotationList().size(), 1u);

    f.drag(QPointF(200, 200), QPointF(260, 230));
    ASSERT_EQ(f.canvas.annotationList().size(), 2u);
    EXPECT_EQ(f.canvas.annotationList()[0].colorValue, AnnotationColor::blue);
    EXPECT_EQ(f.canvas.annotationList()[1].colorValue, AnnotationColor::green);
    EXPECT_EQ(f.canvas.annotationList()[1].type, AnnotationType::Pen);
}

TEST(AnnotationCanvas, ReportsEveryPointerEventAndFinishedDrawingInOrder) {
    CanvasFixture f;
    // Without a tool the events still ask for a repaint.
    f.canvas.mouseDown(QPointF(1, 1));
    // Even with no tool, a press asks for one repaint.
    EXPECT_EQ(f.delegate.calls, (Calls{"display"}));
    f.canvas.setAnnotation(AnnotationType::Rectangle);
    f.forget();

    f.clock.advance(2);
    f.canvas.mouseEntered(QPointF(10, 10));
    f.canvas.mouseMoved(QPointF(11, 11));
    f.canvas.mouseDown(QPointF(10, 10));
    f.canvas.mouseDragged(QPointF(50, 40));
    f.canvas.mouseUp(QPointF(60, 50));
    f.canvas.mouseExited(QPointF(60, 50));
    // Entered, moved, down and dragged each ask for one repaint. The release reports the new
    // drawing before its repaint, and leaving repaints once more.
    EXPECT_EQ(f.delegate.calls,
              (Calls{"display", "display", "display", "display", "annotations", "display", "display"}));
    ASSERT_EQ(f.canvas.annotationList().size(), 1u);
    // The rectangle runs from press to release, (10,10) to (60,50), and ignores the drag to
    // (50,40).
    EXPECT_EQ(f.canvas.annotationList()[0].pathValue.boundingRect(), QRectF(10, 10, 50, 40));
    // The finishing time is read from the fixture clock, here after its 2 s advance.
    EXPECT_EQ(f.canvas.annotationCreatedTime(), 1002.0);
}

TEST(AnnotationCanvas, PointerShapeFollowsToolAndPlace) {
    struct Case {
        const char* name;
        std::optional<AnnotationType> tool;
        bool inside;
        bool penImage;
        Calls expected;
    };
    // Outside the canvas, or with no tool, the pointer is the arrow. Inside, the lens hides it,
    // the pen shows its image or the crosshair when that image is missing, and the shapes show the
    // crosshair.
    const Case cases[] = {
        {"outside, pen", AnnotationType::Pen, false, true, {"show", "arrow"}},
        {"inside, no tool", std::nullopt, true, true, {"show", "arrow"}},
        {"inside, lens", AnnotationType::zoom, true, true, {"hide"}},
        {"inside, pen", AnnotationType::Pen, true, true, {"show", "image"}},
        {"inside, pen without its image", AnnotationType::Pen, true, false, {"show", "crosshair"}},
        {"inside, rectangle", AnnotationType::Rectangle, true, true, {"show", "crosshair"}},
        {"inside, ellipse", AnnotationType::Ellipse, true, true, {"show", "crosshair"}},
        {"inside, line", AnnotationType::line, true, true, {"show", "crosshair"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanvasFixture f;
        f.hasPenCursor = c.penImage;
        f.canvas.setAnnotation(c.tool);
        f.canvas.setIsInsideCanvas(c.inside);
        f.forget();
        f.canvas.updateCursor();
        EXPECT_EQ(f.cursor->calls, c.expected);
        if (c.expected.back() == "image") {
            // The pen image is used at its own 24 by 24 size, with its hot spot at the top-left
            // corner.
            EXPECT_EQ(f.cursor->lastHotSpot, QPoint(0, 0));
            EXPECT_EQ(f.cursor->lastImage.size(), QSize(24, 24));
        }
    }
}

TEST(AnnotationCanvas, LensHidesThePointerOnlyWhileOverTheCanvasAndMissingImagesAreLookedUpOnce) {
    CanvasFixture f;
    f.hasPenCursor = false;
    f.canvas.setAnnotation(AnnotationType::zoom);
    f.forget();
    // Entering with the lens hides the pointer, and leaving shows the arrow again.
    f.canvas.mouseEntered(QPointF(100, 100));
    EXPECT_EQ(f.cursor->calls, (Calls{"hide"}));
    f.canvas.mouseExited(QPointF(0, 0));
    EXPECT_EQ(f.cursor->calls, (Calls{"hide", "show", "arrow"}));

    // A missing pen image falls back to the crosshair, looked up only once.
    f.canvas.setAnnotation(AnnotationType::Pen);
    f.canvas.mouseEntered(QPointF(100, 100));
    f.canvas.mouseExited(QPointF(0, 0));
    f.canvas.mouseEntered(QPointF(100, 100));
    EXPECT_EQ(f.cursor->calls.back(), "crosshair");
    // The lens and two entries with the pen cost one lookup in total: a missing image is
    // remembered rather than requested again.
    EXPECT_EQ(f.imageLookups, 1);
}

TEST(AnnotationCanvas, DelegateReplacingTheToolWhileADrawingFinishesIsSafe) {
    // The view model may deselect the tool when told of a new drawing (the
    // recording stopped meanwhile): the pen that is finishing goes away
    // under its own release.
    struct Deselecting : test::RecordingCanvasDelegate {
        Canvas* canvas = nullptr;
        // Logging comes first through the base class. Once a drawing exists, the handler empties
        // the list and drops the tool, destroying the tool object that is still inside its own
        // mouseUp.
        void canvasDidChangeAnnotations() override {
            RecordingCanvasDelegate::canvasDidChangeAnnotations();
            if (!canvas->annotationList().empty()) {
                canvas->setAnnotationList({});
                canvas->setAnnotation(std::nullopt);
            }
        }
    };
    for (AnnotationType tool : {AnnotationType::Pen, AnnotationType::Rectangle}) {
        Canvas canvas;
        Deselecting delegate;
        delegate.canvas = &canvas;
        canvas.setDelegate(&delegate);
        canvas.setAnnotation(tool);
        canvas.mouseDown(QPointF(10, 10));
        canvas.mouseDragged(QPointF(40, 50));
        canvas.mouseUp(QPointF(40, 50));
        // The release completes without its tool: nothing is selected, the list stays empty, and
        // the canvas still ends with a repaint request.
        EXPECT_FALSE(canvas.annotation());
        EXPECT_TRUE(canvas.annotationList().empty());
        EXPECT_EQ(delegate.calls.back(), "display");
    }
}
