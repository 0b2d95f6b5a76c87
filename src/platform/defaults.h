#pragma once
// A typed settings store (the application's user defaults). Values keep their
// type across restarts: booleans stay booleans, byte strings stay bytes.
// Stored as one JSON file, written atomically on every change.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace pm {

using Bytes = std::vector<std::uint8_t>;

// A JSON dictionary stored as one value.
struct JsonDict {
    nlohmann::json value = nlohmann::json::object();
    bool operator==(const JsonDict&) const = default;
};

using DefaultsValue = std::variant<bool, std::int64_t, double, std::string, std::vector<std::string>, Bytes, JsonDict>;

class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file);

    std::optional<DefaultsValue> object(const std::string& key) const;
    bool contains(const std::string& key) const;
    void set(const std::string& key, DefaultsValue value);
    void remove(const std::string& key);
    std::vector<std::string> keys() const;

    // Warnings about the settings file (an unreadable file set aside) are
    // raised while the file is read, usually before the log has anywhere to
    // go. They are held until a receiver is set: setting one hands it the
    // held warnings, then each new one as it comes. nullptr holds them again.
    using WarningReceiver = std::function<void(const std::string&)>;
    static void setWarningReceiver(WarningReceiver receiver);

    // Whether the last write to disk succeeded.
    bool lastWriteSucceeded() const;
    const std::filesystem::path& file() const { return file_; }

private:
    void load();
    // Renames the file that cannot be read aside and says so; `why` follows "unreadable".
    void setAside(const std::string& why);
    void save();  // with mutex_ held

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, DefaultsValue> values_;
    // Values of kinds this store does not read (null, objects, arrays that
    // are not all strings, integers beyond 64-bit signed range): kept as
    // found and written back, so that another version's settings survive.
    std::map<std::string, nlohmann::json> unknown_;
    bool lastWriteOk_ = true;
};

}  // namespace pm
