#pragma once
// Helpers shared by all tests.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

class QProcessEnvironment;

namespace pm::test {

// Gives the test process private XDG folders under a fresh temporary folder,
// so tests never touch the user's settings, recordings or logs. Called once by
// the test main before anything reads a folder.
void isolateEnvironment();
// The private root made by isolateEnvironment().
const std::filesystem::path& sandboxRoot();
// Removes the private root with everything in it (the test main, once the
// tests have run; also at exit). Child test processes leave their parent's.
void removeSandbox();
// A new empty folder below the sandbox.
std::filesystem::path makeTempDir(const std::string& prefix = "t");
// A loopback port that was free a moment ago (nobody listens there).
int freePort();

// A file's whole contents; empty when it cannot be read.
std::string fileText(const std::filesystem::path& file);

// The environment for a copy of the program that a test starts: this
// process's own, with the program's folders (data, config, state, cache and
// videos) below `root`.
QProcessEnvironment programEnvironment(const std::filesystem::path& root);
// The program's log under `root` (its state folder): every log file, one after
// another; empty when there is none.
std::string programLog(const std::filesystem::path& root);
// Every thread's stack of the running process `pid`, as gdb prints them, for
// the message of a test whose program did not end; a line saying why there
// are none where gdb is missing or may not look.
std::string threadStacks(long long pid);

// Runs the main event loop until `done` returns true or the timeout passes.
// Returns the last value of `done`.
bool runMainLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs the main event loop for the given time.
void runMainLoopFor(std::chrono::milliseconds duration);

}  // namespace pm::test
