/*
 * Gives the editor's trimmer property-style view:: accessors over QWidget and QAbstractScrollArea,
 * and paints the small views. A background colour is kept both in the "pmBackgroundColor" dynamic
 * property and in the palette: LayerBackedView paints from the property, and other widgets rely on
 * the palette with auto fill. Alpha lives in a QGraphicsOpacityEffect created the first time it is
 * set. Each view paints from its own fields when it paints, taking its geometry from static
 * helpers such as sourceRect, filledRect and dotRects.
 */
#include "uikit/small_views.h"

#include <QGraphicsOpacityEffect>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QWheelEvent>

#include <cmath>

#include "support/console.h"
#include "uikit/colors.h"
#include "uikit/small_controls.h"

namespace pm {

LayerBackedView::LayerBackedView(QWidget* parent) : QWidget(parent) {}

void LayerBackedView::paintEvent(QPaintEvent* event) {
    // The background colour set through view::setBackgroundColor.
    const QVariant bg = property("pmBackgroundColor");
    // With no colour set, nothing is painted and the parent shows through.
    if (bg.isValid()) {
        QPainter p(this);
        p.fillRect(event->rect(), bg.value<QColor>());
    }
}

namespace view {

double alpha(const QWidget* v) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(v->graphicsEffect());
    // A widget with no effect, or with a different kind of effect, reads as fully opaque (1.0).
    return effect ? effect->opacity() : 1.0;
}

void setAlpha(QWidget* v, double a) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(v->graphicsEffect());
    if (!effect) {
        // The effect is created on the first call; setGraphicsEffect replaces any other effect the
        // widget had.
        effect = new QGraphicsOpacityEffect(v);
        v->setGraphicsEffect(effect);
    }
    effect->setOpacity(a);
}

std::optional<QColor> backgroundColor(const QWidget* v) {
    const QVariant bg = v->property("pmBackgroundColor");
    if (!bg.isValid()) return std::nullopt;
    return bg.value<QColor>();
}

void setBackgroundColor(QWidget* v, const std::optional<QColor>& color) {
    if (color) {
        // The property serves LayerBackedView and backgroundColor(); the palette's Window colour
        // with auto fill serves other widgets.
        v->setProperty("pmBackgroundColor", *color);
        v->setAutoFillBackground(true);
        QPalette pal = v->palette();
        pal.setColor(QPalette::Window, *color);
        v->setPalette(pal);
    } else {
        // An invalid property makes backgroundColor() return nullopt. The palette colour stays,
        // but auto fill is off.
        v->setProperty("pmBackgroundColor", QVariant());
        v->setAutoFillBackground(false);
    }
    v->update();
}

QPointF center(const QWidget* v) { return QRectF(v->geometry()).center(); }

void setCenter(QWidget* v, const QPointF& c) {
    const QSizeF s = v->size();
    // Moves the top-left corner so the centre lands on c. toPoint rounds, so an 11 by 11 view
    // centred on (50, 50) goes to (45, 45).
    v->move(QPointF(c.x() - s.width() * 0.5, c.y() - s.height() * 0.5).toPoint());
}

// Always true, whatever the widget.
bool clipsToBounds(const QWidget*) { return true; }

void setClipsToBounds(QWidget* v, bool clips) {
    // Only a request for false differs; it writes the message and changes nothing.
    if (clips != clipsToBounds(v)) {
        consoleOut("Can't set clipsToBounds to %s. Property is Read-only\n", clips ? "true" : "false");
    }
}

QPoint contentOffset(const QAbstractScrollArea* s) {
    // The offset is the two scroll bars' current values.
    return QPoint(s->horizontalScrollBar()->value(), s->verticalScrollBar()->value());
}

void setContentOffset(QAbstractScrollArea* s, const QPoint& o) {
    // The scroll bars clamp each value to their own range.
    s->horizontalScrollBar()->setValue(o.x());
    s->verticalScrollBar()->setValue(o.y());
}

