/*
 * Keeps the list of unfinished uploads as one JSON array string under kKey in the secure
 * preferences. The list is read again and rewritten whole on every change. all() parses it and
 * drops any entry that cannot be decoded. remember and forget edit the decoded list, matching
 * entries by file path. write stores the list or, when it is empty, clears the key. The given
 * store is used, or the shared one when none was given.
 */
#include "backend_client/export/interrupted_uploads.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "backend_client/secure_preferences.h"

namespace pm {
namespace {

using nlohmann::json;

// A missing key and a non-string value both give nullopt.
std::optional<std::string> optionalText(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An entry needs a non-empty file, a clipName string and an unsigned integer size; otherwise the
// whole entry is dropped. A negative or fractional size fails the check. videoId and sessionURL
// may be absent.
std::optional<InterruptedUpload> decodeEntry(const json& o) {
    if (!o.is_object()) return std::nullopt;
    auto file = optionalText(o, "file");
    auto name = optionalText(o, "clipName");
    auto size = o.find("size");
    if (!file || file->empty() || !name || size == o.end() || !size->is_number_unsigned()) return std::nullopt;
    InterruptedUpload u;
    u.file = *file;
    u.clipName = *name;
    u.size = size->get<std::uint64_t>();
    u.videoId = optionalText(o, "videoId");
    u.sessionURL = optionalText(o, "sessionURL");
    return u;
}

// The optional fields are written only when set, so decoding gives them back as absent.
json encodeEntry(const InterruptedUpload& u) {
    json o = {{"file", u.file.string()}, {"clipName", u.clipName}, {"size", u.size}};
    if (u.videoId) o["videoId"] = *u.videoId;
    if (u.sessionURL) o["sessionURL"] = *u.sessionURL;
    return o;
}

}  // namespace

SecurePreferences& InterruptedUploads::store() const { return store_ ? *store_ : SecurePreferences::shared(); }

std::vector<InterruptedUpload> InterruptedUploads::all() const {
    std::vector<InterruptedUpload> out;
    auto text = store().string(kKey);
    if (!text) return out;
    // Parsed without exceptions: malformed text becomes a discarded value, which is not an array,
    // so the result is an empty list.
    const json list = json::parse(*text, nullptr, false);
    if (!list.is_array()) return out;
    for (const auto& o : list)
        if (auto u = decodeEntry(o)) out.push_back(std::move(*u));
    return out;
}

std::optional<InterruptedUpload> InterruptedUploads::find(const std::filesystem::path& file) const {
    for (auto& u : all())
        if (u.file == file) return u;
    return std::nullopt;
}

bool InterruptedUploads::write(const std::vector<InterruptedUpload>& uploads) {
    // An empty list clears the key. Only keyringUnavailable counts as failure.
    if (uploads.empty()) {
        const auto r = store().set(std::optional<std::string>(), kKey);
        return r != SecureStoreResult::keyringUnavailable;
    }
    json list = json::array();
    for (const auto& u : uploads) list.push_back(encodeEntry(u));
    const auto r = store().set(std::optional<std::string>(list.dump()), kKey);
    if (r == SecureStoreResult::keyringUnavailable) {
        spdlog::warn(
            "[ExportQueue] the keyring is unavailable: an upload cut off now will not go on at the next start");
        return false;
    }
    return true;
}

bool InterruptedUploads::remember(const InterruptedUpload& upload) {
    auto list = all();
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& u) { return u.file == upload.file; });
    if (it != list.end()) {
        // An identical entry is already stored, so nothing is written and the result is true.
        if (*it == upload) return true;
        *it = upload;
    } else {
        list.push_back(upload);
    }
    // The whole list is rewritten from the decoded entries, so entries that all() dropped are not
    // written back.
    return write(list);
}

void InterruptedUploads::forget(const std::filesystem::path& file) {
    auto list = all();
    const auto before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& u) { return u.file == file; }), list.end());
    // The store is written only when an entry was removed; the result of write is ignored.
    if (list.size() != before) write(list);
}

void InterruptedUploads::forgetAll() {
    // Writes only when something is stored under the key, so an empty store is left untouched.
    if (store().get(kKey)) write({});
}

}  // namespace pm
