#pragma once
// Whether the screen changed between two grabs, told from the grabbed pixels
// themselves, before any conversion (the grab thread's test of an unchanged
// screen).
#include <cstdint>

namespace pm::capture_detail {

// True when the first `width` 32-bit pixels of each of the `height` rows of
// `a` and `b` are the same bytes (the bytes past a row's pixels are not
// looked at).
bool sameBgr0Pixels(const std::uint8_t* a, int aStride, const std::uint8_t* b, int bStride, int width, int height);

}  // namespace pm::capture_detail
