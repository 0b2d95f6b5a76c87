#pragma once
// A private Xvfb for tests that make real input (XTest) or watch the whole
// display: their clicks and keys must not reach, nor see, the windows of tests
// running beside them on the shared test desktop. Header only, so test suites
// of other folders can use it too.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace pm::test {

class PrivateXServer {
public:
    PrivateXServer() = default;
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;
    ~PrivateXServer() { stop(); }

    // Starts Xvfb on a free display; false when it cannot. The server also ends
    // by itself once its last client has gone (a crashed test leaves none).
    // `more` are further arguments of Xvfb (say, "-extension NAME").
    bool start(const std::string& screen = "1024x768x24", const std::vector<std::string>& more = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        const int childFd = fds[1] == 50 ? 51 : 50;
        const std::string fdText = std::to_string(childFd);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], childFd);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<const char*> argv = {"Xvfb",         "-displayfd", fdText.c_str(), "-screen",   "0",
                                         screen.c_str(), "-nolisten",  "tcp",          "-terminate"};
        for (const auto& m : more) argv.push_back(m.c_str());
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            pid_ = -1;
            return false;
        }
        // Xvfb writes the display number once it accepts connections.
        std::string number;
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) break;
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) {
            stop();
            return false;
        }
        name_ = ":" + number;
        return true;
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// $DISPLAY names another server (a private one) while it lives; the old
// value, or none, comes back after.
class ScopedDisplay {
public:
    explicit ScopedDisplay(const std::string& name) {
        if (const char* d = std::getenv("DISPLAY")) old_ = d;
        setenv("DISPLAY", name.c_str(), 1);
    }
    ~ScopedDisplay() {
        if (old_) {
            setenv("DISPLAY", old_->c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
    }
    ScopedDisplay(const ScopedDisplay&) = delete;
    ScopedDisplay& operator=(const ScopedDisplay&) = delete;

private:
    std::optional<std::string> old_;
};

// Runs the tests of this program that `filter` names (a --gtest_filter) in a
// child process on a private X server (1920x1080, no window manager, no
// compositor), with `marker` ("NAME=1") added to its environment so that
// they know they are the child. The child's exit status (0: they passed),
// -1 when the server or the child could not be started.
inline int runTestsOnPrivateServer(const std::string& filter, const std::string& marker) {
    PrivateXServer server;
    if (!server.start("1920x1080x24")) return -1;
    // Everything the child needs is made before the fork: the child only execs.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("QT_QPA_PLATFORM=", 0) == 0) continue;
        environment.push_back(entry);
    }
    environment.push_back("DISPLAY=" + server.name());
    environment.push_back(marker);
    environment.push_back("QT_QPA_PLATFORM=xcb");
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filterArgument = "--gtest_filter=" + filter;
    char* argv[] = {const_cast<char*>(self.c_str()), filterArgument.data(), nullptr};
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::execve(self.c_str(), argv, envp.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace pm::test
