#pragma once
// The state behind the "My videos" grid: which records are listed (the own
// videos, the videos shared with the user, or a search over all of them),
// which screen covers the grid (the grid itself, the share screen or the
// player), which items are selected and what the user may do with them. The
// media list of the library is the data source; the grid is driven through
// MediaBrowserViewModelToView. Plain C++ without widgets; main thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "library/media_list.h"
#include "platform/clock.h"
#include "support/account_state.h"

namespace pm {

class PelmarotMediaLibrary;

// The listed subset when not searching; the value is the filter tab's index.
enum class MediaFilter { myVideos = 0, sharedVideos = 1 };

// What covers the browser window.
enum class MediaBrowserScreen { thumbnail, share, player };

using IndexPathSet = std::set<IndexPath>;

// The grid, as the view model drives it.
class MediaBrowserViewModelToView {
public:
    virtual ~MediaBrowserViewModelToView() = default;
    // Reloads the whole grid (the selection that remains is reported back).
    virtual void reloadItems() = 0;
    // One batch of changes: removed at their old positions, added at their
    // new ones, updated in place.
    virtual void applyChanges(const IndexPathSet& added, const IndexPathSet& removed, const IndexPathSet& updated) = 0;
    virtual void hideLoader() = 0;
    virtual void showLoader() = 0;
    virtual void hideMessage() = 0;
    virtual void showNoResultMessage() = 0;
    virtual void showEmptyMessage(MediaFilter filter, bool isRecording, bool hasUnsavedVideo) = 0;
    virtual void updateVisibleProgress() = 0;
    virtual void showPlayer(std::shared_ptr<DisplayableMedia> media) = 0;
    virtual void dismissPlayer() = 0;
    virtual void scrollToTop() = 0;
    virtual void selectFilterTab(int index) = 0;
    virtual void showGridControls() = 0;
    virtual void showPlayerControls() = 0;
    virtual void setSyncSpinning(bool spinning) = 0;
};

class MediaBrowserViewModel final : public MediaListDelegate,
                                    public std::enable_shared_from_this<MediaBrowserViewModel> {
public:
    struct Environment {
        // The library whose list, export queue and synchronisation the browser
        // shows (required; it outlives the browser).
        PelmarotMediaLibrary* library = nullptr;
        // Required: whether a device token is present (the view model stops
        // where it is made without one).
        std::shared_ptr<const AccountState> account;
        std::function<bool()> isRecording;  // starting, recording or stopping
        TimerFactory* timers = nullptr;     // required
        // Shows a stored file in the file manager, and opens a folder.
        std::function<void(const std::filesystem::path&)> revealFile;
        std::function<void(const std::filesystem::path&)> openFolder;
        std::function<std::filesystem::path()> recordingsFolder;
    };

    // Installs the own-videos list and schedules the first cloud
    // synchronisation 0.1 s later (when signed in).
    static std::shared_ptr<MediaBrowserViewModel> make(Environment env);

    // --- The view (the grid while it is on screen; held weakly).
    std::shared_ptr<MediaBrowserViewModelToView> view() const { return view_.lock(); }
    void setView(std::weak_ptr<MediaBrowserViewModelToView> view) { view_ = std::move(view); }

    // --- State.
    const std::string& searchText() const { return searchText_; }
    MediaFilter activeFilter() const { return activeFilter_; }
    MediaBrowserScreen active() const { return active_; }
    // Leaving the player dismisses it; the title bar follows every set.
    void setActive(MediaBrowserScreen screen);
    const std::optional<IndexSet>& selectedIndexSet() const { return selectedIndexSet_; }
    bool hasUnsavedVideo() const { return hasUnsavedVideo_; }
    void setHasUnsavedVideo(bool unsaved) { hasUnsavedVideo_ = unsaved; }
    bool progressTimerRunning() const { return exportProgressTimer_ && exportProgressTimer_->isValid(); }

    // --- What the grid and the application ask.
    void viewWillAppear();
    void refresh();
    void syncLibrary();
    void showMyVideos();
    void search(const std::string& text);
    void setFilter(MediaFilter filter);
    void selectionDidChange(std::optional<IndexSet> selection);
    int numberOfItems() const;
    // The list item at a position, with its running export attached (none
    // outside the list).
    std::shared_ptr<DisplayableMedia> item(IndexPath at) const;
    bool isExporting(IndexPath at) const;
    void deleteSelected();
    void revealInFinder();
    void playSelected();
    void showShare();
    void showThumbnails();
    void selectActiveFilterTab();
    void updateToolbarForScreen();
    void startProgressTimer();
    void stopProgressTimer();
    void attachExport(DisplayableMedia& item) const;
    // The first selected item (export attached), or none.
    std::shared_ptr<DisplayableMedia> firstSelected() const;
    // Every selected item (export attached), in list order.
    std::vector<std::shared_ptr<DisplayableMedia>> selectedItems() const;

    // --- MediaListDelegate.
    void mediaListWillChange() override;
    void mediaListDidInsert(IndexPath at) override;
    void mediaListDidDelete(IndexPath at) override;
    void mediaListDidUpdate(IndexPath at) override;
    void applyChanges() override;
    void mediaListDidFetch() override;

    // --- The library's synchronisation.
    void librarySyncDidStart();
    void librarySyncDidComplete();

    // Hooks the application may set.
    std::function<void()> onScreen;

private:
    explicit MediaBrowserViewModel(Environment env);
    void start();
    PelmarotMediaLibrary& library();

    Environment env_;
    std::unique_ptr<Timer> exportProgressTimer_;
    std::unique_ptr<Timer> startupSync_;
    std::unique_ptr<Timer> refreshAfterSync_;
    std::weak_ptr<MediaBrowserViewModelToView> view_;
    std::string searchText_;
    IndexPathSet added_, removed_, updated_;
    std::optional<IndexSet> selectedIndexSet_;
    bool hasUnsavedVideo_ = false;
    MediaFilter activeFilter_ = MediaFilter::myVideos;
    MediaBrowserScreen active_ = MediaBrowserScreen::thumbnail;
    PelmarotMediaLibrary* library_ = nullptr;
};

}  // namespace pm
