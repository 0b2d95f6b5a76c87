#include "model/clip_name.h"

#include "support/formats.h"

namespace pm {

std::string clipFileStem(const std::string& typed, double when) {
    std::string stem = safeFileName(trimmedOrEmpty(typed));
    if (stem.empty()) stem = "Pelmarot-clip-" + fileNameDateString(when);
    return stem;
}

}  // namespace pm
