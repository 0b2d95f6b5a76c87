/*
 * Builds the "My videos" pane, made of a search header, a message area, a loader and the
 * MediaBrowserView grid, and ties it to a MediaBrowserViewModel. The model drives the pane through
 * a Bridge that it holds as its view; the Bridge is set on viewWillAppear and cleared on
 * viewWillDisappear or on destruction. The pane reports searches, filter taps, selection, double
 * clicks and menu choices back to the model, turning grid row numbers into index paths in section
 * 0. deleteQuestion builds the text of the delete confirmation shown through
 * actions_.confirmDelete.
 */
#include "library/browser/ui/media_browser_view_controller.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "library/browser/ui/media_browser_strings.h"
#include "library/browser/ui/media_browser_window.h"
#include "library/browser/ui/media_player_view.h"
#include "library/browser/ui/media_thumbnail.h"
#include "library/browser/ui/media_thumbnail_delegate.h"
#include "library/browser/ui/thumbnail_cache.h"
#include "support/analytics.h"
#include "support/log.h"
#include "support/unwrap.h"
#include "uikit/link_field.h"
#include "uikit/localized.h"
#include "uikit/small_controls.h"
#include "uikit/tab_control.h"

namespace pm {

// The view model keeps this object rather than the widget; the QPointer turns every forwarded call
// into nothing once the controller is destroyed.
class MediaBrowserViewController::Bridge final : public MediaBrowserViewModelToView {
public:
    explicit Bridge(MediaBrowserViewController* c) : c_(c) {}
    void reloadItems() override {
        if (c_) c_->reloadItems();
    }
    void applyChanges(const IndexPathSet& a, const IndexPathSet& r, const IndexPathSet& u) override {
        if (c_) c_->applyChanges(a, r, u);
    }
    void hideLoader() override {
        if (c_) c_->hideLoader();
    }
    void showLoader() override {
        if (c_) c_->showLoader();
    }
    void hideMessage() override {
        if (c_) c_->hideMessage();
    }
    void showNoResultMessage() override {
        if (c_) c_->showNoResultMessage();
    }
    void showEmptyMessage(MediaFilter f, bool recording, bool unsaved) override {
        if (c_) c_->showEmptyMessage(f, recording, unsaved);
    }
    void updateVisibleProgress() override {
        if (c_) c_->updateVisibleProgress();
    }
    void showPlayer(std::shared_ptr<DisplayableMedia> media) override {
        if (c_) c_->showPlayer(std::move(media));
    }
    void dismissPlayer() override {
        if (c_) c_->dismissPlayer();
    }
    void scrollToTop() override {
        if (c_) c_->scrollToTop();
    }
    void selectFilterTab(int index) override {
        if (c_) c_->selectFilterTab(index);
    }
    void showGridControls() override {
        if (c_) c_->showGridControls();
    }
    void showPlayerControls() override {
        if (c_) c_->showPlayerControls();
    }
    void setSyncSpinning(bool spinning) override {
        if (c_) c_->setSyncSpinning(spinning);
    }

private:
    QPointer<MediaBrowserViewController> c_;
};

// confirmDelete and openStatusMenu must be set, and a missing one ends the program through
// fatalError. The strings are added first because localized() is used while the widgets are built.
MediaBrowserViewController::MediaBrowserViewController(std::shared_ptr<MediaBrowserViewModel> viewModel,
                                                       MediaBrowserActions actions, http::Session& session,
                                                       Queue& workers, QWidget* parent)
    : QWidget(parent), viewModel_(std::move(viewModel)), actions_(std::move(actions)) {
    addMediaBrowserStrings();
    setObjectName(QStringLiteral("MediaBrowserViewController"));
    bridge_ = std::make_shared<Bridge>(this);
    if (!actions_.confirmDelete) fatalError("The media browser's grid was made without its delete confirmation");
    if (!actions_.openStatusMenu) fatalError("The media browser's grid was made without the way to open the popover");

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    header_ = new SearchSectionBackground(this);
    header_->setFixedHeight(kSectionHeaderHeight);
    layout->addWidget(header_);

    messageView_ = new QWidget(this);
    messageView_->setObjectName(QStringLiteral("messageView"));
    auto* messageLayout = new QVBoxLayout(messageView_);
    messageLayout->setContentsMargins(35, 40, 35, 16);
    messageTitle_ = new QLabel(localized("NoVideosTitle"), messageView_);
    messageTitle_->setAlignment(Qt::AlignCenter);
    messageTitle_->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 600;"));
    messageDescription_ = new LinkField(messageView_);
    messageDescription_->setObjectName(QStringLiteral("messageDescription"));
    messageDescription_->setAlignment(Qt::AlignCenter);
    messageDescription_->setWordWrap(true);
    messageLayout->addWidget(messageTitle_);
    messageLayout->addWidget(messageDescription_);
    messageView_->setVisible(false);
    layout->addWidget(messageView_);

    fileListLoader_ = new ActivityIndicator(this);
    fileListLoader_->setObjectName(QStringLiteral("fileListLoader"));
    fileListLoader_->setVisible(false);
    layout->addWidget(fileListLoader_, 0, Qt::AlignHCenter);

    gridModel_ = new MediaGridModel(viewModel_, this);
    // The cache limit is 96 * 1024 * 1024 = 100,663,296, computed in std::size_t.
    thumbnails_ = new ThumbnailCache(session, workers, std::size_t{96} * 1024 * 1024, this);
    thumbnailView_ = new MediaBrowserView(this);
    thumbnailView_->setModel(gridModel_);
    thumbnailView_->setItemDelegate(new MediaThumbnailDelegate(gridModel_, thumbnails_, thumbnailView_));
    layout->addWidget(thumbnailView_, 1);
    // Each loaded thumbnail repaints the whole viewport, not a single cell.
    connect(thumbnails_, &ThumbnailCache::loaded, thumbnailView_->viewport(),
            [this] { thumbnailView_->viewport()->update(); });

    // The grid's reports reach the view model.
    thumbnailView_->isExporting = [this](int row) { return viewModel_->isExporting({0, row}); };
    // The press before the double click normally selects the row through the base handler, so
    // playSelected plays that row. A row that is being saved, or any screen other than the grid,
    // plays nothing.
    thumbnailView_->didDoubleClick = [this](int row) {
        if (!viewModel_->isExporting({0, row}) && viewModel_->active() == MediaBrowserScreen::thumbnail)
            viewModel_->playSelected();
    };
    thumbnailView_->didClickMenu = [this](int row, QPoint at) { showMenu(row, at); };
    connect(thumbnailView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { reportSelection(); });
    connect(gridModel_, &QAbstractItemModel::modelReset, this, [this] { reportSelection(); });
    header_->didChangeSearchText = [this](const std::string& text) { viewModel_->search(text); };
    header_->didDelete = [this] { confirmDelete(); };
    // Tab 1 is the shared list; every other index shows the user's own videos.
    header_->filterTab()->didTap = [this](unsigned index) {
        viewModel_->setFilter(index == 1 ? MediaFilter::sharedVideos : MediaFilter::myVideos);
    };
    // The status menu opens first, and then the top-level window holding this pane is hidden. When
    // the pane is itself the top-level window, nothing is hidden.
    messageDescription_->didTapLink = [this](const QString&) {
        if (actions_.openStatusMenu) actions_.openStatusMenu();
        if (window() && window() != this) window()->hide();
    };
}

// Detaches only while the model's view is still this bridge, so a view that another controller set
// in the meantime is kept.
MediaBrowserViewController::~MediaBrowserViewController() {
    if (viewModel_ && viewModel_->view() == bridge_) viewModel_->setView({});
}

// Does nothing without a toolbar. The callbacks capture a QPointer, so a toolbar that outlives the
// controller calls nothing.
void MediaBrowserViewController::wireToolbar() {
    if (!toolbar_) return;
    QPointer<MediaBrowserViewController> self(this);
    toolbar_->items()->syncAction = [self] {
        if (self && self->actions_.sync) self->actions_.sync();
    };
    toolbar_->items()->openWeb = [self] {
        if (self && self->actions_.openWebApplication) self->actions_.openWebApplication();
    };
    // My Videos: back to the grid, the player dismissed.
    toolbar_->showMyVideos = [self] {
        if (self) self->viewModel_->showThumbnails();
    };
}

void MediaBrowserViewController::viewWillAppear() {
    // The bridge is set before viewWillAppear so that the model's first updates reach this pane.
    viewModel_->setView(bridge_);
    viewModel_->viewWillAppear();
    UsageAnalytics::track(AnalyticsEvent::VideoListDidOpen);
}

// Order matters: the emptied selection is reported and the player is left while the bridge is
// still the view, so those last updates reach the pane; only after that is the view cleared.
void MediaBrowserViewController::viewWillDisappear() {
    header_->clearSearch();
    thumbnailView_->clearSelection();
    reportSelection();
    viewModel_->stopProgressTimer();
    if (viewModel_->active() == MediaBrowserScreen::player) viewModel_->showThumbnails();
    viewModel_->setView({});
}

// A hidden header counts as 0.
int MediaBrowserViewController::sectionHeaderHeight() const { return header_->isVisible() ? header_->height() : 0; }

void MediaBrowserViewController::setHeaderHeight(int height) {
    header_->setFixedHeight(height);
    // A height of 0 hides the header; any positive height shows it.
    header_->setVisible(height > 0);
}

void MediaBrowserViewController::reportSelection() {
    // Deselecting below fires selectionChanged, which calls back here; the flag makes that nested
    // call return at once.
    if (reporting_) return;
    reporting_ = true;
    IndexSet rows;
    if (auto* selection = thumbnailView_->selectionModel()) {
        // A record that is being saved never stays selected (select all,
        // or a save that began after the click).
        for (const auto& index : selection->selectedIndexes())
            if (index.isValid() && viewModel_->isExporting({0, index.row()}))
                selection->select(index, QItemSelectionModel::Deselect);
        // A second read is needed because the first loop changes the selection it read.
        for (const auto& index : selection->selectedIndexes())
            if (index.isValid()) rows.insert(static_cast<std::size_t>(index.row()));
    }
    // An empty selection is reported as nullopt, not as an empty set.
    viewModel_->selectionDidChange(rows.empty() ? std::nullopt : std::optional<IndexSet>(rows));
    // Delete works on the selection: without one it has nothing to do.
    header_->deleteButton()->setEnabled(!rows.empty());
    reporting_ = false;
}

void MediaBrowserViewController::reloadItems() {
    gridModel_->reload();
    reportSelection();
}

void MediaBrowserViewController::applyChanges(const IndexPathSet& added, const IndexPathSet& removed,
                                              const IndexPathSet& updated) {
    // Changes are applied row by row only when both the grid and the model have items and the grid
    // model accepts them. Otherwise everything is reloaded; for example, a grid showing 0 rows
    // while the model now has 3 gets a full reload.
    if (gridModel_->rowCount() > 0 && viewModel_->numberOfItems() > 0 && gridModel_->apply(added, removed, updated)) {
        reportSelection();
        return;
    }
    reloadItems();
}

void MediaBrowserViewController::hideLoader() {
    setHeaderHeight(kSectionHeaderHeight);
    fileListLoader_->stopAnimation();
    fileListLoader_->setVisible(false);
}

// The header ends up hidden and the message area closed, leaving only the spinning loader.
void MediaBrowserViewController::showLoader() {
    setHeaderHeight(kSectionHeaderHeight);
    messageView_->setVisible(false);
    setHeaderHeight(0);
    fileListLoader_->setVisible(true);
    fileListLoader_->startAnimation();
}

void MediaBrowserViewController::hideMessage() {
    setHeaderHeight(kSectionHeaderHeight);
    messageView_->setVisible(false);
}

void MediaBrowserViewController::showNoResultMessage() {
    setHeaderHeight(kSectionHeaderHeight);
    messageView_->setVisible(true);
    // A search that finds nothing is not an empty library: no "nothing here" title.
    messageTitle_->setVisible(false);
    // The link and its phrase are cleared so that no part of the text is clickable, and the
    // attributed text is rebuilt only after all three are set.
    messageDescription_->setText(localized("NosearchresultDescription"));
    messageDescription_->setLink(QString());
    messageDescription_->setLinkPhrase(QString());
    messageDescription_->setAttributedText(messageDescription_->makeAttributedText());
}

// Unlike the no-result message, this one leaves the header height as it is.
void MediaBrowserViewController::showEmptyMessage(MediaFilter filter, bool isRecording, bool hasUnsavedVideo) {
    messageView_->setVisible(true);
    messageTitle_->setVisible(true);
    QString text;
    // The shared tab always gets its own text. Otherwise, an ongoing recording or an unsaved video
    // picks the text that points to the studio, and only an idle, empty library gets the plain
    // one.
    if (filter == MediaFilter::sharedVideos) {
        text = localized("NoSharedVideosFound");
    } else if (isRecording || hasUnsavedVideo) {
        text = localized("NovideosFounds");
    } else {
        text = localized("NocontentDescription");
    }
    messageDescription_->setText(text);
    messageDescription_->setLink(QStringLiteral("app://showmenu"));
    messageDescription_->setLinkPhrase(localized("NocontentLink"));
    messageDescription_->setAttributedText(messageDescription_->makeAttributedText());
}

void MediaBrowserViewController::updateVisibleProgress() { thumbnailView_->viewport()->update(); }

void MediaBrowserViewController::showPlayer(std::shared_ptr<DisplayableMedia> media) {
    if (!media) return;
    // Any previous player is torn down first, so at most one player covers the pane.
    dismissPlayer();
    MediaPlayerView* player = actions_.makePlayer ? actions_.makePlayer(this) : new MediaPlayerView(this);
    player_ = player;
    if (toolbar_) toolbar_->title()->setText(QString::fromStdString(media->name()));
    std::weak_ptr<MediaBrowserViewModel> weak = viewModel_;
    // The completion holds the model weakly and returns to the grid only if the player screen is
    // still active, so a screen changed in the meantime is left alone.
    player->completion = [weak] {
        if (auto model = weak.lock())
            if (model->active() == MediaBrowserScreen::player) model->showThumbnails();
    };
    // The player covers the whole pane, and resizeEvent keeps it that way.
    player->setGeometry(rect());
    player->present(std::move(media));
    player->raise();
    player->show();
}

void MediaBrowserViewController::dismissPlayer() {
    if (!player_) return;
    MediaPlayerView* player = player_;
    // player_ is cleared and completion dropped before stop(), so stopping cannot call
    // showThumbnails and nothing reaches this player through player_ again. deleteLater frees it
    // once control returns to the event loop.
    player_ = nullptr;
    player->completion = nullptr;
    player->stop();
    player->hide();
    player->deleteLater();
}

void MediaBrowserViewController::scrollToTop() { thumbnailView_->scrollToTop(); }

void MediaBrowserViewController::selectFilterTab(int index) { header_->filterTab()->select(index); }

void MediaBrowserViewController::showGridControls() {
    if (toolbar_) toolbar_->showGridControls();
}

void MediaBrowserViewController::showPlayerControls() {
    if (toolbar_) toolbar_->showPlayerControls();
}

void MediaBrowserViewController::setSyncSpinning(bool spinning) {
    if (!toolbar_) return;
    auto* sync = toolbar_->items()->sync();
    sync->setSpin(spinning);
    sync->updateSpinning();
}

void MediaBrowserViewController::showMenu(int row, QPoint globalPos) {
    auto media = gridModel_->item(row);
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("MediaMenu"));
    // Shared items get their own set of options; each action carries its identifier, which
    // menuSelected compares.
    for (const auto& option : mediaMenuOptions(media && media->sharedBy().has_value())) {
        auto* action = menu.addAction(option.title);
        action->setData(option.identifier);
    }
    // exec blocks until the menu closes; a menu closed without a choice returns null, and nothing
    // happens.
    if (auto* chosen = menu.exec(globalPos)) menuSelected(chosen->data().toString());
}

