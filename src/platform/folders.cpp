#include "platform/folders.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace pm::folders {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> home() {
    const char* h = std::getenv("HOME");
    if (h && *h) return fs::path(h);
    return std::nullopt;
}

std::optional<fs::path> xdg(const char* var, const char* fallbackUnderHome) {
    const char* v = std::getenv(var);
    if (v && *v && fs::path(v).is_absolute()) return fs::path(v);
    if (auto h = home()) return *h / fallbackUnderHome;
    return std::nullopt;
}

fs::path orTemp(std::optional<fs::path> p, const char* leaf) {
    if (p) return *p;
    return temporaryDirectory() / leaf;
}

}  // namespace

std::optional<fs::path> applicationSupportDirectory() { return xdg("XDG_DATA_HOME", ".local/share"); }

fs::path configDirectory() { return orTemp(xdg("XDG_CONFIG_HOME", ".config"), "pelmarot-config") / "Pelmarot"; }

fs::path logDirectory() { return orTemp(xdg("XDG_STATE_HOME", ".local/state"), "pelmarot-state") / "Pelmarot" / "logs"; }

fs::path cacheDirectory() { return orTemp(xdg("XDG_CACHE_HOME", ".cache"), "pelmarot-cache") / "Pelmarot"; }

fs::path temporaryDirectory() {
    const char* t = std::getenv("TMPDIR");
    if (t && *t) return fs::path(t);
    return fs::path("/tmp");
}

std::optional<fs::path> moviesDirectory() {
    if (const char* v = std::getenv("XDG_VIDEOS_DIR"); v && *v) return fs::path(v);
    auto h = home();
    // user-dirs.dirs holds lines like XDG_VIDEOS_DIR="$HOME/Videos".
    if (auto cfg = xdg("XDG_CONFIG_HOME", ".config")) {
        std::ifstream in(*cfg / "user-dirs.dirs");
        std::string line;
        while (std::getline(in, line)) {
            const std::string key = "XDG_VIDEOS_DIR=";
            if (line.rfind(key, 0) != 0) continue;
            std::string value = line.substr(key.size());
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            if (value.rfind("$HOME", 0) == 0) {
                if (!h) return std::nullopt;
                value = h->string() + value.substr(5);
            }
            if (!value.empty() && fs::path(value).is_absolute()) return fs::path(value);
        }
    }
    if (h) return *h / "Videos";
    return std::nullopt;
}

}  // namespace pm::folders
