/*
 * Paints the kit's plain background views. DrawnBackground::paintEvent asks the subclass for
 * topColor and bottomColor, fills the redrawn rectangle with a flat colour when they are equal and
 * with a vertical gradient otherwise. Before that it clips to a rounded path, but only when a
 * radius is set and masking is on. The subclasses only choose colours and, in their constructors
 * or setters, a corner radius and the masking flag.
 */
#include "uikit/backgrounds.h"

#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

#include "uikit/colors.h"

namespace pm {

namespace {
// Turns 0-255 components and an alpha fraction into a QColor; rgb(143, 133, 251, 0.35) gives the
// brand frame's translucent top.
QColor rgb(int r, int g, int b, double a = 1.0) {
    return QColor::fromRgbF(r / 255.0f, g / 255.0f, b / 255.0f, float(a));
}
}  // namespace

DrawnBackground::DrawnBackground(QWidget* parent) : QWidget(parent) {}

void DrawnBackground::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    // A radius alone does nothing here: PelmarotBrandGradient sets 5 without masking, so its
    // corners are not clipped.
    if (cornerRadius_ > 0 && masksToBounds_) {
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
        p.setClipPath(path);
    }
    const QRectF dirty(event->rect());
    const QColor top = topColor();
    const QColor bottom = bottomColor();
    // Subclasses that override only topColor always take this branch, because bottomColor returns
    // topColor by default.
    if (top == bottom) {
        p.fillRect(dirty, top);
        return;
    }
    // The ramp spans the dirty rectangle, not the widget: for a 100 pt high widget whose lower 40
    // pt is redrawn, it runs from y 60 to y 100.
    QLinearGradient gradient(dirty.topLeft(), dirty.bottomLeft());
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    p.fillRect(dirty, gradient);
}

PelmarotBrandGradient::PelmarotBrandGradient(QWidget* parent) : DrawnBackground(parent) {}
void PelmarotBrandGradient::setRoundedCorner(bool rounded) {
    roundedCorner_ = rounded;
    // Only the radius changes; masking stays off and no update() is requested.
    setCornerRadius(rounded ? 5 : 0);
}
QColor PelmarotBrandGradient::topColor() const { return rgb(143, 133, 251); }
QColor PelmarotBrandGradient::bottomColor() const { return color::brandBlue(); }

PelmarotBrandFrame::PelmarotBrandFrame(QWidget* parent) : DrawnBackground(parent) {}
QColor PelmarotBrandFrame::topColor() const { return rgb(143, 133, 251, 0.35); }
QColor PelmarotBrandFrame::bottomColor() const { return rgb(57, 64, 224, 0.35); }

DockFrame::DockFrame(QWidget* parent) : DrawnBackground(parent) {
    // Radius 9 with masking, so the gradient is clipped to the rounded outline.
    setCornerRadius(9);
    setMasksToBounds(true);
}
QColor DockFrame::topColor() const { return rgb(54, 54, 54); }
QColor DockFrame::bottomColor() const { return color::gray40(); }

PelmarotWhiteBackground::PelmarotWhiteBackground(QWidget* parent) : DrawnBackground(parent) {}
QColor PelmarotWhiteBackground::topColor() const { return Qt::white; }

NotificationBackground::NotificationBackground(QWidget* parent) : DrawnBackground(parent) {
    setCornerRadius(9);
    setMasksToBounds(true);
}
QColor NotificationBackground::topColor() const { return color::gray240(); }

StudioBackground::StudioBackground(QWidget* parent) : DrawnBackground(parent) {}
QColor StudioBackground::topColor() const { return color::gray40(); }

Blackbackground::Blackbackground(QWidget* parent) : DrawnBackground(parent) {}
QColor Blackbackground::topColor() const { return Qt::black; }

VideoOptionsLine::VideoOptionsLine(QWidget* parent) : DrawnBackground(parent) {}
QColor VideoOptionsLine::topColor() const { return rgb(42, 42, 42); }

FrameTest::FrameTest(QWidget* parent) : DrawnBackground(parent) {}
QColor FrameTest::topColor() const { return QColor(0, 0, 255); }

TipsView::TipsView(QWidget* parent) : DrawnBackground(parent) {}
QColor TipsView::topColor() const { return rgb(251, 247, 230); }

MediaInfoLine::MediaInfoLine(QWidget* parent) : DrawnBackground(parent) {}
QColor MediaInfoLine::topColor() const { return color::gray240(); }

MenuOptionsBackground::MenuOptionsBackground(QWidget* parent) : DrawnBackground(parent) {}
QColor MenuOptionsBackground::topColor() const { return rgb(255, 255, 255); }
// Turning layer-backing off drops the radius and the masking, but WA_TranslucentBackground stays
// set once it has been set.
void MenuOptionsBackground::setLayerBacked(bool layerBacked) {
    setCornerRadius(layerBacked ? 9 : 0);
    setMasksToBounds(layerBacked);
    if (layerBacked) setAttribute(Qt::WA_TranslucentBackground);
    update();
}

// Inherits the constructor and setLayerBacked; only the fill colour differs.
QColor VideoOptionsBackground::topColor() const { return rgb(65, 65, 65); }

// The fill comes from color_; setColor does not call update(), so a new colour shows at the next
// repaint.
OnePixelLine::OnePixelLine(QWidget* parent) : DrawnBackground(parent) {}

}  // namespace pm
