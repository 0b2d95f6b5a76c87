/*
 * Paints each cell of the videos grid from `mediaThumbnailContent` and `MediaThumbnailLayout`. The
 * model gives the record for a row. The cache gives its picture, which may be null until loaded.
 * Painting is layered: rounded background, then the picture, export overlay and duration clipped
 * to the picture's rounded area, then the texts and menu button outside that clip. A nested save
 * and restore keeps the picture clip from reaching the texts.
 */
#include "library/browser/ui/media_thumbnail_delegate.h"

#include <QPainter>
#include <QPainterPath>

#include "library/browser/ui/media_grid_model.h"
#include "library/browser/ui/media_thumbnail.h"
#include "library/browser/ui/thumbnail_cache.h"

namespace pm {

MediaThumbnailDelegate::MediaThumbnailDelegate(MediaGridModel* model, ThumbnailCache* cache, QObject* parent)
    : QStyledItemDelegate(parent), model_(model), cache_(cache) {}

QSize MediaThumbnailDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    // Every cell is the same fixed size, whatever the record.
    return {kMediaThumbnailWidth, kMediaThumbnailHeight};
}

void MediaThumbnailDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    auto media = model_->item(index.row());
    const auto c = mediaThumbnailContent(media.get(), selected);
    // The cell is always 244 x 210 from the item's top left, even when the view gives a larger
    // rectangle.
    const QRect cell(option.rect.topLeft(), QSize(kMediaThumbnailWidth, kMediaThumbnailHeight));
    const auto l = MediaThumbnailLayout::in(cell);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    QPainterPath round;
    round.addRoundedRect(cell, 8, 8);
    // An unselected cell ignores the content's transparent background and gets a light grey fill.
    p->fillPath(round, selected ? c.background : QColor(246, 246, 248));

    // The picture, filling its area.
    QPainterPath pictureClip;
    pictureClip.addRoundedRect(l.picture, 6, 6);
    p->save();
    p->setClipPath(pictureClip);
    // The placeholder fill shows while the cache has no picture yet, or has failed to read it.
    p->fillRect(l.picture, QColor(226, 228, 234));
    if (!c.picture.isEmpty() && cache_) {
        const QImage image = cache_->image(c.picture);
        if (!image.isNull()) {
            // The picture covers the whole area and the clip cuts off the excess; a 400 x 300
            // picture becomes 228 x 171 for a 228 x 138 area, so 33 rows fall outside and are
            // clipped.
            const QSize scaled = image.size().scaled(l.picture.size(), Qt::KeepAspectRatioByExpanding);
            const QRect target(l.picture.center().x() - scaled.width() / 2 + 1,
                               l.picture.center().y() - scaled.height() / 2 + 1, scaled.width(), scaled.height());
            p->drawImage(target, image);
        }
    }
    if (c.overlay) {
        // The dark overlay covers the picture; the percentage sits in the upper part (the bottom
        // 50 px excluded) and the title sits 18 px above the bottom.
        p->fillRect(l.overlay, QColor(0, 0, 0, 150));
        p->setPen(Qt::white);
        QFont f = option.font;
        if (c.progressText) {
            f.setPointSizeF(f.pointSizeF() * 1.6);
            f.setBold(true);
            p->setFont(f);
            p->drawText(l.overlay.adjusted(0, 0, 0, -50), Qt::AlignCenter, *c.progressText);
        }
        p->setFont(option.font);
        p->drawText(l.overlay.adjusted(8, 0, -8, -18), Qt::AlignHCenter | Qt::AlignBottom, c.progressTitle);
        if (c.progressBar) {
            const QRect bar(l.overlay.left() + 16, l.overlay.bottom() - 12, l.overlay.width() - 32, 4);
            p->fillRect(bar, QColor(255, 255, 255, 80));
            // With a 228 px overlay the bar is 196 px long, so progress 0.5 fills 98 px.
            p->fillRect(QRect(bar.topLeft(), QSize(static_cast<int>(bar.width() * c.progress), bar.height())),
                        Qt::white);
        }
    }
    if (c.duration) {
        p->fillRect(l.duration, QColor(0, 0, 0, 160));
        p->setPen(Qt::white);
        p->drawText(l.duration, Qt::AlignCenter, *c.duration);
    }
    // Ends the picture clip so the texts below it are drawn in the whole cell.
    p->restore();

    const QColor text = selected ? QColor(Qt::white) : QColor(34, 34, 34);
    const QColor secondary = selected ? QColor(230, 232, 255) : QColor(120, 120, 128);
    QFont bold = option.font;
    bold.setBold(true);
    p->setFont(bold);
    p->setPen(text);
    p->drawText(l.name, Qt::AlignLeft | Qt::AlignVCenter,
                p->fontMetrics().elidedText(c.name, Qt::ElideRight, l.name.width()));
    p->setFont(option.font);
    p->setPen(secondary);
    p->drawText(l.created, Qt::AlignLeft | Qt::AlignVCenter, c.created);
    if (c.from)
        p->drawText(l.from, Qt::AlignLeft | Qt::AlignVCenter,
                    p->fontMetrics().elidedText(*c.from, Qt::ElideRight, l.from.width()));
    // Only a selected cell has a button width, so the three-dot button appears on selection alone.
    if (c.menuButtonWidth > 0) {
        p->setPen(Qt::NoPen);
        p->setBrush(QColor(255, 255, 255, 60));
        p->drawRoundedRect(l.menuButton, 4, 4);
        p->setBrush(Qt::white);
        const QPoint m = l.menuButton.center();
        for (int dx : {-7, 0, 7}) p->drawEllipse(QPoint(m.x() + dx, m.y()), 2, 2);
    }
    p->restore();
}

}  // namespace pm
