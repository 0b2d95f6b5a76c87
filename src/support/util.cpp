/*
 * Keeps the application's settings, folders, JSON files, relaunch and export-folder cleanup in one
 * place. The settings accessors read a typed value from the UserDefaults passed in and fall back
 * to a default, or to none, when the key is missing or holds another type. The setters remove the
 * key when given no value. The export cleanup rests on a JSON list in the config folder naming
 * each file the application wrote, with an optional size and modification-time fingerprint.
 * recordExportedFile adds or updates entries, and removeExportFolder deletes only files whose
 * fingerprint still matches, then rewrites the list. Every read-modify-write of that list runs
 * under one mutex, so threads of this process do not lose each other's entries.
 */
#include "support/util.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/system.h"
#include "support/export_location.h"
#include "support/unwrap.h"

namespace pm {
namespace fs = std::filesystem;

namespace {

// Guards gLaunch and gTerminate. relaunchApp copies them under this lock and calls them after
// releasing it, so a handler may itself call setRelaunchHandlers without deadlocking.
std::mutex gRelaunchMutex;
// An empty function here makes relaunchApp use the desktop's own launch, and likewise for
// gTerminate.
std::function<bool()> gLaunch;
std::function<void()> gTerminate;

// Guards the list of exported files between threads of this process.
std::mutex gManifestMutex;

// One file the application wrote into an export folder. The fingerprint is
// taken once the file is written; an entry without one (an export that never
// finished, or a list from an older version that kept names only) cannot
// tell the application's file from one the user put there since.
struct ManifestEntry {
    fs::path path;
    // Compared with fileFingerprint of the file as it is now. An entry without one is never
    // removable.
    std::optional<FileFingerprint> fingerprint;
    // The defaulted equality lets removeExportFolder compare the kept list with the list it read,
    // and skip the rewrite when nothing changed.
    bool operator==(const ManifestEntry&) const = default;
};

// A missing file, text that does not parse, or a root that is not an array all give an empty list
// without an error. Two entry shapes are accepted: a bare string (a path only) and an object with
// a path plus optional size and mtime.
std::vector<ManifestEntry> readManifest() {
    std::vector<ManifestEntry> out;
    std::string text;
    if (!readFile(Util::exportManifestFile(), text)) return out;
    // With exceptions turned off, bad text gives a discarded value instead of throwing.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return out;
    for (const auto& e : j) {
        if (e.is_string()) {
            out.push_back({fs::path(e.get<std::string>()), std::nullopt});
            continue;
        }
        // Objects without a string path are skipped, and the other entries are still read.
        if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) continue;
        ManifestEntry entry{fs::path(e["path"].get<std::string>()), std::nullopt};
        const auto size = e.find("size");
        const auto mtime = e.find("mtime");
        // Both fields must be present with these types, or the entry keeps no fingerprint. For
        // example, {"path":"/a.mp4","size":10} yields an entry without one.
        if (size != e.end() && mtime != e.end() && size->is_number_unsigned() && mtime->is_number_integer())
            entry.fingerprint = FileFingerprint{size->get<std::uintmax_t>(), mtime->get<std::int64_t>()};
        out.push_back(std::move(entry));
    }
    return out;
}

// Always writes objects, so a bare-string entry read earlier is stored as {"path":...} from then
// on. The result is logged on failure, but no shown caller checks it.
bool writeManifest(const std::vector<ManifestEntry>& files) {
    nlohmann::json j = nlohmann::json::array();
    for (const auto& f : files) {
        nlohmann::json e = {{"path", f.path.string()}};
        if (f.fingerprint) {
            e["size"] = f.fingerprint->size;
            e["mtime"] = f.fingerprint->modifiedNanoseconds;
        }
        j.push_back(std::move(e));
    }
    const fs::path file = Util::exportManifestFile();
    std::error_code ec;
    (void)ec;
    // Makes the config folder so the write has somewhere to go. Its result is not checked; a
    // failure shows up as the write's error text.
    folders::makePrivateDirectory(file.parent_path());
    std::string err;
    if (!writeFileAtomically(file, j.dump(1), &err)) {
        spdlog::error("[Core] Failed to write the list of exported files: {}", err);
        return false;
    }
    return true;
}

// True when the folder cannot be resolved, is a filesystem root, is $HOME or is the movies folder.
// A resolution error counts as protected, so a doubtful folder is kept rather than removed.
bool isProtectedFolder(const fs::path& folder) {
    std::error_code ec;
    const fs::path f = fs::weakly_canonical(folder, ec);
    if (ec || f == f.root_path()) return true;
    if (const char* home = std::getenv("HOME"); home && *home) {
        if (f == fs::weakly_canonical(fs::path(home), ec)) return true;
    }
    if (auto movies = folders::moviesDirectory()) {
        if (f == fs::weakly_canonical(*movies, ec)) return true;
    }
    return false;
}

}  // namespace

// Thin wrappers over value<T>: a missing key, or a stored value of another variant type, gives the
// default passed in.
bool Util::boolean(const UserDefaults& defaults, const std::string& key, bool defaultValue) {
    return value<bool>(defaults, key, defaultValue);
}

