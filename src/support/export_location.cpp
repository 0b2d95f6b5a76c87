#include "support/export_location.h"

#include <string>

#include "platform/defaults.h"
#include "platform/folders.h"

namespace pm {
namespace fs = std::filesystem;

std::optional<fs::path> ExportLocation::current(const UserDefaults& defaults) {
    auto object = defaults.object(kBookmarkKey);
    const Bytes* bytes = object ? std::get_if<Bytes>(&*object) : nullptr;
    if (!bytes) return defaultFolder();
    const fs::path folder(std::string(bytes->begin(), bytes->end()));
    std::error_code ec;
    if (folder.empty() || !folder.is_absolute() || !fs::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

bool ExportLocation::store(UserDefaults& defaults, const std::optional<fs::path>& folder) {
    if (!folder) {
        defaults.remove(kBookmarkKey);
        return true;
    }
    std::error_code ec;
    if (!folder->is_absolute() || !fs::is_directory(*folder, ec)) return false;
    fs::path normal = folder->lexically_normal();
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    const std::string text = normal.string();
    defaults.set(kBookmarkKey, Bytes(text.begin(), text.end()));
    return true;
}

std::optional<fs::path> ExportLocation::defaultFolder() {
    auto movies = folders::moviesDirectory();
    if (!movies) return std::nullopt;
    const fs::path folder = *movies / "Pelmarot";
    std::error_code ec;
    if (!fs::exists(folder, ec)) fs::create_directories(folder, ec);
    return folder;
}

}  // namespace pm
