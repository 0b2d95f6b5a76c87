#pragma once
// Where the application keeps its files, after the XDG base-directory rules.
#include <filesystem>
#include <optional>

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

}  // namespace pm::folders
