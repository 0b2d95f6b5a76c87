#pragma once
// The clip's name, decided once: the studio names the file it hands to the
// export queue with it, and the queue cleans whatever name it is given with
// it, so a name the studio made passes the queue unchanged.
#include <string>

namespace pm {

// The file name (without ".mp4") of a clip called `typed`: blanks at both
// ends dropped and cleaned by safeFileName (support/formats.h); when nothing
// is left, "Pelmarot-clip-" + the date of `when` (seconds since 1970).
std::string clipFileStem(const std::string& typed, double when);

}  // namespace pm
