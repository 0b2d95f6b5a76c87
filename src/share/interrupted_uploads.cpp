/*
 * Keeps two lists in the secure store as JSON text, each under its own key: the unfinished saves,
 * and the deletions the backend has not answered. Every read of the save list decodes it entry by
 * entry and silently drops entries that fail to decode. Every read and every write hands
 * NeededRecordings the recordings the listed entries still need. Changes follow one pattern: read
 * the whole list, change or remove the entries keyed by file or videoId, and write the whole list
 * back. File stamps noted for an entry's recordings let changedRecording tell whether a recording
 * has changed since.
 */
#include "share/interrupted_uploads.h"

#include <chrono>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "backend_client/secure_preferences.h"
#include "platform/utf8.h"
#include "support/file_sweeper.h"
#include "support/unwrap.h"

namespace pm {
namespace {

using nlohmann::json;

// A key that is missing and a key holding a non-string (number, null, object) both give nullopt,
// so callers treat a wrongly typed value as absent.
std::optional<std::string> optionalText(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Text is kept as JSON strings, which hold UTF-8 only. A file name may be
// any bytes: one that is not UTF-8 is kept as hexadecimal under the key
// with "Bytes" added (entries of earlier versions have the text alone).
void putBytes(json& o, const char* key, const std::string& bytes) {
    // Valid UTF-8 is stored as plain text under `key`, which is the form older entries and
    // bytesOf's first lookup expect.
    if (utf8::isValid(bytes)) {
        o[key] = bytes;
        return;
    }
    static const char* hex = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // Each byte becomes two lowercase digits, high half first. For example, byte 0xA5 gives
    // hex[10] = 'a' and hex[5] = '5', so "a5". The unsigned char keeps the shift from seeing a
    // negative value.
    for (const unsigned char b : bytes) text += {hex[b >> 4], hex[b & 15]};
    o[std::string(key) + "Bytes"] = text;
}

// The plain-text key wins over the "Bytes" key. Hex text of odd length, or with any character
// outside 0-9 and a-f (uppercase included), gives nullopt, so decodeEntry drops the entry rather
// than read a wrong name.
std::optional<std::string> bytesOf(const json& o, const char* key) {
    if (auto text = optionalText(o, key)) return text;
    auto hex = optionalText(o, (std::string(key) + "Bytes").c_str());
    if (!hex || hex->size() % 2) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i < hex->size(); i += 2) {
        // For example, "a5" gives high 10 and low 5, so 10*16+5 = 165, the byte 0xA5.
        const int high = digit((*hex)[i]), low = digit((*hex)[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

// Integer and floating JSON numbers are both accepted and read as double.
std::optional<double> number(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Both indexes must be JSON integers and both times any number. A missing duration reads as 0. A
// crop key that is present must be an object with all four numbers, or the whole range is
// rejected.
std::optional<ExportRange> decodeRange(const json& o) {
    if (!o.is_object()) return std::nullopt;
    auto first = o.find("startIndex");
    auto last = o.find("endIndex");
    auto start = number(o, "startTime");
    auto end = number(o, "endTime");
    if (first == o.end() || !first->is_number_integer() || last == o.end() || !last->is_number_integer() || !start ||
        !end)
        return std::nullopt;
    ExportRange r;
    r.startIndex = first->get<std::int64_t>();
    r.endIndex = last->get<std::int64_t>();
    r.startTime = *start;
    r.endTime = *end;
    r.duration = number(o, "duration").value_or(0);
    if (auto crop = o.find("crop"); crop != o.end()) {
        auto x = number(*crop, "x"), y = number(*crop, "y"), w = number(*crop, "width"), h = number(*crop, "height");
        if (!crop->is_object() || !x || !y || !w || !h) return std::nullopt;
        r.cropRect = CropRect{*x, *y, *w, *h};
    }
    return r;
}

// Writes every field decodeRange reads, so a range comes back equal. The crop is written only when
// set.
json encodeRange(const ExportRange& r) {
    json o = {{"startIndex", r.startIndex},
              {"endIndex", r.endIndex},
              {"startTime", r.startTime},
              {"endTime", r.endTime},
              {"duration", r.duration}};
    if (r.cropRect)
        o["crop"] = {
            {"x", r.cropRect->x}, {"y", r.cropRect->y}, {"width", r.cropRect->width}, {"height", r.cropRect->height}};
    return o;
}

// Only file (non-empty), clipName and an unsigned integer size are required. Everything else is
// optional, and an entry failing a required part is dropped by all().
std::optional<InterruptedUpload> decodeEntry(const json& o) {
    if (!o.is_object()) return std::nullopt;
    auto file = bytesOf(o, "file");
    auto name = bytesOf(o, "clipName");
    auto size = o.find("size");
    // is_number_unsigned rejects a negative or fractional size, e.g. -1 or 1.5, not just a missing
    // one.
    if (!file || file->empty() || !name || size == o.end() || !size->is_number_unsigned()) return std::nullopt;
    InterruptedUpload u;
    u.file = *file;
    u.clipName = *name;
    if (auto destination = o.find("destination"); destination != o.end() && destination->is_string())
        u.destination = destination->get<std::string>();
    u.size = size->get<std::uint64_t>();
    if (auto modified = o.find("modified"); modified != o.end() && modified->is_number_integer())
        u.modified = modified->get<std::int64_t>();
    // A clip still being made names what it is made of; an entry whose
    // recordings cannot be read is no save that can go on.
    if (auto made = o.find("recordings"); made != o.end()) {
        // A "recordings" key that is present but empty or not an array makes the whole entry
        // unusable, as does any recording VideoClip::fromJSON cannot read.
        if (!made->is_array() || made->empty()) return std::nullopt;
        for (const auto& r : *made) {
            auto clip = VideoClip::fromJSON(r);
            if (!clip) return std::nullopt;
            u.recordings.push_back(std::move(clip));
        }
        // The range is read only for an entry with recordings. A range that is present but
        // malformed rejects the entry, unlike malformed stamps.
        if (auto range = o.find("range"); range != o.end()) {
            u.range = decodeRange(*range);
            if (!u.range) return std::nullopt;
        }
        // Stamps that do not fit the recordings are no stamps.
        if (auto stamps = o.find("recordingStamps");
            stamps != o.end() && stamps->is_array() && stamps->size() == u.recordings.size()) {
            // A bad stamp stops the loop early. The check below then clears the partial list, so
            // an entry keeps either one stamp per recording or none.
            for (const auto& t : *stamps) {
                auto size = t.is_object() ? t.find("size") : t.end();
                if (!t.is_object() || size == t.end() || !size->is_number_unsigned()) break;
                FileStamp stamp{size->get<std::uint64_t>(), std::nullopt};
                if (auto modified = t.find("modified"); modified != t.end() && modified->is_number_integer())
                    stamp.modified = modified->get<std::int64_t>();
                u.recordingStamps.push_back(stamp);
            }
            if (u.recordingStamps.size() != u.recordings.size()) u.recordingStamps.clear();
        }
    }
    // A missing or non-boolean value leaves the field as InterruptedUpload holds it by default.
    if (auto registering = o.find("registering"); registering != o.end() && registering->is_boolean())
        u.registering = registering->get<bool>();
    u.videoId = optionalText(o, "videoId");
    u.sessionURL = optionalText(o, "sessionURL");
    u.shareId = optionalText(o, "shareId");
    u.replacedVideoId = optionalText(o, "replacedVideoId");
    if (auto done = o.find("done"); done != o.end() && done->is_boolean()) u.done = done->get<bool>();
    return u;
}

// Optional text is written only when set, and registering and done only when true. Range and
// stamps are written only alongside recordings, matching what decodeEntry reads back.
json encodeEntry(const InterruptedUpload& u) {
    json o = json::object();
    putBytes(o, "file", u.file.string());
    putBytes(o, "clipName", u.clipName);
    o["destination"] = u.destination;
    o["size"] = u.size;
    if (u.modified) o["modified"] = *u.modified;
    if (!u.recordings.empty()) {
        json made = json::array();
        for (const auto& r : u.recordings) made.push_back(r->toJSON());
        o["recordings"] = made;
        if (u.range) o["range"] = encodeRange(*u.range);
        // Stamps are written only when there is one per recording, the same rule decodeEntry keeps
        // when reading.
        if (u.recordingStamps.size() == u.recordings.size()) {
            json stamps = json::array();
            for (const auto& t : u.recordingStamps) {
                json stamp = {{"size", t.size}};
                if (t.modified) stamp["modified"] = *t.modified;
                stamps.push_back(stamp);
            }
            o["recordingStamps"] = stamps;
        }
    }
    if (u.registering) o["registering"] = true;
    if (u.videoId) o["videoId"] = *u.videoId;
    if (u.sessionURL) o["sessionURL"] = *u.sessionURL;
    if (u.shareId) o["shareId"] = *u.shareId;
    if (u.replacedVideoId) o["replacedVideoId"] = *u.replacedVideoId;
    if (u.done) o["done"] = true;
    return o;
}

}  // namespace

// Gives nanoseconds from the file clock's epoch, or nullopt when the time cannot be read. Here the
// value is only compared with another value from this function.
std::optional<std::int64_t> modificationTime(const std::filesystem::path& file) {
    std::error_code ec;
    const auto t = std::filesystem::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Gives nullopt when the size cannot be read, e.g. for a missing file. A stamp can still have a
// size but no modification time.
std::optional<FileStamp> FileStamp::of(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return std::nullopt;
    return FileStamp{size, modificationTime(file)};
}

// All or nothing: a null recording or an unreadable file clears every stamp. changedRecording then
// sees a count mismatch and reports no change.
void InterruptedUpload::stampRecordings() {
    recordingStamps.clear();
    for (const auto& r : recordings) {
        const auto stamp = r ? FileStamp::of(r->localPath()) : std::nullopt;
        if (!stamp) {
            recordingStamps.clear();
            return;
        }
        recordingStamps.push_back(*stamp);
    }
}

// Returns the path of the first recording that is now unreadable, has a different size, or has a
// different noted modification time. Null recordings are skipped, and with no stamps nothing is
// reported.
std::optional<std::filesystem::path> InterruptedUpload::changedRecording() const {
    if (recordingStamps.size() != recordings.size()) return std::nullopt;
    for (std::size_t i = 0; i < recordings.size(); ++i) {
        if (!recordings[i]) continue;
        const auto now = FileStamp::of(recordings[i]->localPath());
        const auto& noted = recordingStamps[i];
        // For example, noted {size 100, modified t} against now {100, t2} returns the path. A
        // noted stamp without a time compares only the size.
        if (!now || now->size != noted.size || (noted.modified && now->modified != noted.modified))
            return recordings[i]->localPath();
    }
    return std::nullopt;
}

// Entries compare by their encoded JSON, so anything encodeEntry leaves out (a range or stamps on
// an entry without recordings) makes no difference.
bool InterruptedUpload::operator==(const InterruptedUpload& other) const {
    return encodeEntry(*this) == encodeEntry(other);
}

// A null store stops the program. A null `needed` is allowed and only turns off
// noteNeededRecordings.
InterruptedUploads::InterruptedUploads(SecurePreferences* store, NeededRecordings* needed)
    : store_(store), needed_(needed) {
    if (!store_) fatalError("The unfinished saves were made without the secure store they are kept in");
}

SecurePreferences& InterruptedUploads::store() const { return *store_; }

// Missing or unparsable text yields an empty list, since parse is called with exceptions off. Each
// read also resets the held recordings to those of the entries decoded.
std::vector<InterruptedUpload> InterruptedUploads::all() const {
    std::vector<InterruptedUpload> out;
    auto text = store().string(kKey);
    const json list = text ? json::parse(*text, nullptr, false) : json();
    if (list.is_array())
        for (const auto& o : list)
            if (auto u = decodeEntry(o)) out.push_back(std::move(*u));
    noteNeededRecordings(out);
    return out;
}

// Gives all the listed recordings under kSavesHolder at once, so an entry dropped from the list no
// longer holds its recordings.
void InterruptedUploads::noteNeededRecordings(const std::vector<InterruptedUpload>& uploads) const {
    if (!needed_) return;  // the program's own list only
    std::vector<std::filesystem::path> movies;
    for (const auto& u : uploads)
        for (const auto& r : u.recordings)
            if (r) movies.push_back(r->localPath());
    needed_->set(kSavesHolder, movies);
}

// Reads and decodes the whole store on every call, and returns the first entry with that file.
std::optional<InterruptedUpload> InterruptedUploads::find(const std::filesystem::path& file) const {
    for (auto& u : all())
        if (u.file == file) return u;
    return std::nullopt;
}

// The needed recordings are noted before the store is written, even when the write fails. An empty
// list removes the key and counts as success unless the keyring is unavailable.
bool InterruptedUploads::write(const std::vector<InterruptedUpload>& uploads) {
    noteNeededRecordings(uploads);
    if (uploads.empty()) {
        const auto r = store().set(std::optional<std::string>(), kKey);
        return r != SecureStoreResult::keyringUnavailable;
    }
    json list = json::array();
    for (const auto& u : uploads) list.push_back(encodeEntry(u));
    std::string text;
    try {
        text = list.dump();
    } catch (const json::exception& e) {
        // Text of another kind than the entry's own (a recording's path
        // that is not UTF-8): the save goes on, only a later start cannot.
        spdlog::warn(
            "[ExportQueue] the unfinished saves cannot be noted ({}): an upload cut off now will not go on "
            "at the next start",
            e.what());
        return false;
    }
    const auto r = store().set(std::optional<std::string>(text), kKey);
    if (r == SecureStoreResult::keyringUnavailable) {
        spdlog::warn(
            "[ExportQueue] the keyring is unavailable: an upload cut off now will not go on at the next start");
        return false;
    }
    return true;
}

// Replaces the whole entry that has the same file, or appends the entry when there is none.
bool InterruptedUploads::remember(const InterruptedUpload& upload) {
    return update(upload.file, [&upload](InterruptedUpload& u) { u = upload; });
}

// A file not yet listed gives `change` a default entry, which is then appended. The entry is
// placed by the file it holds after `change`, which is why the lookup is repeated.
bool InterruptedUploads::update(const std::filesystem::path& file,
                                const std::function<void(InterruptedUpload&)>& change) {
    auto list = all();
    auto same = [&list](const std::filesystem::path& f) {
        return std::find_if(list.begin(), list.end(), [&f](const auto& u) { return u.file == f; });
    };
    const auto found = same(file);
    InterruptedUpload upload = found != list.end() ? *found : InterruptedUpload{};
    change(upload);
    const auto it = same(upload.file);
    if (it != list.end()) {
        // An entry that is unchanged skips the store write and still reports success.
        if (*it == upload) return true;
        *it = std::move(upload);
    } else {
        list.push_back(std::move(upload));
    }
    return write(list);
}

// Removes every entry with that file, and writes only when something was removed.
void InterruptedUploads::forget(const std::filesystem::path& file) {
    auto list = all();
    const auto before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& u) { return u.file == file; }), list.end());
    if (list.size() != before) write(list);
}

// An empty id is ignored, so entries without a videoId are never matched. Every entry with the id
// is removed.
void InterruptedUploads::forgetVideo(const std::string& videoId) {
    if (videoId.empty()) return;
    auto list = all();
    const auto before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& u) { return u.videoId == videoId; }),
               list.end());
    if (list.size() != before) write(list);
}

// Writes only when the key exists, so with nothing stored the needed recordings are left as they
// are.
void InterruptedUploads::forgetAll() {
    if (store().get(kKey)) write({});
}

namespace {
// An empty list removes the key. A keyring failure is only logged, not returned to the caller.
void writeDeletions(SecurePreferences& store, const std::vector<UnansweredDeletion>& deletions) {
    if (deletions.empty()) {
        store.set(std::optional<std::string>(), kUnansweredDeletionsKey);
        return;
    }
    json list = json::array();
    for (const auto& d : deletions) list.push_back(json{{"videoId", d.videoId}, {"unlessUploaded", d.unlessUploaded}});
    if (store.set(std::optional<std::string>(list.dump()), kUnansweredDeletionsKey) ==
        SecureStoreResult::keyringUnavailable)
        spdlog::warn(
            "[ExportQueue] the keyring is unavailable: a deletion the backend does not answer now is not "
            "asked again at the next start");
}
}  // namespace

// Skips entries without a non-empty string videoId. An absent or non-boolean unlessUploaded reads
// as true.
std::vector<UnansweredDeletion> InterruptedUploads::unansweredDeletions() const {
    std::vector<UnansweredDeletion> out;
    const auto text = store().string(kUnansweredDeletionsKey);
    const json list = text ? json::parse(*text, nullptr, false) : json();
    if (!list.is_array()) return out;
    for (const auto& o : list) {
        if (!o.is_object() || !o.contains("videoId") || !o["videoId"].is_string()) continue;
        const auto id = o["videoId"].get<std::string>();
        const auto unless = o.find("unlessUploaded");
        if (!id.empty()) out.push_back({id, unless == o.end() || !unless->is_boolean() || unless->get<bool>()});
    }
    return out;
}

// Keeps one entry per videoId. A repeat can only clear unlessUploaded, never set it back. For
// example, stored {v, true} becomes {v, false} after noting {v, false}, and a later {v, true}
// leaves it false.
void InterruptedUploads::noteDeletion(const UnansweredDeletion& deletion) {
    if (deletion.videoId.empty()) return;
    auto list = unansweredDeletions();
    for (auto& d : list) {
        if (d.videoId != deletion.videoId) continue;
        // Asked once to go whatever it holds: it still does.
        if (d.unlessUploaded && !deletion.unlessUploaded) {
            d.unlessUploaded = false;
            writeDeletions(store(), list);
        }
        return;
    }
    list.push_back(deletion);
    writeDeletions(store(), list);
}

// Removes every entry with that id, and writes only when the list changed.
void InterruptedUploads::deletionAnswered(const std::string& videoId) {
    auto list = unansweredDeletions();
    const auto before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& d) { return d.videoId == videoId; }),
               list.end());
    if (list.size() != before) writeDeletions(store(), list);
}

}  // namespace pm
