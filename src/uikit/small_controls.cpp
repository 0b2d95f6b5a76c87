/*
 * Draws and drives the small controls declared alongside. A ring of twelve spokes takes its fade
 * from a looping 0 to 12 animation. A button repaints itself rotated through one-second turns that
 * chain end to end. A slider hands its bar and knob drawing to a cell that holds its three
 * colours. A blue strip holds the sync and web buttons and paints a divider between them, a view
 * turns a press and release with no dragged move between them into a callback, and a menu row
 * holds two labels. Setters only store values and call update(); each painter reads the widget's
 * current size when it paints.
 */
#include "uikit/small_controls.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionSlider>
#include <QToolButton>

#include <cmath>

#include "uikit/colors.h"
#include "uikit/custom_button.h"
#include "uikit/image_asset.h"
#include "uikit/localized.h"

namespace pm {

// ---------------------------------------------------------- ActivityIndicator

ActivityIndicator::ActivityIndicator(QWidget* parent) : QWidget(parent) {
    // The animation runs from 0 to 12 over one second and loops forever (loop count -1), so the
    // lead moves to the next of the twelve spokes about every 83 ms. The modulo in the handler
    // folds the end value 12 back onto spoke 0.
    animation_.setStartValue(0);
    animation_.setEndValue(12);
    animation_.setDuration(1000);
    animation_.setLoopCount(-1);
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        step_ = v.toInt() % 12;
        update();
    });
}

void ActivityIndicator::startAnimation() {
    animating_ = true;
    // Calling start() on a running animation would send it back to spoke 0, so a repeated call
    // only sets the flag.
    if (animation_.state() != QAbstractAnimation::Running) animation_.start();
}

void ActivityIndicator::stopAnimation() {
    animating_ = false;
    animation_.stop();
    // The repaint switches the spokes from the moving fade to the fixed pattern used when stopped.
    update();
}

void ActivityIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(width(), height());
    p.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < 12; ++i) {
        QColor c = color_;
        // age counts how many steps ago spoke i was the lead. With step_ 2, spoke 2 has age 0 and
        // full alpha, and spoke 3 has age 11 and alpha 1 - 11/12 * 0.85, about 0.22.
        const int age = (step_ - i + 12) % 12;
        // When stopped, alpha instead cycles through 0.35, 0.5 and 0.65 by spoke index and does
        // not depend on step_.
        c.setAlphaF(float(animating_ ? 1.0 - age / 12.0 * 0.85 : 0.35 + (i % 3) * 0.15));
        // The stroke is a twelfth of the shorter side but never thinner than 2: a 32 px side gives
        // about 2.67.
        p.setPen(QPen(c, std::max(2.0, side / 12), Qt::SolidLine, Qt::RoundCap));
        // Each spoke runs from 22% to 42% of the side above the centre. The 30 degree turn after
        // each one places all twelve around the full circle.
        p.drawLine(QPointF(0, -side * 0.22), QPointF(0, -side * 0.42));
        p.rotate(30);
    }
}

// ----------------------------------------------------------- SpinnableButton

SpinnableButton::SpinnableButton(QWidget* parent) : QAbstractButton(parent) { setFocusPolicy(Qt::NoFocus); }

void SpinnableButton::setImageName(const QString& name) {
    // The device pixel ratio is read once, when the image is set.
    image_ = requireAssetImage(name, devicePixelRatioF());
    update();
}

QSize SpinnableButton::sizeHint() const {
    // With no image the hint is 24 by 24; otherwise it is the image's point size plus 8 in each
    // dimension.
    return image_.isNull() ? QSize(24, 24) : imagePointSize(image_).toSize() + QSize(8, 8);
}

void SpinnableButton::setRotation(qreal degrees) {
    rotation_ = degrees;
    update();
}

void SpinnableButton::updateSpinning() {
    // No turn starts while spin is off, and none starts while one is running, so repeated calls
    // start at most one turn.
    if (!spin_ || animation_) return;
    auto* animation = new QVariantAnimation(this);
    animation->setStartValue(0.0);
    animation->setEndValue(360.0);
    animation->setDuration(1000);
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { setRotation(v.toReal()); });
    connect(animation, &QAbstractAnimation::finished, this, [this] { animationDidStop(); });
    animation_ = animation;
    // The animation deletes itself once it stops; animation_ is a QPointer, so it cannot be left
    // dangling.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void SpinnableButton::animationDidStop() {
    // animation_ must be cleared first so that updateSpinning below passes its guard and chains
    // the next turn. Once spin is cleared, the chain ends at angle 0 after the current turn.
    animation_ = nullptr;
    setRotation(0);  // one full turn: back at the start angle
    updateSpinning();
}

void SpinnableButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    // Translating before rotating makes the turn pivot on the widget's centre, which is why the
    // image is drawn centred on the origin.
    p.translate(width() / 2.0, height() / 2.0);
    p.rotate(rotation_);
    if (!image_.isNull()) {
        const QSizeF s = imagePointSize(image_);
        p.drawImage(QRectF(QPointF(-s.width() / 2, -s.height() / 2), s), image_);
    } else {
        // A sync arrow drawn in white.
        const double r = std::min(width(), height()) * 0.3;
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
        // Qt measures arc angles in sixteenths of a degree: the arc starts at 30 degrees and spans
        // 300, leaving a 60 degree gap.
        p.drawArc(QRectF(-r, -r, 2 * r, 2 * r), 30 * 16, 300 * 16);
        // The arc's start point is (0.87r, -0.5r), that is cos 30 and -sin 30 in y-down
        // coordinates. Two short strokes from there form the arrowhead.
        p.drawLine(QPointF(r * 0.87, -r * 0.5), QPointF(r * 0.87 + 4, -r * 0.5 - 3));
        p.drawLine(QPointF(r * 0.87, -r * 0.5), QPointF(r * 0.87 - 4, -r * 0.5 - 4));
    }
}

// ------------------------------------------------------------ CustomSliderCell

float CustomSliderCell::fraction(double value, double minimum, double maximum) {
    const float range = float(maximum) - float(minimum);
    // An empty range gives 0 and avoids a division by zero. Otherwise value 25 with bounds 0 and
    // 100 gives 0.25.
    if (range == 0.0f) return 0.0f;
    return float(value) / range;
}

QRectF CustomSliderCell::progressedRect(const QRectF& bar, float f) {
    return QRectF(bar.x(), bar.y(), double(f) * bar.width(), bar.height());
}

QRectF CustomSliderCell::knobOval(const QRectF& k) { return k.adjusted(2.5, 2.5, -2.5, -2.5); }

void CustomSliderCell::drawBar(QPainter& p, const QRectF& bar, float f) const {
    const QRectF left = progressedRect(bar, f);
    // The remaining part begins where the progressed part ends and runs to the bar's right edge.
    const QRectF rest(left.right(), bar.y(), bar.right() - left.right(), bar.height());
    for (const auto& [part, colour] : {std::pair{left, progressed}, std::pair{rest, remaining}}) {
        // save and restore keep each part's clip and brush from carrying over to the next part or
        // to drawKnob.
        p.save();
        p.setClipRect(part);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawRoundedRect(part, 2, 2);
        p.restore();
    }
}

void CustomSliderCell::drawKnob(QPainter& p, const QRectF& k) const {
    const QRectF oval = knobOval(k);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (int i = 3; i >= 1; --i) {
        // Three rings are drawn from the outside in, each with alpha int(255 * 0.08 * (4 - i) /
        // 2): 10, 20, then 30. Where the rings overlap, the shadow darkens toward the knob's edge.
        p.setBrush(QColor(0, 0, 0, int(255 * 0.24 / 3 * (4 - i) / 2)));
        p.drawEllipse(oval.adjusted(-i, -i, i, i));
    }
    // The knob is drawn last and covers the inner part of the shadow.
    p.setBrush(knob);
    p.drawEllipse(oval);
    p.restore();
}

CustomSlider::CustomSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) { setMinimumHeight(24); }

// The bar is 4 px tall, centred vertically, and inset 8 px on each side.
QRectF CustomSlider::barRect() const { return QRectF(8, height() / 2.0 - 2, width() - 16, 4); }

QRectF CustomSlider::knobRect() const {
    const QRectF bar = barRect();
    // The knob's position is measured from minimum: value 30 with bounds 20 and 70 gives 0.2.
    // Equal bounds give 0.
    const double f = maximum() == minimum() ? 0 : double(value() - minimum()) / (maximum() - minimum());
    // The knob's side is the widget height capped at 24. Its centre travels the bar's width, so at
    // either bound it sits on the bar's end.
    const double side = std::min(height(), 24);
    const double cx = bar.x() + f * bar.width();
    return QRectF(cx - side / 2, height() / 2.0 - side / 2, side, side);
}

