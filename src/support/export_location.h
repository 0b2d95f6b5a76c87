#pragma once
// The export folder: where saved clips go. Stored under
// "exportDefaultLocationBookmark" as the UTF-8 bytes of an absolute folder
// path; without a stored folder it is "Pelmarot" in the user's videos folder.
#include <filesystem>
#include <optional>

#include "platform/defaults.h"

namespace pm {

class ExportLocation {
public:
    ExportLocation() = delete;
    static constexpr const char* kBookmarkKey = "exportDefaultLocationBookmark";

    // The folder stored in `defaults`; none when the stored value no longer
    // leads to an existing folder. Without a stored value: defaultFolder().
    static std::optional<std::filesystem::path> current(const UserDefaults& defaults);
    // Stores the folder in `defaults` (none removes the stored one). A folder
    // that does not exist (or is not absolute) is not stored: false, and the
    // previous value stays.
    static bool store(UserDefaults& defaults, const std::optional<std::filesystem::path>& folder);
    // <videos folder>/Pelmarot, made when missing (a failure is ignored); none
    // without a videos folder.
    static std::optional<std::filesystem::path> defaultFolder();
};

}  // namespace pm
