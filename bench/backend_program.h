/*
 * Runs the backend binary as a child process on a loopback port and leaves it with one signed-in
 * device, whose bearer token auth supplies. start forks and execs the binary, polls until it
 * answers, signs in through the login form and registers a device. stop terminates and reaps the
 * child. Callers read pid and port after start and must call stop to end the child.
 */
#pragma once
// The real `pelmarot-backend` program on a free loopback port, run by a
// benchmark as users run it, with one account signed in on one device.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace pm::bench {

// Binding to port 0 lets the kernel pick a free port, which is read back and released for the
// backend to take.
inline int freeLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

struct BackendProgram {
    pid_t pid = -1;
    int port = 0;
    std::string token;  // the signed-in device's
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + token}}; }

    // Starts `binary` with its database in `folder`, and signs one account in.
    bool start(const char* binary, const std::filesystem::path& folder) {
        port = freeLoopbackPort();
        pid = ::fork();
        // In the child, stdout goes to /dev/null, and _exit(127) ends the child if exec fails.
        if (pid == 0) {
            const std::string p = std::to_string(port), db = (folder / "backend.sqlite").string();
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execl(binary, binary, "--port", p.c_str(), "--database", db.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        httplib::Client c("127.0.0.1", port);
        // Polls up to 200 times, 50 ms apart (about 10 s), until the backend answers.
        for (int i = 0; i < 200; ++i) {
            if (auto r = c.Get("/login")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        auto form = c.Post("/login", "email=bench%40localhost", "application/x-www-form-urlencoded");
        if (!form) return false;
        const std::string loc = form->get_header_value("Location");
        // The login redirect carries a token after token=, which is used as the bearer to register
        // the device bench.
        auto dev = c.Post("/v1/devices/bench", {{"Authorization", "Bearer " + loc.substr(loc.find("token=") + 6)}},
                          "{}", "application/json");
        if (!dev || dev->status != 200) return false;
        token = nlohmann::json::parse(dev->body).value("token", "");
        return !token.empty();
    }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

}  // namespace pm::bench
