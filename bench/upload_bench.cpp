// The resumable upload of a 20 MB and a 200 MB file to the local storage on
// loopback, beside `curl -T` of the same file to the same server in the same
// run (curl a whole process, started by a shell; the uploader in this one).
// Goal: the uploader takes at most curl's time (median of the turns), and its
// memory stays flat in the file's size (its resident memory grows by a few
// 2 MiB pieces at most, for a 20 MB file as for a 200 MB one).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "share/destinations/backend/cloud_share.h"
#include "tools/local_backend/storage_routes.h"

namespace {

namespace fs = std::filesystem;
int gPort = 0;         // the backend (signed addresses)
int gStoragePort = 0;  // the storage host
fs::path gFolder;
const char* gCores = "two cores shared";  // or split between the clients and the storage

long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return 0;
}
long residentKiB() { return statusKiB("VmRSS"); }
// The kernel's high-water mark of the resident size, set back to the present
// size: the peak of an upload is read afterwards, with nothing sampling it
// meanwhile on the cores the uploader and the storage share.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }
long peakResidentKiB() { return statusKiB("VmHWM"); }

// Runs the main thread's event loop until `done` is set, sleeping while it
// waits, as the application's own loop does. (QCoreApplication::processEvents
// with a time limit leaves out WaitForMoreEvents: a loop of it spins, and took
// a core from the storage on the two the bench shares.)
void runUntil(QEventLoop& loop, const bool& done) {
    if (!done) loop.exec();
}

