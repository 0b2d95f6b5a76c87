#include "recording/annotation/annotation_tools.h"

namespace pm {

bool passesSizeTest(const QPainterPath& path) {
    const QRectF box = path.boundingRect();
    return box.width() >= 1.0 || box.height() >= 1.0;
}

// A tool forgets its finished drawing before handing it over, and touches
// nothing after: the delegate may replace the tool while it is told.

Freehand::Freehand(AnnotationType, AnnotationColor annotationColor) : ColoredCreator(annotationColor) {}

void Freehand::mouseDown(QPointF point) {
    activePath_ = QPainterPath();
    activePath_->moveTo(point);
}

void Freehand::mouseDragged(QPointF point) {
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
        path.moveTo(*startPoint_);
        path.lineTo(*endPoint_);
        break;
    case AnnotationType::Pen:
    case AnnotationType::zoom: return std::nullopt;
    }
    if (!passesSizeTest(path)) return std::nullopt;
    return Annotation{annotationType_, annotationColor(), path};
}

ZoomLensCreator::ZoomLensCreator(AnnotationType, AnnotationColor annotationColor)
    : ColoredCreator(annotationColor) {}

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
    return Annotation{AnnotationType::zoom, annotationColor(), zoom_lens::lensPath(*mouseMovedPoint_)};
}

std::unique_ptr<AnnotationCreator> AnnotationUtility::makeCreator(AnnotationType type, AnnotationColor color) {
    switch (type) {
    case AnnotationType::Pen: return std::make_unique<Freehand>(type, color);
    case AnnotationType::Rectangle:
    case AnnotationType::Ellipse:
    case AnnotationType::line: return std::make_unique<Shape>(type, color);
    case AnnotationType::zoom: return std::make_unique<ZoomLensCreator>(type, color);
    }
    return std::make_unique<Freehand>(AnnotationType::Pen, color);
}

}  // namespace pm
