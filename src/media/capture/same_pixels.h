#pragma once
// Whether the screen changed between two grabs, told from the grabbed pixels
// themselves, before any conversion (the grab thread's test of an unchanged
// screen).
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/x11/screen_changes.h"

namespace pm::capture_detail {

// True when the first `width` 32-bit pixels of each of the `height` rows of
// `a` and `b` are the same bytes (the bytes past a row's pixels are not
// looked at).
bool sameBgr0Pixels(const std::uint8_t* a, int aStride, const std::uint8_t* b, int bStride, int width, int height);

// The parts of a grabbed area's rows that may differ from the last converted
// grab, from the areas the X server reports drawn. The server is asked right
// after each grab; drawing between two grabs comes in the answer after the
// first of them when it came before that asking, else in the answer after the
// second. So a grab is compared over the areas reported from the answer right
// after the grab before it on, where that one was converted or showed the
// converted one's pixels (it did everywhere then: anything reported earlier
// was drawn before it).
class DrawnRows {
public:
    // The grabbed area on the root window; nothing held.
    void reset(int left, int top, int width, int height);
    // Adds areas of the root window reported drawn (their part in the area).
    void add(const std::vector<x11::ScreenArea>& areas);
    // The grab just taken was converted, or showed the converted one's pixels
    // in every part held: only `afterIt`, the areas reported right after it,
    // are held now.
    void restartWith(const std::vector<x11::ScreenArea>& afterIt);
    // Whether `grab` shows `last`'s pixels in every part held (32-bit pixels,
    // rows of `stride` bytes, the area's size).
    bool sameIn(const std::uint8_t* last, const std::uint8_t* grab, int stride) const;
    int height() const { return static_cast<int>(rows_.size()); }

private:
    int left_ = 0, top_ = 0, width_ = 0;
    std::vector<std::pair<int, int>> rows_;  // each row's columns [first, second)
};

}  // namespace pm::capture_detail
