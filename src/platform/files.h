#pragma once
// File helpers: atomic writes and containment checks.
#include <filesystem>
#include <string>
#include <string_view>

namespace pm {

// Writes to a temporary file beside `path`, flushes it to disk and renames it
// over `path`. A failure leaves any existing file untouched. On failure the
// reason goes to `error` when given.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, std::string* error = nullptr);

// Reads a whole file; false when it cannot be read.
bool readFile(const std::filesystem::path& path, std::string& out);

// True when `path`, once resolved (symbolic links and "..", even for parts
// that do not exist yet), lies inside `folder` (or is the folder itself when
// allowSame is true).
bool isInsideFolder(const std::filesystem::path& folder, const std::filesystem::path& path, bool allowSame = false);

}  // namespace pm
