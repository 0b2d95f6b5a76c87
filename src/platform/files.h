#pragma once
// File helpers: atomic writes and containment checks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errno_text.h"  // errnoText, for the callers of these helpers

namespace pm {

// Writes to a temporary file beside `path`, flushes it to disk and renames it
// over `path`. A failure leaves any existing file untouched. On failure the
// reason goes to `error` when given. The file is the user's alone (0600)
// unless another mode is given.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, std::string* error = nullptr,
                         unsigned mode = 0600);

// What tells one version of a file from another without reading it: its
// size and its modification time (nanoseconds). None when `path` is not a
// regular file (links are not followed).
struct FileFingerprint {
    std::uintmax_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const FileFingerprint&) const = default;
};
std::optional<FileFingerprint> fileFingerprint(const std::filesystem::path& path);

// Reads a whole file; false when it cannot be read or is not a regular file
// (a FIFO, a device or a folder is not opened for reading, nor waited on).
bool readFile(const std::filesystem::path& path, std::string& out);

// True when `path`, once resolved (symbolic links and "..", even for parts
// that do not exist yet), lies inside `folder` (or is the folder itself when
// allowSame is true).
bool isInsideFolder(const std::filesystem::path& folder, const std::filesystem::path& path, bool allowSame = false);

// Where a file is kept while it is being written: a hidden name beside it
// (".<name>.part"). Whoever writes `path` writes there and renames the file to
// `path` once it is whole, so that `path` never holds a part of a file.
std::filesystem::path partialFilePath(const std::filesystem::path& path);

// Copies `from` into a new file at `to` as a document of the user's: its mode
// is what the process's umask leaves of 0666 (never the source's), its bytes
// are written under partialFilePath(to), flushed to disk and then given the
// name `to`, which is never replaced. 0, or the errno value of the failure
// (EEXIST when `to` exists; ENOSPC or EDQUOT when the disk is full), with the
// reason in `error`; a failure leaves nothing behind.
int copyFileAsDocument(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::string* error = nullptr);

}  // namespace pm
