/*
 * Builds a horizontal strip of checkable text tabs whose selection the control manages itself.
 * Added views sit to the left of a trailing stretch. Each CustomTabItem's click goes to
 * didTapItem, which switches every tab off, turns the tapped one on through select and reports its
 * stored index to didTap. A checked tab paints a 4-pixel brandBlue bar under its title.
 */
#include "uikit/tab_control.h"

#include <QHBoxLayout>
#include <QPaintEvent>
#include <QPainter>

#include "uikit/colors.h"
#include "uikit/kit.h"

namespace pm {

QColor CustomTabCell::titleColor(bool on) {
    // Off titles use an opaque 25% grey.
    return on ? color::brandBlue() : QColor::fromRgbF(0.25f, 0.25f, 0.25f, 1.0f);
}

CustomTabItem::CustomTabItem(const QString& title, unsigned index, QWidget* parent)
    : QAbstractButton(parent), index_(index) {
    setText(title);
    setCheckable(true);
    // The tab is not auto-exclusive because the control clears the other tabs itself in
    // deselectAll.
    setAutoExclusive(false);
    setFocusPolicy(Qt::NoFocus);
    QFont f = font();
    f.setPointSizeF(13);
    setFont(f);
}

// Adds padding around the text, so a 40x16 title gives a 64x34 hint.
QSize CustomTabItem::sizeHint() const { return fontMetrics().size(Qt::TextSingleLine, text()) + QSize(24, 18); }

QRect CustomTabItem::barRect(const QRect& dirty) {
    // Returns the bottom 4-pixel strip of the given area, so (0, 0, 80, 30) gives (0, 26, 80, 4).
    return QRect(dirty.x(), dirty.y() + dirty.height() - 4, dirty.width(), 4);
}

void CustomTabItem::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    if (isChecked()) p.fillRect(barRect(event->rect()), color::brandBlue());
    p.setPen(CustomTabCell::titleColor(isChecked()));
    p.setFont(font());
    // The text area stops 4 pixels short of the bottom, so the title centres above the bar.
    p.drawText(rect().adjusted(0, 0, 0, -4), Qt::AlignCenter | Qt::TextSingleLine, text());
}

CustomTabControl::CustomTabControl(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addStretch(1);
}

void CustomTabControl::addView(QWidget* view) {
    auto* layout = static_cast<QHBoxLayout*>(this->layout());
    // Inserting before the last layout item keeps the constructor's stretch at the end, so views
    // pack to the left in the order they were added.
    layout->insertWidget(layout->count() - 1, view);
    views_.append(view);
    if (auto* item = qobject_cast<CustomTabItem*>(view)) {
        // The control decides the state; a click only reports.
        connect(item, &QAbstractButton::clicked, this, [this, item] { didTapItem(item); });
    }
}

void CustomTabControl::didTapItem(CustomTabItem* sender) {
    deselectAll();
    select(int(sender->index()));
    if (didTap) didTap(sender->index());
}

void CustomTabControl::deselectAll() {
    for (QWidget* v : views_) {
        if (auto* item = qobject_cast<CustomTabItem*>(v)) item->setChecked(false);
        v->update();
    }
}

void CustomTabControl::select(int index) {
    deselectAll();
    if (index < 0 || index >= views_.size()) {
        uikitProgrammingError(QStringLiteral("Tab position %1 outside the tab strip").arg(index));
    }
    if (auto* item = qobject_cast<CustomTabItem*>(views_.at(index))) item->setChecked(true);
}

}  // namespace pm