void MediaBrowserViewController::menuSelected(const QString& identifier) {
    // "1" shares, "2" asks to delete and "3" reveals the file. Share acts on the first selected
    // item, which is the clicked row because the menu only opens on the sole selected item.
    if (identifier == QLatin1String("1")) {
        auto media = viewModel_->firstSelected();
        if (!media || !actions_.share) return;
        // The share screen covers the window until it completes.
        viewModel_->showShare();
        QPointer<MediaBrowserViewController> self(this);
        const bool opened = actions_.share(media, [self] {
            if (self) self->viewModel_->showThumbnails();
        });
        // When the share screen does not open, the grid comes back at once; otherwise the
        // completion brings it back later.
        if (!opened) viewModel_->showThumbnails();
    } else if (identifier == QLatin1String("2")) {
        confirmDelete();
    } else if (identifier == QLatin1String("3")) {
        viewModel_->revealInFinder();
    }
}

void MediaBrowserViewController::confirmDelete() {
    // Without a selection nothing is asked, and the delete runs only when the confirmation returns
    // true.
    if (!viewModel_->selectedIndexSet()) return;
    const auto question = deleteQuestion(viewModel_->selectedItems());
    if (actions_.confirmDelete && actions_.confirmDelete(question.title, question.message))
        viewModel_->deleteSelected();
}

