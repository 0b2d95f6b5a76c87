#pragma once
// The image button of every screen: a two-state look (an image name and a
// title per state), an optional hover image, a rounded outline or a shadowed
// rounded background, a guard against clicks that come too fast, and a switch
// that swallows clicks while the owning screen is busy.
#include <QAbstractButton>
#include <QColor>
#include <QImage>

#include <optional>

#include "platform/clock.h"

namespace pm {

// Offsets and title colour of a CustomButton's title and image.
struct CustombuttonCell {
    int xOffset = 0;             // horizontal shift of the title, points
    int yOffset = 0;             // vertical shift of the title, points (down)
    std::optional<QColor> tint;  // title colour; none keeps the palette's
    int xImageOffset = 0;        // horizontal shift of the image, points
};

class CustomButton : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(bool supportsHover READ supportsHover WRITE setSupportsHover)
    Q_PROPERTY(bool drawsRoundedRect READ drawsRoundedRect WRITE setDrawsRoundedRect)
    Q_PROPERTY(bool avoidFastTap READ avoidFastTap)
    Q_PROPERTY(QString on READ on WRITE setOn)
    Q_PROPERTY(QString off READ off WRITE setOff)
    Q_PROPERTY(QString hover READ hover WRITE setHover)
    Q_PROPERTY(QString onTitle READ onTitle WRITE setOnTitle)
    Q_PROPERTY(QString offTitle READ offTitle WRITE setOffTitle)
    Q_PROPERTY(bool drawsBackground READ drawsBackground WRITE setDrawsBackground)
    Q_PROPERTY(bool requiresShadow READ requiresShadow WRITE setRequiresShadow)
    Q_PROPERTY(QColor color READ color WRITE setColor)
    Q_PROPERTY(int radius READ radius WRITE setRadius)
    Q_PROPERTY(QColor inActiveRoundedRectColor READ inActiveRoundedRectColor WRITE setInActiveRoundedRectColor)
    Q_PROPERTY(QColor activeRoundedRectColor READ activeRoundedRectColor WRITE setActiveRoundedRectColor)
    Q_PROPERTY(bool toggleState READ toggleState WRITE setToggleState)
    Q_PROPERTY(bool ignoreTap READ ignoreTap WRITE setIgnoreTap)

public:
    // The minimum time between the end of an accepted press and the next
    // press the fast-click guard lets through, in seconds (strictly more).
    static constexpr double kFastTapInterval = 0.4;

    explicit CustomButton(QWidget* parent = nullptr);

    bool supportsHover() const { return supportsHover_; }
    void setSupportsHover(bool v) { supportsHover_ = v; }
    bool ignoreTap() const { return ignoreTap_; }
    void setIgnoreTap(bool v) { ignoreTap_ = v; }
    // Setting the state changes nothing by itself: call updateAppearance().
    bool toggleState() const { return toggleState_; }
    void setToggleState(bool v) { toggleState_ = v; }
    bool drawsRoundedRect() const { return drawsRoundedRect_; }
    void setDrawsRoundedRect(bool v) {
        drawsRoundedRect_ = v;
        update();
    }
    // The fast-click guard is on: it was handed the clock it measures by.
    bool avoidFastTap() const { return clock_ != nullptr; }
    // Turns the fast-click guard on, timed by `clock` (which outlives the
    // button).
    void setAvoidFastTap(const Clock& clock) { clock_ = &clock; }
    QString on() const { return on_; }
    void setOn(const QString& v) { on_ = v; }
    QString off() const { return off_; }
    void setOff(const QString& v) { off_ = v; }
    QString hover() const { return hover_; }
    void setHover(const QString& v) { hover_ = v; }
    QString onTitle() const { return onTitle_; }
    void setOnTitle(const QString& v) { onTitle_ = v; }
    QString offTitle() const { return offTitle_; }
    void setOffTitle(const QString& v) { offTitle_ = v; }
    bool drawsBackground() const { return drawsBackground_; }
    void setDrawsBackground(bool v) {
        drawsBackground_ = v;
        update();
    }
    bool requiresShadow() const { return requiresShadow_; }
    void setRequiresShadow(bool v) {
        requiresShadow_ = v;
        update();
    }
    QColor color() const { return color_; }
    void setColor(const QColor& v) {
        color_ = v;
        update();
    }
    int radius() const { return radius_; }
    void setRadius(int v) {
        radius_ = v;
        update();
    }
    QColor inActiveRoundedRectColor() const { return inActiveRoundedRectColor_; }
    void setInActiveRoundedRectColor(const QColor& v) {
        inActiveRoundedRectColor_ = v;
        update();
    }
    QColor activeRoundedRectColor() const { return activeRoundedRectColor_; }
    void setActiveRoundedRectColor(const QColor& v) {
        activeRoundedRectColor_ = v;
        update();
    }
    // Absolute time (seconds) at which the last accepted press ended.
    double previousTapTime() const { return previousTapTime_; }

    CustombuttonCell& cell() { return cell_; }
    const CustombuttonCell& cell() const { return cell_; }

    // The image currently shown (the state's, or the hover image), or null.
    const QImage& image() const { return image_; }
    // The image name currently shown; empty before the first appearance.
    QString imageName() const { return imageName_; }

    // Shows the image and title of the current toggleState. Unless
    // drawsBackground, the image becomes the one named `on`/`off`; a name
    // outside the catalogue stops the program.
    virtual void updateAppearance();

    QSize sizeHint() const override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void showImage(const QString& name);

    bool supportsHover_ = false;
    bool ignoreTap_ = false;
    bool toggleState_ = false;
    bool drawsRoundedRect_ = false;
    QString on_, off_, hover_, onTitle_, offTitle_;
    bool drawsBackground_ = false;
    bool requiresShadow_ = true;
    QColor color_ = QColor(0, 0, 255);
    int radius_ = 5;
    QColor inActiveRoundedRectColor_ = QColor(0, 0, 255);
    QColor activeRoundedRectColor_ = QColor(0, 0, 255);
    double previousTapTime_ = 0;

    CustombuttonCell cell_;
    const Clock* clock_ = nullptr;  // the fast-click guard's; none: the guard is off
    QImage image_;
    QString imageName_;
    bool pressTracked_ = false;  // the current press was let through
    bool pressSwallowed_ = false;
};

// Draws the shadowed rounded fill the kit's buttons and knobs use: `rect`
// filled with `fill` at corner radius `radius`, with an optional soft black
// shadow (alpha 0.24, blur 3, no offset) around it.
void drawShadowedRoundedRect(class QPainter& painter, const QRectF& rect, double radius, const QColor& fill,
                             bool shadow);

}  // namespace pm
