// The resumable upload of a 20 MB and a 200 MB file to the local storage on
// loopback, beside `curl -T` of the same file to the same storage host, both
// run as whole processes: ours is `pelmarot-upload`, the uploader the save job
// uses (it opens a session at the address the backend signed and sends the
// file in pieces of 2 MiB with their "Content-Range"); curl puts the file
// whole in one request at an address signed for one object. Each side is
// started straight (no shell), and timed from its start to its end, with its
// processor time and peak memory as the kernel accounts them.
//
// The runs alternate (the side that goes first changes from run to run) after
// one warm-up run of each, and the stored copies are removed after each pair.
// Every run is checked: ours must have finished with the video stored, and
// the sha256 of what the storage serves for the video must equal the file's;
// curl's object must be the file's bytes too. A failed or wrong run fails the
// benchmark (exit status 1).
//
// Prints per size the medians (and the spread) of both sides, the ratio of
// their times pair by pair beside its goal (ours at most curl's time), the
// load average at the start and the end, and from the two sizes each side's
// cost at start (the time a file of no bytes would take) and per MB.
//
// A third side, `upload-floor`, sends the same requests as ours from a client
// of the C library alone (no event loop, no copies beyond curl's own): its
// ratio to curl is what the protocol itself costs (2 MiB pieces, each sent
// once the one before is answered, each committed by the storage before it
// answers) beside one PUT, whatever the client.
//
// A fourth side is the limit: the file copied into the storage's folder by
// `cp` (a process too), with no protocol and no network; ours is printed as a
// ratio of it.
//
// The storage runs in a child process of this one, on the same cores (run the
// benchmark under `taskset -c 0,1` for two cores). $PM_BENCH_RUNS sets the
// runs of each side (5); $PM_BENCH_SIZES the sizes in MB ("20,200");
// $PM_BENCH_UPLOAD runs another build of pelmarot-upload as ours;
// PM_BENCH_SPLIT_CORES=1 gives the storage the last core of those allowed and
// both clients the others (as when the storage is another host).
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tools/local_backend/storage_routes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
int gPort = 0;         // the backend (signed addresses)
int gStoragePort = 0;  // the storage host
fs::path gFolder;
const char* gCores = "the storage on the same cores";

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + "/" + b + "/" + c;
}
double oneMinuteLoad() {
    std::ifstream in("/proc/loadavg");
    double l = 0;
    in >> l;
    return l;
}

fs::path makeFile(std::uint64_t size) {
    const fs::path file = gFolder / ("upload-" + std::to_string(size) + ".mp4");
    std::mt19937_64 rng(size);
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

// The sha256 of bytes handed in pieces, as hex.
class Digest {
public:
    Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Digest() { EVP_MD_CTX_free(ctx_); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void add(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, out, &n);
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (unsigned i = 0; i < n; ++i) {
            s.push_back(digits[out[i] >> 4]);
            s.push_back(digits[out[i] & 15]);
        }
        return s;
    }

private:
    EVP_MD_CTX* ctx_;
};

std::string sha256OfFile(const fs::path& file) {
    Digest d;
    std::ifstream in(file, std::ios::binary);
    std::vector<char> block(std::size_t{1} << 20);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        d.add(block.data(), static_cast<std::size_t>(in.gcount()));
    }
    return d.hex();
}

// What the storage serves for an uploaded video (the bytes its share page
// plays), hashed as it arrives; empty when it serves none.
std::string sha256Served(const std::string& videoId) {
    httplib::Client c("127.0.0.1", gStoragePort);
    c.set_read_timeout(60, 0);
    Digest d;
    auto r = c.Get("/videos/" + videoId, [&](const char* data, size_t n) {
        d.add(data, n);
        return true;
    });
    if (!r || r->status != 200) return {};
    return d.hex();
}

