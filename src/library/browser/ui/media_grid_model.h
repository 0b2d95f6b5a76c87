#pragma once
// The list model of the "My videos" grid.
#include <QAbstractListModel>
#include <QHash>

#include <memory>

#include "library/browser/media_browser_view_model.h"

namespace pm {

// The list model over the view model's list (rows of section 0).
class MediaGridModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit MediaGridModel(std::shared_ptr<MediaBrowserViewModel> model, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // The item at a row (export attached), read once per change.
    std::shared_ptr<DisplayableMedia> item(int row) const;
    void reload();
    // Applies one batch; false when it could not (the caller reloads).
    bool apply(const IndexPathSet& added, const IndexPathSet& removed, const IndexPathSet& updated);

private:
    std::shared_ptr<MediaBrowserViewModel> model_;
    int rows_ = 0;
    mutable QHash<int, std::shared_ptr<DisplayableMedia>> items_;
};

}  // namespace pm
