/*
 * A Qt overlay that owns a CropCanvas only while shown, maps widget points (y down) to canvas
 * points (y up) with toCanvas and toWidget, feeds mouse events through pressAt, dragTo and
 * releaseAt, and repaints after each. didChange fires when the overlay shows or hides, on release
 * and on resize.
 */
#include "editor/studio/crop_view.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "uikit/image_asset.h"

namespace pm {

CropView::CropView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    // Tracking delivers moves with no button held, so hovering over a handle can change the
    // cursor.
    setMouseTracking(true);
}

void CropView::setCanvasShown(bool shown) {
    if (shown) {
        setVisible(true);
        // A new canvas each time the overlay shows, so the rectangle returns to the inset default.
        canvas_ = std::make_unique<CropCanvas>(boundsRect());
    } else {
        setVisible(false);
        canvas_.reset();
        unsetCursor();
    }
    update();
    if (didChange) didChange();
}

std::vector<QRectF> CropView::handleFrames() const {
    std::vector<QRectF> frames;
    if (!canvas_) return frames;
    for (Handle h : kDrawnHandles) frames.push_back(toWidget(canvas_->cropRect.frame(h)));
    return frames;
}

std::optional<CropRectF> CropView::selectedRect() const {
    if (!canvas_) return std::nullopt;
    return canvas_->selectedRect();
}

void CropView::applyCursor(CropCursor c) {
    switch (c) {
        case CropCursor::arrow: setCursor(Qt::ArrowCursor); break;
        case CropCursor::openHand: setCursor(Qt::OpenHandCursor); break;
        case CropCursor::closedHand: setCursor(Qt::ClosedHandCursor); break;
        case CropCursor::resizeLeftRight: setCursor(Qt::SizeHorCursor); break;
        case CropCursor::resizeUpDown: setCursor(Qt::SizeVerCursor); break;
        case CropCursor::leftTop:
            // Corner cursors come from asset images with their hotspot at (8, 8).
            setCursor(QCursor(QPixmap::fromImage(requireAssetImage("leftTopCursor")), 8, 8));
            break;
        case CropCursor::rightTop:
            setCursor(QCursor(QPixmap::fromImage(requireAssetImage("rightTopCursor")), 8, 8));
            break;
        case CropCursor::leftBottom:
            setCursor(QCursor(QPixmap::fromImage(requireAssetImage("leftBottomCursor")), 8, 8));
            break;
        case CropCursor::rightBottom:
            setCursor(QCursor(QPixmap::fromImage(requireAssetImage("rightBottomCursor")), 8, 8));
            break;
    }
}

void CropView::pressAt(QPointF p) {
    if (canvas_) {
        canvas_->press(toCanvas(p));
        applyCursor(canvas_->cursorAt(toCanvas(p)));
    }
    update();
}

void CropView::dragTo(QPointF p) {
    if (canvas_) {
        canvas_->drag(toCanvas(p));
        applyCursor(canvas_->cursorAt(toCanvas(p)));
    }
    update();
}

void CropView::releaseAt(QPointF p) {
    if (canvas_) {
        canvas_->release();
        applyCursor(canvas_->cursorAt(toCanvas(p)));
    }
    update();
    if (didChange) didChange();
}

void CropView::mousePressEvent(QMouseEvent* e) { pressAt(e->position()); }

void CropView::mouseMoveEvent(QMouseEvent* e) {
    // A move with the left button drags; otherwise it only updates the hover cursor.
    if (e->buttons() & Qt::LeftButton)
        dragTo(e->position());
    else if (canvas_)
        applyCursor(canvas_->cursorAt(toCanvas(e->position())));
}

void CropView::mouseReleaseEvent(QMouseEvent* e) { releaseAt(e->position()); }

void CropView::resizeEvent(QResizeEvent*) {
    if (canvas_) canvas_->resize(boundsRect());
    update();
    if (didChange) didChange();
}

void CropView::paintEvent(QPaintEvent*) {
    if (!canvas_) return;
    QPainter p(this);
    const QRectF crop = toWidget(canvas_->cropRect.rect());
    // Dim everything outside the crop rectangle.
    QPainterPath outside;
    // With odd-even fill the crop rectangle, covered twice, is left out, so only its surround is
    // dimmed.
    outside.setFillRule(Qt::OddEvenFill);
    outside.addRect(rect());
    outside.addRect(crop);
    p.fillPath(outside, QColor(0, 0, 0, 128));
    p.setPen(QPen(Qt::white, 1));
    p.drawRect(crop.adjusted(1, 1, -1, -1));
    // While dragging, only the dimmed surround and the border are drawn, not the handles.
    if (canvas_->dragging()) return;  // only the surround and the border while dragging
    for (Handle h : kDrawnHandles) {
        const QRectF f = toWidget(canvas_->cropRect.frame(h));
        const QImage img = requireAssetImage(handleImageName(h), devicePixelRatioF());
        const CropPoint shadow = handleShadowOffset(h);
        // Each handle first gets a faint shadow, its y negated since the offsets are y-up, then
        // the image on top at full opacity.
        p.setOpacity(0.35);
        p.drawImage(f.translated(shadow.x, -shadow.y), img);
        p.setOpacity(1);
        p.drawImage(f, img);
    }
}

}  // namespace pm
