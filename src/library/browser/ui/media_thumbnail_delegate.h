#pragma once
// The painter of the "My videos" grid's cells.
#include <QStyledItemDelegate>

namespace pm {

class MediaGridModel;
class ThumbnailCache;

// Paints one cell (244 x 210) from mediaThumbnailContent().
class MediaThumbnailDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    MediaThumbnailDelegate(MediaGridModel* model, ThumbnailCache* cache, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    MediaGridModel* model_;
    ThumbnailCache* cache_;
};

}  // namespace pm
