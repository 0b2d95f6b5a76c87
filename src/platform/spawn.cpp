#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errno_text.h"

extern char** environ;

namespace pm::process {

namespace {

// Collects the exit of every program started here, on one thread for all of
// them. A program can run for as long as this one does (a link's opener
// stays while the browser it started runs), so a waiting thread per program
// would pile up with every link opened. Each child is watched through its
// pidfd, so only our own children are collected: a waitpid(-1) would take
// the exit statuses Qt's processes wait for.
class Reaper;
Reaper& reaper();

class Reaper {
public:
    void collect(pid_t pid) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) {
            // No pidfd (a kernel before 5.3): this child gets a thread of its own.
            std::thread([pid] { waitFor(pid); }).detach();
            return;
        }
        std::lock_guard lock(mutex_);
        if (wake_ < 0) {
            wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake_ < 0) {
                ::close(pidfd);
                std::thread([pid] { waitFor(pid); }).detach();
                return;
            }
            std::thread([this] { run(); }).detach();
        }
        children_.push_back({pid, pidfd});
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

private:
    struct Child {
        pid_t pid;
        int pidfd;
    };

    static void waitFor(pid_t pid) {
        int status = 0;
        pid_t r = 0;
        while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
        if (r == pid) reaper().ended(pid, status);
    }

public:
    // Kept for endedWith(); the oldest are forgotten past a few hundred.
    void ended(pid_t pid, int status) {
        std::lock_guard lock(mutex_);
        if (ended_.size() >= 256) ended_.erase(ended_.begin());
        ended_.emplace_back(pid, status);
    }
    std::optional<int> endedWith(pid_t pid) {
        std::lock_guard lock(mutex_);
        for (auto it = ended_.rbegin(); it != ended_.rend(); ++it)
            if (it->first == pid) return it->second;
        return std::nullopt;
    }

private:
    void run() {
        std::vector<Child> watched;
        std::vector<pollfd> fds;
        for (;;) {
            int wake = -1;
            {
                std::lock_guard lock(mutex_);
                watched = children_;
                wake = wake_;
            }
            fds.assign(1, pollfd{wake, POLLIN, 0});
            for (const auto& child : watched) fds.push_back(pollfd{child.pidfd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!::read(wake, &count, sizeof count);
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const Child child = watched[i - 1];
                int status = 0;
                pid_t r = 0;
                do {
                    r = ::waitpid(child.pid, &status, WNOHANG);
                } while (r < 0 && errno == EINTR);
                if (r == 0) continue;  // not ended after all
                ::close(child.pidfd);
                if (r == child.pid) ended(child.pid, status);
                std::lock_guard lock(mutex_);
                std::erase_if(children_, [&](const Child& c) { return c.pidfd == child.pidfd; });
            }
        }
    }

    std::mutex mutex_;
    std::vector<Child> children_;
    std::vector<std::pair<pid_t, int>> ended_;  // (process, wait status), oldest first
    int wake_ = -1;
};

Reaper& reaper() {
    // Never destroyed: its thread runs until the program ends.
    static auto* r = new Reaper;
    return *r;
}

}  // namespace

std::variant<pid_t, std::string> spawnDetached(const DetachedProgram& what) {
    const std::string program = what.program.string();
    const std::string output = what.output ? what.output->string() : std::string("/dev/null");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : what.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int e = posix_spawn_file_actions_init(&actions)) return errnoText(e);
    if (int e = posix_spawnattr_init(&attributes)) {
        posix_spawn_file_actions_destroy(&actions);
        return errnoText(e);
    }
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // The signals this program ignores or handles (a broken pipe, the
    // terminal's) are the program's own again.
    for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
    int e = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (!e) e = posix_spawnattr_setsigmask(&attributes, &none);
    if (!e) e = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (!e) e = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!e)
        e = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                             O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NOFOLLOW, 0600);
    if (!e) e = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // This program's log, its display and bus connections and whatever it
    // inherited stay with it.
    if (!e) e = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    if (!e) e = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (e) return errnoText(e);
    reaper().collect(pid);
    return pid;
}

std::optional<int> endedWith(pid_t pid) { return reaper().endedWith(pid); }

}  // namespace pm::process