// The storage host takes a whole object only at an address the backend
// signed: the backend's database (its signing key) is shared with the child.
fs::path backendDatabase() { return gFolder / "backend.sqlite"; }
std::string objectURL(const std::string& name) {
    pm::localbackend::LocalBackend::Options options;
    options.database = backendDatabase();
    pm::localbackend::LocalBackend signer(options);
    return "http://127.0.0.1:" + std::to_string(gStoragePort) + "/objects/" + name +
           "?signature=" + signer.sign("objects/" + name);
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

// The processor time the storage's process has had so far (all its threads).
pid_t gStoragePid = 0;
double storageSeconds() {
    double ns = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(gStoragePid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        double running = 0;
        if (in >> running) ns += running;
    }
    return ns / 1e9;
}

struct Run {
    double wall = 0, cpu = 0, peakMiB = 0;
    double storageCpu = 0;  // the storage's share meanwhile
    bool ok = false;
    std::string out;  // what it wrote to its standard output
};

// Runs a program straight (no shell) and waits for it; its standard output
// is kept, its errors go to this one's.
Run runProcess(const std::vector<std::string>& argv) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    Run r;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const double storageBefore = storageSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return r;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) r.out.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {}
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.storageCpu = storageSeconds() - storageBefore;
    auto tv = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6; };
    r.cpu = tv(ru.ru_utime) + tv(ru.ru_stime);
    r.peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

std::string gUploader;  // pelmarot-upload
std::string gFloor;     // upload-floor
std::string gFileSha;   // of the file of the size being measured

// A resumable upload by `program` (ours or the floor) of a new video.
Run resumable(const std::string& program, const fs::path& file) {
    const auto [videoId, signedURL] = registerUpload();
    if (signedURL.empty()) return {};
    Run r = runProcess({program, file.string(), signedURL});
    const std::string served = r.ok ? sha256Served(videoId) : std::string();
    if (r.ok && served != gFileSha) {
        std::fprintf(stderr, "%s: the storage serves %s, the file is %s\n", program.c_str(), served.c_str(),
                     gFileSha.c_str());
        r.ok = false;
    }
    return r;
}

Run ours(const fs::path& file) { return resumable(gUploader, file); }
Run floorClient(const fs::path& file) { return resumable(gFloor, file); }

Run curl(const fs::path& file, const std::string& name) {
    Run r = runProcess({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-T", file.string(), objectURL(name)});
    if (r.ok && r.out != "200") {
        std::fprintf(stderr, "curl: the storage answered %s\n", r.out.c_str());
        r.ok = false;
    }
    if (r.ok) {
        // The object's file: the one the storage wrote for it.
        std::vector<fs::path> objects;
        for (const auto& e : fs::directory_iterator(gFolder / "storage"))
            if (e.path().filename().string().rfind("object-", 0) == 0) objects.push_back(e.path());
        const std::string stored = objects.size() == 1 ? sha256OfFile(objects[0]) : std::string();
        if (stored != gFileSha) {
            std::fprintf(stderr, "curl: the storage holds %zu objects, %s; the file is %s\n", objects.size(),
                         stored.c_str(), gFileSha.c_str());
            r.ok = false;
        }
    }
    return r;
}

// The limit: the file copied into the storage's folder by `cp`, as a
// process, with no protocol at all; its copy must be the file's bytes.
Run copyIntoFolder(const fs::path& file, const std::string& name) {
    const fs::path copy = gFolder / "storage" / name;
    Run r = runProcess({"cp", file.string(), copy.string()});
    if (r.ok && sha256OfFile(copy) != gFileSha) {
        std::fprintf(stderr, "cp: the copy is not the file's bytes\n");
        r.ok = false;
    }
    return r;
}

void dropStoredFiles() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(gFolder / "storage", ec))
        if (entry.is_regular_file(ec)) fs::remove(entry.path(), ec);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}
double smallest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double largest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

struct Side {
    std::vector<double> wall, cpu, peak, storageCpu;
    void add(const Run& r) {
        wall.push_back(r.wall);
        cpu.push_back(r.cpu);
        storageCpu.push_back(r.storageCpu);
        peak.push_back(r.peakMiB);
    }
};

struct Measured {
    double mb = 0;
    Side ours, curl, floor, copy;
    std::vector<double> ratio;       // ours / curl, pair by pair
    std::vector<double> floorRatio;  // the floor / curl
    std::vector<double> copyRatio;   // ours / the copy into the folder
    std::string loadBefore, loadAfter;
    double quietest = 0;  // the lowest one-minute load seen at a pair's start
};

