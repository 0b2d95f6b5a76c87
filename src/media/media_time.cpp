/*
 * Arithmetic on rational media times (a value counted in units of 1/timescale second): conversion
 * from and to seconds, rescaling with rounding to nearest, sums and differences in the larger
 * timescale, and exact comparison.
 */
#include "media/media_time.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace pm {

MediaTime MediaTime::withSeconds(double seconds, std::int32_t timescale) {
    // A timescale of zero or less falls back to kDefaultTimescale, and NaN or infinite seconds
    // give zero.
    if (timescale <= 0) timescale = kDefaultTimescale;
    if (!std::isfinite(seconds)) return MediaTime{0, timescale};
    return MediaTime{static_cast<std::int64_t>(std::llround(seconds * timescale)), timescale};
}

double MediaTime::seconds() const {
    if (timescale <= 0) return 0;
    return static_cast<double>(value) / static_cast<double>(timescale);
}

MediaTime MediaTime::convertedTo(std::int32_t newTimescale) const {
    if (newTimescale == timescale) return *this;
    // value * new / old, rounded to nearest, in 128-bit to avoid overflow.
    const __int128 num = static_cast<__int128>(value) * newTimescale;
    const __int128 den = timescale;
    __int128 q = num / den;
    const __int128 r = num % den;
    // Rounds halves away from zero: 1/3 to timescale 2 gives num 2, q 0, r 2, and 2·2 ≥ 3 makes q
    // 1.
    if (2 * (r < 0 ? -r : r) >= den) q += (num < 0 ? -1 : 1);
    return MediaTime{static_cast<std::int64_t>(q), newTimescale};
}

std::string MediaTime::description() const {
    std::ostringstream s;
    s << "{" << value << "/" << timescale << " = " << seconds() << "}";
    return s.str();
}

MediaTime operator+(const MediaTime& a, const MediaTime& b) {
    // Each operand is rescaled to the larger timescale, rounding to nearest.
    const std::int32_t ts = std::max(a.timescale, b.timescale);
    return MediaTime{a.convertedTo(ts).value + b.convertedTo(ts).value, ts};
}

MediaTime operator-(const MediaTime& a, const MediaTime& b) {
    const std::int32_t ts = std::max(a.timescale, b.timescale);
    return MediaTime{a.convertedTo(ts).value - b.convertedTo(ts).value, ts};
}

int compare(const MediaTime& a, const MediaTime& b) {
    // Cross-multiplying compares without rounding: 1/2 against 2/4 gives 4 and 4, so 0.
    const __int128 l = static_cast<__int128>(a.value) * b.timescale;
    const __int128 r = static_cast<__int128>(b.value) * a.timescale;
    return l < r ? -1 : (l > r ? 1 : 0);
}

}  // namespace pm