std::int64_t Util::integer(const UserDefaults& defaults, const std::string& key, std::int64_t defaultValue) {
    return value<std::int64_t>(defaults, key, defaultValue);
}

std::vector<std::string> Util::stringArray(const UserDefaults& defaults, const std::string& key,
                                           const std::vector<std::string>& defaultValue) {
    return value<std::vector<std::string>>(defaults, key, defaultValue);
}

Bytes Util::data(const UserDefaults& defaults, const std::string& key, const Bytes& defaultValue) {
    return value<Bytes>(defaults, key, defaultValue);
}

// The optional readers give none where the wrappers above give a default.
std::optional<std::string> Util::string(const UserDefaults& defaults, const std::string& key) {
    return value<std::string>(defaults, key);
}

std::optional<std::int64_t> Util::optionalInteger(const UserDefaults& defaults, const std::string& key) {
    return value<std::int64_t>(defaults, key);
}

std::optional<bool> Util::optionalBool(const UserDefaults& defaults, const std::string& key) {
    return value<bool>(defaults, key);
}

// No value becomes a removal of the key through set().
void Util::setString(UserDefaults& defaults, const std::optional<std::string>& value, const std::string& key) {
    set(defaults, value ? std::optional<DefaultsValue>(*value) : std::nullopt, key);
}

void Util::setData(UserDefaults& defaults, const std::optional<Bytes>& value, const std::string& key) {
    set(defaults, value ? std::optional<DefaultsValue>(*value) : std::nullopt, key);
}

void Util::set(UserDefaults& defaults, const std::optional<DefaultsValue>& value, const std::string& key) {
    if (value) {
        defaults.set(key, *value);
    } else {
        defaults.remove(key);
    }
}

std::optional<fs::path> Util::applicationSupportDirectory() { return folders::applicationSupportDirectory(); }

// Resolves <support>/<app>/data and makes it when nothing stands at that path. If there is no
// support folder, or the folder cannot be made, the program stops through fatalError.
// symlink_status counts a dangling link as present, so such a path is returned as it is.
fs::path Util::dataDirectory() {
    auto support = applicationSupportDirectory();
    if (!support) fatalError("No Application Support folder (neither XDG_DATA_HOME nor HOME is set)");
    const fs::path dir = *support / "Pelmarot" / "data";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) {
        if (!folders::makePrivateDirectory(dir))
            fatalError("Cannot create the recordings folder " + dir.string() + ": " + errnoText(errno));
    }
    return dir;
}

// Follows the same path as dataDirectory, but returns the reason as text instead of stopping. A
// folder, or a link to one, passes. Anything else occupying the name, including a dangling link,
// is reported. Only when nothing is there is the folder made.
std::optional<std::string> Util::recordingsFolderProblem(fs::path* folder) {
    auto support = applicationSupportDirectory();
    if (!support) return std::string("neither XDG_DATA_HOME nor HOME is set");
    const fs::path dir = *support / "Pelmarot" / "data";
    if (folder) *folder = dir;
    std::error_code ec;
    // A link to a folder kept elsewhere is a folder too.
    if (fs::is_directory(fs::status(dir, ec))) return std::nullopt;
    if (fs::exists(fs::symlink_status(dir, ec))) return std::string("something that is not a folder is in its place");
    if (!folders::makePrivateDirectory(dir)) return errnoText(errno);
    return std::nullopt;
}

// Always none, so appGroupRecordingFileURL is always none as well.
std::optional<fs::path> Util::appGroupRecordingDirectory() { return std::nullopt; }

std::optional<fs::path> Util::appGroupRecordingFileURL(const std::string& name) {
    auto dir = appGroupRecordingDirectory();
    if (!dir) return std::nullopt;
    // For example, name "clip" gives <dir>/clip.mp4.
    return *dir / (name + ".mp4");
}

