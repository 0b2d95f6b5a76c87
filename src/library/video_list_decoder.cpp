#include "library/video_list_decoder.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/utf8.h"

namespace pm {

namespace {

using json = nlohmann::json;

// How many unreadable elements are described for the log; the rest are
// only counted.
constexpr std::size_t kProblemsDescribed = 5;

// The keys VideoJSONItem reads, in one order; a record's bad keys are a
// mask over it.
constexpr const char* kListedKeys[] = {"videoId",     "duration",       "sharedBy", "thumbnail",  "rawUrl",
                                       "name",        "createdAt",      "status",   "deviceName", "shareId",
                                       "storageMode", "smallThumbnail", "localPath"};
constexpr int kVideoIdKey = 0;
constexpr int kDurationKey = 1;

int listedIndex(const std::string& key) {
    for (int i = 0; i < static_cast<int>(std::size(kListedKeys)); ++i)
        if (key == kListedKeys[i]) return i;
    return -1;
}

// The JSON reader stops at the first byte that is not UTF-8, which would
// cost the whole list. Such bytes become a noncharacter the body does not
// hold otherwise (U+FDD0 to U+FDEF), and a record with it in a listed text
// is left out like one with a value of the wrong type. None when the body
// holds all of those characters.
std::optional<std::string> markIllFormedText(const std::vector<std::uint8_t>& body, std::string* marked) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    std::string marker;
    for (unsigned char last = 0x90; last <= 0xAF && marker.empty(); ++last) {
        const std::string candidate{'\xEF', '\xB7', static_cast<char>(last)};
        if (text.find(candidate) == std::string_view::npos) marker = candidate;
    }
    if (marker.empty()) return std::nullopt;
    marked->reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = utf8::sequenceAt(text, at);
        if (n == 0) {
            *marked += marker;
            ++at;
        } else {
            marked->append(text, at, n);
            at += n;
        }
    }
    return marker;
}

// Depth 0 is outside the list, 1 inside it, 2 inside one of its elements,
// deeper inside a value of an element (read only to be passed over).
class VideoListReader final : public json::json_sax_t {
public:
    DecodedVideoList list;
    // Stands for bytes that were not UTF-8 (empty: there were none).
    std::string illFormedMarker;

