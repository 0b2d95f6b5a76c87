#pragma once
// Shared formats and one-line services: the application's identity, the two
// date formats, the duration label, opening a web address and a few text
// operations.
#include <optional>
#include <string>

namespace pm {

// The application's identity, fixed at build time.
struct AppInfo {
    std::string version;           // the build's version
    std::string bundleIdentifier;  // "com.pelmarot.Pelmarot"
    std::string shortVersion;      // the version shown to users
};
const AppInfo& appInfo();

// The name of the notification that tells a login helper to quit. Linux has
// no login helper process; the name is kept for the shell's launch task.
inline constexpr const char* killLauncher = "killLauncher";

// Dates are seconds since 1970 (UTC), shown in the local time zone.
//
// The backend's date strings: "yyyy-MM-dd'T'HH:mm:ss.SSSZ", for example
// "2020-09-15T14:03:22.120+0200".
std::string formatIsoDate(double secondsSince1970);
// Parses that form (the zone may also be "Z" or "+hh:mm"); none when the text
// does not parse.
std::optional<double> parseIsoDate(const std::string& text);
// The date in file names (saved clips and pictures): "yyyy-MM-dd-HH.mm.ssz"
// in the local zone, for example "2020-09-15-14.03.22CEST".
std::string fileNameDateString(double secondsSince1970);
// The list dates: "MMM dd, yyyy" with English month abbreviations ("Sep 05, 2020").
std::string formatDisplayDate(double secondsSince1970);
// Parses that form (local midnight of the day); none when the text does not parse.
std::optional<double> parseDisplayDate(const std::string& text);

// The two shared formatters, for callers that hold a formatter.
class DateFormatter {
public:
    using Format = std::string (*)(double);
    using Parse = std::optional<double> (*)(const std::string&);
    DateFormatter(const char* pattern, Format format, Parse parse)
        : pattern_(pattern), format_(format), parse_(parse) {}
    const char* dateFormat() const { return pattern_; }
    std::string string(double secondsSince1970) const { return format_(secondsSince1970); }
    std::optional<double> date(const std::string& text) const { return parse_(text); }

private:
    const char* pattern_;
    Format format_;
    Parse parse_;
};
// "yyyy-MM-dd'T'HH:mm:ss.SSSZ" (formatIsoDate / parseIsoDate).
const DateFormatter& isoDateFormatter();
// "MMM dd, yyyy" (formatDisplayDate / parseDisplayDate).
const DateFormatter& displayDateFormatter();

// The duration label: " m:ss " or " h:mm:ss " of the whole seconds;
// " 0:00 " for no value (and for a value that is not a finite number or is
// too large to show).
std::string durationText(std::optional<double> seconds);
inline constexpr const char* kMissingDurationText = " 0:00 ";

// The shared empty text.
const std::string& emptyString();
// "name" -> "name.mp4"; the empty text stays empty.
std::string appendingMP4Extension(const std::string& text);
// Without spaces and tabs at both ends (line breaks stay); empty when
// nothing else is left.
std::string trimmedOrEmpty(const std::string& text);
// A name typed by the user made safe as one file name inside a folder: path
// separators and control characters become "-", leading dots and blanks and
// trailing blanks are dropped, and at most 240 bytes are kept (whole UTF-8
// characters). Empty when nothing is left. Cleaning a cleaned name changes
// nothing.
std::string safeFileName(const std::string& typed);

}  // namespace pm
