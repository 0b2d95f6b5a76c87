/*
 * Works out where the application keeps its files from the XDG environment variables, falling back
 * to HOME and then to the temporary folder, and makes and checks folders meant for the user alone.
 * xdg takes a variable only when it is set and absolute, else the given place under HOME; orTemp
 * puts a missing home under temporaryDirectory instead. makePrivateDirectory builds each level at
 * 0700 and ends with isPrivateDirectory's verdict. runtimeDirectory tests $XDG_RUNTIME_DIR step by
 * step, keeping the first failed test as its reason, then falls back to a folder of its own;
 * securePrivateFolders strips group and other bits across the application's folders.
 */
#include "platform/folders.h"

#include "platform/errno_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace pm::folders {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> home() {
    const char* h = std::getenv("HOME");
    if (h && *h) return fs::path(h);
    return std::nullopt;
}

// A relative value is ignored: XDG_CONFIG_HOME=cfg with HOME=/home/u gives /home/u/.config.
std::optional<fs::path> xdg(const char* var, const char* fallbackUnderHome) {
    const char* v = std::getenv(var);
    if (v && *v && fs::path(v).is_absolute()) return fs::path(v);
    if (auto h = home()) return *h / fallbackUnderHome;
    return std::nullopt;
}

// With no home at all, configDirectory becomes e.g. /tmp/pelmarot-config/Pelmarot when TMPDIR is
// unset.
fs::path orTemp(std::optional<fs::path> p, const char* leaf) {
    if (p) return *p;
    return temporaryDirectory() / leaf;
}

}  // namespace

std::optional<fs::path> applicationSupportDirectory() { return xdg("XDG_DATA_HOME", ".local/share"); }

fs::path configDirectory() { return orTemp(xdg("XDG_CONFIG_HOME", ".config"), "pelmarot-config") / "Pelmarot"; }

fs::path logDirectory() {
    return orTemp(xdg("XDG_STATE_HOME", ".local/state"), "pelmarot-state") / "Pelmarot" / "logs";
}

fs::path cacheDirectory() { return orTemp(xdg("XDG_CACHE_HOME", ".cache"), "pelmarot-cache") / "Pelmarot"; }

fs::path temporaryDirectory() {
    const char* t = std::getenv("TMPDIR");
    if (t && *t) return fs::path(t);
    return fs::path("/tmp");
}

std::optional<fs::path> moviesDirectory() {
    // The environment variable is taken as it stands, without the absolute-path test that values
    // read from the file get.
    if (const char* v = std::getenv("XDG_VIDEOS_DIR"); v && *v) return fs::path(v);
    auto h = home();
    // user-dirs.dirs holds lines like XDG_VIDEOS_DIR="$HOME/Videos".
    if (auto cfg = xdg("XDG_CONFIG_HOME", ".config")) {
        std::ifstream in(*cfg / "user-dirs.dirs");
        std::string line;
        while (std::getline(in, line)) {
            const std::string key = "XDG_VIDEOS_DIR=";
            // A prefix test: commented-out or indented lines do not match.
            if (line.rfind(key, 0) != 0) continue;
            std::string value = line.substr(key.size());
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            // "$HOME/Videos" becomes HOME plus "/Videos", as substr(5) drops the five characters
            // of "$HOME".
            if (value.rfind("$HOME", 0) == 0) {
                if (!h) return std::nullopt;
                value = h->string() + value.substr(5);
            }
            // An empty or relative value is skipped and the search goes on; the first absolute one
            // wins.
            if (!value.empty() && fs::path(value).is_absolute()) return fs::path(value);
        }
    }
    if (h) return *h / "Videos";
    return std::nullopt;
}

