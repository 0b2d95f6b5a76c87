#include "library/video_list_decoder.h"

#include <nlohmann/json.hpp>

namespace pm {

namespace {

using json = nlohmann::json;

class VideoListReader final : public json::json_sax_t {
public:
    std::vector<VideoJSONItem> items;

    bool null() override { return scalar(Kind::null, {}); }
    bool boolean(bool) override { return scalar(Kind::other, {}); }
    bool number_integer(json::number_integer_t v) override { return number(static_cast<double>(v)); }
    bool number_unsigned(json::number_unsigned_t v) override { return number(static_cast<double>(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) override { return number(v); }
    bool string(json::string_t& v) override { return scalar(Kind::string, v); }
    bool binary(json::binary_t&) override { return scalar(Kind::other, {}); }

    bool start_object(std::size_t) override {
        if (depth_ == 1) {
            // A record of the list.
            items.emplace_back();
            hasId_ = false;
        } else if (!startNested()) {
            return false;
        }
        ++depth_;
        return true;
    }
    bool key(json::string_t& k) override {
        if (depth_ == 2) key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        --depth_;
        if (depth_ == 1 && !hasId_) return false;  // a record without "videoId"
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) {
            depth_ = 1;
            sawList_ = true;
            return true;
        }
        if (depth_ == 1 || !startNested()) return false;  // records are objects
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool complete() const { return sawList_ && depth_ == 0; }

private:
    enum class Kind { null, string, other };

    // A value that is an object or an array: only under a key not listed.
    bool startNested() const { return depth_ > 2 || (depth_ == 2 && !isListed(key_)); }

    static bool isListed(const std::string& k) {
        static const char* const keys[] = {"videoId", "sharedBy",    "duration", "thumbnail",  "rawUrl",
                                           "name",    "createdAt",   "status",   "deviceName", "smallThumbnail",
                                           "shareId", "storageMode", "localPath"};
        for (const char* key : keys)
            if (k == key) return true;
        return false;
    }

    std::optional<std::string>* stringField(VideoJSONItem& item) const {
        auto& f = item.f;
        if (key_ == "sharedBy") return &f.sharedBy;
        if (key_ == "thumbnail") return &f.thumbnail;
        if (key_ == "rawUrl") return &f.rawUrl;
        if (key_ == "name") return &f.name;
        if (key_ == "createdAt") return &f.createdAt;
        if (key_ == "status") return &f.status;
        if (key_ == "deviceName") return &f.deviceName;
        if (key_ == "smallThumbnail") return &f.smallThumbnail;
        if (key_ == "shareId") return &f.shareId;
        if (key_ == "storageMode") return &f.storageMode;
        if (key_ == "localPath") return &f.localPath;
        return nullptr;
    }

    bool number(double v) {
        if (depth_ != 2) return depth_ > 2;  // a bare number in the list fails
        if (key_ == "duration") {
            items.back().f.duration = static_cast<float>(v);
            return true;
        }
        return !isListed(key_);
    }

    bool scalar(Kind kind, json::string_t& text) {
        if (depth_ != 2) return depth_ > 2;
        auto& item = items.back();
        if (key_ == "videoId") {
            if (kind != Kind::string) return false;
            item.id = std::move(text);
            hasId_ = true;
            return true;
        }
        if (key_ == "duration") {
            if (kind == Kind::null) item.f.duration.reset();
            return kind == Kind::null;
        }
        auto* field = stringField(item);
        if (!field) return true;  // not listed: ignored
        if (kind == Kind::null) {
            field->reset();
            return true;
        }
        if (kind != Kind::string) return false;
        *field = std::move(text);
        return true;
    }

    bool scalar(Kind kind, json::string_t&& text) { return scalar(kind, text); }

    int depth_ = 0;
    bool sawList_ = false;
    bool hasId_ = false;
    std::string key_;
};

}  // namespace

std::optional<std::vector<VideoJSONItem>> decodeVideoList(const std::vector<std::uint8_t>& body) {
    VideoListReader reader;
    const bool ok = json::sax_parse(body.begin(), body.end(), &reader);
    if (!ok || !reader.complete()) return std::nullopt;
    return std::move(reader.items);
}

}  // namespace pm
