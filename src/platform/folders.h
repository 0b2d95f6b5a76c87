#pragma once
// Where the application keeps its files, after the XDG base-directory rules.
#include <filesystem>
#include <optional>
#include <string>

namespace pm::folders {

// $XDG_DATA_HOME, else ~/.local/share. Stands where a Mac keeps
// "Application Support". None when neither the variable nor HOME is set.
std::optional<std::filesystem::path> applicationSupportDirectory();
// $XDG_CONFIG_HOME/Pelmarot: the settings file.
std::filesystem::path configDirectory();
// $XDG_STATE_HOME/Pelmarot/logs: the rolling log files.
std::filesystem::path logDirectory();
// The user's videos folder (XDG_VIDEOS_DIR from user-dirs.dirs, else ~/Videos).
std::optional<std::filesystem::path> moviesDirectory();
// $XDG_CACHE_HOME/Pelmarot.
std::filesystem::path cacheDirectory();
// The temporary folder ($TMPDIR, else /tmp).
std::filesystem::path temporaryDirectory();

// The application's private data (settings, the library store, recordings,
// logs, analytics, crash reports) is for the user alone: its folders are
// 0700 and its files 0600.
inline constexpr unsigned kPrivateFolderMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Makes `dir` with every missing folder above it, each new one 0700 (as the
// XDG base-directory rules ask), and sets `dir` itself to 0700. Folders that
// already existed above it are left as they are. False when `dir` cannot be
// made, or is no folder of the user's own (a link, another account's folder)
// or cannot be made 0700: nothing of the user's belongs there.
bool makePrivateDirectory(const std::filesystem::path& dir);
// Whether `dir` itself (not followed if a link) is a folder of the user's
// own that only the user may use (0700).
bool isPrivateDirectory(const std::filesystem::path& dir);

// Where the program keeps what lives only while it runs (the web sign-in's
// hand-over page): $XDG_RUNTIME_DIR when it is a
// folder of the user's own, 0700 and writable, as the XDG rules ask; else
// "run" in the program's own state folder (made 0700). No folder when
// neither can be had.
struct RuntimeFolder {
    std::optional<std::filesystem::path> folder;
    bool isRuntime = false;     // the folder is $XDG_RUNTIME_DIR
    std::string whyNotRuntime;  // why not, for the log
};
RuntimeFolder runtimeDirectory();

// The application's own folders (the "Pelmarot" folders under the data,
// configuration, state and cache homes), with everything in them, are
// narrowed to the user alone: files left readable by others (by an earlier
// version) become 0600 and folders 0700. Links are not followed. Only group
// and other permissions are removed.
void securePrivateFolders();

}  // namespace pm::folders
