#pragma once
// Small views with one job each: plain building blocks for the editor's
// trimmer, an image view that fills its frame, a spinner holder, a flat
// progress bar, page dots, a separator line, a rounded box, a table that
// ignores the wheel and the share screen's token field.
#include <QAbstractScrollArea>
#include <QColor>
#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QTableView>
#include <QWidget>

#include <optional>

namespace pm {

class ActivityIndicator;

// A plain view made in code; `isUserInteractionEnabled` is kept for its
// owners and not consulted here.
class LayerBackedView : public QWidget {
    Q_OBJECT
public:
    explicit LayerBackedView(QWidget* parent = nullptr);
    virtual bool isUserInteractionEnabled() const { return isUserInteractionEnabled_; }
    virtual void setUserInteractionEnabled(bool enabled) { isUserInteractionEnabled_ = enabled; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool isUserInteractionEnabled_ = false;
};

// The trimmer's handles.
class HandlerView : public LayerBackedView {
    Q_OBJECT
public:
    using LayerBackedView::LayerBackedView;
};

// View shims: the names the editor's trimmer uses, over QWidget.
namespace view {
double alpha(const QWidget* view);
void setAlpha(QWidget* view, double alpha);
std::optional<QColor> backgroundColor(const QWidget* view);
void setBackgroundColor(QWidget* view, const std::optional<QColor>& color);
QPointF center(const QWidget* view);
void setCenter(QWidget* view, const QPointF& center);
// Qt views always clip their children; asking otherwise writes
// "Can't set clipsToBounds to false. Property is Read-only" to standard output.
bool clipsToBounds(const QWidget* view);
void setClipsToBounds(QWidget* view, bool clips);
QPoint contentOffset(const QAbstractScrollArea* scroll);
void setContentOffset(QAbstractScrollArea* scroll, const QPoint& offset);
bool showsHorizontalScrollIndicator(const QAbstractScrollArea* scroll);
void setShowsHorizontalScrollIndicator(QAbstractScrollArea* scroll, bool shows);
bool showsVerticalScrollIndicator(const QAbstractScrollArea* scroll);
void setShowsVerticalScrollIndicator(QAbstractScrollArea* scroll, bool shows);
double screenScale(const QWidget* view);
}  // namespace view

// Shows its image filling the whole frame, keeping the aspect ratio and
// cropping what sticks out.
class AspectFillImageView : public QWidget {
    Q_OBJECT
public:
    explicit AspectFillImageView(QWidget* parent = nullptr);
    QImage image() const { return image_; }
    void setImage(const QImage& image);
    // The part of an image of `imageSize` shown in `bounds`.
    static QRectF sourceRect(const QSizeF& imageSize, const QSizeF& bounds);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};

// Holds a spinner that turns exactly while the view shows.
class BufferView : public QWidget {
    Q_OBJECT
public:
    explicit BufferView(QWidget* parent = nullptr);
    ActivityIndicator* progress() const { return progress_; }
    void setProgress(ActivityIndicator* spinner);
    void setVisible(bool visible) override;

private:
    QPointer<ActivityIndicator> progress_;
};

// A flat progress bar: `progress` (0...1) of the redrawn width filled.
class ColoredProgress : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QColor progressColor READ progressColor WRITE setProgressColor)
public:
    explicit ColoredProgress(QWidget* parent = nullptr);
    QColor progressColor() const { return progressColor_; }
    void setProgressColor(const QColor& c) { progressColor_ = c; }
    float progress() const { return progress_; }
    // Does not redraw by itself; call update().
    void setProgress(float p) { progress_ = p; }
    static QRectF filledRect(const QRectF& dirty, float progress);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor progressColor_ = Qt::white;
    float progress_ = 0;
};

// Page dots: 10 pt wide every 20 pt from the view's origin, the active one
// midGray, the others RGB(216, 216, 216).
class PageControl : public QWidget {
    Q_OBJECT
public:
    explicit PageControl(QWidget* parent = nullptr);
    int activePage() const { return activePage_; }
    void setActivePage(int page) {
        activePage_ = page;
        update();
    }
    int numberOfPages() const { return numberOfPages_; }
    void setNumberOfPages(int pages) {
        numberOfPages_ = std::max(0, pages);
        update();
    }
    static QColor activeColor();
    static QColor otherColor();
    // The dots' rectangles.
    std::vector<QRectF> dotRects() const;
    QSize sizeHint() const override { return {std::max(10, numberOfPages_ * 20 - 10), 10}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int activePage_ = 0;
    int numberOfPages_ = 4;
};

// A separator line filled with RGB(214, 213, 214).
class TitleLine : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A box with 5 pt rounded corners, filled with `background` and stroked
// with `strokeColor` (the inner half of the stroke shows).
class RoundCorneredView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QColor background READ background WRITE setBackground)
    Q_PROPERTY(QColor strokeColor READ strokeColor WRITE setStrokeColor)
public:
    explicit RoundCorneredView(QWidget* parent = nullptr);
    QColor background() const { return background_; }
    void setBackground(const QColor& c) { background_ = c; }
    QColor strokeColor() const { return strokeColor_; }
    void setStrokeColor(const QColor& c) {
        strokeColor_ = c;
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor background_ = Qt::black;
    QColor strokeColor_ = QColor(0, 0, 255);
};

// A table that never scrolls by wheel or trackpad.
class UserPrivacyView : public QTableView {
    Q_OBJECT
public:
    using QTableView::QTableView;

protected:
    void wheelEvent(QWheelEvent* event) override;
};

// The share screen's e-mail field; its drawing writes the redrawn
// rectangle to standard output.
class CustomTokenField : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace pm
