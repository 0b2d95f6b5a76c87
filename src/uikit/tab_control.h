#pragma once
// A row of text tabs with a single selection (the media browser's filters).
#include <QAbstractButton>
#include <QWidget>

#include <functional>

namespace pm {

// Draws a tab's title: brandBlue when on, white 0.25 when off.
struct CustomTabCell {
    static QColor titleColor(bool on);
};

// One tab; its on/off state is the button's checked state.
class CustomTabItem : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(unsigned index READ index WRITE setIndex)
public:
    explicit CustomTabItem(const QString& title = {}, unsigned index = 0, QWidget* parent = nullptr);
    unsigned index() const { return index_; }
    void setIndex(unsigned index) { index_ = index; }
    bool isOn() const { return isChecked(); }
    void setOn(bool on) { setChecked(on); }
    // The accent bar for a redrawn area: its last 4 pt.
    static QRect barRect(const QRect& dirty);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    unsigned index_ = 0;
};

// The strip: lays out its views left to right; the tabs are the
// CustomTabItems among them.
class CustomTabControl : public QWidget {
    Q_OBJECT
public:
    explicit CustomTabControl(QWidget* parent = nullptr);
    // Adds a view (a tab or anything else) at the end; tabs get the control
    // as their action's target.
    void addView(QWidget* view);
    const QList<QWidget*>& views() const { return views_; }

    // Told the tapped tab's index.
    std::function<void(unsigned)> didTap;

    // The tabs' action.
    void didTapItem(CustomTabItem* sender);
    void deselectAll();
    // Switches every tab off, then the view at that position on (when it is a
    // tab), without a report. A position outside the views stops the program.
    void select(int index);

private:
    QList<QWidget*> views_;
};

}  // namespace pm