std::string spread(const std::vector<double>& v, const char* format) {
    char text[96];
    std::snprintf(text, sizeof text, format, median(v), smallest(v), largest(v));
    return text;
}

}  // namespace

int main(int, char** argv) {
    gUploader = fs::path(argv[0]).parent_path() / "pelmarot-upload";
    gFloor = fs::path(argv[0]).parent_path() / "upload-floor";
    if (const char* u = std::getenv("PM_BENCH_UPLOAD"); u && *u) gUploader = u;
    const char* runsText = std::getenv("PM_BENCH_RUNS");
    const int runs = runsText ? std::max(1, std::atoi(runsText)) : 5;
    std::vector<int> sizes;
    {
        std::stringstream list(std::getenv("PM_BENCH_SIZES") ? std::getenv("PM_BENCH_SIZES") : "20,200");
        std::string item;
        while (std::getline(list, item, ','))
            if (std::atoi(item.c_str()) > 0) sizes.push_back(std::atoi(item.c_str()));
    }

    char pattern[] = "/tmp/pelmarot-upload-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    gFolder = pattern;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return 1;
    // Shared (the default), the kernel often keeps a client and the
    // storage's worker on one core, each waking the other there.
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
    gStoragePid = child;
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
    cpu_set_t mine;
    const int cores = sched_getaffinity(0, sizeof mine, &mine) == 0 ? CPU_COUNT(&mine) : 0;

    bool ok = true;
    std::vector<Measured> results;
    for (const int size : sizes) {
        Measured m;
        m.mb = size;
        const fs::path file = makeFile(static_cast<std::uint64_t>(size) * 1000 * 1000);
        gFileSha = sha256OfFile(file);
        m.loadBefore = loadAverage();
        m.quietest = oneMinuteLoad();
        // Warm-up: the libraries of both programs and the file in the page cache.
        ok = ours(file).ok && ok;
        ok = curl(file, "warm-" + std::to_string(size)).ok && ok;
        ok = floorClient(file).ok && ok;
        ok = copyIntoFolder(file, "copy-warm").ok && ok;
        dropStoredFiles();
        for (int k = 0; k < runs; ++k) {
            m.quietest = std::min(m.quietest, oneMinuteLoad());
            const std::string name = "curl-" + std::to_string(size) + "-" + std::to_string(k);
            // The side that goes first, second and last changes from run to run.
            Run a, b, c, d;
            for (int turn = 0; turn < 4; ++turn) switch ((k + turn) % 4) {
                    case 0: a = ours(file); break;
                    case 1: b = curl(file, name); break;
                    case 2: c = floorClient(file); break;
                    default: d = copyIntoFolder(file, "copy-" + std::to_string(size) + "-" + std::to_string(k)); break;
                }
            dropStoredFiles();
            ok = ok && a.ok && b.ok && c.ok && d.ok;
            std::fprintf(stderr,
                         "%d MB run %d: ours %.3f s wall, %.3f s cpu (storage %.3f), %.1f MiB%s; curl %.3f s wall, "
                         "%.3f s cpu (storage %.3f), %.1f MiB%s; floor %.3f s wall%s; cp %.3f s wall%s; load %s\n",
                         size, k + 1, a.wall, a.cpu, a.storageCpu, a.peakMiB, a.ok ? "" : " FAILED", b.wall, b.cpu,
                         b.storageCpu, b.peakMiB, b.ok ? "" : " FAILED", c.wall, c.ok ? "" : " FAILED", d.wall,
                         d.ok ? "" : " FAILED", loadAverage().c_str());
            m.ours.add(a);
            m.curl.add(b);
            m.floor.add(c);
            m.copy.add(d);
            if (b.wall > 0) m.ratio.push_back(a.wall / b.wall);
            if (d.wall > 0) m.copyRatio.push_back(a.wall / d.wall);
            if (b.wall > 0) m.floorRatio.push_back(c.wall / b.wall);
        }
        m.loadAfter = loadAverage();
        results.push_back(m);
    }

    std::printf(
        "\nResumable upload (pelmarot-upload: a session, 2 MiB pieces) beside curl -T (one PUT) and the protocol's "
        "floor (upload-floor: the same requests from the C library alone), whole processes, %d runs each in turns "
        "after a warm-up, %d cores, %s; sha256 at the storage checked every run: %s\n",
        runs, cores, gCores, ok ? "equal" : "NOT EQUAL OR FAILED");
    const char* row = "%-32s %-22s %-22s %-22s %-20s %-9s %-20s %s\n";
    std::printf(row, "metric (median, min-max)", "ours", "curl", "floor", "ratio ours/curl", "goal", "ratio floor/curl",
                "load 1/5/15 min (before; after)");
    auto line = [&](const char* metric, const std::vector<double>& o, const std::vector<double>& c,
                    const std::vector<double>& f, const char* format) {
        std::printf("%-32s %-22s %-22s %-22s\n", metric, spread(o, format).c_str(), spread(c, format).c_str(),
                    spread(f, format).c_str());
    };
    for (const auto& m : results) {
        char metric[64];
        std::snprintf(metric, sizeof metric, "upload %.0f MB, wall s", m.mb);
        const std::string loads = m.loadBefore + "; " + m.loadAfter;
        std::printf(row, metric, spread(m.ours.wall, "%.3f (%.3f-%.3f)").c_str(),
                    spread(m.curl.wall, "%.3f (%.3f-%.3f)").c_str(), spread(m.floor.wall, "%.3f (%.3f-%.3f)").c_str(),
                    spread(m.ratio, "%.2fx (%.2f-%.2f)").c_str(), "<= 1.00x",
                    spread(m.floorRatio, "%.2fx (%.2f-%.2f)").c_str(), loads.c_str());
        std::snprintf(metric, sizeof metric, "upload %.0f MB, cp into the folder", m.mb);
        std::printf("%-32s %-22s %-22s %-22s %-20s %-9s %-20s %s\n", metric, "", "", "",
                    spread(m.copy.wall, "%.3f s (%.3f-%.3f)").c_str(), "the limit",
                    spread(m.copyRatio, "ours %.2fx (%.2f-%.2f)").c_str(), loads.c_str());
        std::snprintf(metric, sizeof metric, "upload %.0f MB, cpu s", m.mb);
        line(metric, m.ours.cpu, m.curl.cpu, m.floor.cpu, "%.3f (%.3f-%.3f)");
        std::snprintf(metric, sizeof metric, "upload %.0f MB, storage's cpu s", m.mb);
        line(metric, m.ours.storageCpu, m.curl.storageCpu, m.floor.storageCpu, "%.3f (%.3f-%.3f)");
        std::snprintf(metric, sizeof metric, "upload %.0f MB, peak MiB", m.mb);
        line(metric, m.ours.peak, m.curl.peak, m.floor.peak, "%.1f (%.1f-%.1f)");
    }
    // From the smallest and the largest size: the time at no bytes, and per MB.
    if (results.size() >= 2) {
        const Measured& s = results.front();
        const Measured& l = results.back();
        auto fit = [&](const Side Measured::*side, double& start, double& perMB) {
            const double small = median((s.*side).wall), large = median((l.*side).wall);
            perMB = (large - small) / (l.mb - s.mb);
            start = small - perMB * s.mb;
        };
        double os, op, cs, cp, fs_, fp;
        fit(&Measured::ours, os, op);
        fit(&Measured::curl, cs, cp);
        fit(&Measured::floor, fs_, fp);
        std::printf("%-32s %-22.3f %-22.3f %-22.3f\n", "wall s at start (no bytes)", os, cs, fs_);
        std::printf("%-32s %-22.3f %-22.3f %-22.3f\n", "wall ms per MB", op * 1000, cp * 1000, fp * 1000);
    }
    double quietest = 1e9;
    for (const auto& m : results) quietest = std::min(quietest, m.quietest);
    std::printf("lowest one-minute load at a run's start: %.2f%s\n", quietest,
                quietest < 3 ? "" : " (never below 3: a busy machine, figures with their load)");

    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    std::error_code ec;
    fs::remove_all(gFolder, ec);
    return ok ? 0 : 1;
}