void CustomSlider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The bar's split comes from fraction() and the knob's place from knobRect(); the two are
    // computed separately.
    cell_.drawBar(p, barRect(), CustomSliderCell::fraction(value(), minimum(), maximum()));
    cell_.drawKnob(p, knobRect());
}

// ------------------------------------------------------------- ToolbarOption

ToolbarOption::ToolbarOption(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    sync_ = new SpinnableButton(this);
    sync_->setObjectName(QStringLiteral("sync"));
    sync_->setFixedSize(28, 28);
    auto* web = new QToolButton(this);
    web->setObjectName(QStringLiteral("web"));
    web->setText(QStringLiteral("Web"));
    web->setAutoRaise(true);
    // White text on the blue bar in every state: the style's own hover and
    // pressed panels are light and would hide it.
    web->setFocusPolicy(Qt::NoFocus);
    web->setStyleSheet(QStringLiteral(
        "QToolButton { color: white; font-weight: 500; background: transparent; border: none; border-radius: 4px; "
        "padding: 2px 8px; } QToolButton:hover { background: rgba(255, 255, 255, 40); } "
        "QToolButton:pressed, QToolButton:checked { background: rgba(0, 0, 0, 60); }"));
    web_ = web;
    // Two buttons on one strip: each says what it does, and a line parts them.
    sync_->setToolTip(localized("ToolbarSyncTip"));
    web_->setToolTip(localized("ToolbarWebTip"));
    sync_->setCursor(Qt::PointingHandCursor);
    web_->setCursor(Qt::PointingHandCursor);
    layout->addWidget(sync_);
    // The stretch keeps sync at the left edge and pushes web to the right edge.
    layout->addStretch(1);
    layout->addWidget(web_);
    // Clicks go through onSync and onOpenWeb, which call the std::function callbacks.
    connect(sync_, &QAbstractButton::clicked, this, &ToolbarOption::onSync);
    connect(web_, &QAbstractButton::clicked, this, &ToolbarOption::onOpenWeb);
}

void ToolbarOption::setWidthConstraint(int width) {
    setFixedWidth(width);
    // A width of zero or less hides the strip rather than leaving an empty widget in the layout.
    setVisible(width > 0);
}

// Only the web button's width is set.
void ToolbarOption::setOptionWidth(int width) { web_->setFixedWidth(width); }

void ToolbarOption::onSync() {
    // If the callback is unset, the click does nothing.
    if (syncAction) syncAction();
}

void ToolbarOption::onOpenWeb() {
    if (openWeb) openWeb();
}

void ToolbarOption::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    // Only the rectangle being redrawn is filled.
    p.fillRect(event->rect(), color::brandBlue());
    p.setPen(QPen(QColor(255, 255, 255, 150), 1));
    const int x = dividerX();
    p.drawLine(x, 8, x, height() - 9);
}

// The midpoint between sync's right edge and web's left edge, from their current geometry: edges
// at 36 and 200 give 118.
int ToolbarOption::dividerX() const { return (sync_->geometry().right() + web_->geometry().left()) / 2; }

// -------------------------------------------------------------- TappableView

TappableView::TappableView(QWidget* parent) : QWidget(parent) {}

void TappableView::mousePressEvent(QMouseEvent* event) {
    // Every press arms a tap.
    shouldNotifyTap_ = true;
    QWidget::mousePressEvent(event);
}

void TappableView::mouseMoveEvent(QMouseEvent* event) {
    // A move with any button held cancels the tap; a move with no button held leaves it armed.
    if (event->buttons() != Qt::NoButton) shouldNotifyTap_ = false;
    QWidget::mouseMoveEvent(event);
}

void TappableView::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    // The flag is cleared after each release, so a release that no press armed never reports a
    // tap.
    if (shouldNotifyTap_ && didTap) didTap();
    shouldNotifyTap_ = false;
}

// ---------------------------------------------------------- VideoOptionsCell

VideoOptionsCell::VideoOptionsCell(const QString& text, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 4, 12, 4);
    label_ = new QLabel(text, this);
    label_->setStyleSheet(QStringLiteral("color: white;"));
    selected_ = new QLabel(this);
    selected_->setFixedSize(16, 16);
    // The label takes the spare width (stretch 1), keeping the 16 by 16 check mark at the right
    // edge.
    layout->addWidget(label_, 1);
    layout->addWidget(selected_);
}

}  // namespace pm