fs::path makeFile(std::uint64_t size) {
    const fs::path file = gFolder / ("upload-" + std::to_string(size) + ".mp4");
    if (fs::exists(file) && fs::file_size(file) == size) return file;
    std::mt19937_64 rng(42);
    std::ofstream out(file, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < size;) {
        for (auto& v : block) v = rng();
        const auto n = std::min<std::uint64_t>(block.size() * 8, size - written);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
    return file;
}

std::string base() { return "http://127.0.0.1:" + std::to_string(gPort); }
std::string storageBase() { return "http://127.0.0.1:" + std::to_string(gStoragePort); }

// The storage host takes a whole object only at an address the backend
// signed: the backend's database (its signing key) is shared with the child.
fs::path backendDatabase() { return gFolder / "backend.sqlite"; }
std::string objectURL(const std::string& name) {
    pm::localbackend::LocalBackend::Options options;
    options.database = backendDatabase();
    pm::localbackend::LocalBackend signer(options);
    return storageBase() + "/objects/" + name + "?signature=" + signer.sign("objects/" + name);
}

// The storage opens a session only at the signed address the backend hands
// a video's owner: one signed-in device registers a video per upload.
std::string gDeviceToken;
bool signIn() {
    httplib::Client c("127.0.0.1", gPort);
    auto form = c.Post("/login", "email=bench%40localhost", "application/x-www-form-urlencoded");
    if (!form) return false;
    const std::string location = form->get_header_value("Location");
    auto device =
        c.Post("/v1/devices/bench", {{"Authorization", "Bearer " + location.substr(location.find("token=") + 6)}}, "{}",
               "application/json");
    if (!device || device->status != 200) return false;
    gDeviceToken = device->body.substr(device->body.find(":\"") + 2);
    gDeviceToken = gDeviceToken.substr(0, gDeviceToken.find('"'));
    return !gDeviceToken.empty();
}
// A new video's identifier and its signed upload address.
std::pair<std::string, std::string> registerUpload() {
    httplib::Client c("127.0.0.1", gPort);
    const httplib::Headers auth{{"Authorization", "Bearer " + gDeviceToken}};
    auto v = c.Post("/v1/videos", auth, R"({"name":"bench"})", "application/json");
    if (!v || v->status != 200) return {};
    const auto at = v->body.find("\"videoId\":\"") + 11;
    const std::string id = v->body.substr(at, v->body.find('"', at) - at);
    auto u = c.Get("/v1/videos/" + id + "/upload/video_url", auth);
    if (!u || u->status != 200) return {};
    const auto u0 = u->body.find("\"url\":\"") + 7;
    return {id, u->body.substr(u0, u->body.find('"', u0) - u0)};
}

struct Run {
    double seconds = 0;
    long peakGrowthKiB = 0;
    bool ok = false;
};

Run uploadWithUploader(const fs::path& file, const std::string&) {
    Run run;
    const auto [name, signedURL] = registerUpload();
    QEventLoop loop;
    bool done = false;
    auto uploader = pm::PelmarotCloudShare::make(file, pm::CreateVideoResult{name, "b", "p", "t"});
    uploader->finishCallback = [&](const std::optional<std::string>&) {
        run.ok = true;
        done = true;
        loop.quit();
    };
    uploader->errorCallback = [&](const pm::PelmarotError& e) {
        std::fprintf(stderr, "upload failed: %s\n", e.description().c_str());
        done = true;
        loop.quit();
    };
    resetPeakResident();
    const long before = residentKiB();
    const auto start = std::chrono::steady_clock::now();
    uploader->shareTo(signedURL);
    runUntil(loop, done);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakGrowthKiB = peakResidentKiB() - before;
    return run;
}

// The application's HTTP client alone: the whole file in one PUT.
Run uploadWithClientOnePut(const fs::path& file, const std::string& name) {
    Run run;
    QEventLoop loop;
    bool done = false;
    pm::http::Session session;
    pm::http::Request request;
    request.method = "PUT";
    request.url = objectURL(name);
    request.bodyFile = file;
    request.timeoutSeconds = 600;
    const auto start = std::chrono::steady_clock::now();
    session.send(request, [&](const pm::http::Response& r) {
        run.ok = r.status.value_or(0) == 200;
        done = true;
        loop.quit();
    });
    runUntil(loop, done);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// The same resumable pieces sent by a plain blocking client (cpp-httplib):
// what the storage's per-request cost alone allows.
Run uploadWithPlainClient(const fs::path& file, const std::string&) {
    Run run;
    const std::string signedURL = registerUpload().second;
    httplib::Client backend("127.0.0.1", gPort);
    httplib::Client client("127.0.0.1", gStoragePort);
    client.set_tcp_nodelay(true);
    const auto start = std::chrono::steady_clock::now();
    auto opened =
        backend.Post(signedURL.substr(base().size()), httplib::Headers{{"x-goog-resumable", "start"}}, "", "video/mp4");
    if (!opened || opened->status != 201) return run;
    const std::string location = opened->get_header_value("Location");
    const std::string path = location.substr(location.find('/', location.find("://") + 3));
    pm::FileStream stream(file, false);
    while (true) {
        auto chunk = stream.nextChunk();
        if (!chunk.data) break;
        const std::string range = "bytes " + std::to_string(chunk.range.location) + "-" +
                                  std::to_string(chunk.range.upperBound() - 1) + "/" + std::to_string(chunk.total);
        auto r = client.Put(path, httplib::Headers{{"Content-Range", range}},
                            reinterpret_cast<const char*>(chunk.data->data()), chunk.data->size(),
                            "application/octet-stream");
        if (!r) return run;
        if (chunk.didcomplete) {
            run.ok = r->status == 200;
            break;
        }
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

Run uploadWithCurl(const fs::path& file, const std::string& name) {
    Run run;
    const std::string command =
        "curl -s -o /dev/null -w '%{http_code}' -T '" + file.string() + "' '" + objectURL(name) + "'";
    const auto start = std::chrono::steady_clock::now();
    FILE* p = popen(command.c_str(), "r");
    char code[8] = {0};
    if (p) {
        if (!std::fgets(code, sizeof code, p)) code[0] = 0;
        pclose(p);
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ok = std::string(code) == "200";
    return run;
}

void dropStoredFiles() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(gFolder / "storage", ec))
        if (entry.is_regular_file(ec)) fs::remove(entry.path(), ec);
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double l = 0;
    in >> l;
    return l;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ResumableUploadBesideCurl(benchmark::State& state) {
    const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * 1000 * 1000;
    const fs::path file = makeFile(size);
    // The machine is shared: the uploader and curl take turns, three times
    // each ($PM_BENCH_RUNS), the one that goes first changing from turn to
    // turn, and their medians are compared.
    const char* runsText = std::getenv("PM_BENCH_RUNS");
    const int kRounds = runsText ? std::max(1, std::atoi(runsText)) : 3;
    int n = 0;
    bool ok = true;
    std::vector<double> oursSeconds, curlSeconds;
    long growthKiB = 0;  // the last turn's: the first one also loads the transport's libraries
    std::string growths;
    Run onePut, plain;
    for (auto _ : state) {
        double iteration = 0;
        for (int round = 0; round < kRounds; ++round) {
            ++n;
            Run curl, ours;
            if (round % 2 == 0) {
                curl = uploadWithCurl(file, "curl-" + std::to_string(size) + "-" + std::to_string(n));
                ours = uploadWithUploader(file, "ours-" + std::to_string(size) + "-" + std::to_string(n));
            } else {
                ours = uploadWithUploader(file, "ours-" + std::to_string(size) + "-" + std::to_string(n));
                curl = uploadWithCurl(file, "curl-" + std::to_string(size) + "-" + std::to_string(n));
            }
            ok = ok && curl.ok && ours.ok;
            // The stored copies go once both sides are done: kept, they
            // filled the page cache by the later turns, and the kernel's
            // reclaiming slowed both sides' writes to a third.
            dropStoredFiles();
            curlSeconds.push_back(curl.seconds);
            oursSeconds.push_back(ours.seconds);
            growthKiB = ours.peakGrowthKiB;
            char text[32];
            std::snprintf(text, sizeof text, "%s%.1f", growths.empty() ? "" : ", ", ours.peakGrowthKiB / 1024.0);
            growths += text;
            iteration += ours.seconds;
        }
        onePut = uploadWithClientOnePut(file, "one-" + std::to_string(size) + "-" + std::to_string(n));
        plain = uploadWithPlainClient(file, "plain-" + std::to_string(size) + "-" + std::to_string(n));
        state.SetIterationTime(iteration / kRounds);
    }
    if (!ok) state.SkipWithError("an upload failed");
    const double mb = size / 1e6;
    const double ours = median(oursSeconds), curl = median(curlSeconds);
    const double oursMin = *std::min_element(oursSeconds.begin(), oursSeconds.end());
    const double curlMin = *std::min_element(curlSeconds.begin(), curlSeconds.end());
    state.counters["uploader_MBps"] = mb / ours;
    state.counters["curl_MBps"] = mb / curl;
    state.counters["client_one_put_MBps"] = mb / onePut.seconds;
    state.counters["plain_client_pieces_MBps"] = mb / plain.seconds;
    state.counters["ratio_to_curl"] = curl / ours;
    state.counters["time_ratio"] = ours / curl;
    state.counters["uploader_rss_growth_MiB"] = growthKiB / 1024.0;
    std::string rounds;
    for (size_t i = 0; i < oursSeconds.size(); ++i)
        rounds += (i ? ", " : "") + std::to_string(static_cast<int>(mb / oursSeconds[i])) + "/" +
                  std::to_string(static_cast<int>(mb / curlSeconds[i]));
    std::printf(
        "upload %.0f MB (load %.2f, %s): uploader %.1f MB/s, curl -T %.1f MB/s (medians of %d turns each; "
        "uploader/curl MB/s per turn: %s); uploader resident growth %.1f MiB (per turn: %s); the HTTP client's "
        "single PUT (Qt) %.1f MB/s; the same 2 MiB pieces from a plain blocking client %.1f MB/s\n",
        mb, loadAverage(), gCores, mb / ours, mb / curl, kRounds, rounds.c_str(), growthKiB / 1024.0, growths.c_str(),
        mb / onePut.seconds, mb / plain.seconds);
    std::printf("  | metric | ours | curl | ratio | goal | load |\n  |---|---|---|---|---|---|\n");
    std::printf("  | upload %.0f MB, s, median | %.3f | %.3f | %.2f | <= 1.00 | %.2f |\n", mb, ours, curl, ours / curl,
                loadAverage());
    std::printf("  | upload %.0f MB, s, min | %.3f | %.3f | %.2f | | %.2f |\n", mb, oursMin, curlMin, oursMin / curlMin,
                loadAverage());
}
BENCHMARK(BM_ResumableUploadBesideCurl)
    ->Arg(20)
    ->Arg(200)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/pelmarot-upload-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    gFolder = pattern;
    // The storage runs in a child process, so that the uploader's memory is
    // measured alone.
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return 1;
    // PM_BENCH_SPLIT_CORES=1 gives the storage the last core the bench may
    // use and both clients the others, as when the storage is another host.
    // Shared (the default), the kernel often keeps the uploader and the
    // storage's worker on one core, each waking the other there, and a turn
    // then takes up to twice as long; a stream such as curl's is soon spread.
    const char* split = std::getenv("PM_BENCH_SPLIT_CORES");
    cpu_set_t allowed, storageCore;
    CPU_ZERO(&storageCore);
    const bool splitCores = split && std::string(split) == "1" && sched_getaffinity(0, sizeof allowed, &allowed) == 0 &&
                            CPU_COUNT(&allowed) >= 2;
    if (splitCores) {
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &storageCore);
                CPU_CLR(cpu, &allowed);
                break;
            }
    }
    const pid_t child = fork();
    if (child == 0) {
        if (splitCores) sched_setaffinity(0, sizeof storageCore, &storageCore);
        close(pipeFds[0]);
        pm::localbackend::LocalBackend::Options options = pm::localbackend::LocalBackend::testOptions();
        options.database = backendDatabase();
        pm::localbackend::LocalBackend server(options);
        auto storage = pm::localbackend::StorageRoutes::install(server, gFolder / "storage");
        if (!server.start()) _exit(1);
        const int ports[2] = {server.port(),
                              std::stoi(storage->storageURL().substr(storage->storageURL().rfind(':') + 1))};
        if (write(pipeFds[1], ports, sizeof ports) != sizeof ports) _exit(1);
        close(pipeFds[1]);
        pause();
        _exit(0);
    }
    close(pipeFds[1]);
    if (splitCores) {
        sched_setaffinity(0, sizeof allowed, &allowed);
        gCores = "the storage on a core of its own";
    }
    int ports[2] = {0, 0};
    if (read(pipeFds[0], ports, sizeof ports) != sizeof ports) return 1;
    gPort = ports[0];
    gStoragePort = ports[1];
    close(pipeFds[0]);
    if (!signIn()) return 1;

    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    std::error_code ec;
    fs::remove_all(gFolder, ec);
    return 0;
}
