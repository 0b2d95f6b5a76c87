/*
 * Names clip files: a stem from the typed name or a dated default, and a path in a folder that
 * nothing holds yet.
 */
#include "model/clip_name.h"

#include "support/formats.h"

namespace pm {

std::string clipFileStem(const std::string& typed, double when) {
    std::string stem = safeFileName(trimmedOrEmpty(typed));
    if (stem.empty()) stem = "Pelmarot-clip-" + fileNameDateString(when);
    return stem;
}

std::filesystem::path uniqueFileIn(const std::filesystem::path& folder, const std::string& name,
                                   const std::set<std::filesystem::path>& reserved) {
    namespace fs = std::filesystem;
    const fs::path base(name);
    fs::path candidate = folder / base;
    std::error_code ec;
    // With "clip.mp4" taken and "clip 2.mp4" free, gives "clip 2.mp4"; with `ec`, a path whose
    // check fails counts as free.
    for (int n = 2; fs::exists(candidate, ec) || fs::is_symlink(candidate, ec) || reserved.count(candidate); ++n)
        candidate = folder / (base.stem().string() + " " + std::to_string(n) + base.extension().string());
    return candidate;
}

}  // namespace pm
