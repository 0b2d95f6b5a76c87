/*
 * Mirrors section 0 of the view model as a flat Qt list. It keeps its own row count, changed only
 * between begin/end notifications, and caches items by row until the next reload or batch.
 */
#include "library/browser/ui/media_grid_model.h"

namespace pm {

MediaGridModel::MediaGridModel(std::shared_ptr<MediaBrowserViewModel> model, QObject* parent)
    : QAbstractListModel(parent), model_(std::move(model)) {
    rows_ = model_->numberOfItems();
}

int MediaGridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

QVariant MediaGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_) return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        auto media = item(index.row());
        return media ? QString::fromStdString(media->name()) : QString();
    }
    return {};
}

std::shared_ptr<DisplayableMedia> MediaGridModel::item(int row) const {
    if (row < 0 || row >= rows_) return nullptr;
    auto it = items_.find(row);
    // Filled lazily on the first read after a change; items_ is mutable so this const read can
    // fill it.
    if (it == items_.end()) it = items_.insert(row, model_->item({0, row}));
    // The running export is looked up afresh: it comes and goes with the queue.
    if (*it) model_->attachExport(**it);
    return *it;
}

void MediaGridModel::reload() {
    beginResetModel();
    items_.clear();
    rows_ = model_->numberOfItems();
    endResetModel();
}

bool MediaGridModel::apply(const IndexPathSet& added, const IndexPathSet& removed, const IndexPathSet& updated) {
    const int target = model_->numberOfItems();
    // Example: 5 rows with 2 removed and 1 added must give a target of 4; any other count fails
    // before any row changes.
    if (rows_ - static_cast<int>(removed.size()) + static_cast<int>(added.size()) != target) return false;
    items_.clear();
    // Removals at their old positions from the last, then insertions at
    // their new positions from the first.
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
        // Going from the highest row down keeps the lower rows' indices valid while rows
        // disappear.
        if (it->item < 0 || it->item >= rows_) return false;
        beginRemoveRows({}, it->item, it->item);
        --rows_;
        endRemoveRows();
    }
    for (const auto& at : added) {
        // An insertion may be at rows_ itself, appending after the last row.
        if (at.item < 0 || at.item > rows_) return false;
        beginInsertRows({}, at.item, at.item);
        ++rows_;
        endInsertRows();
    }
    // Any update marks every row changed.
    if (!updated.empty() && rows_ > 0) emit dataChanged(index(0), index(rows_ - 1));
    return rows_ == target;
}

}  // namespace pm
