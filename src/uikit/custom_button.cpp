/*
 * Implements CustomButton's sizing, drawing and click filtering, plus the shared shadowed rounded
 * fill. The look follows toggleState through updateAppearance into showImage, which loads an asset
 * at the widget's device pixel ratio and records its name so that a screen change can reload it.
 * Each press goes through mousePressEvent, which may swallow it because of ignoreTap or the
 * fast-click guard; the matching move and release are then swallowed too. An accepted release
 * stamps previousTapTime_ from the clock. paintEvent draws, in order, the outline, the background,
 * the centred image and title, and a dark overlay while pressed.
 */
#include "uikit/custom_button.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "uikit/image_asset.h"

namespace pm {

void drawShadowedRoundedRect(QPainter& p, const QRectF& rect, double radius, const QColor& fill, bool shadow) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    if (shadow) {
        // A blur of 3 pt approximated by rings of falling alpha (0.24 total).
        for (int i = 3; i >= 1; --i) {
            QColor c(0, 0, 0);
            // For i = 3, 2, 1 the alphas are 0.04, 0.08 and 0.12, summing to 0.24. Each smaller
            // ring is painted over the larger ones, so the shadow darkens toward the fill.
            c.setAlphaF(0.24f / 3.0f * float(4 - i) / 2.0f);
            p.setBrush(c);
            p.drawRoundedRect(rect.adjusted(-i, -i, i, i), radius + i, radius + i);
        }
    }
    p.setBrush(fill);
    p.drawRoundedRect(rect, radius, radius);
    p.restore();
}

CustomButton::CustomButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
}

QSize CustomButton::sizeHint() const {
    // For a 20x20 image and a 40x14 title, the title grows to 52x20 and the content to 20+52+6 =
    // 78 by 20; it is at least 16x16, and then 8x8 is added, giving 86x28.
    QSize image = image_.isNull() ? QSize(0, 0) : imagePointSize(image_).toSize();
    const QString t = text();
    QSize title = t.isEmpty() ? QSize(0, 0) : fontMetrics().size(Qt::TextSingleLine, t) + QSize(12, 6);
    QSize s(image.width() + title.width() + (image.isEmpty() || title.isEmpty() ? 0 : 6),
            std::max(image.height(), title.height()));
    return s.expandedTo(QSize(16, 16)) + QSize(8, 8);
}

void CustomButton::showImage(const QString& name) {
    image_ = requireAssetImage(name, devicePixelRatioF());
    imageName_ = name;
    update();
}

void CustomButton::updateAppearance() {
    const QString name = toggleState_ ? on_ : off_;
    // With drawsBackground the image is not reloaded; only the title follows the state.
    if (!drawsBackground_) showImage(name);
    setText(toggleState_ ? onTitle_ : offTitle_);
    update();
}

void CustomButton::mousePressEvent(QMouseEvent* event) {
    pressTracked_ = false;
    pressSwallowed_ = false;
    if (ignoreTap_) {
        // The whole gesture is swallowed: move and release check this flag, so the base class
        // never sees a release without its press.
        pressSwallowed_ = true;
        event->accept();
        return;
    }
    if (clock_) {
        const double now = clock_->now();
        // The test is written as not-greater, so a difference of exactly 0.4 s is swallowed. With
        // a release at 10.0, a press at 10.3 is swallowed and one at 10.5 passes. previousTapTime_
        // starts at 0, so the first press passes once the clock reads more than 0.4.
        if (!(std::fabs(now - previousTapTime_) > kFastTapInterval)) {
            pressSwallowed_ = true;
            event->accept();
            return;
        }
        pressTracked_ = true;
    }
    QAbstractButton::mousePressEvent(event);
}

void CustomButton::mouseMoveEvent(QMouseEvent* event) {
    if (pressSwallowed_) {
        event->accept();
        return;
    }
    QAbstractButton::mouseMoveEvent(event);
}

void CustomButton::mouseReleaseEvent(QMouseEvent* event) {
    if (pressSwallowed_) {
        pressSwallowed_ = false;
        event->accept();
        return;
    }
    QAbstractButton::mouseReleaseEvent(event);
    if (pressTracked_) {
        // The guard measures from the end of the accepted press.
        previousTapTime_ = clock_->now();
        pressTracked_ = false;
    }
}

void CustomButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    // The hover image shows only on an enabled button in the off state that draws images; leaving
    // restores the state's image through updateAppearance.
    if (supportsHover_ && !toggleState_ && isEnabled() && !drawsBackground_) showImage(hover_);
}

void CustomButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    updateAppearance();
}

void CustomButton::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    // Reloads the current image at the new screen's device pixel ratio; before the first image
    // there is nothing to reload.
    if (event->type() == QEvent::ScreenChangeInternal && !imageName_.isEmpty()) showImage(imageName_);
}

void CustomButton::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    if (drawsRoundedRect_) {
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(toggleState_ ? activeRoundedRectColor_ : inActiveRoundedRectColor_, 1));
        p.setBrush(Qt::NoBrush);
        // Inset by half a pixel so that the 1 px pen stays inside the widget; its colour follows
        // toggleState.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        p.restore();
    }
    if (drawsBackground_) {
        // The redrawn area, inset by 3 pt.
        drawShadowedRoundedRect(p, QRectF(event->rect()).adjusted(3, 3, -3, -3), radius_, color_, requiresShadow_);
    }
    // The content: the image and the title side by side, centred.
    const QSizeF imageSize = image_.isNull() ? QSizeF(0, 0) : imagePointSize(image_);
    const QString title = text();
    const QSizeF titleSize = title.isEmpty() ? QSizeF(0, 0) : QSizeF(fontMetrics().size(Qt::TextSingleLine, title));
    const double gap = (imageSize.isEmpty() || titleSize.isEmpty()) ? 0 : 6;
    const double total = imageSize.width() + gap + titleSize.width();
    // With width 100, a 20 pt image, a 6 pt gap and a 40 pt title, the total is 66 and x is 17:
    // the image starts at 17 and the title at 43, before the cell offsets.
    double x = (width() - total) / 2.0;
    if (!image_.isNull()) {
        const QPointF at(std::round(x + cell_.xImageOffset), std::round((height() - imageSize.height()) / 2.0));
        if (!isEnabled()) p.setOpacity(0.5);
        p.drawImage(QRectF(at, imageSize), image_);
        p.setOpacity(1.0);
        x += imageSize.width() + gap;
    }
    if (!title.isEmpty()) {
        // The cell's tint wins; otherwise the palette's button-text colour of the Active or
        // Disabled group is used, chosen by isEnabled().
        QColor c = cell_.tint.value_or(
            palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
        p.setPen(c);
        p.setFont(font());
        const QRectF titleRect(x + cell_.xOffset, (height() - titleSize.height()) / 2.0 + cell_.yOffset,
                               titleSize.width() + 1, titleSize.height());
        p.drawText(titleRect, Qt::AlignCenter | Qt::TextSingleLine, title);
    }
    if (isDown()) {
        // Black at alpha 20 of 255 over the whole widget, drawn last so that it darkens everything
        // painted before it.
        p.fillRect(rect(), QColor(0, 0, 0, 20));
    }
}

}  // namespace pm
