/*
 * Converts raw integers to the drawing enums with range checks and derives the lens geometry from
 * the pointer. ZoomLensResources caches one desktop grab, keyed by rectangle and window.
 * makeDrawable picks the painter for a drawing. A ZoomDrawable takes its capture rectangle from
 * the lens outline's bounds, fetches the picture through the cache and draws it stretched over the
 * lens, clipped to the circle, and then draws the frame image around it.
 */
#include "recording/annotation/annotation.h"

#include <QPainter>
#include <QPen>

namespace pm {

std::optional<AnnotationType> annotationTypeFromRawValue(int rawValue) {
    // The bound relies on zoom being the last enumerator; adding a tool after it needs this
    // changed.
    if (rawValue < 0 || rawValue > static_cast<int>(AnnotationType::zoom)) return std::nullopt;
    return static_cast<AnnotationType>(rawValue);
}

int rawValue(AnnotationType type) { return static_cast<int>(type); }

std::optional<AnnotationColor> annotationColorFromRawValue(int rawValue) {
    // The bound relies on blue being the last colour.
    if (rawValue < 0 || rawValue > static_cast<int>(AnnotationColor::blue)) return std::nullopt;
    return static_cast<AnnotationColor>(rawValue);
}

int rawValue(AnnotationColor color) { return static_cast<int>(color); }

QColor strokeColor(AnnotationColor color) {
    switch (color) {
        case AnnotationColor::red: return QColor::fromRgbF(1.0f, 0.0f, 0.0f, 1.0f);
        case AnnotationColor::green: return QColor::fromRgbF(0.0f, 1.0f, 0.0f, 1.0f);
        case AnnotationColor::blue: return QColor::fromRgbF(0.0f, 0.0f, 1.0f, 1.0f);
    }
    // Reached only for a value outside the enum, which draws blue.
    return QColor::fromRgbF(0.0f, 0.0f, 1.0f, 1.0f);
}

namespace zoom_lens {

QRectF lensSquare(QPointF pointer) {
    // For the pointer (400, 300), this gives the square from (250, 150), 300 by 300.
    const double half = kSide / 2;
    return QRectF(pointer - QPointF(half, half), QSizeF(kSide, kSide));
}

QPainterPath lensPath(QPointF pointer) {
    QPainterPath path;
    path.addEllipse(lensSquare(pointer));
    return path;
}

// The lens square is symmetric about the pointer, so it reads the same with
// the origin at the top-left (Qt) as at the bottom-left; the capture needs no
// flip either, since the view covers the first screen from its top-left.
QRectF captureRect(const QRectF& lens) {
    // A quarter off each side leaves the central half. For a 300-wide lens, dx is 75 and the
    // capture is 150 by 150 from (x+75, y+75).
    const double dx = lens.width() / 4;
    const double dy = lens.height() / 4;
    return lens.adjusted(dx, dy, -dx, -dy);
}

// A 300 by 300 lens gets a 320 by 320 frame.
QRectF frameRect(const QRectF& lens) { return lens.adjusted(-kFrameOutset, -kFrameOutset, kFrameOutset, kFrameOutset); }

}  // namespace zoom_lens

ZoomLensResources::ZoomLensResources(ScreenBelowCanvasSource source, QImage frame)
    : source_(std::move(source)), frame_(std::move(frame)) {}

void ZoomLensResources::setScreenSource(ScreenBelowCanvasSource source) {
    source_ = std::move(source);
    // A new source must not reuse a picture made by the old one.
    invalidate();
}

void ZoomLensResources::setFrame(QImage frame) { frame_ = std::move(frame); }

QImage ZoomLensResources::screenBelow(const QRect& rect, std::int64_t windowNumber) {
    if (!source_) return {};
    // This is a one-entry cache: another rectangle or window replaces the entry. A null picture is
    // cached too, so the same key is not asked again until invalidate.
    if (cachedRect_ && *cachedRect_ == rect && cachedWindow_ == windowNumber) return cached_;
    // Only real calls to the source are counted, so cache hits leave grabCount unchanged.
    ++grabCount_;
    cached_ = source_(rect, windowNumber);
    cachedRect_ = rect;
    cachedWindow_ = windowNumber;
    return cached_;
}

void ZoomLensResources::invalidate() {
    cachedRect_.reset();
    // cachedWindow_ can stay as it is: with no rectangle, the next call misses anyway.
    cached_ = QImage();
}

StrokeBasedDrawable::StrokeBasedDrawable(Annotation annotation, AnnotationColor annotationColor)
    : annotation_(std::move(annotation)), annotationColor_(annotationColor) {}

void StrokeBasedDrawable::draw(QPainter& painter, std::int64_t, const QRectF&) {
    // The pen, brush and antialiasing stay set on the painter after the call.
    QPen pen(strokeColor(annotationColor_), kAnnotationLineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(annotation_.pathValue);
}

ZoomDrawable::ZoomDrawable(Annotation annotation, AnnotationColor annotationColor, ZoomLensResources* resources)
    : annotation_(std::move(annotation)), annotationColor_(annotationColor), resources_(resources) {}

void ZoomDrawable::draw(QPainter& painter, std::int64_t windowNumber, const QRectF&) {
    if (!resources_) return;
    // The bounding box of the circle path is the lens square.
    const QRectF lens = annotation_.pathValue.boundingRect();
    // toRect rounds the capture rectangle to whole points, which is also the cache key.
    const QImage picture = resources_->screenBelow(zoom_lens::captureRect(lens).toRect(), windowNumber);
    if (picture.isNull()) return;  // no picture: neither the lens nor its frame

    QPainterPath clip = annotation_.pathValue;
    clip.setFillRule(Qt::WindingFill);
    // save and restore keep the circle clip from also cutting the frame drawn below.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setClipPath(clip);
    // Half the lens's width and height stretched over all of it: twice as large.
    painter.drawImage(lens, picture);
    painter.restore();

    const QImage& frame = resources_->frame();
    if (frame.isNull()) return;
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // The frame is drawn after the picture and outside the clip, so it can cover the circle's
    // edge.
    painter.drawImage(zoom_lens::frameRect(lens), frame);
    painter.restore();
}

std::unique_ptr<Drawable> makeDrawable(const Annotation& annotation, ZoomLensResources* lensResources) {
    if (annotation.type == AnnotationType::zoom)
        return std::make_unique<ZoomDrawable>(annotation, annotation.colorValue, lensResources);
    return std::make_unique<StrokeBasedDrawable>(annotation, annotation.colorValue);
}

}  // namespace pm
