/*
 * An icon-mode, wrapping QListView for the video grid that reports to its owner through three
 * callbacks: rows that isExporting marks are never selected, a press on the menu button of the
 * sole selected item goes to didClickMenu, and a double click on an item goes to didDoubleClick.
 */
#include "library/browser/ui/media_browser_view.h"

#include <QMouseEvent>
#include <QScrollBar>

#include "library/browser/ui/media_thumbnail.h"

namespace pm {

MediaBrowserView::MediaBrowserView(QWidget* parent) : QListView(parent) {
    setObjectName(QStringLiteral("thumbnailView"));
    setViewMode(QListView::IconMode);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionRectVisible(false);
    setFrameShape(QFrame::NoFrame);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Cells of 244 x 210, 26 apart, 35 in from either side.
    setSpacing(13);
    setViewportMargins(22, 0, 22, 87);
    // With per-pixel scrolling, one scroll-bar step moves the grid 24 pixels.
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalScrollBar()->setSingleStep(24);
}

QItemSelectionModel::SelectionFlags MediaBrowserView::selectionCommand(const QModelIndex& index,
                                                                       const QEvent* event) const {
    // An item that is being saved is never selected.
    if (index.isValid() && isExporting && isExporting(index.row())) return QItemSelectionModel::NoUpdate;
    return QListView::selectionCommand(index, event);
}

void MediaBrowserView::mousePressEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (index.isValid() && event->button() == Qt::LeftButton && selectionModel() &&
        selectionModel()->isSelected(index) && selectionModel()->selectedIndexes().size() == 1) {
        // The button's area comes from the item's top-left corner and the fixed thumbnail size,
        // not from the size visualRect reports.
        const auto l = MediaThumbnailLayout::in(
            QRect(visualRect(index).topLeft(), QSize(kMediaThumbnailWidth, kMediaThumbnailHeight)));
        if (l.menuButton.contains(event->position().toPoint())) {
            // Returning skips the base handler, so the selection stays untouched; the menu opens
            // at the button's bottom-left corner, mapped to screen coordinates.
            if (didClickMenu) didClickMenu(index.row(), viewport()->mapToGlobal(l.menuButton.bottomLeft()));
            return;
        }
    }
    QListView::mousePressEvent(event);
}

void MediaBrowserView::mouseDoubleClickEvent(QMouseEvent* event) {
    // The base handler is never called here.
    const QModelIndex index = indexAt(event->position().toPoint());
    // A double click between the items plays nothing.
    if (index.isValid() && didDoubleClick) didDoubleClick(index.row());
}

}  // namespace pm
