#pragma once
// The user's settings of one test: a settings file of its own in a fresh
// folder, and the shell's reads and writes over it (posting in the test's own
// notification centre), handed to what is tested as main hands the program's.
#include <filesystem>
#include <memory>

#include "app/user_preference.h"
#include "platform/defaults.h"
#include "platform/notifications.h"
#include "support/test_util.h"

namespace pm::test {

struct AppSettings {
    std::filesystem::path file = makeTempDir("settings") / "defaults.json";
    UserDefaults defaults{file};
    // The centre the settings' setters post in; tests hand the same one to
    // what observes them.
    std::shared_ptr<NotificationCenter> center = NotificationCenter::make();
    UserPreference preferences{defaults, *center};
};

}  // namespace pm::test
