#pragma once
// Typed access to the settings, the application's folders, JSON files and
// the relaunch. Every caller passes its own key (the key list belongs to the
// settings store) and, where the accessor takes one, the default.
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/defaults.h"

namespace pm {

// A value that can stand in the settings as one object (bytes, a number,
// a JSON dictionary...).
template <class T>
concept Serializable = requires(const T& v) {
    { v.bridgedObject() } -> std::convertible_to<DefaultsValue>;
};

// A value that can give itself as a JSON dictionary (or none).
template <class T>
concept JsonConvertible = requires(const T& v) {
    { v.toJSON() } -> std::convertible_to<std::optional<nlohmann::json>>;
};

class Util {
public:
    Util() = delete;

    // --- Typed reads of the settings handed in. A stored value of another
    // type counts as absent.
    static bool boolean(const UserDefaults& defaults, const std::string& key, bool defaultValue);
    static std::int64_t integer(const UserDefaults& defaults, const std::string& key, std::int64_t defaultValue);
    static std::vector<std::string> stringArray(const UserDefaults& defaults, const std::string& key,
                                                const std::vector<std::string>& defaultValue);
    static Bytes data(const UserDefaults& defaults, const std::string& key, const Bytes& defaultValue);
    static std::optional<std::string> string(const UserDefaults& defaults, const std::string& key);
    static std::optional<std::int64_t> optionalInteger(const UserDefaults& defaults, const std::string& key);
    static std::optional<bool> optionalBool(const UserDefaults& defaults, const std::string& key);
    template <class T>
    static T value(const UserDefaults& defaults, const std::string& key, T defaultValue) {
        auto v = value<T>(defaults, key);
        return v ? std::move(*v) : std::move(defaultValue);
    }
    template <class T>
    static std::optional<T> value(const UserDefaults& defaults, const std::string& key) {
        auto object = defaults.object(key);
        if (!object) return std::nullopt;
        if (auto* p = std::get_if<T>(&*object)) return *p;
        return std::nullopt;
    }
    // Writes to the settings handed in: no value removes the key.
    static void setString(UserDefaults& defaults, const std::optional<std::string>& value, const std::string& key);
    static void setData(UserDefaults& defaults, const std::optional<Bytes>& value, const std::string& key);
    template <Serializable S>
    static void setSerializable(UserDefaults& defaults, const std::optional<S>& value, const std::string& key) {
        set(defaults, value ? std::optional<DefaultsValue>(DefaultsValue(value->bridgedObject())) : std::nullopt, key);
    }
    static void set(UserDefaults& defaults, const std::optional<DefaultsValue>& value, const std::string& key);

    // --- Folders.
    // $XDG_DATA_HOME (the application's "Application Support" folder), or none.
    static std::optional<std::filesystem::path> applicationSupportDirectory();
    // The recordings folder, <Application Support>/Pelmarot/data, made when
    // missing. Without it the program stops.
    static std::filesystem::path dataDirectory();
    // Why the recordings folder cannot be had (none: it is there, or was
    // made now); `folder` receives its path when there is one. Called once
    // at start, so that the program can say so and end instead of stopping
    // on the first recording.
    static std::optional<std::string> recordingsFolderProblem(std::filesystem::path* folder = nullptr);
    // The phone edition's app-group folder. Linux has no app-group
    // containers, so there is none.
    static std::optional<std::filesystem::path> appGroupRecordingDirectory();
    static std::optional<std::filesystem::path> appGroupRecordingFileURL(const std::string& name);

    // --- JSON files.
    // Writes the dictionary compactly and atomically to `file`. No dictionary:
    // nothing is written, nothing logged. A failure logs
    // "Failed to serialize object to <path>". True when the file was written.
    static bool serializeJson(const std::optional<nlohmann::json>& dictionary, const std::filesystem::path& file);
    template <JsonConvertible T>
    static bool serializeJson(const T& object, const std::filesystem::path& file) {
        return serializeJson(std::optional<nlohmann::json>(object.toJSON()), file);
    }

    // --- Relaunch: logs, starts a new copy, then asks this one to terminate
    // through the ordinary quit path. Main thread.
    static void relaunchApp();
    // Replaces what relaunchApp() does to start a copy and to quit (tests).
    // Empty functions restore the desktop's own.
    static void setRelaunchHandlers(std::function<bool()> launchNewInstance, std::function<void()> terminate);

    // --- The export folder (the folder the user chose for saved clips).
    // Records that the application writes `file` into the export folder;
    // only such files are removed by removeExportFolder(). Called before the
    // file exists it notes the name; called again once the file is written it
    // notes its size and modification time, and only a file that still has
    // both is removed later (a clip the user replaced or edited stays). Any
    // thread.
    static void recordExportedFile(const std::filesystem::path& file);
    // The files recorded so far (absolute paths).
    static std::vector<std::filesystem::path> exportedFiles();
    // Where the list of exported files is kept.
    static std::filesystem::path exportManifestFile();
    // The files the application wrote into the export folder stored in
    // `defaults` and that are unchanged since: what removeExportFolder() removes.
    static std::vector<std::filesystem::path> removableExportedFiles(const UserDefaults& defaults);
    // Removes the files the application wrote into the export folder stored
    // in `defaults` and that are unchanged since, then the folder itself when it is the
    // application's default folder and nothing else is left in it. Files of
    // the user's own, files changed since and a folder the user chose stay.
    // Errors are ignored.
    static void removeExportFolder(const UserDefaults& defaults);
};

// The image downloader's disk cache: <Application Support>/Pelmarot/ImageCache
// (none without an Application Support folder).
std::optional<std::filesystem::path> imageCacheDirectory();
// Removes the image downloader's disk cache. Errors are ignored.
void removeImageCacheFolder();

}  // namespace pm
