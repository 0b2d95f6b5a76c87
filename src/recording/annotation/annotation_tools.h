#pragma once
// The drawing tools: each turns the pointer events over the canvas view into
// one drawing. `Freehand` is the pen, `Shape` the rectangle, the ellipse and
// the straight line, `ZoomLensCreator` the magnifying lens (never finished).
// Points are in the canvas view's coordinates (points, top-left origin).
// Main thread only.
#include <QPainterPath>
#include <QPointF>

#include <memory>
#include <optional>
#include <vector>

#include "recording/annotation/annotation.h"

namespace pm {

// The pointer events of the canvas view, each with its point.
class MouseEvents {
public:
    virtual ~MouseEvents() = default;
    virtual void mouseDown(QPointF point) = 0;
    virtual void mouseDragged(QPointF point) = 0;
    virtual void mouseUp(QPointF point) = 0;
    virtual void scrollWheel(QPointF point) = 0;
    virtual void mouseMoved(QPointF point) = 0;
    virtual void mouseEntered(QPointF point) = 0;
    virtual void mouseExited(QPointF point) = 0;
};

// Receives every finished drawing, once.
class AnnotationCreatorDelegate {
public:
    virtual ~AnnotationCreatorDelegate() = default;
    virtual void didCreate(const PathBasedAnnotation& annotation) = 0;
};

// A drawing tool.
class AnnotationCreator : public MouseEvents {
public:
    // Not owned: the canvas owns its tool and outlives it.
    virtual AnnotationCreatorDelegate* delegate() const = 0;
    virtual void setDelegate(AnnotationCreatorDelegate* delegate) = 0;
    virtual AnnotationType annotationType() const = 0;
    virtual AnnotationColor annotationColor() const = 0;
    // The drawing in progress, or none.
    virtual std::optional<Annotation> currentAnnotation() const = 0;
};

// A path passes when its bounding box (without control points) is at least
// 1 point wide or at least 1 point high.
bool passesSizeTest(const QPainterPath& path);

// What the tools share: the delegate, the colour, and no answer to the
// pointer events a tool has no use for.
class ColoredCreator : public AnnotationCreator {
public:
    explicit ColoredCreator(AnnotationColor annotationColor) : annotationColor_(annotationColor) {}

    void mouseUp(QPointF) override {}
    void scrollWheel(QPointF) override {}
    void mouseMoved(QPointF) override {}
    void mouseEntered(QPointF) override {}
    void mouseExited(QPointF) override {}

    AnnotationCreatorDelegate* delegate() const override { return delegate_; }
    void setDelegate(AnnotationCreatorDelegate* delegate) override { delegate_ = delegate; }
    AnnotationColor annotationColor() const override { return annotationColor_; }

private:
    AnnotationCreatorDelegate* delegate_ = nullptr;
    AnnotationColor annotationColor_;
};

// The pen: the polyline of the pointer positions as they arrived.
class Freehand : public ColoredCreator {
public:
    Freehand(AnnotationType annotationType, AnnotationColor annotationColor);

    void mouseDown(QPointF point) override;
    void mouseDragged(QPointF point) override;
    void mouseUp(QPointF point) override;
    AnnotationType annotationType() const override { return AnnotationType::Pen; }
    std::optional<Annotation> currentAnnotation() const override;

    const std::optional<QPainterPath>& activePath() const { return activePath_; }

private:
    std::optional<QPainterPath> activePath_;
};

// The rectangle, the ellipse and the straight line between the press and the
// release point, from any drag direction.
class Shape : public ColoredCreator {
public:
    Shape(AnnotationType annotationType, AnnotationColor annotationColor);

    void mouseDown(QPointF point) override;
    void mouseDragged(QPointF point) override;
    void mouseUp(QPointF point) override;
    AnnotationType annotationType() const override { return annotationType_; }
    std::optional<Annotation> currentAnnotation() const override;

    std::optional<QPointF> startPoint() const { return startPoint_; }
    std::optional<QPointF> endPoint() const { return endPoint_; }

private:
    std::optional<QPointF> startPoint_;
    std::optional<QPointF> endPoint_;
    AnnotationType annotationType_;
};

// The lens: shown at the pointer between an entered and an exited event;
// never handed to the delegate.
class ZoomLensCreator : public ColoredCreator {
public:
    ZoomLensCreator(AnnotationType annotationType, AnnotationColor annotationColor);

    void mouseDown(QPointF point) override { mouseMovedPoint_ = point; }
    void mouseDragged(QPointF point) override { mouseMovedPoint_ = point; }
    void mouseMoved(QPointF point) override { mouseMovedPoint_ = point; }
    void mouseEntered(QPointF point) override;
    void mouseExited(QPointF point) override;

    AnnotationType annotationType() const override { return AnnotationType::zoom; }
    std::optional<Annotation> currentAnnotation() const override;

    std::optional<QPointF> mouseMovedPoint() const { return mouseMovedPoint_; }
    bool shouldCreate() const { return shouldCreate_; }

private:
    std::optional<QPointF> mouseMovedPoint_;
    bool shouldCreate_ = false;
};

// Where the toolbar places a tool: with the shapes before the colours, or,
// for the lens, after them (the lens is chosen where the pointer is).
enum class DrawingToolGroup { shapes, lens };

// One drawing tool as the toolbar offers it: its name (also its button's),
// the images of its button when chosen and not, and the maker of its tool
// object in a colour.
struct DrawingTool {
    AnnotationType type;
    const char* name;
    const char* iconOn;
    const char* iconOff;
    DrawingToolGroup group;
    std::unique_ptr<AnnotationCreator> (*makeCreator)(AnnotationColor color);
};

// Every tool once, in the toolbar's order: pen, line, rectangle, ellipse,
// zoom lens.
const std::vector<DrawingTool>& drawingTools();
const DrawingTool& drawingTool(AnnotationType type);

class AnnotationUtility {
public:
    // Pen: a Freehand; Rectangle, Ellipse, line: a Shape of that type; zoom:
    // a ZoomLensCreator (the tool's own maker). The tool has no delegate yet.
    static std::unique_ptr<AnnotationCreator> makeCreator(AnnotationType type, AnnotationColor color);
};

}  // namespace pm