bool Util::serializeJson(const std::optional<nlohmann::json>& dictionary, const fs::path& file) {
    if (!dictionary) return false;
    std::string bytes;
    bool ok = true;
    try {
        // dump throws a json exception for strings that are not valid UTF-8. That is treated as a
        // failure and logged the same way as a failed write.
        bytes = dictionary->dump();
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    if (ok) ok = writeFileAtomically(file, bytes);
    if (!ok) spdlog::error("Failed to serialize object to {}", file.string());
    return ok;
}

// The new copy is started before this one is asked to terminate. The launch result is only logged,
// so termination is requested even when the launch failed.
void Util::relaunchApp() {
    std::function<bool()> launch;
    std::function<void()> terminate;
    {
        std::lock_guard lock(gRelaunchMutex);
        launch = gLaunch;
        terminate = gTerminate;
    }
    spdlog::info("[App] Relaunch Pelmarot");
    const bool started = launch ? launch() : desktop::launchNewInstance();
    spdlog::info("[App] Relaunch status {}", started ? "true" : "false");
    if (terminate) {
        terminate();
    } else {
        desktop::requestTerminate();
    }
}

void Util::setRelaunchHandlers(std::function<bool()> launchNewInstance, std::function<void()> terminate) {
    std::lock_guard lock(gRelaunchMutex);
    gLaunch = std::move(launchNewInstance);
    gTerminate = std::move(terminate);
}

fs::path Util::exportManifestFile() { return folders::configDirectory() / "exported-files.json"; }

// The path is made absolute and lexically normal, so "a/./b.mp4" and "a/b.mp4" match one entry;
// links are not resolved. The fingerprint is taken before the lock to keep the file read out of
// the critical section.
void Util::recordExportedFile(const fs::path& file) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(file, ec).lexically_normal();
    if (ec) return;
    const auto fingerprint = fileFingerprint(absolute);
    std::lock_guard lock(gManifestMutex);
    auto files = readManifest();
    const auto it = std::find_if(files.begin(), files.end(), [&](const auto& e) { return e.path == absolute; });
    // A new path is appended even without a fingerprint. A known path is updated only with a
    // different, present fingerprint. Otherwise nothing is written, so a later call that finds no
    // fingerprint never erases a stored one.
    if (it == files.end()) {
        files.push_back({absolute, fingerprint});
    } else if (fingerprint && it->fingerprint != fingerprint) {
        it->fingerprint = fingerprint;
    } else {
        return;
    }
    writeManifest(files);
}

std::vector<fs::path> Util::exportedFiles() {
    std::lock_guard lock(gManifestMutex);
    std::vector<fs::path> out;
    for (auto& e : readManifest()) out.push_back(std::move(e.path));
    return out;
}

namespace {

// Whether the application may remove `file` of the manifest entry from the
// export folder `folder`: it lies inside it and is still the very file the
// application wrote.
bool isRemovableClip(const fs::path& folder, const ManifestEntry& f) {
    // A link standing at the path fails here, because symlink_status does not follow it. An entry
    // without a fingerprint never passes the last check.
    if (!isInsideFolder(folder, f.path)) return false;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(f.path, ec))) return false;
    return f.fingerprint && fileFingerprint(f.path) == f.fingerprint;
}

}  // namespace

// Applies the same test that removeExportFolder uses, without removing anything. Files outside the
// current export folder are not listed.
std::vector<fs::path> Util::removableExportedFiles(const UserDefaults& defaults) {
    auto folder = ExportLocation::current(defaults);
    if (!folder) return {};
    std::lock_guard lock(gManifestMutex);
    std::vector<fs::path> out;
    for (const auto& f : readManifest())
        if (isRemovableClip(*folder, f)) out.push_back(f.path);
    return out;
}

// Goes through every entry, keeps or drops it, removes the matching files, and then tidies the
// list and possibly the folder.
void Util::removeExportFolder(const UserDefaults& defaults) {
    auto folder = ExportLocation::current(defaults);
    if (!folder) return;
    std::lock_guard lock(gManifestMutex);
    auto files = readManifest();
    std::vector<ManifestEntry> kept;
    std::error_code ec;
    for (const auto& f : files) {
        if (!isInsideFolder(*folder, f.path)) {
            // Written into an earlier export folder: not this removal's business.
            if (fs::exists(fs::symlink_status(f.path, ec))) kept.push_back(f);
            continue;
        }
        const auto status = fs::symlink_status(f.path, ec);
        // A file inside the folder that is already gone needs no removal, and its entry is
        // dropped.
        if (!fs::exists(status)) continue;
        if (!isRemovableClip(*folder, f)) {
            // Changed since the application wrote it (or never known as
            // written), or something else stands there now: it may be the
            // user's work.
            spdlog::info("[Core] Keeping {}: it is not the file the application wrote", f.path.string());
            kept.push_back(f);
            continue;
        }
        spdlog::info("[Core] Removing the saved clip {}", f.path.string());
        // A failed removal keeps the entry, so a later call tries again.
        if (!fs::remove(f.path, ec)) kept.push_back(f);
    }
    if (kept != files) writeManifest(kept);
    // A folder the user chose stays, empty or not. The application's own
    // default folder goes when nothing is left in it.
    const auto own = folders::moviesDirectory();
    // Compares resolved paths. The default folder is the movies folder's application subfolder.
    if (!own || fs::weakly_canonical(*folder, ec) != fs::weakly_canonical(*own / "Pelmarot", ec)) return;
    // isProtectedFolder is a last guard before any folder is removed. The !ec check covers the
    // emptiness test that ran just before it.
    if (!isProtectedFolder(*folder) && fs::is_directory(*folder, ec) && fs::is_empty(*folder, ec) && !ec) {
        fs::remove(*folder, ec);
    }
}

std::optional<fs::path> imageCacheDirectory() {
    auto support = Util::applicationSupportDirectory();
    if (!support) return std::nullopt;
    // Gives the path only; nothing is created here.
    return *support / "Pelmarot" / "ImageCache";
}

void removeImageCacheFolder() {
    auto dir = imageCacheDirectory();
    if (!dir) return;
    std::error_code ec;
    // The error_code overload does not throw, and a missing folder is not an error.
    fs::remove_all(*dir, ec);
}

}  // namespace pm
