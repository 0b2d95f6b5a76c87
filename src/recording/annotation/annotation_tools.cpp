/*
 * Turns pointer events on the canvas into drawings. Freehand builds a path from a press and its
 * drags, Shape builds an outline from two corner points, and ZoomLensCreator follows the pointer
 * entering and leaving. currentAnnotation gives the preview of a drawing in progress, and a
 * finished drawing goes to the delegate. drawingTools is a fixed table from each type to its
 * names, image names, group and creator factory, and makeCreator looks a type up there.
 */
#include "recording/annotation/annotation_tools.h"

namespace pm {

// A drawing passes when it is at least 1 point wide or tall. A horizontal line passes with height
// 0; a click without a drag has a 0 by 0 box and fails.
bool passesSizeTest(const QPainterPath& path) {
    const QRectF box = path.boundingRect();
    return box.width() >= 1.0 || box.height() >= 1.0;
}

// A tool forgets its finished drawing before handing it over, and touches
// nothing after: the delegate may replace the tool while it is told.

Freehand::Freehand(AnnotationType, AnnotationColor annotationColor) : ColoredCreator(annotationColor) {}

void Freehand::mouseDown(QPointF point) {
    // Each press starts a fresh path and drops any unfinished one.
    activePath_ = QPainterPath();
    activePath_->moveTo(point);
}

void Freehand::mouseDragged(QPointF point) {
    // Drags without an earlier press are ignored.
    if (activePath_) activePath_->lineTo(point);
}

void Freehand::mouseUp(QPointF) {
    // The release point is not added: the stroke ends where the last drag did.
    if (!activePath_ || !passesSizeTest(*activePath_)) return;
    const Annotation finished{AnnotationType::Pen, annotationColor(), *activePath_};
    activePath_.reset();
    if (AnnotationCreatorDelegate* d = delegate()) d->didCreate(finished);
}

std::optional<Annotation> Freehand::currentAnnotation() const {
    if (!activePath_ || !passesSizeTest(*activePath_)) return std::nullopt;
    return Annotation{AnnotationType::Pen, annotationColor(), *activePath_};
}

Shape::Shape(AnnotationType annotationType, AnnotationColor annotationColor)
    : ColoredCreator(annotationColor), annotationType_(annotationType) {}

void Shape::mouseDown(QPointF point) {
    startPoint_ = point;
    // Clearing the end point means no preview until the first drag.
    endPoint_.reset();
}

void Shape::mouseDragged(QPointF point) { endPoint_ = point; }

void Shape::mouseUp(QPointF point) {
    endPoint_ = point;
    const auto finished = currentAnnotation();
    if (!finished) return;  // too small: both points stay until the next press
    startPoint_.reset();
    endPoint_.reset();
    if (AnnotationCreatorDelegate* d = delegate()) d->didCreate(*finished);
}

std::optional<Annotation> Shape::currentAnnotation() const {
    if (!startPoint_ || !endPoint_) return std::nullopt;
    // Dragged in any direction: the same outline as from its top-left corner.
    const QRectF r = QRectF(*startPoint_, *endPoint_).normalized();
    QPainterPath path;
    switch (annotationType_) {
        case AnnotationType::Rectangle: path.addRect(r); break;
        case AnnotationType::Ellipse: path.addEllipse(r); break;
        case AnnotationType::line:
            // A line keeps the real drag direction, from start to end, not the normalized corners.
            path.moveTo(*startPoint_);
            path.lineTo(*endPoint_);
            break;
        case AnnotationType::Pen:
        // Shape never builds these types, so they have no outline.
        case AnnotationType::zoom: return std::nullopt;
    }
    // For example, start (10, 10) and end (10.5, 10.4) give a 0.5 by 0.4 box, which fails.
    if (!passesSizeTest(path)) return std::nullopt;
    return Annotation{annotationType_, annotationColor(), path};
}

ZoomLensCreator::ZoomLensCreator(AnnotationType, AnnotationColor annotationColor) : ColoredCreator(annotationColor) {}

void ZoomLensCreator::mouseEntered(QPointF point) {
    mouseMovedPoint_ = point;
    shouldCreate_ = true;
}

void ZoomLensCreator::mouseExited(QPointF) {
    mouseMovedPoint_.reset();
    shouldCreate_ = false;
}

std::optional<Annotation> ZoomLensCreator::currentAnnotation() const {
    if (!mouseMovedPoint_ || !shouldCreate_) return std::nullopt;
    // The lens is centred on the point where the pointer entered, and it shows only between
    // entering and leaving.
    return Annotation{AnnotationType::zoom, annotationColor(), zoom_lens::lensPath(*mouseMovedPoint_)};
}

namespace {

// Fixing the type in the template lets each table entry be a factory that takes only the colour.
template <class Creator, AnnotationType type>
std::unique_ptr<AnnotationCreator> make(AnnotationColor color) {
    return std::make_unique<Creator>(type, color);
}

}  // namespace

const std::vector<DrawingTool>& drawingTools() {
    using G = DrawingToolGroup;
    using T = AnnotationType;
    // Built once, on the first call. Its order (pen, line, rectangle, ellipse, zoom) differs from
    // the enum's order.
    static const std::vector<DrawingTool> tools = {
        {T::Pen, "pen", "PenOn", "PenOff", G::shapes, make<Freehand, T::Pen>},
        {T::line, "line", "LineOn", "LineOff", G::shapes, make<Shape, T::line>},
        {T::Rectangle, "rectangle", "RectangleOn", "RectangleOff", G::shapes, make<Shape, T::Rectangle>},
        {T::Ellipse, "ellipse", "EllipseOn", "EllipseOff", G::shapes, make<Shape, T::Ellipse>},
        {T::zoom, "zoom", "ZoomOn", "ZoomOff", G::lens, make<ZoomLensCreator, T::zoom>},
    };
    return tools;
}

const DrawingTool& drawingTool(AnnotationType type) {
    for (const auto& tool : drawingTools())
        if (tool.type == type) return tool;
    // A type without an entry would get the first tool, the pen.
    return drawingTools().front();  // every type has its tool
}

std::unique_ptr<AnnotationCreator> AnnotationUtility::makeCreator(AnnotationType type, AnnotationColor color) {
    // The table is a function-local static, so the looked-up tool stays valid for the whole
    // program.
    return drawingTool(type).makeCreator(color);
}

}  // namespace pm
