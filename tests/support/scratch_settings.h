#pragma once
// Settings for tests and benches that must hand settings in but look at none
// of them: a file of the process's own in the temporary folder, which
// nothing else reads (written only when something is set).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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
