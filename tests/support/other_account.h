#pragma once
// A second account of this machine for tests: programs that run as the
// unprivileged account "nobody" (uid 65534), started through `setpriv`.
// Only a test that runs as root (as CI does) can start them; elsewhere
// otherAccountUnavailable() says why, and the test skips with that text.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pm::test {

inline constexpr unsigned kOtherAccount = 65534;

// Why no program can run as the other account here; none when one can.
inline std::optional<std::string> otherAccountUnavailable() {
    if (::geteuid() != 0)
        return std::string("a second account needs a test run as root (to become uid 65534 through setpriv)");
    if (::access("/usr/bin/setpriv", X_OK) != 0) return std::string("setpriv (util-linux) is not installed");
    if (::access("/usr/bin/python3", X_OK) != 0) return std::string("python3 is not installed");
    return std::nullopt;
}

// A program of the other account with its standard output read here.
class OtherAccountProgram {
public:
    // Runs `python3 -c code args...` as the other account.
    OtherAccountProgram(const std::string& code, const std::vector<std::string>& args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv{"/usr/bin/setpriv",
                                      "--reuid=65534",
                                      "--regid=65534",
                                      "--clear-groups",
                                      "--",
                                      "/usr/bin/python3",
                                      "-u",
                                      "-c",
                                      code};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        if (::posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output_ = out[0];
        ::fcntl(output_, F_SETFL, O_NONBLOCK);
    }
    OtherAccountProgram(const OtherAccountProgram&) = delete;
    OtherAccountProgram& operator=(const OtherAccountProgram&) = delete;
    ~OtherAccountProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    bool started() const { return pid_ > 0; }
    // The lines it wrote so far (reads what has come).
    const std::vector<std::string>& lines() {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(output_, buffer, sizeof buffer)) > 0) partial_.append(buffer, static_cast<std::size_t>(n));
        for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        return lines_;
    }
    // Waits (at most `within`) until it wrote at least `count` lines.
    bool waitForLines(std::size_t count, std::chrono::milliseconds within) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (lines().size() < count) {
            if (std::chrono::steady_clock::now() >= until || exited()) return lines().size() >= count;
            pollfd p{output_, POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        return true;
    }
    bool exited() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
};

// A server of the other account on 127.0.0.1:`port` (0: any free port), as a
// program of that account may hold a port while the user's own server is
// down. It takes connections and reads what they send, and never answers
// unless given a `reply`, which it sends after every read. bytesReceived()
// counts everything it was sent.
class OtherAccountListener {
public:
    explicit OtherAccountListener(int port = 0, const std::string& reply = {})
        : program_(kCode, {std::to_string(port), reply}) {
        if (program_.waitForLines(1, std::chrono::seconds(10))) port_ = std::atoi(program_.lines()[0].c_str());
    }
    int port() const { return port_; }
    std::size_t bytesReceived() {
        const auto& lines = program_.lines();
        return lines.size() > 1 ? static_cast<std::size_t>(std::stoull(lines.back())) : 0;
    }

private:
    static constexpr const char* kCode = R"(
import select, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
print(s.getsockname()[1])
reply = sys.argv[2].encode() if len(sys.argv) > 2 else b""
conns, total = [], 0
while True:
    for c in select.select([s] + conns, [], [])[0]:
        if c is s:
            conns.append(s.accept()[0])
            continue
        try:
            data = c.recv(65536)
        except OSError:
            data = b""
        if not data:
            conns.remove(c)
            c.close()
            continue
        total += len(data)
        print(total)
        if reply:
            c.sendall(reply)
)";
    OtherAccountProgram program_;
    int port_ = 0;
};

// What a client of the other account gets from 127.0.0.1:`port` for each of
// `requests` (raw bytes, one connection each): the bytes of every answer,
// as "<count>" lines in order (0: the connection ended with nothing).
inline std::vector<std::size_t> otherAccountAsks(int port, const std::vector<std::string>& requests) {
    static constexpr const char* code = R"(
import socket, sys
port = int(sys.argv[1])
for request in sys.argv[2:]:
    got = b""
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=5)
        try:
            c.sendall(request.encode("latin-1"))
        except OSError:
            pass
        while True:
            data = c.recv(65536)
            if not data:
                break
            got += data
    except OSError:
        pass
    print(len(got))
)";
    std::vector<std::string> args{std::to_string(port)};
    args.insert(args.end(), requests.begin(), requests.end());
    OtherAccountProgram program(code, args);
    std::vector<std::size_t> counts;
    if (!program.waitForLines(requests.size(), std::chrono::seconds(10 + 6 * static_cast<int>(requests.size()))))
        return counts;
    for (const auto& line : program.lines()) counts.push_back(static_cast<std::size_t>(std::stoull(line)));
    return counts;
}

}  // namespace pm::test