    bool null() override { return scalar(Kind::null, {}); }
    bool boolean(bool) override { return scalar(Kind::other, {}); }
    bool number_integer(json::number_integer_t v) override { return number(static_cast<double>(v)); }
    bool number_unsigned(json::number_unsigned_t v) override { return number(static_cast<double>(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) override { return number(v); }
    bool string(json::string_t& v) override { return scalar(Kind::string, v); }
    bool binary(json::binary_t&) override { return scalar(Kind::other, {}); }

    bool start_object(std::size_t) override {
        if (depth_ == 0) return false;  // the body is an object, not a list
        if (depth_ == 1) beginElement(true);
        if (depth_ == 2) badValue();  // an object as a listed key's value
        ++depth_;
        return true;
    }
    bool key(json::string_t& k) override {
        if (depth_ == 2) key_ = std::move(k);
        return true;
    }
    bool end_object() override { return end(); }
    bool start_array(std::size_t) override {
        if (depth_ == 0) {
            depth_ = 1;
            sawList_ = true;
            return true;
        }
        if (depth_ == 1) beginElement(false);
        if (depth_ == 2) badValue();
        ++depth_;
        return true;
    }
    bool end_array() override { return end(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool complete() const { return sawList_ && depth_ == 0; }

private:
    enum class Kind { null, string, other };

    void beginElement(bool isObject) {
        isRecord_ = isObject;
        badKeys_ = 0;
        illFormedKeys_ = 0;
        hasId_ = false;
        key_.clear();
        record_ = VideoJSONItem{};
    }

    // The element's end: a readable record joins the list, anything else is
    // counted and described.
    void endElement() {
        if (isRecord_ && hasId_ && badKeys_ == 0) {
            list.items.push_back(std::move(record_));
            return;
        }
        const std::size_t index = list.items.size() + list.skipped;
        ++list.skipped;
        if (isRecord_ && hasId_) list.unreadableIds.push_back(record_.id);
        if (list.problems.size() >= kProblemsDescribed) return;
        std::string text = "element " + std::to_string(index);
        if (!isRecord_) {
            text += " is not an object";
        } else if (!hasId_) {
            text += " has no \"videoId\" string";
        } else {
            text += " (videoId " + json(record_.id).dump() + "):";
            for (int i = 0; i < static_cast<int>(std::size(kListedKeys)); ++i)
                if (badKeys_ & (1u << i))
                    text += std::string(" \"") + kListedKeys[i] +
                            (i == kDurationKey            ? "\" is not a number"
                             : illFormedKeys_ & (1u << i) ? "\" is not UTF-8 text"
                                                          : "\" is not a string");
        }
        list.problems.push_back(std::move(text));
    }

    bool end() {
        --depth_;
        if (depth_ == 1) endElement();
        return true;
    }

    // A value of the wrong type for the current key (a listed one).
    void badValue() {
        if (!isRecord_) return;
        const int i = listedIndex(key_);
        if (i < 0) return;
        badKeys_ |= 1u << i;
        if (i == kVideoIdKey) hasId_ = false;
    }
    // A value of the right type: a key given twice counts with its last value.
    void goodValue(int i) {
        badKeys_ &= ~(1u << i);
        illFormedKeys_ &= ~(1u << i);
    }

    bool number(double v) {
        if (depth_ == 1) return element();
        if (depth_ != 2 || !isRecord_) return true;
        const int i = listedIndex(key_);
        if (i == kDurationKey) {
            goodValue(i);
            // A length no float holds is no length: unknown, as when absent.
            if (std::fabs(v) <= std::numeric_limits<float>::max())
                record_.f.duration = static_cast<float>(v);
            else
                record_.f.duration.reset();
            return true;
        }
        if (i >= 0) badValue();
        return true;
    }

    bool scalar(Kind kind, json::string_t& text) {
        if (depth_ == 0) return false;  // the body is a single value
        if (depth_ == 1) return element();
        if (depth_ != 2 || !isRecord_) return true;
        const int i = listedIndex(key_);
        if (i < 0) return true;  // not listed: ignored
        if (kind == Kind::string && !illFormedMarker.empty() && text.find(illFormedMarker) != std::string::npos) {
            badValue();
            illFormedKeys_ |= 1u << i;
            return true;
        }
        if (i == kVideoIdKey) {
            if (kind != Kind::string) {
                badValue();
                return true;
            }
            goodValue(i);
            record_.id = std::move(text);
            hasId_ = true;
            return true;
        }
        if (i == kDurationKey) {
            if (kind != Kind::null) {
                badValue();
                return true;
            }
            goodValue(i);
            record_.f.duration.reset();
            return true;
        }
        auto* field = stringField(i);
        if (kind == Kind::null) {
            goodValue(i);
            field->reset();
        } else if (kind == Kind::string) {
            goodValue(i);
            *field = std::move(text);
        } else {
            badValue();
        }
        return true;
    }
    bool scalar(Kind kind, json::string_t&& text) { return scalar(kind, text); }

    // A bare value as an element of the list.
    bool element() {
        beginElement(false);
        endElement();
        return true;
    }

    std::optional<std::string>* stringField(int i) {
        auto& f = record_.f;
        switch (i) {
            case 2: return &f.sharedBy;
            case 3: return &f.thumbnail;
            case 4: return &f.rawUrl;
            case 5: return &f.name;
            case 6: return &f.createdAt;
            case 7: return &f.status;
            case 8: return &f.deviceName;
            case 9: return &f.shareId;
            case 10: return &f.storageMode;
            case 11: return &f.smallThumbnail;
            default: return &f.localPath;
        }
    }

    int depth_ = 0;
    bool sawList_ = false;
    bool isRecord_ = false;
    bool hasId_ = false;
    unsigned badKeys_ = 0;
    unsigned illFormedKeys_ = 0;  // of the bad keys, those whose text is not UTF-8
    std::string key_;
    VideoJSONItem record_;
};

}  // namespace

std::optional<DecodedVideoList> decodeVideoList(const std::vector<std::uint8_t>& body) {
    VideoListReader reader;
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    std::string marked;
    if (!utf8::isValid(text)) {
        auto marker = markIllFormedText(body, &marked);
        if (!marker) return std::nullopt;
        reader.illFormedMarker = std::move(*marker);
    }
    const bool ok = reader.illFormedMarker.empty() ? json::sax_parse(body.begin(), body.end(), &reader)
                                                   : json::sax_parse(marked.begin(), marked.end(), &reader);
    if (!ok || !reader.complete()) return std::nullopt;
    return std::move(reader.list);
}

}  // namespace pm
