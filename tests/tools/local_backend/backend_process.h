/*
 * Starts the backend program as a child process on a loopback port and talks to it over HTTP, both
 * as a signed-in user and as a bare client. BackendProcess forks and execs the binary with port
 * and database arguments, sends its output to a file, and polls /login until the server answers.
 * exited reaps the child and records its status, and the destructor kills it. BackendUser signs in
 * through the form, trades the redirect's token for a device token, and asks for upload addresses.
 * The free functions parse those addresses and drive resumable sessions: open one, put pieces by
 * Content-Range, ask what is committed, and read the stored video.
 */
#pragma once
// The real `pelmarot-backend` program on a free loopback port, and a plain
// HTTP client that speaks to it as the application and strangers do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "support/test_util.h"

namespace pm::test {

inline std::string sha256Hex(const std::string& data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Each byte becomes two hex digits, high nibble first; 0x3a gives "3a".
    for (auto b : d) out += {hex[b >> 4], hex[b & 15]};
    return out;
}

inline std::string randomBytes(std::size_t size, unsigned seed) {
    // A fixed seed gives the same bytes on every run, so two calls with one seed return equal
    // data. Only the low 8 bits of each draw are kept.
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

inline std::string readFile(const std::filesystem::path& file) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One run of the program; its output goes to a file beside the database.
struct BackendProcess {
    // -1 means there is no child. exited sets it back after reaping, so later kill and exited
    // calls do nothing.
    pid_t pid = -1;
    int port = 0;
    std::filesystem::path database, output;
    // Holds the exit code, or 128 plus the signal number for a killed child; it stays -1 until the
    // child is reaped.
    int exitStatus = -1;
    // Set in the program's environment (e.g. a shifted clock).
    std::vector<std::pair<std::string, std::string>> environment;

    bool start(const std::filesystem::path& db, int atPort, bool waitUntilServing = true) {
        database = db;
        port = atPort;
        // The name carries both the port and this process's pid, so backends on other ports or
        // from other test processes write separate files. Opening with "w" truncates an earlier
        // run's output.
        output = db.parent_path() / ("backend-" + std::to_string(port) + "-" + std::to_string(::getpid()) + ".out");
        pid = ::fork();
        // In the child, the environment is set before exec so the program inherits it, and stdout
        // and stderr both go to the output file. If exec fails, _exit(127) ends the child without
        // running the parent's copied destructors.
        if (pid == 0) {
            const std::string p = std::to_string(port);
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
            FILE* out = std::fopen(output.c_str(), "w");
            if (out) {
                ::dup2(::fileno(out), 1);
                ::dup2(::fileno(out), 2);
            }
            ::execl(PELMAROT_BACKEND_BINARY, PELMAROT_BACKEND_BINARY, "--port", p.c_str(), "--database", db.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid < 0) return false;
        // Lets a caller start a backend that is expected to fail, such as one on a busy port.
        if (!waitUntilServing) return true;
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(0, 200000);
        // Up to 200 tries, each with a 200 ms connect timeout and a 50 ms pause. A child that has
        // already exited ends the wait with false, and the first reply of any kind ends it too:
        // true only for 200.
        for (int i = 0; i < 200; ++i) {
            if (exited(std::chrono::milliseconds(0))) return false;
            if (auto r = c.Get("/login")) return r->status == 200;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // True once the program ended (its status in exitStatus).
    bool exited(std::chrono::milliseconds within) {
        // With no child, never started or already reaped, this counts as exited.
        if (pid <= 0) return true;
        const auto until = std::chrono::steady_clock::now() + within;
        // do-while makes at least one check even when within is zero, as start relies on.
        do {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // SIGKILL (9) gives 137.
                exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
    void kill(int signal = SIGKILL) {
        if (pid <= 0) return;
        ::kill(pid, signal);
        // Waits up to 10 s to reap the child, so its port and database are free before a restart.
        exited(std::chrono::seconds(10));
    }
    std::string text() const { return readFile(output); }
    ~BackendProcess() { kill(); }
};

// What the application sends to the backend, as a plain client.
struct BackendUser {
    int port = 0;
    std::string token;  // the device token

    httplib::Headers auth() const { return {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}}; }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(30, 0);
        return c;
    }
    // Signs in through the web form and registers a device.
    static BackendUser signIn(int port, const std::string& email) {
        // When the form post gets no reply, the user is returned with an empty token.
        BackendUser u{port, ""};
        auto c = u.client();
        std::string encoded;
        // Only '@' is percent-encoded; every other character is sent as is.
        for (char ch : email) encoded += ch == '@' ? std::string("%40") : std::string(1, ch);
        auto form =
            c.Post("/login", "email=" + encoded + "&firstName=A&lastName=B", "application/x-www-form-urlencoded");
        if (!form) return u;
        const std::string location = form->get_header_value("Location");
        // The sign-in token is everything after "token=" in the redirect's Location.
        const std::string signInToken = location.substr(location.find("token=") + 6);
        auto device = c.Post("/v1/devices/device-" + email, {{"Authorization", "Bearer " + signInToken}}, "{}",
                             "application/json");
        if (device && device->status == 200) u.token = nlohmann::json::parse(device->body).value("token", "");
        return u;
    }
    std::string createVideo() const {
        auto r = client().Post("/v1/videos", auth(), R"({"name":"clip","deviceName":"box"})", "application/json");
        // An empty id means no reply or a status other than 200.
        return r && r->status == 200 ? nlohmann::json::parse(r->body).value("videoId", "") : "";
    }
    // The signed address of a video's upload, or the status that refused it.
    std::pair<int, std::string> uploadAddress(const std::string& videoId) const {
        auto r = client().Get("/v1/videos/" + videoId + "/upload/video_url", auth());
        // Status 0 means no reply arrived.
        if (!r) return {0, ""};
        if (r->status != 200) return {r->status, ""};
        return {200, nlohmann::json::parse(r->body).value("url", "")};
    }
    nlohmann::json thumbnailAddresses(const std::string& videoId) const {
        auto r = client().Get("/v1/videos/" + videoId + "/upload/thumbnail_url", auth());
        // A null JSON value stands for no reply or a refusal.
        return r && r->status == 200 ? nlohmann::json::parse(r->body) : nlohmann::json();
    }
};

// "http://127.0.0.1:P/path?q" -> port and "/path?q".
struct Address {
    int port = 0;
    std::string target;
    static Address of(const std::string& url) {
        Address a;
        const auto hostStart = url.find("://") + 3;
        const auto colon = url.find(':', hostStart);
        const auto slash = url.find('/', hostStart);
        a.port = std::stoi(url.substr(colon + 1, slash - colon - 1));
        a.target = url.substr(slash);
        return a;
    }
};

struct Reply {
    int status = 0;  // 0: no reply
    // Each header is empty when the reply lacks it.
    std::string range, location, body;
};

inline Reply send(const std::string& method, const std::string& url, const httplib::Headers& headers,
                  const std::string& body = {}, const std::string& contentType = "application/octet-stream") {
    const Address a = Address::of(url);
    httplib::Client c("127.0.0.1", a.port);
    c.set_read_timeout(30, 0);
    // Any method other than "POST" is sent as PUT.
    httplib::Result r =
        method == "POST" ? c.Post(a.target, headers, body, contentType) : c.Put(a.target, headers, body, contentType);
    if (!r) return {};
    return {r->status, r->get_header_value("Range"), r->get_header_value("Location"), r->body};
}

// Opens a resumable session at a (signed) upload address.
inline Reply openSession(const std::string& uploadURL) {
    // The reply's location is the session address used by putPiece and askCommitted.
    return send("POST", uploadURL, {{"x-goog-resumable", "start"}}, "", "video/mp4");
}

inline Reply putPiece(const std::string& sessionURL, std::uint64_t first, const std::string& bytes,
                      std::uint64_t total) {
    // The range is inclusive: 1000 bytes at 0 of 3000 give "bytes 0-999/3000".
    return send("PUT", sessionURL,
                {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(first + bytes.size() - 1) +
                                       "/" + std::to_string(total)}},
                bytes);
}

inline Reply askCommitted(const std::string& sessionURL, std::uint64_t total) {
    return send("PUT", sessionURL, {{"Content-Range", "bytes */" + std::to_string(total)}});
}

// The stored movie as the share page reads it (after the backend's redirect).
inline std::optional<std::string> readVideo(int port, const std::string& videoId,
                                            const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", port);
    // Follows the backend's redirect to the stored file; 206 is accepted for Range requests.
    c.set_follow_location(true);
    c.set_read_timeout(60, 0);
    auto r = c.Get("/storage/videos/" + videoId, headers);
    if (!r || (r->status != 200 && r->status != 206)) return std::nullopt;
    return r->body;
}

}  // namespace pm::test
