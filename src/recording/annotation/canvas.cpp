/*
 * Implements the canvas. Pointer events reach the current tool object through `passToTool`; the
 * tool hands each finished drawing to `didCreate`, which appends it, stamps the time and reports.
 * Changes of tool, colour and list are reported to the delegate, and every pointer event asks for
 * a whole repaint. Painting copies a cached image of the finished drawings when it can, otherwise
 * draws each one, and always draws the drawing in progress on top. `listGeneration_` changes on
 * every list change other than an append; that is how the cache knows to rebuild.
 */
#include "recording/annotation/canvas.h"

#include <spdlog/spdlog.h>

#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace pm {
namespace {

// Seconds since the steady clock's epoch; only differences are used, in the scroll delay.
double steadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

const QString kPenCursorImage = QStringLiteral("PenCursor");
const QString kZoomLensImage = QStringLiteral("ZoomLens");

}  // namespace

Canvas::Canvas() : Canvas(CanvasEnvironment{}) {}

// Every setter runs, so an empty environment still gets the default clock and an empty pen and
// lens cache.
Canvas::Canvas(CanvasEnvironment environment) { setEnvironment(std::move(environment)); }

Canvas::~Canvas() = default;

void Canvas::setEnvironment(CanvasEnvironment environment) {
    setClock(std::move(environment.clock));
    setCursor(std::move(environment.cursor));
    setImageLoader(std::move(environment.images));
    setScreenBelowCanvasSource(std::move(environment.screenBelowCanvas));
}

// An empty function is replaced, so `now()` always has a clock to call.
void Canvas::setClock(std::function<double()> clock) { clock_ = clock ? std::move(clock) : steadySeconds; }

void Canvas::setCursor(std::shared_ptr<CanvasCursor> cursor) { cursor_ = std::move(cursor); }

// A new loader drops the cached pen image and the lens frame, so both are looked up again on next
// use.
void Canvas::setImageLoader(CanvasImageLoader images) {
    images_ = std::move(images);
    penCursor_.reset();
    lensFrameLoaded_ = false;
    lens_.setFrame(QImage());
}

void Canvas::setScreenBelowCanvasSource(ScreenBelowCanvasSource source) { lens_.setScreenSource(std::move(source)); }

double Canvas::now() const { return clock_(); }

// A new tool object is made, which discards the drawing in progress; finished drawings stay.
void Canvas::setColor(AnnotationColor color) {
    color_ = color;
    updateAnnotationCreator();
    if (delegate_) delegate_->canvasDidChangeColor();
}

void Canvas::setAnnotation(std::optional<AnnotationType> annotation) {
    const auto previous = annotation_;
    annotation_ = annotation;
    annotationDidChange(previous);
}

// The generation bump makes the next paint redraw every drawing into a fresh layer.
void Canvas::setAnnotationList(std::vector<Annotation> list) {
    annotationList_ = std::move(list);
    ++listGeneration_;
}

void Canvas::emptyListAndReport() {
    annotationList_.clear();
    ++listGeneration_;
    setNeedsDisplay();
    if (delegate_) delegate_->canvasDidChangeAnnotations();
}

void Canvas::annotationDidChange(std::optional<AnnotationType> previous) {
    // To or from the lens the drawings go; from the lens to the lens twice.
    if (previous == AnnotationType::zoom) emptyListAndReport();
    if (annotation_ == AnnotationType::zoom) emptyListAndReport();
    // The new tool object exists before the delegate hears of the change, and the cursor is set
    // last for the new tool.
    updateAnnotationCreator();
    if (delegate_) delegate_->canvasDidChangeTool();
    updateCursor();
}

// Without a tool, the creator stays null and every pointer event is ignored by `passToTool`.
void Canvas::updateAnnotationCreator() {
    annotationCreator_.reset();
    lens_.invalidate();
    if (!annotation_) return;
    annotationCreator_ = AnnotationUtility::makeCreator(*annotation_, color_);
    annotationCreator_->setDelegate(this);
}

// A null image is cached too, so a missing pen image warns once until a new loader resets the
// cache.
const QImage& Canvas::penCursorImage() {
    if (!penCursor_) {
        penCursor_ = images_ ? images_(kPenCursorImage) : QImage();
        if (penCursor_->isNull())
            spdlog::warn("[Annotation] The image \"{}\" is missing: the pen shows the crosshair",
                         kPenCursorImage.toStdString());
    }
    return *penCursor_;
}

