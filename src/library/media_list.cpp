/*
 * Turns library store reads into what the media browser shows. MediaList keeps only the identities
 * and revisions of its predicate's results, and object() reads a whole record only when asked.
 * After each saved store change, one refresh is queued on the main queue. It re-reads the results,
 * diffs them against the previous ones by row with listChanges, and reports the differences to the
 * delegate between mediaListWillChange and applyChanges. Nothing is read until showMyVideos,
 * showSharedVideos or search sets a predicate.
 */
#include "library/media_list.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_map>

#include "backend_client/requests.h"
#include "platform/dispatch.h"
#include "support/formats.h"

namespace pm {

// --- DisplayableMediaItem ----------------------------------------------------------

bool DisplayableMediaItem::keptAtBackend() const {
    // The storage's name is the id of the destination the video went to.
    return pm::keptAtBackend(media_.storageModeValue.value_or(""));
}

std::optional<std::string> DisplayableMediaItem::shareLink() const {
    // A missing or empty share id gives no link.
    if (!media_.shareIdValue || media_.shareIdValue->empty()) return std::nullopt;
    return shareLinkURL(*settings_, *media_.shareIdValue);
}

std::optional<std::string> DisplayableMediaItem::rawUrl() const {
    if (!media_.rawUrlValue || media_.rawUrlValue->empty()) return std::nullopt;
    return media_.rawUrlValue;
}

std::string DisplayableMediaItem::createdDate() const {
    if (!media_.createdAtValue) return "";
    // A creation text that is not ISO-formatted gives the empty string, not an error.
    const auto date = isoDateFormatter().date(*media_.createdAtValue);
    if (!date) return "";
    return displayDateFormatter().string(*date);
}

std::string DisplayableMediaItem::thumbnailPath() const {
    // The small thumbnail wins when it is set and non-empty; otherwise the full one is used, and
    // the empty string when neither is set.
    if (media_.smallThumbnailPath && !media_.smallThumbnailPath->empty()) return *media_.smallThumbnailPath;
    return media_.thumbnailPath.value_or("");
}

// --- Differences of two result lists ----------------------------------------------------

namespace {

// Marks the members of one longest strictly increasing subsequence.
std::vector<bool> longestIncreasing(const std::vector<std::size_t>& values) {
    // Patience method in O(n log n): tails[len-1] holds the index of the smallest last value that
    // ends an increasing run of length len. previous links each element to its predecessor in its
    // run. For values 2,0,1 the tails become [0], then [1], then [1,2], and the walk back marks
    // indices 2 and 1.
    const std::size_t n = values.size();
    std::vector<std::size_t> tails;  // index of the smallest tail of each length
    std::vector<std::ptrdiff_t> previous(n, -1);
    for (std::size_t k = 0; k < n; ++k) {
        // lower_bound makes an equal value replace a tail instead of extending the run, which
        // keeps the runs strictly increasing.
        auto it = std::lower_bound(tails.begin(), tails.end(), values[k],
                                   [&](std::size_t index, std::size_t v) { return values[index] < v; });
        const std::size_t length = static_cast<std::size_t>(it - tails.begin());
        if (length > 0) previous[k] = static_cast<std::ptrdiff_t>(tails[length - 1]);
        if (it == tails.end())
            tails.push_back(k);
        else
            *it = k;
    }
    std::vector<bool> member(n, false);
    if (tails.empty()) return member;
    // Follows previous from the end of the longest run until it reaches -1.
    for (std::ptrdiff_t k = static_cast<std::ptrdiff_t>(tails.back()); k >= 0;
         k = previous[static_cast<std::size_t>(k)])
        member[static_cast<std::size_t>(k)] = true;
    return member;
}

}  // namespace

ListChanges listChanges(const std::vector<CoreDataStorage::ListRow>& before,
                        const std::vector<CoreDataStorage::ListRow>& after) {
    ListChanges changes;
    std::unordered_map<std::int64_t, std::size_t> oldPosition;
    oldPosition.reserve(before.size());
    for (std::size_t i = 0; i < before.size(); ++i) oldPosition.emplace(before[i].id.row, i);
    std::vector<bool> stays(before.size(), false);
    std::vector<std::size_t> commonOld, commonNew;
    // Rows are matched by store row number. For before A,B,C and after C,A,B,D: D is an insertion
    // at 3, commonOld is [2,0,1] and commonNew is [0,1,2].
    for (std::size_t j = 0; j < after.size(); ++j) {
        auto it = oldPosition.find(after[j].id.row);
        if (it == oldPosition.end()) {
            changes.insertions.push_back(j);
            continue;
        }
        stays[it->second] = true;
        commonOld.push_back(it->second);
        commonNew.push_back(j);
    }
    for (std::size_t i = 0; i < before.size(); ++i)
        if (!stays[i]) changes.removals.push_back(i);
    // The records in the longest run that kept its order stay; the others moved.
    const auto inPlace = longestIncreasing(commonOld);
    for (std::size_t k = 0; k < commonOld.size(); ++k) {
        // A moved record is reported only as a move, even when its revision also changed; updates
        // use the old position.
        if (!inPlace[k])
            changes.moves.emplace_back(commonOld[k], commonNew[k]);
        else if (before[commonOld[k]].revision != after[commonNew[k]].revision)
            changes.updates.push_back(commonOld[k]);
    }
    return changes;
}

// --- MediaList ---------------------------------------------------------------------------

std::shared_ptr<MediaList> MediaList::make(std::shared_ptr<CoreDataStorage> store, const UserDefaults& settings) {
    // The constructor is private, so make_shared cannot reach it. The observer holds only a weak
    // pointer, so the store does not keep the list alive, and changes_ keeps the observation as
    // long as the list lives. Without a store nothing is observed.
    auto list = std::shared_ptr<MediaList>(new MediaList(std::move(store), settings));
    std::weak_ptr<MediaList> weak = list;
    if (list->store_)
        list->changes_ = list->store_->observeChanges([weak] {
            if (auto self = weak.lock()) self->storeDidChange();
        });
    return list;
}

void MediaList::setPredicate(CoreDataStorage::ListPredicate predicate) {
    predicate_ = std::move(predicate);
    fetchMedia();
}

void MediaList::showMyVideos() { setPredicate({CoreDataStorage::ListPredicate::Kind::own, {}}); }

void MediaList::showSharedVideos() { setPredicate({CoreDataStorage::ListPredicate::Kind::shared, {}}); }

void MediaList::search(const std::string& text) {
    // Clearing the search falls back to the own videos.
    if (text.empty()) {
        showMyVideos();
        return;
    }
    setPredicate({CoreDataStorage::ListPredicate::Kind::nameContains, text});
}

void MediaList::fetchMedia() {
    if (!predicate_) return;
    if (!store_ || !store_->isOpen()) {
        // The earlier results, fetched_ and the delegate are left untouched.
        spdlog::info("[MediaList] Search exception the library store is not available");
        return;
    }
    results_ = store_->fetchList(*predicate_);
    // From here on sectionInfo answers and store changes trigger refreshes.
    fetched_ = true;
    if (delegate_) delegate_->mediaListDidFetch();
}

std::optional<MediaSectionInfo> MediaList::sectionInfo() const {
    if (!fetched_) return std::nullopt;
    return MediaSectionInfo{results_.size()};
}

std::shared_ptr<DisplayableMedia> MediaList::object(IndexPath at) const {
    // Anything outside section 0 or past the results gives null.
    if (at.section != 0 || at.item < 0 || static_cast<std::size_t>(at.item) >= results_.size()) return nullptr;
    const auto& row = results_[static_cast<std::size_t>(at.item)];
    if (auto record = store_->fetch(row.id))
        return std::make_shared<DisplayableMediaItem>(std::move(*record), settings_);
    // The record was deleted since the last report: the item carries only its id and cloud
    // identifier.
    SharedVideo gone;
    gone.id = row.id;
    gone.identifier = row.identifier;
    return std::make_shared<DisplayableMediaItem>(std::move(gone), settings_);
}

std::vector<StorableItem> MediaList::storedItems(const IndexSet& indexes) const {
    std::vector<StorableItem> items;
    for (std::size_t i : indexes) {
        // Positions past the results are skipped; the set is ordered, so the items come out
        // ascending.
        if (i >= results_.size()) continue;
        items.emplace_back(results_[i].id, results_[i].identifier);
    }
    return items;
}

void MediaList::storeDidChange() {
    // Several saves in a row are read once.
    if (!fetched_ || refreshPending_) return;
    refreshPending_ = true;
    std::weak_ptr<MediaList> weak = weak_from_this();
    mainQueue().async([weak] {
        if (auto self = weak.lock()) self->refresh();
    });
}

void MediaList::refresh() {
    // Cleared first, so a change saved from here on queues a fresh refresh.
    refreshPending_ = false;
    if (!predicate_ || !store_ || !store_->isOpen()) return;
    auto next = store_->fetchList(*predicate_);
    const ListChanges changes = listChanges(results_, next);
    // The results are replaced even when there is no delegate or no change, so the next diff
    // starts from what the store holds.
    results_ = std::move(next);
    if (changes.empty() || !delegate_) return;
    // The local copy keeps the same delegate alive for the whole batch, even if setDelegate runs
    // inside a callback.
    auto delegate = delegate_;  // the delegate may replace itself meanwhile
    auto at = [](std::size_t i) { return IndexPath{0, static_cast<int>(i)}; };
    delegate->mediaListWillChange();
    for (auto i : changes.removals) delegate->mediaListDidDelete(at(i));
    for (auto j : changes.insertions) delegate->mediaListDidInsert(at(j));
    // A move is told as an insertion at the new position and a deletion at the old one, as the
    // delegate's contract describes.
    for (auto [from, to] : changes.moves) {
        delegate->mediaListDidInsert(at(to));
        delegate->mediaListDidDelete(at(from));
    }
    for (auto i : changes.updates) delegate->mediaListDidUpdate(at(i));
    delegate->applyChanges();
}

}  // namespace pm