DeleteQuestion deleteQuestion(const std::vector<std::shared_ptr<DisplayableMedia>>& items) {
    // The strings are added here too, since this free function can run without any controller
    // having been built.
    addMediaBrowserStrings();
    // The files that stay: a clip's file in the export folder is the
    // user's; deleting the video leaves it where it is.
    std::vector<std::filesystem::path> files;
    bool shared = false, own = false;
    // Each item counts as shared when sharedBy is set and as the user's own otherwise, so both
    // flags can end up true.
    for (const auto& media : items) {
        if (!media) continue;
        (media->sharedBy() ? shared : own) = true;
        const auto path = media->localPath();
        std::error_code ec;
        // Only paths that exist as regular files at this moment are counted; an error from the
        // check counts as no file.
        if (path && !path->empty() && std::filesystem::is_regular_file(*path, ec)) files.emplace_back(*path);
    }
    DeleteQuestion q;
    // "one" counts items, nulls included: a single item, or none, gets the single title, while
    // three items give "Delete 3 videos?".
    const bool one = items.size() <= 1;
    q.title = one ? localized("DeleteSingleItemTitle") : localized("DeleteItemsTitle").arg(items.size());
    // The shared plural text is used only when no counted item is the user's own, so two shared
    // items and one own item give the general text.
    if (one)
        q.message = shared ? localized("DeleteSharedItemDescription") : localized("DeleteSingleItemDescription");
    else
        q.message = localized(shared && !own ? "DeleteSharedItemsDescription" : "DeleteItemsDescription");
    if (files.size() == 1) {
        const auto& file = files.front();
        q.message += QLatin1Char(' ') + localized("DeleteFileStays")
                                            .arg(QString::fromStdString(file.filename().string()),
                                                 folderText(QString::fromStdString(file.parent_path().string())));
    } else if (files.size() > 1) {
        // With several files, only the first file's folder is named: two files give "Their 2 files
        // stay in" that folder.
        q.message +=
            QLatin1Char(' ') + localized("DeleteFilesStay")
                                   .arg(QString::number(files.size()),
                                        folderText(QString::fromStdString(files.front().parent_path().string())));
    }
    return q;
}

void MediaBrowserViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Keeps the player covering the pane after a resize.
    if (player_) player_->setGeometry(rect());
}

}  // namespace pm
