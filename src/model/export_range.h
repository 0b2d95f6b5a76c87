#pragma once
// The stretch of the recordings that an edit keeps.
#include <cstdint>
#include <optional>

namespace pm {

// A rectangle in fractions (0...1) of the picture: x and width of its width,
// y and height of its height; the origin is the top-left corner, y grows down.
struct CropRect {
    double x = 0;
    double y = 0;
    double width = 1;
    double height = 1;
    bool operator==(const CropRect&) const = default;
};

struct ExportRange {
    std::int64_t startIndex = 0;       // first recording of the selection in the list that travels with the range
    std::int64_t endIndex = 0;         // last recording, included
    double startTime = 0;              // seconds since 1970, inside recording startIndex
    double endTime = 0;                // inside recording endIndex
    double duration = 0;               // as the studio measured it; the render does not read it
    std::optional<CropRect> cropRect;  // none: the whole picture
};

}  // namespace pm