void Canvas::updateCursor() {
    if (!cursor_) return;
    // Outside the view or without a tool, the pointer is a visible arrow.
    if (!isInsideCanvas_ || !annotation_) {
        cursor_->setPointerHidden(false);
        cursor_->setArrowCursor();
        return;
    }
    switch (*annotation_) {
        case AnnotationType::zoom:
            cursor_->setPointerHidden(true);  // the lens takes its place
            return;
        case AnnotationType::Pen: {
            cursor_->setPointerHidden(false);
            const QImage& pen = penCursorImage();
            if (pen.isNull())
                cursor_->setCrosshairCursor();
            else
                cursor_->setImageCursor(pen, QPoint(0, 0));  // hot spot: the image's top-left corner
            return;
        }
        case AnnotationType::Rectangle:
        case AnnotationType::Ellipse:
        case AnnotationType::line:
            cursor_->setPointerHidden(false);
            cursor_->setCrosshairCursor();
            return;
    }
}

void Canvas::setNeedsDisplay() {
    if (delegate_) delegate_->canvasNeedsDisplay();
}

void Canvas::passToTool(void (MouseEvents::*event)(QPointF), QPointF point) {
    // Held for the call: a finished drawing reaches the delegate, which may
    // choose another tool before the event returns.
    if (const auto tool = annotationCreator_) ((*tool).*event)(point);
}

// A repaint is requested for every pointer event, even with no tool chosen.
void Canvas::mouseDown(QPointF point) {
    passToTool(&MouseEvents::mouseDown, point);
    setNeedsDisplay();
}

void Canvas::mouseDragged(QPointF point) {
    passToTool(&MouseEvents::mouseDragged, point);
    setNeedsDisplay();
}

void Canvas::mouseUp(QPointF point) {
    passToTool(&MouseEvents::mouseUp, point);
    setNeedsDisplay();
}

void Canvas::mouseMoved(QPointF point) {
    passToTool(&MouseEvents::mouseMoved, point);
    setNeedsDisplay();
}

void Canvas::mouseEntered(QPointF point) {
    isInsideCanvas_ = true;
    // The cursor is set before the tool sees the event.
    updateCursor();
    passToTool(&MouseEvents::mouseEntered, point);
    setNeedsDisplay();
}

void Canvas::mouseExited(QPointF point) {
    isInsideCanvas_ = false;
    lens_.invalidate();  // the desktop may change before the pointer is back
    updateCursor();
    passToTool(&MouseEvents::mouseExited, point);
    setNeedsDisplay();
}

// For example, with a drawing finished at 10.0 s, a scroll at 10.3 s erases nothing (0.3 < 0.5),
// while one at 10.6 s erases all and deselects.
void Canvas::scrollWheel(QPointF) {
    if (annotationCreator_ && annotationCreator_->currentAnnotation()) return;  // a drawing in progress
    if (annotationCreatedTime_ && now() - *annotationCreatedTime_ < kScrollEraseDelay) return;
    if (annotationList_.empty()) return;  // the tool stays chosen
    emptyListAndReport();
    setAnnotation(std::nullopt);
}

void Canvas::didCreate(const PathBasedAnnotation& annotation) {
    // No generation bump: an append lets `paintLayer` paint only this drawing. The pointer event
    // that finished it requests the repaint.
    annotationCreatedTime_ = now();
    annotationList_.push_back(annotation);
    if (delegate_) delegate_->canvasDidChangeAnnotations();
}

namespace {

// Where a stroked drawing can leave paint: its path's control points, grown
// by half the line width and a pixel of antialiasing.
QRectF strokeBounds(const Annotation& annotation) {
    // For a line width of 4, the margin is 3 points on every side.
    const double m = kAnnotationLineWidth / 2 + 1;
    return annotation.pathValue.controlPointRect().adjusted(-m, -m, m, m);
}

// Beyond this many pixels the drawings are painted straight onto the view.
constexpr qint64 kMaxLayerPixels = qint64(8192) * 8192;

}  // namespace

