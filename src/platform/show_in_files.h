#pragma once
// "Show in Files": a saved clip shown in the desktop's file manager. A file
// manager on the session bus (org.freedesktop.FileManager1) shows the file
// selected in its folder; without one, the folder is opened with xdg-open,
// which picks the desktop's handler of folders. When neither can show it,
// `failed` gets the text that tells the user where the file is.
#include <QString>

#include <filesystem>
#include <functional>

namespace pm {

// `folder` true: `path` is a folder to open; false: a file to show in its
// folder. Returns at once; `failed` runs later on the main thread, at most once.
void showInFiles(const std::filesystem::path& path, bool folder, std::function<void(const QString& message)> failed);

// The text `failed` gets for `path`.
QString showInFilesFailureText(const std::filesystem::path& path, bool folder);

}  // namespace pm
