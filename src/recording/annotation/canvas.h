#pragma once
// The model of on-screen drawing: the finished drawings, the chosen tool and
// colour, and the tool object making the next drawing. It takes the canvas
// view's pointer events (in view points, top-left origin), keeps what the
// tool finishes, erases the drawings on a scroll or on a change to or from the
// lens, sets the pointer's shape and paints everything when the view is
// repainted. It reports every change to its delegate, the annotation view
// model. Plain C++ over QtGui; main thread only.
#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "recording/annotation/annotation.h"
#include "recording/annotation/annotation_tools.h"

class QPainter;

namespace pm {

// The canvas's reports, sent on the main thread.
class CanvasDelegate {
public:
    virtual ~CanvasDelegate() = default;
    // After every assignment of the tool (also the same tool again).
    virtual void canvasDidChangeTool() = 0;
    // After the list of drawings grew or was emptied.
    virtual void canvasDidChangeAnnotations() = 0;
    // After every assignment of the colour.
    virtual void canvasDidChangeColor() = 0;
    // The canvas view must be repainted whole.
    virtual void canvasNeedsDisplay() = 0;
};

// The pointer over the canvas, as the canvas wants it shown. The window side
// implements it over Qt's cursors.
class CanvasCursor {
public:
    virtual ~CanvasCursor() = default;
    // Shows or hides the pointer (hidden while the lens takes its place).
    virtual void setPointerHidden(bool hidden) = 0;
    virtual void setArrowCursor() = 0;
    virtual void setCrosshairCursor() = 0;
    // A cursor made of `image` with its hot spot at `hotSpot` (image pixels
    // from its top-left corner).
    virtual void setImageCursor(const QImage& image, QPoint hotSpot) = 0;
};

// A catalogue image by its name ("PenCursor", "ZoomLens"); a null image when
// the catalogue lacks it. The pen cursor is used at the image's own size; the
// lens frame is drawn over 320 by 320 points, so an image made that large
// (times the screen's pixel ratio) keeps it sharp.
using CanvasImageLoader = std::function<QImage(const QString& name)>;

// The canvas's ties to the world, all optional. The view model's window side
// sets them once; tests set their own.
struct CanvasEnvironment {
    // Seconds on a steady clock; the default is std::chrono::steady_clock.
    std::function<double()> clock;
    // None: the pointer is left alone.
    std::shared_ptr<CanvasCursor> cursor;
    // None: no images (the pen shows the crosshair, the lens has no frame).
    CanvasImageLoader images;
    // None: the lens draws nothing.
    ScreenBelowCanvasSource screenBelowCanvas;
};

class Canvas : public MouseEvents, public AnnotationCreatorDelegate, public Drawable {
public:
    // A scroll less than this long after the latest drawing was finished
    // erases nothing (seconds).
    static constexpr double kScrollEraseDelay = 0.5;

    Canvas();
    explicit Canvas(CanvasEnvironment environment);
    ~Canvas() override;
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // Replaces the ties given at construction (the pen cursor and the lens
    // frame are looked up again).
    void setEnvironment(CanvasEnvironment environment);
    void setClock(std::function<double()> clock);
    void setCursor(std::shared_ptr<CanvasCursor> cursor);
    void setImageLoader(CanvasImageLoader images);
    void setScreenBelowCanvasSource(ScreenBelowCanvasSource source);

    // The pointer position the view model's zoom action records (not used by
    // the canvas itself).
    QPointF activeMousePoint() const { return activeMousePoint_; }
    void setActiveMousePoint(QPointF point) { activeMousePoint_ = point; }
    // When the latest drawing was finished (the clock's seconds), or none.
    std::optional<double> annotationCreatedTime() const { return annotationCreatedTime_; }
    void setAnnotationCreatedTime(std::optional<double> time) { annotationCreatedTime_ = time; }
    // Whether the pointer is over the canvas view.
    bool isInsideCanvas() const { return isInsideCanvas_; }
    void setIsInsideCanvas(bool inside) { isInsideCanvas_ = inside; }

    AnnotationColor color() const { return color_; }
    // Stores the colour, drops the drawing in progress (finished ones stay)
    // and reports the colour.
    void setColor(AnnotationColor color);

    // The current tool; none when no tool is chosen.
    std::optional<AnnotationType> annotation() const { return annotation_; }
    // Every call runs the tool change, also with the same tool: to or from
    // the lens the drawings are erased, a new tool object is made, the tool
    // is reported and the cursor set.
    void setAnnotation(std::optional<AnnotationType> annotation);

    // Not owned: the annotation view model owns the canvas.
    CanvasDelegate* delegate() const { return delegate_; }
    void setDelegate(CanvasDelegate* delegate) { delegate_ = delegate; }

    // The tool object for the current tool and colour; null without a tool.
    AnnotationCreator* annotationCreator() const { return annotationCreator_.get(); }

    // The finished drawings, oldest first.
    const std::vector<Annotation>& annotationList() const { return annotationList_; }
    // Replaces the list as it stands (the caller reports and repaints).
    void setAnnotationList(std::vector<Annotation> list);

    void annotationDidChange(std::optional<AnnotationType> previous);
    void updateAnnotationCreator();
    void updateCursor();
    // Asks the delegate for a repaint of the whole view.
    void setNeedsDisplay();

    // Pointer events of the canvas view.
    void mouseDown(QPointF point) override;
    void mouseDragged(QPointF point) override;
    void mouseUp(QPointF point) override;
    void scrollWheel(QPointF point) override;
    void mouseMoved(QPointF point) override;
    void mouseEntered(QPointF point) override;
    void mouseExited(QPointF point) override;

    void didCreate(const PathBasedAnnotation& annotation) override;

    // Paints the finished drawings oldest first, then the drawing in
    // progress on top.
    void draw(QPainter& painter, std::int64_t windowNumber, const QRectF& rect) override;

    // The lens's picture cache and frame (for tests and benchmarks).
    ZoomLensResources& lensResources() { return lens_; }

private:
    double now() const;
    void passToTool(void (MouseEvents::*event)(QPointF), QPointF point);
    void emptyListAndReport();
    const QImage& penCursorImage();
    void drawFinished(QPainter& painter, std::int64_t windowNumber, const QRectF& rect);
    bool paintLayer(qreal devicePixelRatio, const QRectF& rect);

    QPointF activeMousePoint_;
    std::optional<double> annotationCreatedTime_;
    bool isInsideCanvas_ = false;
    AnnotationColor color_ = AnnotationColor::blue;
    std::optional<AnnotationType> annotation_;
    CanvasDelegate* delegate_ = nullptr;
    std::shared_ptr<AnnotationCreator> annotationCreator_;  // shared: kept alive while it handles an event
    std::vector<Annotation> annotationList_;

    std::function<double()> clock_;
    std::shared_ptr<CanvasCursor> cursor_;
    CanvasImageLoader images_;
    ZoomLensResources lens_;
    std::optional<QImage> penCursor_;  // looked up on first use
    bool lensFrameLoaded_ = false;

    // The finished drawings painted once into an image of their own, which
    // every repaint copies: finished drawings never change, and a new one is
    // painted over the image as it comes. Any other change of the list paints
    // them all again.
    struct FinishedLayer {
        QImage image;    // transparent where nothing is drawn
        QPointF origin;  // its top-left corner in view points
        qreal devicePixelRatio = 0;
        std::uint64_t generation = 0;
        size_t painted = 0;  // drawings of the list in the image
    };
    FinishedLayer layer_;
    std::uint64_t listGeneration_ = 1;  // changes whenever the list is not merely appended to
};

}  // namespace pm
