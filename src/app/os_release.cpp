/*
 * Gives the Mac release name for a minor version from a fixed table, and reads os-release text as
 * KEY=value lines, preferring PRETTY_NAME over NAME.
 */
#include "app/os_release.h"

#include <array>
#include <sstream>

#include "platform/files.h"

namespace pm {

std::optional<std::string> macReleaseNameForMinorVersion(int minor) {
    static const std::array<const char*, 16> names = {
        "Kodiak",        "Puma",      "Jaguar",   "Panther",    "Tiger",  "Leopard",     "Snow Leopard", "Lion",
        "Mountain Lion", "Mavericks", "Yosemite", "El Capitan", "Sierra", "High Sierra", "Mojave",       "Catalina"};
    // Checked before indexing, since the table holds exactly 16 names.
    if (minor < 0 || minor > 15) return std::nullopt;
    return std::string(names[static_cast<std::size_t>(minor)]);
}

std::optional<std::string> releaseNameFromOsRelease(const std::string& text) {
    std::optional<std::string> pretty, name;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        // Strips one pair of matching quotes: NAME="Example OS" gives Example OS; a value with
        // mismatched quotes is kept as written.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        // An empty value is skipped, so an empty PRETTY_NAME falls back to NAME; for a repeated
        // key the last line wins.
        if (value.empty()) continue;
        if (key == "PRETTY_NAME") pretty = value;
        if (key == "NAME") name = value;
    }
    return pretty ? pretty : name;
}

std::optional<std::string> osReleaseName() {
    std::string text;
    // The second path is read only when reading the first fails.
    if (readFile("/etc/os-release", text) || readFile("/usr/lib/os-release", text))
        return releaseNameFromOsRelease(text);
    return std::nullopt;
}

}  // namespace pm
