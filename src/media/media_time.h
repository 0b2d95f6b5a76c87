#pragma once
// Media times: a rational number of seconds (value / timescale), the form cut
// points and composition times take. Cut points use the timescale 600.
#include <cstdint>
#include <string>

namespace pm {

struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 600;

    static constexpr std::int32_t kDefaultTimescale = 600;

    // Seconds rounded to the nearest tick of the timescale (halves away from zero).
    static MediaTime withSeconds(double seconds, std::int32_t timescale = kDefaultTimescale);
    static MediaTime zero(std::int32_t timescale = kDefaultTimescale) { return MediaTime{0, timescale}; }

    double seconds() const;
    // The same time at another timescale, rounded to the nearest tick.
    MediaTime convertedTo(std::int32_t newTimescale) const;
    std::string description() const;  // "{value/timescale = seconds}"
};

// Sum and difference; exact when both have the same timescale, otherwise taken
// at the larger of the two timescales.
MediaTime operator+(const MediaTime& a, const MediaTime& b);
MediaTime operator-(const MediaTime& a, const MediaTime& b);
int compare(const MediaTime& a, const MediaTime& b);
inline bool operator==(const MediaTime& a, const MediaTime& b) { return compare(a, b) == 0; }
inline bool operator<(const MediaTime& a, const MediaTime& b) { return compare(a, b) < 0; }
inline bool operator<=(const MediaTime& a, const MediaTime& b) { return compare(a, b) <= 0; }
inline bool operator>(const MediaTime& a, const MediaTime& b) { return compare(a, b) > 0; }
inline bool operator>=(const MediaTime& a, const MediaTime& b) { return compare(a, b) >= 0; }

}  // namespace pm
