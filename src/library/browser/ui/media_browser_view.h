#pragma once
// The "My videos" grid's list view.
#include <QListView>

#include <functional>

namespace pm {

// The grid: items that are being saved cannot be selected, a double click
// on an item plays it, a click on a selected item's menu button opens its menu.
class MediaBrowserView : public QListView {
    Q_OBJECT
public:
    explicit MediaBrowserView(QWidget* parent = nullptr);
    std::function<bool(int row)> isExporting;
    std::function<void(int row)> didDoubleClick;
    std::function<void(int row, QPoint globalPos)> didClickMenu;

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index, const QEvent* event) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

}  // namespace pm
