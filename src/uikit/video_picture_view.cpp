/*
 * Shows the latest frame set on it, scaled to fit and centred on a dark grey fill. setFrame stores
 * the image, counts it, schedules a repaint and emits frameChanged.
 */
#include "uikit/video_picture_view.h"

#include <QPainter>

namespace pm {

VideoPictureView::VideoPictureView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(16, 16);
}

void VideoPictureView::setFrame(const QImage& image) {
    frame_ = image;
    ++framesShown_;
    update();
    emit frameChanged(frame_);
}

void VideoPictureView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(40, 40, 40));
    if (frame_.isNull()) return;
    QSizeF size = frame_.size();
    size.scale(QSizeF(width(), height()), Qt::KeepAspectRatio);
    // Centres the scaled size, so a 200x100 frame in a 300x300 view becomes 300x150 at (0, 75).
    const QRectF target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, frame_);
}

}  // namespace pm
