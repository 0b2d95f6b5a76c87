#pragma once
// Small controls used by name: a spinning activity indicator, a button that
// turns while a synchronisation runs, a slider with a two-colour bar and a
// round shadowed knob, the media browser's blue toolbar strip, a view that
// reports a tap that was not a drag, and the row of the video-option menu.
#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QSlider>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>

namespace pm {

// The spinning indicator (a ring of fading spokes).
class ActivityIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ActivityIndicator(QWidget* parent = nullptr);
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return animating_; }
    void setColor(const QColor& c) {
        color_ = c;
        update();
    }
    QSize sizeHint() const override { return {32, 32}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVariantAnimation animation_;
    bool animating_ = false;
    int step_ = 0;
    QColor color_ = QColor(60, 60, 60);
};

// A button that turns about its centre, one turn a second, while `spin`.
class SpinnableButton : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(qreal rotation READ rotation WRITE setRotation)
public:
    explicit SpinnableButton(QWidget* parent = nullptr);
    bool spin() const { return spin_; }
    void setSpin(bool spin) { spin_ = spin; }
    // Starts a turn when `spin` is set and none is running; at the end of a
    // turn the next starts while `spin` is still set.
    void updateSpinning();
    bool isTurning() const { return animation_ != nullptr; }
    qreal rotation() const { return rotation_; }
    void setRotation(qreal degrees);
    void setImageName(const QString& name);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void animationDidStop();

    bool spin_ = false;
    QPointer<QVariantAnimation> animation_;
    qreal rotation_ = 0;
    QImage image_;
};

// The drawing of CustomSlider's bar and knob.
struct CustomSliderCell {
    QColor progressed = QColor(0, 0, 255);
    QColor remaining = QColor(128, 128, 128);
    QColor knob = QColor(255, 255, 255);

    // The split of the bar: value / (maximum - minimum), in single precision
    // (not (value - minimum) / (maximum - minimum)).
    static float fraction(double value, double minimum, double maximum);
    // The bar's left (progressed) part.
    static QRectF progressedRect(const QRectF& bar, float fraction);
    // The knob's oval: the knob rectangle inset by 2.5 on every side.
    static QRectF knobOval(const QRectF& knobRect);
    void drawBar(QPainter& painter, const QRectF& bar, float fraction) const;
    void drawKnob(QPainter& painter, const QRectF& knobRect) const;
};

class CustomSlider : public QSlider {
    Q_OBJECT
    Q_PROPERTY(QColor progressed READ progressed WRITE setProgressed)
    Q_PROPERTY(QColor remaining READ remaining WRITE setRemaining)
    Q_PROPERTY(QColor knob READ knob WRITE setKnob)
public:
    explicit CustomSlider(QWidget* parent = nullptr);
    CustomSliderCell& cell() { return cell_; }
    QColor progressed() const { return cell_.progressed; }
    void setProgressed(const QColor& c) {
        cell_.progressed = c;
        update();
    }
    QColor remaining() const { return cell_.remaining; }
    void setRemaining(const QColor& c) {
        cell_.remaining = c;
        update();
    }
    QColor knob() const { return cell_.knob; }
    void setKnob(const QColor& c) {
        cell_.knob = c;
        update();
    }
    QRectF barRect() const;
    QRectF knobRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CustomSliderCell cell_;
};

// The media browser's toolbar strip: brandBlue, with a sync and a web button.
class ToolbarOption : public QWidget {
    Q_OBJECT
public:
    explicit ToolbarOption(QWidget* parent = nullptr);
    SpinnableButton* sync() const { return sync_; }
    QAbstractButton* web() const { return web_; }
    // The strip's width (0 collapses it) and the options' width.
    void setWidthConstraint(int width);
    void setOptionWidth(int width);
    std::function<void()> syncAction;
    std::function<void()> openWeb;
    void onSync();
    void onOpenWeb();
    QSize sizeHint() const override { return {120, 40}; }
    // Where the line between the two buttons is drawn.
    int dividerX() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SpinnableButton* sync_ = nullptr;
    QAbstractButton* web_ = nullptr;
};

// Reports a press and release without a drag in between.
class TappableView : public QWidget {
    Q_OBJECT
public:
    explicit TappableView(QWidget* parent = nullptr);
    std::function<void()> didTap;
    bool shouldNotifyTap() const { return shouldNotifyTap_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool shouldNotifyTap_ = false;
};

// A row of the video-option menu: a check mark image view and a tag.
class VideoOptionsCell : public QWidget {
    Q_OBJECT
public:
    explicit VideoOptionsCell(const QString& text = {}, QWidget* parent = nullptr);
    QLabel* selected() const { return selected_; }
    QLabel* label() const { return label_; }
    std::optional<QString> cellTag;

private:
    QLabel* selected_ = nullptr;
    QLabel* label_ = nullptr;
};

}  // namespace pm
