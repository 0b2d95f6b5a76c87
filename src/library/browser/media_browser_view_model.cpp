/*
 * Picks which media list the library shows, chooses between items, messages and loader, tracks the
 * selection and forwards the list's change batches to the grid. Construction goes through make,
 * which wraps the model in a shared_ptr before start runs, because start and library() use
 * weak_from_this and shared_from_this. The library is installed lazily by library(), which also
 * makes the model the list's delegate and hooks the sync callbacks. Timers and library callbacks
 * capture only weak pointers and do nothing once the model is gone.
 */
#include "library/browser/media_browser_view_model.h"

#include "library/media_library.h"
#include "platform/dispatch.h"
#include "support/log.h"
#include "support/unwrap.h"
#include "support/utils.h"

namespace pm {

namespace {
constexpr double kStartupSyncDelay = 0.1;
constexpr double kRefreshAfterSyncDelay = 0.5;
constexpr double kExportProgressInterval = 0.2;
}  // namespace

std::shared_ptr<MediaBrowserViewModel> MediaBrowserViewModel::make(Environment env) {
    // The constructor is private: shared ownership must exist before start, where weak_from_this
    // would otherwise be empty.
    std::shared_ptr<MediaBrowserViewModel> model(new MediaBrowserViewModel(std::move(env)));
    model->start();
    return model;
}

MediaBrowserViewModel::MediaBrowserViewModel(Environment env) : env_(std::move(env)) {
    // Library, account and timers are required and stop the program when missing; isRecording and
    // recordingsFolder get defaults, while revealFile and openFolder stay optional and are checked
    // where used.
    if (!env_.library) fatalError("The media browser was made without its library");
    if (!env_.account) fatalError("The media browser was made without the account's state");
    if (!env_.isRecording) env_.isRecording = [] { return false; };
    if (!env_.timers) fatalError("The media browser was made without its timers");
    if (!env_.recordingsFolder) env_.recordingsFolder = [] { return Utils::dataDirectory(); };
}

void MediaBrowserViewModel::start() {
    // searchText_ is still empty, so this lists the own videos and, through library(), installs
    // the delegate and sync hooks.
    search(searchText_);
    std::weak_ptr<MediaBrowserViewModel> weak = weak_from_this();
    startupSync_ = env_.timers->oneShot(mainQueue(), kStartupSyncDelay, [weak] {
        auto self = weak.lock();
        // Signed-in is checked when the timer fires, not when it is scheduled.
        if (self && self->env_.account->isSignedIn()) self->library().sync(true);
    });
}

PelmarotMediaLibrary& MediaBrowserViewModel::library() {
    if (!library_) {
        library_ = env_.library;
        // shared_from_this needs an owning shared_ptr, which make provides; from the constructor
        // it would throw std::bad_weak_ptr.
        library_->list()->setDelegate(shared_from_this());
        std::weak_ptr<MediaBrowserViewModel> weak = weak_from_this();
        library_->syncDidStart = [weak] {
            if (auto self = weak.lock()) self->librarySyncDidStart();
        };
        library_->syncDidComplete = [weak] {
            if (auto self = weak.lock()) self->librarySyncDidComplete();
        };
    }
    return *library_;
}

void MediaBrowserViewModel::setActive(MediaBrowserScreen screen) {
    const auto previous = active_;
    active_ = screen;
    // Any exit from the player dismisses it, even setting the player again, as playSelected does
    // before showing another item.
    if (previous == MediaBrowserScreen::player)
        if (auto v = view()) v->dismissPlayer();
    updateToolbarForScreen();
}

void MediaBrowserViewModel::viewWillAppear() {
    spdlog::info("[MediaBrowserViewModel] viewWillAppear");
    if (auto v = view()) v->reloadItems();
    updateToolbarForScreen();
    selectActiveFilterTab();
    refresh();
    startProgressTimer();
    // The hook runs last, after the grid has reloaded and the progress timer started.
    if (onScreen) onScreen();
}

void MediaBrowserViewModel::refresh() {
    auto v = view();
    if (!v) return;
    const int n = numberOfItems();
    // Order: items hide loader and message; no items with a search text means no match; no items
    // after a completed sync is a true empty list; otherwise the list may still be filling, so the
    // loader shows.
    if (n > 0) {
        v->hideLoader();
        v->hideMessage();
    } else if (!searchText_.empty()) {
        v->hideLoader();
        v->showNoResultMessage();
    } else if (library().isSynched()) {
        v->hideLoader();
        v->showEmptyMessage(activeFilter_, env_.isRecording(), hasUnsavedVideo_);
    } else {
        v->showLoader();
    }
}

void MediaBrowserViewModel::syncLibrary() {
    if (env_.account->isSignedIn()) library().sync(true);
}

void MediaBrowserViewModel::showMyVideos() {
    const auto previous = activeFilter_;
    activeFilter_ = MediaFilter::myVideos;
    // Only leaving the shared tab needs a new query; otherwise the list already shows the own
    // videos or a search, which ignores the filter.
    if (previous == MediaFilter::sharedVideos) search(searchText_);
    if (auto v = view()) v->scrollToTop();
}

void MediaBrowserViewModel::search(const std::string& text) {
    searchText_ = text;
    auto list = library().list();
    // A search text overrides the filter; only an empty text lists the filter's subset.
    if (!text.empty()) {
        list->search(text);
    } else if (activeFilter_ == MediaFilter::sharedVideos) {
        list->showSharedVideos();
    } else {
        list->showMyVideos();
    }
}

void MediaBrowserViewModel::setFilter(MediaFilter filter) {
    const auto previous = activeFilter_;
    activeFilter_ = filter;
    // The list is queried again only when the filter really changes.
    if (previous != filter) search(searchText_);
}

void MediaBrowserViewModel::selectionDidChange(std::optional<IndexSet> selection) {
    // An empty set is stored as none, so a present selection always has at least one row.
    if (selection && selection->empty()) selection.reset();
    selectedIndexSet_ = std::move(selection);
    selectActiveFilterTab();
    refresh();
}

int MediaBrowserViewModel::numberOfItems() const {
    // Zero until library() has installed the library, and while the list has no section
    // information.
    if (!library_) return 0;
    auto info = library_->list()->sectionInfo();
    return info ? static_cast<int>(info->numberOfObjects) : 0;
}

std::shared_ptr<DisplayableMedia> MediaBrowserViewModel::item(IndexPath at) const {
    // Only section 0 exists; out-of-range rows give null without reaching the list.
    if (at.section != 0 || at.item < 0 || at.item >= numberOfItems()) return nullptr;
    auto media = library_->list()->object(at);
    // Attached on every read, so the item carries the export running now, or none.
    if (media) attachExport(*media);
    return media;
}

bool MediaBrowserViewModel::isExporting(IndexPath at) const {
    auto media = item(at);
    return media && media->exporting() != nullptr;
}

void MediaBrowserViewModel::deleteSelected() {
    if (!selectedIndexSet_) return;
    const IndexSet selection = *selectedIndexSet_;
    // The positions name other records once the deletion is in the list.
    selectedIndexSet_.reset();
    library().deleteAt(selection);
}

void MediaBrowserViewModel::revealInFinder() {
    auto media = firstSelected();
    if (!media) return;
    const auto path = media->localPath();
    // The file is only shown in the file manager, never opened; a path that
    // is not absolute names nothing on this computer.
    if (path && !path->empty() && std::filesystem::path(*path).is_absolute()) {
        if (env_.revealFile) env_.revealFile(*path);
    } else {
        // Without a usable path the recordings folder opens instead, the data directory unless the
        // environment sets another.
        if (env_.openFolder) env_.openFolder(env_.recordingsFolder());
    }
}

void MediaBrowserViewModel::playSelected() {
    auto media = firstSelected();
    // Nothing to play, or a record that is being saved: no video yet.
    if (!media || media->exporting()) return;
    setActive(MediaBrowserScreen::player);
    if (auto v = view()) v->showPlayer(media);
}

void MediaBrowserViewModel::showShare() { setActive(MediaBrowserScreen::share); }

void MediaBrowserViewModel::showThumbnails() { setActive(MediaBrowserScreen::thumbnail); }

void MediaBrowserViewModel::selectActiveFilterTab() {
    if (auto v = view()) v->selectFilterTab(static_cast<int>(activeFilter_));
}

void MediaBrowserViewModel::updateToolbarForScreen() {
    auto v = view();
    if (!v) return;
    switch (active_) {
        case MediaBrowserScreen::thumbnail: v->showGridControls(); break;
        case MediaBrowserScreen::player: v->showPlayerControls(); break;
        // The share screen leaves the toolbar as it is.
        case MediaBrowserScreen::share: break;
    }
}

void MediaBrowserViewModel::startProgressTimer() {
    std::weak_ptr<MediaBrowserViewModel> weak = weak_from_this();
    auto tick = [weak] {
        auto self = weak.lock();
        if (!self) return;
        auto v = self->view();
        // Progress is redrawn only while at least one export is running.
        if (v && !self->library().exportQueue()->activeExport().empty()) v->updateVisibleProgress();
    };
    exportProgressTimer_ = env_.timers->repeating(mainQueue(), kExportProgressInterval, tick);
    // The immediate tick updates progress without waiting the first 0.2 s; calling this again
    // replaces the held timer.
    tick();
}

void MediaBrowserViewModel::stopProgressTimer() {
    if (exportProgressTimer_) exportProgressTimer_->cancel();
    // progressTimerRunning reads false afterwards, since the pointer is gone.
    exportProgressTimer_.reset();
}

void MediaBrowserViewModel::attachExport(DisplayableMedia& media) const {
    std::shared_ptr<ExportItem> running;
    if (library_) {
        const auto id = media.exportID();
        // The first running export with the item's exportID wins; with no match, or before the
        // library is installed, the item's export is cleared to null.
        for (const auto& item : library_->exportQueue()->activeExport())
            if (item && item->exportID() == id) {
                running = item;
                break;
            }
    }
    media.setExporting(std::move(running));
}

std::shared_ptr<DisplayableMedia> MediaBrowserViewModel::firstSelected() const {
    if (!selectedIndexSet_ || selectedIndexSet_->empty()) return nullptr;
    // The set's first row, read through item, so a row past the list's end gives null.
    return item({0, static_cast<int>(*selectedIndexSet_->begin())});
}

std::vector<std::shared_ptr<DisplayableMedia>> MediaBrowserViewModel::selectedItems() const {
    std::vector<std::shared_ptr<DisplayableMedia>> items;
    if (!selectedIndexSet_) return items;
    for (const std::size_t row : *selectedIndexSet_)
        if (auto media = item({0, static_cast<int>(row)})) items.push_back(std::move(media));
    return items;
}

void MediaBrowserViewModel::mediaListWillChange() {
    // A new batch starts empty; insert, delete and update notifications add to it until
    // applyChanges hands it over.
    added_.clear();
    removed_.clear();
    updated_.clear();
}

void MediaBrowserViewModel::mediaListDidInsert(IndexPath at) { added_.insert(at); }
void MediaBrowserViewModel::mediaListDidDelete(IndexPath at) { removed_.insert(at); }
void MediaBrowserViewModel::mediaListDidUpdate(IndexPath at) { updated_.insert(at); }

void MediaBrowserViewModel::applyChanges() {
    // Without a view the batch is dropped; viewWillAppear reloads the whole grid later.
    if (auto v = view()) v->applyChanges(added_, removed_, updated_);
    added_.clear();
    removed_.clear();
    updated_.clear();
    selectActiveFilterTab();
    refresh();
}

void MediaBrowserViewModel::mediaListDidFetch() {
    // A fetch replaces the whole list, so the grid reloads instead of applying a batch.
    if (auto v = view()) v->reloadItems();
    selectActiveFilterTab();
    refresh();
}

void MediaBrowserViewModel::librarySyncDidStart() {
    if (auto v = view()) v->setSyncSpinning(true);
    // With an empty list that is not yet synched this shows the loader.
    refresh();
}

void MediaBrowserViewModel::librarySyncDidComplete() {
    if (auto v = view()) v->setSyncSpinning(false);
    std::weak_ptr<MediaBrowserViewModel> weak = weak_from_this();
    // The refresh waits 0.5 s after the sync ends; a later completion replaces the pending timer
    // in refreshAfterSync_.
    refreshAfterSync_ = env_.timers->oneShot(mainQueue(), kRefreshAfterSyncDelay, [weak] {
        if (auto self = weak.lock()) self->refresh();
    });
}

}  // namespace pm
