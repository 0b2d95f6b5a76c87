/*
 * Reads the backend's JSON into VideoJSONItem records. readString fills one optional text field,
 * fromJSON checks the id and each field's type, and decode and decodeList parse a byte body
 * without exceptions before handing each object to fromJSON.
 */
#include "model/media.h"

#include <cmath>
#include <limits>

namespace pm {

namespace {
using json = nlohmann::json;

bool readString(const json& o, const char* key, std::optional<std::string>& out) {
    auto it = o.find(key);
    // An absent or null key leaves the field unset and still succeeds; only a value of another
    // type fails the record.
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}
}  // namespace

std::optional<VideoJSONItem> VideoJSONItem::fromJSON(const json& o) {
    if (!o.is_object()) return std::nullopt;
    auto id = o.find("videoId");
    if (id == o.end() || !id->is_string()) return std::nullopt;
    VideoJSONItem item;
    item.id = id->get<std::string>();
    auto& f = item.f;
    if (auto d = o.find("duration"); d != o.end() && !d->is_null()) {
        if (!d->is_number()) return std::nullopt;
        // A length no float holds is no length: unknown, as when absent.
        const double seconds = d->get<double>();
        // For 1e40 seconds, past a float's largest value, the duration stays unset and the record
        // is still accepted.
        if (std::fabs(seconds) <= std::numeric_limits<float>::max()) f.duration = static_cast<float>(seconds);
    }
    // The && stops at the first field of the wrong type, and the whole record is then refused.
    const bool ok = readString(o, "sharedBy", f.sharedBy) && readString(o, "thumbnail", f.thumbnail) &&
                    readString(o, "rawUrl", f.rawUrl) && readString(o, "name", f.name) &&
                    readString(o, "createdAt", f.createdAt) && readString(o, "status", f.status) &&
                    readString(o, "deviceName", f.deviceName) && readString(o, "smallThumbnail", f.smallThumbnail) &&
                    readString(o, "shareId", f.shareId) && readString(o, "storageMode", f.storageMode) &&
                    readString(o, "localPath", f.localPath);
    if (!ok) return std::nullopt;
    return item;
}

std::optional<VideoJSONItem> VideoJSONItem::decode(const std::vector<std::uint8_t>& body) {
    // With exceptions off, malformed JSON yields a discarded value instead of throwing.
    auto j = json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return fromJSON(j);
}

std::optional<std::vector<VideoJSONItem>> VideoJSONItem::decodeList(const std::vector<std::uint8_t>& body,
                                                                    std::size_t* skipped) {
    auto j = json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded() || !j.is_array()) return std::nullopt;
    std::vector<VideoJSONItem> list;
    std::size_t left = 0;
    for (const auto& e : j) {
        if (auto item = fromJSON(e)) {
            list.push_back(std::move(*item));
        } else {
            // [{"videoId":"a"},{"videoId":7}] gives a list of one record and `skipped` set to 1.
            ++left;
        }
    }
    if (skipped) *skipped = left;
    return list;
}

}  // namespace pm
