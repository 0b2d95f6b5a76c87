// Requests to the local backend as raw bytes, in process: the head watcher,
// cpp-httplib's parser behind it, the routes and the storage host, over a
// loopback connection to a backend started once (database in memory, files
// in the scratch folder, short deadlines). The first byte chooses:
//   bit 0  the storage host instead of the API port
//   bits 1-2 both set: the client keeps its side open after sending (a head
//          or body that never finishes must still end by the backend's
//          deadlines)
//   bit 3  only the parsers, without a connection (the head check, the
//          ranges, the form reader)
// In the rest, "$TOKEN" becomes a signed-in device's token, "$VIDEO" one of
// its videos, "$UPLOAD" and "$PICTURE" the signed addresses of that video's
// upload and picture (a body's Content-Length counts the token and the
// video as they are substituted: 48 and 20 characters). Every connection must end within the deadlines, and a
// request of the owner must be answered meanwhile; otherwise the harness
// aborts (a finding).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fuzz_files.h"
#include "tools/local_backend/form_reader.h"
#include "tools/local_backend/guarded_server.h"
#include "tools/local_backend/local_backend.h"
#include "tools/local_backend/storage_routes.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using pm::localbackend::HeadLimits;

HeadLimits fuzzLimits() {
    HeadLimits l;
    l.headTimeout = 200ms;
    l.idleTimeout = 200ms;
    l.transferGrace = 200ms;
    l.workers = 8;
    l.reservedWorkers = 2;
    return l;
}

struct Backend {
    std::unique_ptr<pm::localbackend::LocalBackend> backend;
    std::shared_ptr<pm::localbackend::StorageRoutes> storage;
    int apiPort = 0, storagePort = 0;
    std::string token, video, upload, picture;

    Backend() {
        pm::localbackend::LocalBackend::Options o;
        o.limits = fuzzLimits();
        backend = std::make_unique<pm::localbackend::LocalBackend>(o);
        if (!backend->prepareDatabase()) std::abort();
        storage = pm::localbackend::StorageRoutes::install(*backend, pm::fuzz::scratchFolder() / "storage", "tok");
        if (!backend->start()) std::abort();
        apiPort = backend->port();
        storagePort = std::atoi(storage->storageURL().substr(storage->storageURL().rfind(':') + 1).c_str());
        httplib::Client c("127.0.0.1", apiPort);
        auto device = c.Post("/v1/devices/fuzz", {{"Authorization", "Bearer " + backend->issueSignInToken()}}, "{}",
                             "application/json");
        if (!device || device->status != 200) std::abort();
        token = nlohmann::json::parse(device->body).value("token", "");
        const httplib::Headers auth{{"Authorization", "Bearer " + token}};
        auto made = c.Post("/v1/videos", auth, R"({"name":"fuzz"})", "application/json");
        if (!made || made->status != 200) std::abort();
        video = nlohmann::json::parse(made->body).value("videoId", "");
        auto path = [](const std::string& url) { return url.substr(url.find('/', url.find("://") + 3)); };
        auto u = c.Get("/v1/videos/" + video + "/upload/video_url", auth);
        auto t = c.Get("/v1/videos/" + video + "/upload/thumbnail_url", auth);
        if (!u || !t) std::abort();
        upload = path(nlohmann::json::parse(u->body).value("url", ""));
        picture = path(nlohmann::json::parse(t->body).value("originalUrl", ""));
    }
};

Backend& backend() {
    static Backend* b = new Backend();  // lives as long as the process
    return *b;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// A connection to the backend; one it refuses (it stopped listening) is a finding.
int connectTo(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        error = errno;
        ::close(fd);
        std::this_thread::sleep_for(50ms);
    }
    std::fprintf(stderr, "the backend takes no connection on port %d: %s\n", port, std::strerror(error));
    std::abort();
}

void parseOnly(const std::string& bytes) {
    pm::localbackend::RequestHead head;
    const HeadLimits limits;
    if (!pm::localbackend::checkHead(bytes, limits, &head)) {
        httplib::Ranges ranges;
        for (const auto& [k, v] : head.headers)
            if (k == "Range" && httplib::detail::parse_range_header(v, ranges))
                (void)pm::localbackend::rangesApart(ranges, bytes.size());
    }
    const auto boundary = pm::localbackend::FormReader::boundaryOf(bytes.substr(0, bytes.find('\n')));
    pm::localbackend::FormReader form(boundary.value_or("b"), 64);
    for (std::size_t at = 0; at < bytes.size(); at += 7)
        form.feed(bytes.data() + at, std::min<std::size_t>(7, bytes.size() - at));
    std::size_t held = 0;
    for (const auto& part : form.parts()) held += part.content.size();
    if (held > form.parts().size() * 64) std::abort();
}

// The owner's own request, answered while the fuzzed one is under way.
void ownerIsAnswered() {
    Backend& b = backend();
    httplib::Client c("127.0.0.1", b.apiPort);
    c.set_read_timeout(5, 0);
    const auto started = Clock::now();
    auto r = c.Get("/v1/user", {{"Authorization", "Bearer " + b.token}});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (!r || r->status != 200 || took > 4s) {
        std::fprintf(stderr, "the owner was not answered in time: %s (%d) after %lld ms\n",
                     r ? "status" : httplib::to_string(r.error()).c_str(), r ? r->status : 0,
                     static_cast<long long>(took.count()));
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (flags & 8) {
        parseOnly(bytes);
        return 0;
    }
    Backend& b = backend();
    replaceAll(bytes, "$TOKEN", b.token);
    replaceAll(bytes, "$VIDEO", b.video);
    replaceAll(bytes, "$UPLOAD", b.upload);
    replaceAll(bytes, "$PICTURE", b.picture);
    const bool keepOpen = (flags & 6) == 6;
    const int fd = connectTo(flags & 1 ? b.storagePort : b.apiPort);
    // Sends what the backend takes; one that stops taking ends the sending.
    for (std::size_t at = 0; at < bytes.size();) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0 || (p.revents & (POLLERR | POLLHUP))) break;
        const auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    if (!keepOpen) ::shutdown(fd, SHUT_WR);
    // The backend ends the connection by its deadlines at the latest (a
    // kept connection waits for its next request that long, too).
    const HeadLimits limits = fuzzLimits();
    const auto until = Clock::now() + limits.headTimeout + limits.idleTimeout + limits.transferGrace + 3s;
    bool ended = false;
    char buffer[65536];
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ended = true;
            break;
        }
    }
    ::close(fd);
    if (!ended) {
        std::fprintf(stderr, "the backend held a connection past its deadlines\n");
        std::abort();
    }
    ownerIsAnswered();
    return 0;
}
