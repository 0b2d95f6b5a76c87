#pragma once
// Starting a program that outlives this one (the local backend): in a
// session of its own, with none of this program's open files, and without
// copying this program's memory first.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pm::process {

struct DetachedProgram {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    // Standard output and error are appended to this file; /dev/null when
    // none. Standard input is /dev/null.
    std::optional<std::filesystem::path> output;
};

// Starts the program and returns its process id, or why it could not be
// started (the program missing or not executable is said here, not later).
// The program runs in a new session: no terminal's hang-up or interrupt of
// ours reaches it, and it lives on when this program ends. It inherits only
// its three standard streams. While this program runs, one thread collects
// the exit of every program started here, so that no finished process is
// left behind, however many are started and however long they run.
//
// posix_spawn starts it without copying this program's address space (a
// fork of a large, many-threaded program has to copy and later tear down
// its page tables, which takes seconds on a busy machine while the caller
// waits).
std::variant<pid_t, std::string> spawnDetached(const DetachedProgram& what);
// The wait status (as waitpid gives it) of a program started here that has
// ended; none while it runs (or when it ended long ago, among hundreds).
std::optional<int> endedWith(pid_t pid);

}  // namespace pm::process
