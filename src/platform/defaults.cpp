#include "platform/defaults.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <limits>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/json_limits.h"

namespace pm {
namespace {

// Far deeper than any settings value (a dictionary of string arrays is three
// levels), far below what exhausts a thread's stack.
constexpr int kMaxNesting = 64;

// Encoding on disk: booleans, integers, doubles, strings and string arrays are
// plain JSON; byte strings and dictionaries are tagged objects so that reading
// back gives the same type.
nlohmann::json encode(const DefaultsValue& v) {
    using nlohmann::json;
    return std::visit(
        [](const auto& x) -> json {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Bytes>) {
                static const char* hex = "0123456789abcdef";
                std::string s;
                s.reserve(x.size() * 2);
                for (auto b : x) {
                    s.push_back(hex[b >> 4]);
                    s.push_back(hex[b & 15]);
                }
                return json{{"$data", s}};
            } else if constexpr (std::is_same_v<T, JsonDict>) {
                return json{{"$dict", x.value}};
            } else {
                return json(x);
            }
        },
        v);
}

std::optional<DefaultsValue> decode(const nlohmann::json& j) {
    if (j.is_boolean()) return DefaultsValue(j.get<bool>());
    if (j.is_number_unsigned()) {
        // Beyond the signed range the value would wrap: kept as it is instead.
        const auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return DefaultsValue(static_cast<std::int64_t>(u));
    }
    if (j.is_number_integer()) return DefaultsValue(j.get<std::int64_t>());
    if (j.is_number_float()) return DefaultsValue(j.get<double>());
    if (j.is_string()) return DefaultsValue(j.get<std::string>());
    if (j.is_array()) {
        std::vector<std::string> out;
        for (const auto& e : j) {
            if (!e.is_string()) return std::nullopt;
            out.push_back(e.get<std::string>());
        }
        return DefaultsValue(std::move(out));
    }
    if (j.is_object() && j.size() == 1) {
        if (auto it = j.find("$data"); it != j.end() && it->is_string()) {
            const auto& s = it->get_ref<const std::string&>();
            if (s.size() % 2) return std::nullopt;
            Bytes b;
            b.reserve(s.size() / 2);
            auto nib = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                return -1;
            };
            for (size_t i = 0; i < s.size(); i += 2) {
                const int hi = nib(s[i]), lo = nib(s[i + 1]);
                if (hi < 0 || lo < 0) return std::nullopt;
                b.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
            }
            return DefaultsValue(std::move(b));
        }
        if (auto it = j.find("$dict"); it != j.end() && it->is_object()) {
            return DefaultsValue(JsonDict{*it});
        }
    }
    return std::nullopt;
}

struct HeldWarnings {
    std::mutex mutex;
    std::vector<std::string> held;
    UserDefaults::WarningReceiver receiver;
};
HeldWarnings& heldWarnings() {
    static HeldWarnings w;
    return w;
}

void warn(const std::string& text) {
    auto& w = heldWarnings();
    UserDefaults::WarningReceiver receiver;
    {
        std::lock_guard lock(w.mutex);
        if (!w.receiver) {
            w.held.push_back(text);
            return;
        }
        receiver = w.receiver;
    }
    receiver(text);
}

// A name beside `file` that no file has yet: "<name>.corrupt", then
// "<name>.corrupt.1", "<name>.corrupt.2", ...
std::filesystem::path setAsideName(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::path candidate = file.string() + ".corrupt";
    for (int n = 1; std::filesystem::symlink_status(candidate, ec).type() != std::filesystem::file_type::not_found;
         ++n) {
        candidate = file.string() + ".corrupt." + std::to_string(n);
    }
    return candidate;
}


}  // namespace


void UserDefaults::setWarningReceiver(WarningReceiver receiver) {
    auto& w = heldWarnings();
    std::vector<std::string> held;
    {
        std::lock_guard lock(w.mutex);
        w.receiver = receiver;
        if (receiver) held.swap(w.held);
    }
    for (const auto& text : held) receiver(text);
}


UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) { load(); }

void UserDefaults::setAside(const std::string& why) {
    // Keep the unreadable file aside rather than overwrite it with the next
    // write; an earlier copy set aside is kept too.
    std::error_code ec;
    const auto aside = setAsideName(file_);
    std::filesystem::rename(file_, aside, ec);
    if (ec) {
        warn("[Core] Settings file " + file_.string() + " is unreadable" + why + " and could not be set aside (" +
             ec.message() + "); starting with defaults");
    } else {
        warn("[Core] Settings file " + file_.string() + " is unreadable" + why + "; kept as " + aside.string() +
             ", starting with defaults");
    }
}

void UserDefaults::load() {
    std::string text;
    if (!readFile(file_, text)) {
        const int err = errno;
        // A file that is there but cannot be read (its permissions, a bad
        // disk block) would be replaced by the first write: set it aside.
        // Something that is no file (a folder, a FIFO) holds no settings.
        using std::filesystem::file_type;
        std::error_code ec;
        const auto own = std::filesystem::symlink_status(file_, ec).type();
        const auto target = std::filesystem::status(file_, ec).type();
        if (own == file_type::regular ||
            (own == file_type::symlink && (target == file_type::regular || target == file_type::not_found)))
            setAside(" (" + errnoText(err) + ")");
        return;
    }
    // Nesting beyond any value this store writes is refused unparsed: a
    // parsed value is copied and written out level by level on the stack.
    nlohmann::json j;
    if (jsonNestsWithin(text, kMaxNesting)) j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        setAside("");
        return;
    }
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (auto v = decode(it.value())) {
            values_.emplace(it.key(), std::move(*v));
        } else {
            unknown_.emplace(it.key(), it.value());
        }
    }
}

void UserDefaults::save() {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : unknown_) j[k] = v;
    for (const auto& [k, v] : values_) j[k] = encode(v);
    std::error_code ec;
    (void)ec;
    folders::makePrivateDirectory(file_.parent_path());
    std::string err;
    lastWriteOk_ = writeFileAtomically(file_, j.dump(1), &err);
    if (!lastWriteOk_) spdlog::error("[Core] Failed to write settings: {}", err);
}

std::optional<DefaultsValue> UserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

bool UserDefaults::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return values_.count(key) != 0;
}

void UserDefaults::set(const std::string& key, DefaultsValue value) {
    std::lock_guard lock(mutex_);
    unknown_.erase(key);
    values_[key] = std::move(value);
    save();
}

void UserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    const bool known = values_.erase(key) != 0;
    if (unknown_.erase(key) != 0 || known) save();
}

std::vector<std::string> UserDefaults::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [k, v] : values_) out.push_back(k);
    return out;
}

bool UserDefaults::lastWriteSucceeded() const {
    std::lock_guard lock(mutex_);
    return lastWriteOk_;
}

}  // namespace pm
