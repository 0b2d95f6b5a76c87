// Requests one after another on the program's own transport (the HTTP
// session every request of the program goes through: the library's sync,
// an upload's pieces, shares), against the real `pelmarot-backend` program
// on loopback, beside curl sending the same requests on one kept connection
// of its own. 200 requests of a video's record (a reply of a few hundred
// bytes, as the library's sync reads), after 20 not counted; each reply is
// checked (status 200, the video's own record). Each side is timed request
// by request: ours from the send to the reply on the main queue, curl by its
// own `time_total` of each transfer.
// Goal: at most 1 ms a request on loopback (the median, beside the slowest).
// A server that leaves Nagle's wait on answers each request of a kept
// connection some 40 ms late (the client acknowledges the reply's first
// segment late, and its last waits for that).
// PM_BENCH_REQUESTS sets the number of requests (200); PM_BENCH_BACKEND runs
// another build of `pelmarot-backend` (to compare a change).
#include <spawn.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backend_program.h"
#include "platform/http/http_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr double kGoalMs = 1.0;
constexpr int kWarmUp = 20;

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + "/" + b + "/" + c;
}

struct Figures {
    std::vector<double> ms;  // each request's
    double totalSeconds = 0;
    int wrong = 0;  // replies that were not the video's record
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

Figures ours(const std::string& url, const std::string& token, const std::string& videoId, int count) {
    pm::http::Session session;  // as main makes the program's: no retries
    Figures f;
    const auto started = Clock::now();
    for (int i = 0; i < kWarmUp + count; ++i) {
        pm::http::Request request;
        request.url = url;
        request.headers = {{"Authorization", "Bearer " + token}};
        QEventLoop loop;
        bool right = false;
        const auto t0 = Clock::now();
        session.send(std::move(request), [&](const pm::http::Response& r) {
            right = r.status == 200 && r.bodyText().find(videoId) != std::string::npos;
            loop.quit();
        });
        loop.exec();
        if (i < kWarmUp) continue;
        f.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!right) ++f.wrong;
    }
    f.totalSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    return f;
}

// curl with every address on one command line: one process, one connection
// kept for all of them. Each transfer writes its status and time on a line.
Figures curl(const std::string& url, const std::string& token, const std::string& videoId, int count) {
    std::vector<std::string> argv = {"curl", "-s", "-H", "Authorization: Bearer " + token};
    for (int i = 0; i < kWarmUp + count; ++i)
        argv.insert(argv.end(), {"-o", "/dev/null", "-w", "%{http_code} %{time_total} %{size_download}\\n", url});
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    int out[2];
    Figures f;
    if (::pipe(out) != 0) return f;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const auto started = Clock::now();
    const int spawned = ::posix_spawnp(&pid, "curl", &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (spawned == 0) ::waitpid(pid, nullptr, 0);
    f.totalSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    // The record's size, as ours got it, tells a right reply (curl's output
    // goes to /dev/null).
    std::istringstream lines(text);
    int status = 0, i = 0;
    double seconds = 0, bytes = 0;
    while (lines >> status >> seconds >> bytes) {
        if (i++ < kWarmUp) continue;
        f.ms.push_back(seconds * 1000);
        if (status != 200 || bytes < static_cast<double>(videoId.size())) ++f.wrong;
    }
    f.wrong += count - static_cast<int>(f.ms.size());
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const char* countText = std::getenv("PM_BENCH_REQUESTS");
    const int count = countText ? std::max(1, std::atoi(countText)) : 200;
    char pattern[] = "/tmp/pelmarot-request-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path folder = pattern;
    pm::bench::BackendProgram backend;
    const char* other = std::getenv("PM_BENCH_BACKEND");
    if (!backend.start(other && *other ? other : PELMAROT_BACKEND_BINARY, folder)) {
        std::fprintf(stderr, "the backend did not start\n");
        backend.stop();
        return 1;
    }
    httplib::Client c("127.0.0.1", backend.port);
    auto v = c.Post("/v1/videos", backend.auth(), R"({"name":"bench"})", "application/json");
    const std::string videoId = v && v->status == 200 ? nlohmann::json::parse(v->body).value("videoId", "") : "";
    if (videoId.empty()) {
        std::fprintf(stderr, "no video was made\n");
        backend.stop();
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(backend.port) + "/v1/videos/" + videoId;

    QCoreApplication app(argc, argv);
    const std::string loadBefore = loadAverage();
    // Twice each, in turns: the side that goes first changes.
    std::vector<Figures> o, p;
    for (int round = 0; round < 2; ++round) {
        if (round == 0) o.push_back(ours(url, backend.token, videoId, count));
        p.push_back(curl(url, backend.token, videoId, count));
        if (round == 1) o.push_back(ours(url, backend.token, videoId, count));
    }
    const std::string loadAfter = loadAverage();
    backend.stop();
    std::error_code ec;
    fs::remove_all(folder, ec);

    cpu_set_t mine;
    const int cores = sched_getaffinity(0, sizeof mine, &mine) == 0 ? CPU_COUNT(&mine) : 0;
    std::printf(
        "\n%d requests one after another on a kept connection (a video's record), after %d not counted, twice each "
        "side in turns, %d cores; load 1/5/15 min %s before, %s after\n",
        count, kWarmUp, cores, loadBefore.c_str(), loadAfter.c_str());
    std::printf("%-34s %-12s %-12s %-12s %-12s %-10s %-10s %s\n", "side, run", "median ms", "p90 ms", "slowest ms",
                "total s", "wrong", "goal", "met");
    bool ok = true;
    auto row = [&](const char* side, int run, const Figures& f, bool withGoal) {
        const double median = percentile(f.ms, 0.5);
        ok = ok && f.wrong == 0;
        char name[64];
        std::snprintf(name, sizeof name, "%s, %d", side, run);
        std::printf("%-34s %-12.3f %-12.3f %-12.3f %-12.3f %-10d %-10s %s\n", name, median, percentile(f.ms, 0.9),
                    percentile(f.ms, 1.0), f.totalSeconds, f.wrong, withGoal ? "<= 1 ms" : "",
                    withGoal ? (median <= kGoalMs ? "yes" : "NO") : "");
    };
    for (std::size_t i = 0; i < o.size(); ++i) row("ours (the program's session)", static_cast<int>(i + 1), o[i], true);
    for (std::size_t i = 0; i < p.size(); ++i) row("curl (one process)", static_cast<int>(i + 1), p[i], false);
    for (std::size_t i = 0; i < o.size() && i < p.size(); ++i) {
        const double a = percentile(o[i].ms, 0.5), b = percentile(p[i].ms, 0.5);
        std::printf("ratio ours/curl of the medians, pair %zu: %.2fx (load %s)\n", i + 1, b > 0 ? a / b : 0,
                    loadAfter.c_str());
    }
    std::printf("replies checked: %s\n", ok ? "all the video's record" : "SOME WRONG OR MISSING");
    return ok ? 0 : 1;
}