bool makePrivateDirectory(const fs::path& dir) {
    if (dir.empty()) return false;
    fs::path at;
    // Normalising first removes "." and ".." parts; the empty part a trailing slash leaves and the
    // root are not made.
    for (const auto& part : dir.lexically_normal()) {
        at /= part;
        if (part.empty() || part == at.root_path()) continue;
        // EEXIST is accepted at every level, the last included; whether what exists is fit is
        // judged below.
        if (::mkdir(at.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return false;
    }
    // The folder itself must be the user's own (not a link, not another
    // account's folder made first under a shared parent) and end up 0700.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    // Only the owner may change a mode, so chmod is tried only on the user's own folder; anything
    // else is refused by isPrivateDirectory.
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != kPrivateFolderMode &&
        ::chmod(dir.c_str(), kPrivateFolderMode) != 0)
        return false;
    return isPrivateDirectory(dir);
}

bool isPrivateDirectory(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        // errno is set so that a caller can report the refusal like any failed call.
        errno = S_ISDIR(st.st_mode) ? EPERM : ENOTDIR;
        return false;
    }
    if ((st.st_mode & 07777) != kPrivateFolderMode) {
        errno = EPERM;
        return false;
    }
    return true;
}

RuntimeFolder runtimeDirectory() {
    RuntimeFolder out;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) {
        out.whyNotRuntime = "XDG_RUNTIME_DIR is not set";
    } else if (*runtime != '/') {
        out.whyNotRuntime = std::string("XDG_RUNTIME_DIR (") + runtime + ") is no absolute path";
    } else {
        struct stat st {};
        if (::lstat(runtime, &st) != 0) {
            out.whyNotRuntime = std::string("XDG_RUNTIME_DIR (") + runtime + ") cannot be reached: " + errnoText(errno);
        } else if (!S_ISDIR(st.st_mode)) {
            out.whyNotRuntime = std::string("XDG_RUNTIME_DIR (") + runtime + ") is no folder";
        } else if (st.st_uid != ::geteuid()) {
            out.whyNotRuntime = std::string("XDG_RUNTIME_DIR (") + runtime + ") belongs to another account (uid " +
                                std::to_string(st.st_uid) + ")";
        } else if ((st.st_mode & 07777) != kPrivateFolderMode) {
            char mode[8];
            // Four octal digits, e.g. "0755"; the buffer holds them and the terminator.
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            out.whyNotRuntime = std::string("XDG_RUNTIME_DIR (") + runtime + ") is " + mode + ", not 0700";
        } else if (::access(runtime, W_OK) != 0) {
            out.whyNotRuntime = std::string("XDG_RUNTIME_DIR (") + runtime + ") cannot be written: " + errnoText(errno);
        } else {
            out.folder = fs::path(runtime);
            out.isRuntime = true;
            return out;
        }
    }
    // The state home's "Pelmarot/run"; whyNotRuntime keeps its reason even when this folder is
    // used, and folder stays empty when it cannot be made.
    const fs::path own = logDirectory().parent_path() / "run";
    if (makePrivateDirectory(own) && ::access(own.c_str(), W_OK) == 0) out.folder = own;
    return out;
}

namespace {

// Removes the group and other bits of `path` (not following a link).
void narrow(const fs::path& path, bool folder) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return;
    // The 07700 mask keeps the owner's and the special bits: 0644 becomes 0600, 0755 becomes 0700.
    if ((st.st_mode & 077) == 0) return;
    ::chmod(path.c_str(), st.st_mode & 07700);
}

}  // namespace

void securePrivateFolders() {
    // The logs folder's parent, so the whole state folder (its run folder too) is narrowed.
    std::vector<fs::path> roots{configDirectory(), logDirectory().parent_path(), cacheDirectory()};
    if (auto support = applicationSupportDirectory()) roots.push_back(*support / "Pelmarot");
    for (const auto& root : roots) {
        std::error_code ec;
        // A root that is a link, or cannot be examined, is skipped.
        if (!fs::is_directory(fs::symlink_status(root, ec))) continue;
        narrow(root, true);
        // The walk does not enter linked folders, and the first error it meets ends the walk of
        // that root.
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // Entries that are links are neither narrowed nor entered.
            const auto status = it->symlink_status(ec);
            if (fs::is_directory(status))
                narrow(it->path(), true);
            else if (fs::is_regular_file(status))
                narrow(it->path(), false);
        }
    }
}

}  // namespace pm::folders
