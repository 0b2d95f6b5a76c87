#pragma once
// The lists of the media browser: the library store's records, newest first,
// filtered to the own videos or to the videos shared with the user, or
// narrowed by a search on the name. The list re-reads the store after every
// saved change and tells its delegate which positions were inserted, deleted,
// moved or updated. Main thread only.
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "library/library_store.h"
#include "platform/defaults.h"
#include "platform/notifications.h"
#include "share/export_queue.h"

namespace pm {

// A position in a list (the lists have one section, 0).
struct IndexPath {
    int section = 0;
    int item = 0;
    bool operator==(const IndexPath&) const = default;
    auto operator<=>(const IndexPath&) const = default;
};
using IndexSet = std::set<std::size_t>;

// What the interface shows of one library record.
class DisplayableMedia {
public:
    virtual ~DisplayableMedia() = default;
    // The record's identity, equal to the identifier of the export that made it.
    virtual ExportIdentifier exportID() const = 0;
    virtual std::string name() const = 0;     // empty when none
    virtual std::string videoId() const = 0;  // empty when none
    virtual std::optional<double> duration() const = 0;
    virtual std::optional<std::string> sharedBy() const = 0;
    virtual std::optional<std::string> localPath() const = 0;
    // Whether the video is kept in the backend's own storage (where it plays
    // from), as the list of destinations says of its storage.
    virtual bool keptAtBackend() const = 0;
    virtual std::optional<std::string> shareLink() const = 0;
    virtual std::optional<std::string> rawUrl() const = 0;
    // "MMM dd, yyyy" in the local time zone; empty when the creation text
    // is missing or does not parse.
    virtual std::string createdDate() const = 0;
    virtual std::string thumbnailPath() const = 0;
    // The running export of the record, set by the browser before it uses the item.
    virtual std::shared_ptr<ExportItem> exporting() const = 0;
    virtual void setExporting(std::shared_ptr<ExportItem> item) = 0;
};

class DisplayableMediaItem final : public DisplayableMedia {
public:
    // `settings`: where the web application of its share link lives.
    DisplayableMediaItem(SharedVideo media, const UserDefaults& settings)
        : media_(std::move(media)), settings_(&settings) {}
    const SharedVideo& media() const { return media_; }

    ExportIdentifier exportID() const override { return ExportIdentifier{media_.id}; }
    std::string name() const override { return media_.nameValue.value_or(""); }
    std::string videoId() const override { return media_.identifier.value_or(""); }
    std::optional<double> duration() const override { return media_.durationValue; }
    std::optional<std::string> sharedBy() const override { return media_.sharedByValue; }
    std::optional<std::string> localPath() const override { return media_.localPathValue; }
    bool keptAtBackend() const override;
    std::optional<std::string> shareLink() const override;
    std::optional<std::string> rawUrl() const override;
    std::string createdDate() const override;
    std::string thumbnailPath() const override;
    std::shared_ptr<ExportItem> exporting() const override { return exporting_; }
    void setExporting(std::shared_ptr<ExportItem> item) override { exporting_ = std::move(item); }

private:
    std::shared_ptr<ExportItem> exporting_;
    SharedVideo media_;
    const UserDefaults* settings_;
};

// Told of fetches and of every batch of changes (main thread).
class MediaListDelegate {
public:
    virtual ~MediaListDelegate() = default;
    virtual void mediaListWillChange() = 0;
    // A record entered the results, or moved (its new position).
    virtual void mediaListDidInsert(IndexPath at) = 0;
    // A record left the results, or moved (its old position).
    virtual void mediaListDidDelete(IndexPath at) = 0;
    // A record changed in place (its position before the batch).
    virtual void mediaListDidUpdate(IndexPath at) = 0;
    virtual void applyChanges() = 0;
    virtual void mediaListDidFetch() = 0;
};

struct MediaSectionInfo {
    std::size_t numberOfObjects = 0;
};

class DisplayableMediaList {
public:
    virtual ~DisplayableMediaList() = default;
    virtual void showMyVideos() = 0;
    virtual void showSharedVideos() = 0;
    // A non-empty text lists every record whose name contains it, ignoring
    // case and accents; the empty text shows the own videos.
    virtual void search(const std::string& text) = 0;
    // None before the first fetch.
    virtual std::optional<MediaSectionInfo> sectionInfo() const = 0;
    // A new item over the record at a position within the results (a record
    // deleted since the last change report gives an item without values).
    virtual std::shared_ptr<DisplayableMedia> object(IndexPath at) const = 0;
    virtual std::shared_ptr<MediaListDelegate> delegate() const = 0;
    virtual void setDelegate(std::shared_ptr<MediaListDelegate> delegate) = 0;
    // The records at these positions (ascending), as the store names them.
    virtual std::vector<StorableItem> storedItems(const IndexSet& indexes) const = 0;
};

class MediaList final : public DisplayableMediaList, public std::enable_shared_from_this<MediaList> {
public:
    // `settings`: where the web application of the items' share links lives.
    static std::shared_ptr<MediaList> make(std::shared_ptr<CoreDataStorage> store, const UserDefaults& settings);

    void showMyVideos() override;
    void showSharedVideos() override;
    void search(const std::string& text) override;
    // Reads the results of the current predicate afresh; the delegate hears
    // mediaListDidFetch.
    void fetchMedia();
    std::optional<MediaSectionInfo> sectionInfo() const override;
    std::shared_ptr<DisplayableMedia> object(IndexPath at) const override;
    std::shared_ptr<MediaListDelegate> delegate() const override { return delegate_; }
    void setDelegate(std::shared_ptr<MediaListDelegate> delegate) override { delegate_ = std::move(delegate); }
    std::vector<StorableItem> storedItems(const IndexSet& indexes) const override;

    // The records of the current results (tests, benchmarks).
    const std::vector<CoreDataStorage::ListRow>& results() const { return results_; }

private:
    MediaList(std::shared_ptr<CoreDataStorage> store, const UserDefaults& settings)
        : store_(std::move(store)), settings_(settings) {}
    void setPredicate(CoreDataStorage::ListPredicate predicate);
    void storeDidChange();
    void refresh();

    std::shared_ptr<CoreDataStorage> store_;
    const UserDefaults& settings_;
    std::shared_ptr<MediaListDelegate> delegate_;
    std::optional<CoreDataStorage::ListPredicate> predicate_;  // none before the first fetch
    // Identities only: an item reads its record when it is asked for.
    std::vector<CoreDataStorage::ListRow> results_;
    bool fetched_ = false;
    bool refreshPending_ = false;
    ObserverToken changes_;
};

// The changes that turn one result list into the next: removals (old
// positions), insertions (new positions), moves (old, new) of records whose
// order relative to the others changed, and updates (old positions) of
// records that kept their place but were updated (a new revision).
struct ListChanges {
    std::vector<std::size_t> removals, insertions, updates;
    std::vector<std::pair<std::size_t, std::size_t>> moves;
    bool empty() const { return removals.empty() && insertions.empty() && updates.empty() && moves.empty(); }
};
ListChanges listChanges(const std::vector<CoreDataStorage::ListRow>& before,
                        const std::vector<CoreDataStorage::ListRow>& after);

}  // namespace pm
