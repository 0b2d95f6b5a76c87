#pragma once
// pelmarot-backend's command line: its options, --help and --version.
#include <filesystem>
#include <string>
#include <vector>

namespace pm::localbackend {

struct BackendCommandLine {
    // run: serve with the options; help, version: print `text` to standard
    // output and end with 0; error: print `text` to standard error and end
    // with 2.
    enum class Action { run, help, version, error };
    Action action = Action::run;
    int port = 8765;
    std::filesystem::path database;  // `defaultDatabase` unless given
    int storageDelayMs = 0;
    std::string text;
};

// `arguments` without the program's name; `version` is what --version
// prints after the name.
BackendCommandLine parseBackendCommandLine(const std::vector<std::string>& arguments,
                                           const std::filesystem::path& defaultDatabase, const std::string& version);

}  // namespace pm::localbackend
