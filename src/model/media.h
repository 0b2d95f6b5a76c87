#pragma once
// The records of one video of the library as they travel between the
// backend, the library store and the export queue.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pm {

// The identity of a stored record (its row in the store). Two identities are
// the same record when both their store and their row are equal.
struct StoreID {
    std::int64_t row = 0;
    std::string entity;       // "SharedVideo" or "DeletedVideo"
    std::uint64_t store = 0;  // the store instance that handed it out
    bool operator==(const StoreID&) const = default;
};

class Media {
public:
    virtual ~Media() = default;
    virtual std::optional<std::string> videoId() const = 0;
    virtual std::optional<std::string> name() const = 0;
    virtual std::optional<std::string> createdAt() const = 0;
    virtual std::optional<std::string> status() const = 0;
    virtual std::optional<std::string> deviceName() const = 0;
    virtual std::optional<std::string> thumbnail() const = 0;
    virtual std::optional<float> duration() const = 0;
    virtual std::optional<std::string> rawUrl() const = 0;
    virtual std::optional<std::string> shareId() const = 0;
    virtual std::optional<std::string> smallThumbnail() const = 0;
    virtual std::optional<std::string> storageMode() const = 0;
    virtual std::optional<std::string> sharedBy() const = 0;
    virtual std::optional<std::string> localPath() const = 0;
};

class SyncableItem {
public:
    virtual ~SyncableItem() = default;
    virtual std::optional<std::string> syncID() const = 0;
};

class Storable {
public:
    virtual ~Storable() = default;
    virtual StoreID storeID() const = 0;
    virtual std::optional<std::string> videoIdentifier() const = 0;
};

// The fields every concrete record keeps (in the order of the local record).
struct MediaFields {
    std::optional<std::string> localPath, sharedBy;
    std::optional<float> duration;
    std::optional<std::string> thumbnail, rawUrl, videoId, name, createdAt, status, deviceName, smallThumbnail, shareId,
        storageMode;
};

// A record that answers from its fields.
class FieldsMedia : public Media {
public:
    std::optional<std::string> videoId() const override { return f.videoId; }
    std::optional<std::string> name() const override { return f.name; }
    std::optional<std::string> createdAt() const override { return f.createdAt; }
    std::optional<std::string> status() const override { return f.status; }
    std::optional<std::string> deviceName() const override { return f.deviceName; }
    std::optional<std::string> thumbnail() const override { return f.thumbnail; }
    std::optional<float> duration() const override { return f.duration; }
    std::optional<std::string> rawUrl() const override { return f.rawUrl; }
    std::optional<std::string> shareId() const override { return f.shareId; }
    std::optional<std::string> smallThumbnail() const override { return f.smallThumbnail; }
    std::optional<std::string> storageMode() const override { return f.storageMode; }
    std::optional<std::string> sharedBy() const override { return f.sharedBy; }
    std::optional<std::string> localPath() const override { return f.localPath; }

    MediaFields f;
};

class LocalMedia : public FieldsMedia {
public:
    LocalMedia() = default;
    LocalMedia(std::optional<std::string> name, std::optional<std::string> createdAt,
               std::optional<std::string> status) {
        f.name = std::move(name);
        f.createdAt = std::move(createdAt);
        f.status = std::move(status);
    }
    static LocalMedia withStatus(std::string status) {
        return LocalMedia(std::nullopt, std::nullopt, std::move(status));
    }
};

class VideoJSONItem : public FieldsMedia, public SyncableItem {
public:
    // None when "videoId" is missing or not a string, or a present key has the
    // wrong JSON type; null counts as absent and unknown keys are ignored.
    static std::optional<VideoJSONItem> fromJSON(const nlohmann::json& object);
    static std::optional<VideoJSONItem> decode(const std::vector<std::uint8_t>& body);
    // A JSON array of records; an element that is no readable record is
    // left out (and counted in `skipped` when given). None when the body is
    // no JSON array.
    static std::optional<std::vector<VideoJSONItem>> decodeList(const std::vector<std::uint8_t>& body,
                                                                std::size_t* skipped = nullptr);

    std::string id;  // "videoId"

    std::optional<std::string> videoId() const override { return id; }
    std::optional<std::string> syncID() const override { return id; }

    bool operator==(const VideoJSONItem& o) const { return id == o.id; }
};

class StorableItem : public Storable {
public:
    StorableItem(StoreID id, std::optional<std::string> video) : id_(std::move(id)), video_(std::move(video)) {}
    StoreID storeID() const override { return id_; }
    std::optional<std::string> videoIdentifier() const override { return video_; }

private:
    StoreID id_;
    std::optional<std::string> video_;
};

// The library store's write operations that the export queue uses.
class EditableStorage {
public:
    virtual ~EditableStorage() = default;
    // Inserts a "yetToStart" record; the completion runs on the main queue.
    virtual void createMedia(const std::string& name, const std::string& createdAt,
                             std::function<void(StorableItem)> completion) = 0;
    virtual void updateMedia(const Storable& item, const Media& media) = 0;
    virtual void markUploaded(const Storable& item) = 0;
    virtual void flushTemporaryMedia() = 0;
    // Deletes the temporary record of one export only.
    virtual void deleteTemporaryMedia(const Storable& item) = 0;
};

namespace MediaStatus {
inline constexpr const char* yetToStart = "yetToStart";
inline constexpr const char* uploading = "uploading";
inline constexpr const char* uploaderror = "uploaderror";
inline constexpr const char* uploaded = "uploaded";
}  // namespace MediaStatus

}  // namespace pm

template <>
struct std::hash<pm::VideoJSONItem> {
    size_t operator()(const pm::VideoJSONItem& item) const noexcept {
        return std::hash<std::optional<std::string>>{}(std::optional<std::string>(item.id));
    }
};
