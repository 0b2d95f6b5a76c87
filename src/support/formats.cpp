/*
 * Formats and parses the program's dates (ISO timestamps with milliseconds and zone offset,
 * file-name stamps, "Mon dd, yyyy" display dates), renders durations and app version info, and
 * tidies user-typed file names. Every formatter converts through localTime, so each output is in
 * the local zone. The parsers read fixed-width fields with digits, check them with validDate, and
 * refuse any trailing text. The two DateFormatter singletons pair each pattern with its format and
 * parse functions.
 */
#include "support/formats.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>


#ifndef PELMAROT_VERSION
#define PELMAROT_VERSION "0.0.0"
#endif
#ifndef PELMAROT_SHORT_VERSION
#define PELMAROT_SHORT_VERSION PELMAROT_VERSION
#endif
#ifndef PELMAROT_BUNDLE_ID
#define PELMAROT_BUNDLE_ID "com.pelmarot.Pelmarot"
#endif

namespace pm {
namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool localTime(double secondsSince1970, std::tm& out, double& wholeSeconds) {
    if (!std::isfinite(secondsSince1970)) return false;
    // Flooring rather than truncating keeps negative times on the earlier second, e.g. -0.5
    // becomes -1; non-finite input fails before any conversion.
    wholeSeconds = std::floor(secondsSince1970);
    const std::time_t t = static_cast<std::time_t>(wholeSeconds);
    return localtime_r(&t, &out) != nullptr;
}

// Reads exactly `n` digits at `p`.
bool digits(const char*& p, int n, int& value) {
    value = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        value = value * 10 + (p[i] - '0');
    }
    p += n;
    return true;
}

bool validDate(int year, int month, int day) {
    // February allows 29 here so that the leap check below can decide it: 2000 passes, 1900
    // (divisible by 100, not by 400) fails.
    static const int days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    if (day > days[month - 1]) return false;
    if (month == 2 && day == 29) {
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        if (!leap) return false;
    }
    return true;
}

}  // namespace

const AppInfo& appInfo() {
    static const AppInfo info{PELMAROT_VERSION, PELMAROT_BUNDLE_ID, PELMAROT_SHORT_VERSION};
    return info;
}

std::string formatIsoDate(double secondsSince1970) {
    // Beyond 1e15 seconds, multiplying by 1000 could leave the range llround can return in a long
    // long, so such values give an empty string.
    if (!std::isfinite(secondsSince1970) || std::fabs(secondsSince1970) > 1e15) return {};
    // Whole milliseconds, so that x.120 stored as x.1199999 still shows .120.
    const long long totalMillis = std::llround(secondsSince1970 * 1000.0);
    long long wholeSeconds = totalMillis / 1000;
    int millis = static_cast<int>(totalMillis % 1000);
    // Integer division truncates toward zero: -1.5 s gives -1500 ms, that is -1 s and -500 ms,
    // corrected to -2 s plus 500 ms.
    if (millis < 0) {
        millis += 1000;
        wholeSeconds -= 1;
    }
    std::tm tm{};
    double whole = 0;
    if (!localTime(static_cast<double>(wholeSeconds), tm, whole)) return {};
    // tm_gmtoff is seconds east of UTC; -19800 prints as "-0530".
    const long offset = tm.tm_gmtoff;
    const long absOffset = offset < 0 ? -offset : offset;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, offset < 0 ? '-' : '+',
                  static_cast<int>(absOffset / 3600 % 100), static_cast<int>((absOffset / 60) % 60));
    return buf;
}