// The layer is rebuilt when it has no image, when the list changed other than by appending, when
// the pixel ratio differs, or when the list shrank. Otherwise only the bounds of the unpainted
// drawings are gathered.
bool Canvas::paintLayer(qreal dpr, const QRectF& rect) {
    const bool fresh = layer_.image.isNull() || layer_.generation != listGeneration_ ||
                       layer_.devicePixelRatio != dpr || layer_.painted > annotationList_.size();
    QRectF needed;
    for (size_t i = fresh ? 0 : layer_.painted; i < annotationList_.size(); ++i)
        needed |= strokeBounds(annotationList_[i]);
    // The image's extent in view points; a zero ratio is treated as 1.
    const QRectF held(layer_.origin, QSizeF(layer_.image.size()) / (dpr > 0 ? dpr : 1));
    if (!fresh && (needed.isNull() || held.contains(needed))) {
        // Only the new drawings, over the older ones.
        QPainter p(&layer_.image);
        p.translate(-layer_.origin);
        for (size_t i = layer_.painted; i < annotationList_.size(); ++i)
            StrokeBasedDrawable(annotationList_[i], annotationList_[i].colorValue).draw(p, 0, held);
        layer_.painted = annotationList_.size();
        return true;
    }

    // All of them, into an image large enough for every one and for the
    // area being repainted (normally the whole view), so that later drawings
    // seldom need a new one.
    QRectF all = rect;
    for (const Annotation& a : annotationList_) all |= strokeBounds(a);
    // The corner on a whole device pixel, so the copy lands pixel for pixel.
    const QPointF origin(std::floor(all.left() * dpr) / dpr, std::floor(all.top() * dpr) / dpr);
    const QSize pixels(int(std::ceil((all.right() - origin.x()) * dpr)),
                       int(std::ceil((all.bottom() - origin.y()) * dpr)));
    // The layer is cleared before the size checks, so a failed build leaves no stale image and the
    // next paint starts fresh.
    layer_ = FinishedLayer{};
    // A layer over 8192 × 8192 pixels, or an empty one, is refused; the caller then draws each
    // drawing directly.
    if (pixels.isEmpty() || qint64(pixels.width()) * pixels.height() > kMaxLayerPixels) return false;
    layer_.image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    if (layer_.image.isNull()) return false;
    layer_.image.setDevicePixelRatio(dpr);
    layer_.image.fill(Qt::transparent);
    layer_.origin = origin;
    layer_.devicePixelRatio = dpr;
    layer_.generation = listGeneration_;
    QPainter p(&layer_.image);
    p.translate(-origin);
    for (const Annotation& a : annotationList_) StrokeBasedDrawable(a, a.colorValue).draw(p, 0, all);
    layer_.painted = annotationList_.size();
    return true;
}

void Canvas::drawFinished(QPainter& painter, std::int64_t windowNumber, const QRectF& rect) {
    if (annotationList_.empty()) return;
    // A zoom drawing in the list makes every drawing skip the cached layer.
    const bool hasLens = std::any_of(annotationList_.begin(), annotationList_.end(),
                                     [](const Annotation& a) { return a.type == AnnotationType::zoom; });
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // A copy is exact only when the painter merely shifts what it paints.
    if (!hasLens && painter.worldTransform().type() <= QTransform::TxTranslate && paintLayer(dpr, rect)) {
        painter.drawImage(layer_.origin, layer_.image);
        return;
    }
    for (const Annotation& finished : annotationList_)
        makeDrawable(finished, &lens_)->draw(painter, windowNumber, rect);
}

void Canvas::draw(QPainter& painter, std::int64_t windowNumber, const QRectF& rect) {
    drawFinished(painter, windowNumber, rect);
    if (!annotationCreator_) return;
    const auto current = annotationCreator_->currentAnnotation();
    if (!current) return;
    // The lens frame is loaded at its first drawing. The flag is set first, so a missing frame
    // warns once per loader.
    if (current->type == AnnotationType::zoom && !lensFrameLoaded_) {
        lensFrameLoaded_ = true;
        QImage frame = images_ ? images_(kZoomLensImage) : QImage();
        if (frame.isNull())
            spdlog::warn("[Annotation] The image \"{}\" is missing: the lens is drawn without its frame",
                         kZoomLensImage.toStdString());
        lens_.setFrame(std::move(frame));
    }
    // Drawn after the finished drawings, so the drawing in progress lies on top.
    makeDrawable(*current, &lens_)->draw(painter, windowNumber, rect);
}

}  // namespace pm
