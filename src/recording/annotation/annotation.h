#pragma once
// One drawing on the screen (its kind, colour and outline) and the objects
// that paint a drawing with a QPainter. The tools make the drawings, the
// canvas keeps the finished ones and, at every repaint of the canvas view,
// turns each into a drawable and asks it to draw. Main thread only.
//
// Coordinates: points of the canvas view, origin at its top-left corner (Qt's
// convention). The canvas view covers the first screen exactly, so a point of
// the view is also a point of that screen relative to its top-left corner.
#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QRect>
#include <QRectF>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "recording/annotation/annotation_toolbar.h"  // AnnotationType, AnnotationColor

class QPainter;

namespace pm {

// The tool or drawing kind of a raw value; none outside 0 to 4.
std::optional<AnnotationType> annotationTypeFromRawValue(int rawValue);
int rawValue(AnnotationType type);
// The colour of a raw value; none outside 0 to 2.
std::optional<AnnotationColor> annotationColorFromRawValue(int rawValue);
int rawValue(AnnotationColor color);
// The stroke colour: opaque pure red, green or blue.
QColor strokeColor(AnnotationColor color);

// Width of every stroke, in points (round caps and joins).
inline constexpr double kAnnotationLineWidth = 4.0;

// One drawing: finished, or in progress. Copies share the path (QPainterPath
// is implicitly shared); a finished drawing's path is never changed.
struct PathBasedAnnotation {
    AnnotationType type = AnnotationType::Pen;
    AnnotationColor colorValue = AnnotationColor::blue;
    QPainterPath pathValue;
};
// What the canvas's list and the tools hold.
using Annotation = PathBasedAnnotation;

// The zoom lens's geometry, in view points.
namespace zoom_lens {
// The lens is a circle inscribed in a square of this side, centred on the pointer.
inline constexpr double kSide = 300.0;
// The frame image is drawn this far outside the lens on every side.
inline constexpr double kFrameOutset = 10.0;
// The square of the lens at the pointer p: from p - (150, 150), 300 by 300.
QRectF lensSquare(QPointF pointer);
// The lens drawing at the pointer: the circle inscribed in lensSquare(p).
QPainterPath lensPath(QPointF pointer);
// The part of the screen the lens magnifies twice: the central half of the
// lens square in each direction (150 by 150 for the standard lens).
QRectF captureRect(const QRectF& lens);
// Where the frame image goes: the lens square grown by 10 on every side.
QRectF frameRect(const QRectF& lens);
}  // namespace zoom_lens

// The picture of the desktop below the canvas window inside `rect` (view
// points, top-left origin; the view covers the first screen exactly), made
// without the canvas window or anything above it, so that the lens never
// magnifies our own drawings. `windowNumber` is the canvas window's. The
// image must show exactly `rect`, at any resolution (it is drawn stretched
// over the lens); where `rect` reaches past the screen's edge it is left
// transparent. A null image when nothing could be captured.
using ScreenBelowCanvasSource = std::function<QImage(const QRect& rect, std::int64_t windowNumber)>;

// What the lens draws with beyond its drawing: the desktop below the canvas
// (grabbed at most once per capture rectangle: a lens that stays put costs
// no new grab) and its frame image. The canvas holds one for its life.
class ZoomLensResources {
public:
    ZoomLensResources() = default;
    ZoomLensResources(ScreenBelowCanvasSource source, QImage frame);

    void setScreenSource(ScreenBelowCanvasSource source);
    // The lens's frame; a null image draws the lens without one.
    void setFrame(QImage frame);
    const QImage& frame() const { return frame_; }

    // The picture below the canvas inside `rect`, from the cache when the
    // rectangle and window are those of the previous call. Null without a
    // source or when the source gives nothing.
    QImage screenBelow(const QRect& rect, std::int64_t windowNumber);
    // Forgets the cached picture (the next lens grabs again).
    void invalidate();
    // How many times the source was asked (for tests and benchmarks).
    int grabCount() const { return grabCount_; }

private:
    ScreenBelowCanvasSource source_;
    QImage frame_;
    std::optional<QRect> cachedRect_;
    std::int64_t cachedWindow_ = 0;
    QImage cached_;
    int grabCount_ = 0;
};

// Paints one drawing (or, for the canvas, all of them).
class Drawable {
public:
    virtual ~Drawable() = default;
    // `windowNumber` is the canvas window's; `rect` the rectangle being
    // repainted, in view points.
    virtual void draw(QPainter& painter, std::int64_t windowNumber, const QRectF& rect) = 0;
};

// The pen and the three shapes: the outline stroked 4 points wide in the
// drawing's colour, round caps and joins.
class StrokeBasedDrawable : public Drawable {
public:
    StrokeBasedDrawable(Annotation annotation, AnnotationColor annotationColor);
    void draw(QPainter& painter, std::int64_t windowNumber, const QRectF& rect) override;

    const Annotation& annotation() const { return annotation_; }
    AnnotationColor annotationColor() const { return annotationColor_; }

private:
    Annotation annotation_;
    AnnotationColor annotationColor_;
};

// The zoom lens: the desktop below the canvas, magnified twice, inside the
// lens circle, with the frame image around it. Nothing at all when no
// picture of the desktop could be had.
class ZoomDrawable : public Drawable {
public:
    // `resources` may be null: then the lens draws nothing.
    ZoomDrawable(Annotation annotation, AnnotationColor annotationColor, ZoomLensResources* resources);
    void draw(QPainter& painter, std::int64_t windowNumber, const QRectF& rect) override;

    const Annotation& annotation() const { return annotation_; }
    AnnotationColor annotationColor() const { return annotationColor_; }

private:
    Annotation annotation_;
    AnnotationColor annotationColor_;
    ZoomLensResources* resources_;
};

// Draws nothing.
class EmptyDrawable : public Drawable {
public:
    explicit EmptyDrawable(AnnotationColor annotationColor) : annotationColor_(annotationColor) {}
    void draw(QPainter&, std::int64_t, const QRectF&) override {}
    AnnotationColor annotationColor() const { return annotationColor_; }

private:
    AnnotationColor annotationColor_;
};

// A ZoomDrawable for a `zoom` drawing, a StrokeBasedDrawable for any other,
// each with the drawing and its colour.
std::unique_ptr<Drawable> makeDrawable(const Annotation& annotation, ZoomLensResources* lensResources = nullptr);

}  // namespace pm
