#pragma once
// The library store "Videos": every saved or cloud video is one SharedVideo
// row, every locally deleted video whose deletion on the backend is pending is
// one DeletedVideo row. One writer thread applies writes in the order they were
// asked for; the main thread reads through its own connection and hears of
// every saved change.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/media.h"
#include "platform/notifications.h"

namespace pm {

class SharedVideo : public Media, public Storable, public SyncableItem {
public:
    StoreID id;
    std::optional<std::string> createdAtValue, deviceNameValue, identifier, localPathValue, nameValue, rawUrlValue,
        sharedByValue, shareIdValue, smallThumbnailPath, statusValue, storageModeValue, thumbnailPath;
    std::optional<double> durationValue;

    std::optional<std::string> videoId() const override { return identifier; }
    std::optional<std::string> name() const override { return nameValue; }
    std::optional<std::string> createdAt() const override { return createdAtValue; }
    std::optional<std::string> status() const override { return statusValue; }
    std::optional<std::string> deviceName() const override { return deviceNameValue; }
    std::optional<std::string> thumbnail() const override { return thumbnailPath; }
    std::optional<float> duration() const override {
        return durationValue ? std::optional<float>(static_cast<float>(*durationValue)) : std::nullopt;
    }
    std::optional<std::string> rawUrl() const override { return rawUrlValue; }
    std::optional<std::string> shareId() const override { return shareIdValue; }
    std::optional<std::string> smallThumbnail() const override { return smallThumbnailPath; }
    std::optional<std::string> storageMode() const override { return storageModeValue; }
    std::optional<std::string> sharedBy() const override { return sharedByValue; }
    std::optional<std::string> localPath() const override { return localPathValue; }
    StoreID storeID() const override { return id; }
    std::optional<std::string> videoIdentifier() const override { return identifier; }
    std::optional<std::string> syncID() const override { return identifier; }
};

class DeletedVideo : public SyncableItem {
public:
    StoreID id;
    std::optional<std::string> identifier;
    std::optional<std::string> syncID() const override { return identifier; }
};

class CoreDataStorage : public EditableStorage {
public:
    // The store's file: <Application Support>/Pelmarot/Videos.sqlite.
    static std::optional<std::filesystem::path> defaultLocation();

    // Opens (creating and migrating) the store at `file`, or at the default
    // location when none is given.
    explicit CoreDataStorage(std::optional<std::filesystem::path> file = std::nullopt);
    ~CoreDataStorage() override;
    CoreDataStorage(const CoreDataStorage&) = delete;
    CoreDataStorage& operator=(const CoreDataStorage&) = delete;

    bool isOpen() const;
    const std::filesystem::path& location() const { return file_; }
    int schemaVersion() const;
    static int currentSchemaVersion();

    // --- Reads of the interface (main thread): every SharedVideo, newest
    // first by the creation text.
    std::vector<SharedVideo> fetchAll() const;
    std::optional<SharedVideo> fetch(const StoreID& id) const;
    // The records a list shows, newest first by the creation text: the own
    // videos (no sharedBy), the videos shared with the user, or every record
    // whose name contains the text, ignoring case and accents.
    struct ListPredicate {
        enum class Kind { own, shared, nameContains };
        Kind kind = Kind::own;
        std::string text;
    };
    // One record of a list: its identity, its revision (counted up by every
    // update) and its cloud identifier; fetch(id) reads the whole record.
    struct ListRow {
        StoreID id;
        std::int64_t revision = 0;
        std::optional<std::string> identifier;
    };
    std::vector<ListRow> fetchList(const ListPredicate& predicate) const;
    std::vector<DeletedVideo> fetchAllDeleted() const;
    // Called on the main queue after every saved write.
    [[nodiscard]] ObserverToken observeChanges(std::function<void()> handler);

    // --- Writes (any thread; run on the writer thread in the order asked).
    void clean(std::function<void()> didComplete);
    // The identities of every record (store identity and cloud identifier;
    // the other fields are left empty) and every tombstone, on the writer
    // thread.
    void fetchSyncItems(std::function<void(std::vector<SharedVideo>, std::vector<DeletedVideo>)> completion);
    void insert(const std::vector<std::shared_ptr<Media>>& items);
    // The same from whole records, in one transaction.
    void insert(std::vector<MediaFields> records);
    void remove(const std::vector<StoreID>& ids);
    void markDeleted(const std::vector<StorableItem>& items);
    void fetchDeleted(std::function<void(std::vector<StorableItem>)> completion);

    void createMedia(const std::string& name, const std::string& createdAt,
                     std::function<void(StorableItem)> completion) override;
    void updateMedia(const Storable& item, const Media& media) override;
    void markUploaded(const Storable& item) override;
    void flushTemporaryMedia() override;
    void deleteTemporaryMedia(const Storable& item) override;

    // Calls `done` on the main queue once every write asked for so far has
    // been applied (at once when the store is not open).
    void whenWritten(std::function<void()> done);
    // Blocks until every write asked for so far has been applied (tests,
    // shut-down).
    void waitForWrites();

    struct State;

private:
    std::filesystem::path file_;
    std::shared_ptr<State> state_;
};

// The whole fields of a media record, copied so that they can cross threads.
MediaFields snapshot(const Media& media);

}  // namespace pm
