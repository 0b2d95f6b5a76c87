/*
 * Turns the canvas's drawings into one premultiplied ARGB bitmap cut to their bounding box and
 * hands it to the screen overlay. It also reads back the overlay's captured screen picture for a
 * rectangle of canvas points. update() scales canvas points to picture pixels by the overlay's
 * picture size, or by the device pixel ratio before a picture exists. clear() withdraws what
 * update() published, and published_ records whether an image was set.
 */
#include "recording/annotation/recorded_drawings.h"

#include <QImage>
#include <QPainter>

#include <cstring>
#include <memory>
#include <vector>

#include "media/capture/screen_overlay.h"
#include "recording/annotation/annotation.h"
#include "recording/annotation/annotation_tools.h"
#include "recording/annotation/canvas.h"

namespace pm {

RecordedDrawings::RecordedDrawings(ScreenOverlay& overlay) : overlay_(overlay) {}

void RecordedDrawings::clear() {
    // Only an image this object set is withdrawn, so repeated clears with nothing published leave
    // the overlay untouched.
    if (!published_) return;
    overlay_.clear();
    published_ = false;
}

bool RecordedDrawings::wanted() const { return overlay_.capturing(); }

QImage RecordedDrawings::screenPicture(const QRect& rect, QSizeF canvasSize) {
    const auto picture = overlay_.picture();
    // With no picture yet, the request is made and a null image returned; a later call finds the
    // picture once it has arrived.
    if (!picture) {
        overlay_.requestPicture();
        return {};
    }
    // These checks keep the scale factors below from dividing by zero and the image from having no
    // size.
    if (canvasSize.isEmpty() || picture->width <= 0 || picture->height <= 0) return {};
    // Wraps the picture's bytes without copying them, at four bytes a pixel in packed rows, in the
    // format matching the byte layout the capture reports.
    const QImage whole(picture->pixels.data(), picture->width, picture->height,
                       static_cast<qsizetype>(picture->width) * 4,
                       picture->rgb0 ? QImage::Format_RGBX8888 : QImage::Format_RGB32);
    // Example: a 3840-pixel-wide picture under a 1920-point canvas gives sx = 2, so a rect at x
    // 100, width 50 covers pixels 200 to 300; toAlignedRect rounds outward.
    const double sx = picture->width / canvasSize.width(), sy = picture->height / canvasSize.height();
    const QRect pixels = QRectF(rect.x() * sx, rect.y() * sy, rect.width() * sx, rect.height() * sy).toAlignedRect();
    // Past the screen's edge the picture stays transparent; the screen's
    // unused byte may be anything, so its pixels are made opaque first.
    QImage out(pixels.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    // Only the overlap with the picture is copied, placed at its offset within out: a rect
    // starting 10 pixels left of the picture puts the copy 10 pixels in.
    const QRect inside = pixels & whole.rect();
    if (!inside.isEmpty()) {
        QPainter painter(&out);
        painter.drawImage(inside.topLeft() - pixels.topLeft(),
                          whole.copy(inside).convertToFormat(QImage::Format_ARGB32_Premultiplied));
    }
    return out;
}

void RecordedDrawings::dropScreenPicture() { overlay_.dropPicture(); }

void RecordedDrawings::update(const Canvas& canvas, QSizeF canvasSize, double devicePixelRatio) {
    // Without a capture, or with an empty canvas, nothing is drawn and any earlier image is
    // withdrawn.
    if (!overlay_.capturing() || canvasSize.isEmpty()) {
        clear();
        return;
    }
    std::vector<Annotation> drawings;
    for (const Annotation& a : canvas.annotationList())
        if (a.type != AnnotationType::zoom) drawings.push_back(a);
    // The drawing still being made is included, so it shows in the recording while the user draws
    // it.
    if (const AnnotationCreator* creator = canvas.annotationCreator()) {
        if (auto current = creator->currentAnnotation(); current && current->type != AnnotationType::zoom)
            drawings.push_back(*current);
    }
    if (drawings.empty()) {
        clear();
        return;
    }
    // Points of the canvas to pixels of the captured picture.
    const int pictureWidth = overlay_.pictureWidth(), pictureHeight = overlay_.pictureHeight();
    // Before the capture has a picture, points are scaled by the device pixel ratio, and the
    // picture size is the canvas size times that ratio.
    const double sx = pictureWidth > 0 ? pictureWidth / canvasSize.width() : devicePixelRatio;
    const double sy = pictureHeight > 0 ? pictureHeight / canvasSize.height() : devicePixelRatio;
    const QSize picture =
        pictureWidth > 0 ? QSize(pictureWidth, pictureHeight) : (canvasSize * devicePixelRatio).toSize();
    QRectF bounds;
    for (const Annotation& a : drawings) bounds |= a.pathValue.boundingRect();
    const double pad = kAnnotationLineWidth;
    // The union of the paths is widened by one line width on each side plus a pixel, scaled to
    // pixels, then clipped to the picture; with sx 2, bounds starting at x 10 start at 20 - 2·pad
    // - 1.
    const QRect box = QRectF(bounds.left() * sx - pad * sx - 1, bounds.top() * sy - pad * sy - 1,
                             bounds.width() * sx + 2 * pad * sx + 2, bounds.height() * sy + 2 * pad * sy + 2)
                          .toAlignedRect() &
                      QRect(QPoint(0, 0), picture);
    if (box.isEmpty()) {
        clear();
        return;
    }
    QImage image(box.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // Translating by the box's corner and then scaling maps canvas points to pixels relative
        // to the box, so strokes land where they lie in the picture.
        painter.translate(-box.topLeft());
        painter.scale(sx, sy);
        const QRectF all(QPointF(0, 0), canvasSize);
        for (const Annotation& a : drawings) StrokeBasedDrawable(a, a.colorValue).draw(painter, 0, all);
    }
    // The painter's scope has closed, so the image is finished before its rows are copied; the
    // overlay carries the box's position in the picture.
    auto overlay = std::make_shared<OverlayImage>();
    overlay->x = box.x();
    overlay->y = box.y();
    overlay->width = box.width();
    overlay->height = box.height();
    overlay->pixels.resize(static_cast<std::size_t>(box.width()) * box.height());
    // Copied row by row from the image's scan lines, each row being width × 4 bytes, one pixels
    // element per pixel.
    for (int y = 0; y < box.height(); ++y)
        std::memcpy(overlay->pixels.data() + static_cast<std::size_t>(y) * box.width(), image.constScanLine(y),
                    static_cast<std::size_t>(box.width()) * 4);
    overlay_.set(std::move(overlay));
    published_ = true;
}

}  // namespace pm
