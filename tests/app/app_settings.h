#pragma once
// The user's settings of one test: a settings file of its own in a fresh
// folder, and the shell's reads and writes over it, handed to what is tested
// as main hands the program's.
#include <filesystem>

#include "app/user_preference.h"
#include "platform/defaults.h"
#include "support/test_util.h"

namespace pm::test {

struct AppSettings {
    std::filesystem::path file = makeTempDir("settings") / "defaults.json";
    UserDefaults defaults{file};
    UserPreference preferences{defaults};
};

}  // namespace pm::test