bool showsHorizontalScrollIndicator(const QAbstractScrollArea* s) {
    // ScrollBarAsNeeded and ScrollBarAlwaysOn both count as showing; setting true chooses
    // AsNeeded.
    return s->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
}
void setShowsHorizontalScrollIndicator(QAbstractScrollArea* s, bool shows) {
    s->setHorizontalScrollBarPolicy(shows ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}
bool showsVerticalScrollIndicator(const QAbstractScrollArea* s) {
    return s->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
}
void setShowsVerticalScrollIndicator(QAbstractScrollArea* s, bool shows) {
    s->setVerticalScrollBarPolicy(shows ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

double screenScale(const QWidget* v) { return v->devicePixelRatioF(); }

}  // namespace view

// ------------------------------------------------------- AspectFillImageView

AspectFillImageView::AspectFillImageView(QWidget* parent) : QWidget(parent) {}

void AspectFillImageView::setImage(const QImage& image) {
    image_ = image;
    update();
}

QRectF AspectFillImageView::sourceRect(const QSizeF& img, const QSizeF& bounds) {
    // If either size is empty, the result is an empty rectangle.
    if (img.isEmpty() || bounds.isEmpty()) return {};
    // Using the larger ratio makes the image cover the bounds. shown is the bounds in image
    // pixels, centred on the image. For a 400 by 200 image in 100 by 100 bounds the scale is 0.5,
    // shown is 200 by 200, and the origin is (100, 0).
    const double scale = std::max(bounds.width() / img.width(), bounds.height() / img.height());
    const QSizeF shown(bounds.width() / scale, bounds.height() / scale);
    return QRectF(QPointF((img.width() - shown.width()) / 2, (img.height() - shown.height()) / 2), shown);
}

void AspectFillImageView::paintEvent(QPaintEvent*) {
    // A null image paints nothing.
    if (image_.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(rect()), image_, sourceRect(QSizeF(image_.size()), QSizeF(size()) * image_.devicePixelRatio()));
}

// ---------------------------------------------------------------- BufferView

BufferView::BufferView(QWidget* parent) : QWidget(parent) {}

void BufferView::setProgress(ActivityIndicator* spinner) {
    progress_ = spinner;
    // The light colour is set only when a spinner is given; null clears it.
    if (progress_) progress_->setColor(QColor(230, 230, 230));  // on the dark background
}

void BufferView::setVisible(bool visible) {
    QWidget::setVisible(visible);
    // The QPointer turns null if the spinner is deleted, and then visibility changes leave it
    // alone.
    if (!progress_) return;
    if (visible) {
        progress_->startAnimation();
    } else {
        progress_->stopAnimation();
    }
}

// ----------------------------------------------------------- ColoredProgress

ColoredProgress::ColoredProgress(QWidget* parent) : QWidget(parent) {}

QRectF ColoredProgress::filledRect(const QRectF& dirty, float progress) {
    // The width is scaled in float and measured from the dirty rectangle's own x: a 200 wide
    // rectangle at progress 0.25 fills 50.
    return QRectF(dirty.x(), dirty.y(), double(float(dirty.width()) * progress), dirty.height());
}

void ColoredProgress::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    // The unfilled part is not painted, so the parent shows through it.
    p.fillRect(filledRect(QRectF(event->rect()), progress_), progressColor_);
}

// --------------------------------------------------------------- PageControl

PageControl::PageControl(QWidget* parent) : QWidget(parent) {}

QColor PageControl::activeColor() { return color::midGray(); }
QColor PageControl::otherColor() { return QColor::fromRgbF(216 / 255.0f, 216 / 255.0f, 216 / 255.0f, 1.0f); }

std::vector<QRectF> PageControl::dotRects() const {
    std::vector<QRectF> dots;
    QRectF r(0, 0, 10, 10);
    // Each dot is 10 by 10 and steps 20 to the right (x = 0, 20, 40 and so on). Zero pages give no
    // dots.
    for (int i = 0; i < numberOfPages_; ++i) {
        dots.push_back(r);
        r.moveLeft(std::trunc(r.left() + 20));
    }
    return dots;
}

void PageControl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const auto dots = dotRects();
    for (int i = 0; i < int(dots.size()); ++i) {
        // An active page outside 0 to numberOfPages - 1 leaves every dot in otherColor.
        p.setBrush(i == activePage_ ? activeColor() : otherColor());
        p.drawEllipse(dots[size_t(i)]);
    }
}

// ----------------------------------------------------------------- TitleLine

void TitleLine::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    p.fillRect(event->rect(), QColor(214, 213, 214));
}

// --------------------------------------------------------- RoundCorneredView

RoundCorneredView::RoundCorneredView(QWidget* parent) : QWidget(parent) {}

void RoundCorneredView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 5, 5);
    p.setClipPath(path);
    // setBackground does not call update, so a new fill shows at the next repaint.
    p.fillPath(path, background_);
    p.setPen(QPen(strokeColor_, 1));
    p.drawPath(path);
}

// ------------------------------------------------------------ UserPrivacyView

void UserPrivacyView::wheelEvent(QWheelEvent* event) { event->accept(); }

// ----------------------------------------------------------- CustomTokenField

void CustomTokenField::paintEvent(QPaintEvent* event) {
    // The base class draws the text first. Each paint then writes one line such as "{{0, 0}, {200,
    // 24}}".
    QLineEdit::paintEvent(event);
    const QRect r = event->rect();
    consoleOut("{{%d, %d}, {%d, %d}}\n", r.x(), r.y(), r.width(), r.height());
}

}  // namespace pm
