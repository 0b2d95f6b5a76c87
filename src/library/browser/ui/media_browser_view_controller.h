#pragma once
// The body of the "My videos" window: the grid of thumbnails (one section),
// the header with the filter tabs, the search field and the delete button,
// the message area for empty states, the loading spinner, and the place where
// the player covers the grid. It shows what MediaBrowserViewModel decides and
// turns clicks, menu choices and typing into calls on it.
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "library/browser/media_browser_view_model.h"
#include "library/browser/ui/media_browser_view.h"
#include "library/browser/ui/media_grid_model.h"
#include "library/browser/ui/media_player_view.h"
#include "library/browser/ui/search_section_background.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedLayout;

namespace pm::http {
class Session;
}

namespace pm {

class ActivityIndicator;
class CustomTabControl;
class LinkField;
class MediaBrowserViewController;
class Queue;
class ThumbnailCache;
class ToolbarView;

// What the grid asks of the rest of the application.
struct MediaBrowserActions {
    // The delete confirmation with its title and text; true for Delete
    // (the application's modal alert, where Return cancels). Required: a
    // grid made without it stops where it is made.
    std::function<bool(const QString& title, const QString& message)> confirmDelete;
    // The item menu's Share: opens the share screen over the window and
    // answers true, `completion` then running once when the screen closes;
    // false when no share screen opened (the link was copied instead).
    std::function<bool(std::shared_ptr<DisplayableMedia>, std::function<void()> completion)> share;
    // The title bar's web button and sync button.
    std::function<void()> openWebApplication;
    std::function<void()> sync;
    // The player for one video (default: MediaPlayerView with its defaults).
    std::function<MediaPlayerView*(QWidget* parent)> makePlayer;
    // The empty library's link: opens the tray's popover. Required.
    std::function<void()> openStatusMenu;
};

// What deleting `items` does, as the delete question says it: each goes
// from its list and (the user's own) from the cloud library; a file this
// computer keeps in the export folder stays there, named with its folder.
struct DeleteQuestion {
    QString title;
    QString message;
};
DeleteQuestion deleteQuestion(const std::vector<std::shared_ptr<DisplayableMedia>>& items);

class MediaBrowserViewController : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSectionHeaderHeight = 120;

    // The cells' pictures of the cloud library are asked through `session`,
    // and read and decoded on `workers`.
    MediaBrowserViewController(std::shared_ptr<MediaBrowserViewModel> viewModel, MediaBrowserActions actions,
                               http::Session& session, Queue& workers, QWidget* parent = nullptr);
    ~MediaBrowserViewController() override;

    const std::shared_ptr<MediaBrowserViewModel>& viewModel() const { return viewModel_; }
    void setToolbar(ToolbarView* toolbar) { toolbar_ = toolbar; }
    ToolbarView* toolbar() const { return toolbar_; }
    // The title bar's sync, web and My Videos buttons.
    void wireToolbar();

    // Attach and detach from the view model as the window shows and hides.
    void viewWillAppear();
    void viewWillDisappear();

    // Parts, for the window and for tests.
    MediaBrowserView* thumbnailView() const { return thumbnailView_; }
    MediaGridModel* gridModel() const { return gridModel_; }
    SearchSectionBackground* header() const { return header_; }
    QWidget* messageView() const { return messageView_; }
    LinkField* messageDescription() const { return messageDescription_; }
    QLabel* messageTitle() const { return messageTitle_; }
    ActivityIndicator* fileListLoader() const { return fileListLoader_; }
    int sectionHeaderHeight() const;
    MediaPlayerView* player() const { return player_; }
    ThumbnailCache* thumbnails() const { return thumbnails_; }

    void confirmDelete();
    void menuSelected(const QString& identifier);

private:
    class Bridge;
    friend class Bridge;
    // MediaBrowserViewModelToView, through the bridge.
    void reloadItems();
    void applyChanges(const IndexPathSet& added, const IndexPathSet& removed, const IndexPathSet& updated);
    void hideLoader();
    void showLoader();
    void hideMessage();
    void showNoResultMessage();
    void showEmptyMessage(MediaFilter filter, bool isRecording, bool hasUnsavedVideo);
    void updateVisibleProgress();
    void showPlayer(std::shared_ptr<DisplayableMedia> media);
    void dismissPlayer();
    void scrollToTop();
    void selectFilterTab(int index);
    void showGridControls();
    void showPlayerControls();
    void setSyncSpinning(bool spinning);

    void reportSelection();
    void setHeaderHeight(int height);
    void showMenu(int row, QPoint globalPos);
    void resizeEvent(QResizeEvent* event) override;

    std::shared_ptr<MediaBrowserViewModel> viewModel_;
    std::shared_ptr<Bridge> bridge_;
    MediaBrowserActions actions_;
    QPointer<ToolbarView> toolbar_;
    MediaGridModel* gridModel_ = nullptr;
    ThumbnailCache* thumbnails_ = nullptr;
    MediaBrowserView* thumbnailView_ = nullptr;
    SearchSectionBackground* header_ = nullptr;
    QWidget* messageView_ = nullptr;
    QLabel* messageTitle_ = nullptr;
    LinkField* messageDescription_ = nullptr;
    ActivityIndicator* fileListLoader_ = nullptr;
    QPointer<MediaPlayerView> player_;
    bool reporting_ = false;
};

}  // namespace pm
