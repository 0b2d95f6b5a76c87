#pragma once
// The clip's name, decided once: the studio names the file it hands to the
// export queue with it, and the queue cleans whatever name it is given with
// it, so a name the studio made passes the queue unchanged.
#include <filesystem>
#include <set>
#include <string>

namespace pm {

// The file name (without ".mp4") of a clip called `typed`: blanks at both
// ends dropped and cleaned by safeFileName (support/formats.h); when nothing
// is left, "Pelmarot-clip-" + the date of `when` (seconds since 1970).
std::string clipFileStem(const std::string& typed, double when);

// `folder`/`name`, or when that name is taken, the first of "<stem> 2<ext>",
// "<stem> 3<ext>"... that is not, so that nothing is replaced. A name is
// taken by a file, by a path in `reserved`, and by a link, also one whose
// target is gone (a file written there would go through it).
std::filesystem::path uniqueFileIn(const std::filesystem::path& folder, const std::string& name,
                                   const std::set<std::filesystem::path>& reserved = {});

}  // namespace pm
