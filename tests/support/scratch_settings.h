#pragma once
// Settings for tests and benches that must hand settings in but look at none
// of them: a file of the process's own in the temporary folder, which
// nothing else reads (written only when something is set).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/defaults.h"

namespace pm::test {

inline UserDefaults& scratchSettings() {
    static auto* settings = [] {
        const char* tmp = std::getenv("TMPDIR");
        const std::filesystem::path base = tmp && *tmp ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
        return new UserDefaults(base / ("pelmarot-scratch-settings-" + std::to_string(::getpid())) / "defaults.json");
    }();
    return *settings;
}

}  // namespace pm::test

namespace pm::test {

// The settings a test's fixture shares with what it hands them to (the
// backend fixture's address of its server, for one): the settings folder of
// the test's own home until a test points them at another file.
namespace detail {
inline std::unique_ptr<UserDefaults>& sharedSettingsSlot() {
    static std::unique_ptr<UserDefaults> slot;
    return slot;
}
}  // namespace detail

inline UserDefaults& sharedSettings() {
    auto& slot = detail::sharedSettingsSlot();
    if (!slot) {
        const char* config = std::getenv("XDG_CONFIG_HOME");
        const char* home = std::getenv("HOME");
        const std::filesystem::path folder = config && *config ? std::filesystem::path(config)
                                             : home && *home   ? std::filesystem::path(home) / ".config"
                                                               : std::filesystem::path("/tmp");
        slot = std::make_unique<UserDefaults>(folder / "Pelmarot" / "defaults.json");
    }
    return *slot;
}

// Points sharedSettings() at another file.
inline void resetSharedSettings(const std::filesystem::path& file) {
    detail::sharedSettingsSlot() = std::make_unique<UserDefaults>(file);
}

}  // namespace pm::test
