#pragma once
// Plain views that paint a fixed background, a gradient (first colour at the
// top, second at the bottom, over the redrawn area) or a line. They hold no
// content and take no input.
#include <QColor>
#include <QWidget>

namespace pm {

// The common drawing: a fill or a vertical gradient over the redrawn area,
// clipped to rounded corners when cornerRadius() > 0 and masksToBounds().
class DrawnBackground : public QWidget {
    Q_OBJECT
public:
    explicit DrawnBackground(QWidget* parent = nullptr);
    virtual QColor topColor() const = 0;
    virtual QColor bottomColor() const { return topColor(); }
    double cornerRadius() const { return cornerRadius_; }
    bool masksToBounds() const { return masksToBounds_; }

protected:
    void setCornerRadius(double r) { cornerRadius_ = r; }
    void setMasksToBounds(bool m) { masksToBounds_ = m; }
    void paintEvent(QPaintEvent* event) override;

private:
    double cornerRadius_ = 0;
    bool masksToBounds_ = false;
};

#define PM_FILL_VIEW(Name)                        \
    class Name : public DrawnBackground {         \
        Q_OBJECT                                  \
    public:                                       \
        explicit Name(QWidget* parent = nullptr); \
        QColor topColor() const override;         \
    };

// Gradient RGB(143, 133, 251) -> brandBlue. With `roundedCorner` its corner
// radius is 5 (no masking, so the corners stay square).
class PelmarotBrandGradient : public DrawnBackground {
    Q_OBJECT
    Q_PROPERTY(bool roundedCorner READ roundedCorner WRITE setRoundedCorner)
public:
    explicit PelmarotBrandGradient(QWidget* parent = nullptr);
    bool roundedCorner() const { return roundedCorner_; }
    void setRoundedCorner(bool rounded);
    QColor topColor() const override;
    QColor bottomColor() const override;

private:
    bool roundedCorner_ = false;
};

// The brand gradient at alpha 0.35.
class PelmarotBrandFrame : public DrawnBackground {
    Q_OBJECT
public:
    explicit PelmarotBrandFrame(QWidget* parent = nullptr);
    QColor topColor() const override;
    QColor bottomColor() const override;
};

// Gradient RGB(54, 54, 54) -> gray40, corners of 9, masked.
class DockFrame : public DrawnBackground {
    Q_OBJECT
public:
    explicit DockFrame(QWidget* parent = nullptr);
    QColor topColor() const override;
    QColor bottomColor() const override;
};

PM_FILL_VIEW(PelmarotWhiteBackground)  // white
PM_FILL_VIEW(NotificationBackground)   // gray240, corners of 9, masked
PM_FILL_VIEW(StudioBackground)         // gray40
PM_FILL_VIEW(Blackbackground)          // black
PM_FILL_VIEW(VideoOptionsLine)         // RGB(42, 42, 42)
PM_FILL_VIEW(FrameTest)                // blue
PM_FILL_VIEW(TipsView)                 // RGB(251, 247, 230)
PM_FILL_VIEW(MediaInfoLine)            // gray240

// RGB(255, 255, 255); corners of 9 (masked) only when made layer-backed.
class MenuOptionsBackground : public DrawnBackground {
    Q_OBJECT
public:
    explicit MenuOptionsBackground(QWidget* parent = nullptr);
    QColor topColor() const override;
    // The interface decides whether the view is layer-backed; only then
    // does it get its rounded corners.
    void setLayerBacked(bool layerBacked);
};

// RGB(65, 65, 65); as MenuOptionsBackground.
class VideoOptionsBackground : public MenuOptionsBackground {
    Q_OBJECT
public:
    using MenuOptionsBackground::MenuOptionsBackground;
    QColor topColor() const override;
};

// Fills itself with `color` (blue at creation).
class OnePixelLine : public DrawnBackground {
    Q_OBJECT
    Q_PROPERTY(QColor color READ color WRITE setColor)
public:
    explicit OnePixelLine(QWidget* parent = nullptr);
    QColor color() const { return color_; }
    void setColor(const QColor& c) { color_ = c; }
    QColor topColor() const override { return color_; }

private:
    QColor color_ = QColor(0, 0, 255);
};

#undef PM_FILL_VIEW

}  // namespace pm