std::optional<double> parseIsoDate(const std::string& text) {
    const char* p = text.c_str();
    int year, month, day, hour, minute, second;
    // The || chain stops at the first failed check, so each `*p++` runs only after the field
    // before it was read; the seconds must be followed by a '.' and a fraction.
    if (!digits(p, 4, year) || *p++ != '-' || !digits(p, 2, month) || *p++ != '-' || !digits(p, 2, day) ||
        *p++ != 'T' || !digits(p, 2, hour) || *p++ != ':' || !digits(p, 2, minute) || *p++ != ':' ||
        !digits(p, 2, second) || *p++ != '.') {
        return std::nullopt;
    }
    // Fraction: one digit or more.
    double fraction = 0, scale = 0.1;
    int fractionDigits = 0;
    while (*p >= '0' && *p <= '9') {
        // ".25" adds 0.2 and then 0.05.
        fraction += (*p - '0') * scale;
        scale /= 10;
        ++p;
        ++fractionDigits;
    }
    if (fractionDigits == 0) return std::nullopt;
    long offset = 0;
    if (*p == 'Z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        const int sign = *p++ == '-' ? -1 : 1;
        int oh, om;
        if (!digits(p, 2, oh)) return std::nullopt;
        // The offset's colon is optional, so "+05:30" and "+0530" are both accepted; 'Z' means
        // offset zero.
        if (*p == ':') ++p;
        if (!digits(p, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset = sign * (oh * 3600L + om * 60L);
    } else {
        return std::nullopt;
    }
    // The second test catches a NUL inside the string that ended parsing before its real end.
    if (*p != '\0' || p != text.c_str() + text.size()) return std::nullopt;
    // A second of 60 is accepted, so a leap second parses; timegm carries it into the next minute.
    if (!validDate(year, month, day) || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const std::time_t utc = timegm(&tm);
    // The fields are read as UTC, then the offset is subtracted: 10:00+02:00 gives 08:00 UTC.
    return static_cast<double>(utc - offset) + fraction;
}

std::string fileNameDateString(double secondsSince1970) {
    std::tm local{};
    double whole = 0;
    if (!localTime(secondsSince1970, local, whole)) return {};
    char buf[64];
    // %Z appends the local zone's abbreviation after the seconds.
    std::strftime(buf, sizeof buf, "%Y-%m-%d-%H.%M.%S%Z", &local);
    return buf;
}

std::string formatDisplayDate(double secondsSince1970) {
    std::tm tm{};
    double whole = 0;
    if (!localTime(secondsSince1970, tm, whole)) return {};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %02d, %04d", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900);
    return buf;
}

std::optional<double> parseDisplayDate(const std::string& text) {
    // "Mmm dd, yyyy" is exactly 12 characters; the month must match one of kMonths exactly, case
    // included.
    if (text.size() != 12) return std::nullopt;
    int month = -1;
    for (int i = 0; i < 12; ++i) {
        if (text.compare(0, 3, kMonths[i]) == 0) month = i;
    }
    const char* p = text.c_str() + 3;
    int day, year;
    if (month < 0 || *p++ != ' ' || !digits(p, 2, day) || *p++ != ',' || *p++ != ' ' || !digits(p, 4, year)) {
        return std::nullopt;
    }
    if (!validDate(year, month + 1, day)) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    // With tm_isdst -1, mktime decides daylight saving itself, so the result is local midnight of
    // that day.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<double>(t);
}

const DateFormatter& isoDateFormatter() {
    static const DateFormatter f("yyyy-MM-dd'T'HH:mm:ss.SSSZ", &formatIsoDate, &parseIsoDate);
    return f;
}

const DateFormatter& displayDateFormatter() {
    static const DateFormatter f("MMM dd, yyyy", &formatDisplayDate, &parseDisplayDate);
    return f;
}

std::string durationText(std::optional<double> seconds) {
    // Truncates toward zero and pads with a space on each side: 3725.9 gives " 1:02:05 ", 65 gives
    // " 1:05 ".
    if (!seconds || !std::isfinite(*seconds) || std::fabs(*seconds) >= 9.2e18) return kMissingDurationText;
    const long long s = static_cast<long long>(std::trunc(*seconds));
    char buf[64];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, " %lld:%02lld:%02lld ", s / 3600, s / 60 - (s / 3600) * 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, " %lld:%02lld ", s / 60, s % 60);
    }
    return buf;
}

const std::string& emptyString() {
    static const std::string empty;
    return empty;
}

std::string appendingMP4Extension(const std::string& text) {
    // An empty name stays empty instead of becoming a bare ".mp4".
    if (text.empty()) return text;
    return text + ".mp4";
}

std::string trimmedOrEmpty(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    // Text of only spaces and tabs gives the shared empty string.
    if (first == std::string::npos) return emptyString();
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string safeFileName(const std::string& typed) {
    constexpr std::size_t kMaxBytes = 240;
    std::string out;
    // Slashes, backslashes, control characters and DEL become '-'; leading dots, spaces and tabs
    // are then stripped, so the name cannot start with a dot.
    for (unsigned char c : typed) out += (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) ? '-' : static_cast<char>(c);
    const auto b = out.find_first_not_of(". \t");
    if (b == std::string::npos) return {};
    out = out.substr(b);
    if (out.size() > kMaxBytes) {
        // Cut before a character, never inside one (continuation bytes are 10xxxxxx).
        std::size_t cut = kMaxBytes;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    // Trailing blanks are removed after the cut, so the result can end up empty.
    const auto e = out.find_last_not_of(" \t");
    if (e == std::string::npos) return {};
    out.resize(e + 1);
    return out;
}

}  // namespace pm
