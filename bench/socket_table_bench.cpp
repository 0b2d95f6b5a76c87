// The local backend while another account fills the machine's socket table
// and floods its port: each connection to the port is looked up in the
// kernel's socket diagnostics, whose cost does not grow with the table
// (where they cannot be used, the backend does not start: reading
// /proc/net/tcp and tcp6 for every connection would cost as much as the
// table is long; the bench prints that answer too). Another account holds
// many connections of its own (18,000 by default, or the first argument: a
// long table), then also connects to the backend over and over from four
// programs for 20 s (each connection refused), and then the user's own
// account floods it the same way (those still open when looked at are
// served). Timed each time, one after another all through a flood (or 15
// without one), each on a new connection, from the request to the last byte
// of the reply:
// - the program's GET: through its own transport (the HTTP session), which
//   reaches the backend over its own channel (a Unix socket in the user's
//   runtime folder), never queued behind the port's connections;
// - a browser's GET: to the port, queued with every other connection to it
//   (shown beside, for what the channel spares the program).
// Goal: the program's GET under 100 ms with the long table and during
// either flood. Each row prints the machine's load at its end (a loaded
// machine delays any program's turn on the processors) and the port's
// listen queue overflows meanwhile (a connection dropped so waits a second
// for the kernel's retry). PM_BENCH_SMOKE=1 floods for 2 s.
// Another account: uid 65534 through setpriv where the bench runs as root;
// elsewhere the load is this account's own (the table is as long).
// XDG_RUNTIME_DIR: a folder of the bench's own (0700) unless one of the
// user's own is set.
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
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>

#include <httplib.h>

#include "bench_smoke.h"
#include "platform/http/http_client.h"
#include "platform/net/own_channel.h"
#include "platform/net/socket_owner.h"
#include "tools/local_backend/local_backend.h"
#include "tools/local_backend/own_account.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kGoalMs = 100.0;
constexpr int kGets = 15;

bool asOtherAccount() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

// A python3 program (as the other account where it can be); its first
// line of output is read back. Killed at the end, with its children (they
// also end when their parent does, should the bench be killed).
class Load {
public:
    Load(const char* code, const std::vector<std::string>& args, bool asOther = asOtherAccount()) {
        int out[2];
        if (::pipe(out) != 0) return;
        std::vector<std::string> argv;
        if (asOther) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        argv.insert(argv.end(), {"/usr/bin/python3", "-u", "-c", code});
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Its own process group, so that its children end with it.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (::posix_spawn(&pid_, raw[0], &actions, &attributes, raw.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(out[1]);
        output_ = ::fdopen(out[0], "r");
    }
    ~Load() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_) std::fclose(output_);
    }
    std::string firstLine() {
        char line[256] = {0};
        if (!output_ || !std::fgets(line, sizeof line, output_)) return {};
        return line;
    }

private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
};

// Holds argv[1] connections between sockets of its own (pairs of ends in
// child programs, each within the limit of open files), then prints how
// many it holds.
constexpr const char* kHolder = R"(
import ctypes, os, resource, socket, sys, time
def endWithParent():  # PR_SET_PDEATHSIG, SIGKILL
    ctypes.CDLL(None).prctl(1, 9)
endWithParent()
want = int(sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
per = max(1, (hard - 64) // 2)
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(4096)
port = server.getsockname()[1]
reads = []
while want > 0:
    count = min(per, want)
    want -= count
    r, w = os.pipe()
    if os.fork() == 0:
        endWithParent()
        held, made = [], 0
        try:
            for _ in range(count):
                c = socket.create_connection(("127.0.0.1", port))
                held += [c, server.accept()[0]]
                made += 1
        except OSError:
            pass
        os.write(w, b"%d\n" % made)
        while True:
            time.sleep(60)
    reads.append(r)
print(sum(int(os.read(r, 64)) for r in reads))
while True:
    time.sleep(60)
)";

// Four programs connecting to 127.0.0.1:argv[1] and closing, over and over;
// prints "flooding" once they run.
constexpr const char* kFlood = R"(
import ctypes, os, socket, sys, time
ctypes.CDLL(None).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL: ends with the bench
port = int(sys.argv[1])
for _ in range(4):
    if os.fork() == 0:
        ctypes.CDLL(None).prctl(1, 9)
        while True:
            try:
                socket.create_connection(("127.0.0.1", port)).close()
            except OSError:
                time.sleep(0.001)
print("flooding")
while True:
    time.sleep(60)
)";

std::size_t tableRows() {
    std::size_t rows = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) ++rows;
        if (rows > 0) --rows;  // the titles
    }
    return rows;
}

struct Figures {
    double median = 0, worst = 0;
    int failed = 0, count = 0, over = 0;  // GETs answered, of them over the goal
    double load = 0;                      // the machine's at the row's end
    long overflows = 0;                   // the port's listen queue overflows meanwhile
};

double machineLoad() {
    double load = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1;
        std::fclose(f);
    }
    return load;
}

// The port's listen queue overflows so far (this network namespace's).
long listenOverflows() {
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ListenOverflows") return std::stol(value);
    }
    return -1;
}

enum class Way { program, browser };

// One GET of the user's on a new connection; its time in ms, or a negative
// number when it got no reply.
double getOnce(Way way, int port) {
    const auto start = Clock::now();
    bool answered = false;
    if (way == Way::program) {
        // A session of its own: a new connection, as the program's first request makes.
        pm::http::Session session;
        pm::http::Request request;
        request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/clients/mac/latest";
        request.timeoutSeconds = 60;
        QEventLoop loop;
        session.send(std::move(request), [&](const pm::http::Response& r) {
            answered = r.status.has_value();
            static bool told = false;
            if (!answered && !told) {
                told = true;
                std::fprintf(stderr, "the program's GET got no reply: %s\n", r.transportError.c_str());
            }
            loop.quit();
        });
        loop.exec();
    } else {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(30);
        client.set_read_timeout(60);
        answered = static_cast<bool>(client.Get("/v1/clients/mac/latest"));
    }
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return answered ? took : -1;
}

// The user's GETs, the program's and a browser's in turns: kGets of each, or
// as many as `seconds` hold.
std::pair<Figures, Figures> timeGets(int port, double seconds = 0) {
    std::vector<double> ms[2];
    Figures f[2];
    const long overflowsBefore = listenOverflows();
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    for (int i = 0; seconds > 0 ? Clock::now() < until : i < kGets; ++i) {
        for (int w = 0; w < 2; ++w) {
            const double took = getOnce(w == 0 ? Way::program : Way::browser, port);
            if (took < 0)
                ++f[w].failed;
            else
                ms[w].push_back(took);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    for (int w = 0; w < 2; ++w) {
        f[w].load = machineLoad();
        f[w].overflows = listenOverflows() - overflowsBefore;
        if (ms[w].empty()) continue;
        std::sort(ms[w].begin(), ms[w].end());
        f[w].median = ms[w][ms[w].size() / 2];
        f[w].worst = ms[w].back();
        f[w].count = static_cast<int>(ms[w].size());
        f[w].over = static_cast<int>(std::count_if(ms[w].begin(), ms[w].end(), [](double m) { return m >= kGoalMs; }));
    }
    return {f[0], f[1]};
}

void report(const char* load, std::size_t rows, const std::pair<Figures, Figures>& f) {
    const auto row = [&](const char* way, const Figures& g, bool goal) {
        char over[32];
        std::snprintf(over, sizeof over, "%d/%d", g.over, g.count);
        std::printf("%-40s %-22s %7zu %10.1f %10.1f %9s %6d %9ld %8s %7.1f  %s\n", load, way, rows, g.median, g.worst,
                    over, g.failed, g.overflows, goal ? "< 100" : "", g.load,
                    !goal                                ? ""
                    : g.failed == 0 && g.worst < kGoalMs ? "met"
                                                         : "NOT MET");
    };
    row("the program (channel)", f.first, true);
    row("a browser (the port)", f.second, false);
}

}  // namespace

int main(int argc, char** argv) {
    const int connections = argc > 1 ? std::atoi(argv[1]) : 18000;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    // The user's runtime folder, where the backend's own channel is.
    std::string runtimeFolder;
    if (!pm::net::ownChannelFolder(true)) {
        char pattern[] = "/tmp/pelmarot-socket-table-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return 1;
        runtimeFolder = pattern;
        ::setenv("XDG_RUNTIME_DIR", pattern, 1);
    }
    QCoreApplication app(argc, argv);
    auto options = pm::localbackend::LocalBackend::testOptions();
    options.journal = false;
    options.ownChannel = true;
    auto backend = std::make_unique<pm::localbackend::LocalBackend>(options);
    if (!backend->start()) {
        std::fprintf(stderr, "the backend did not start: %s\n", backend->bindError().c_str());
        return 1;
    }
    const int port = backend->port();
    double load[3] = {0, 0, 0};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
        std::fclose(f);
    }
    cpu_set_t mine;
    const int cores = sched_getaffinity(0, sizeof mine, &mine) == 0 ? CPU_COUNT(&mine) : 0;
    std::printf("socket table bench: the socket diagnostics; load by %s; %d cores; machine load %.2f\n",
                asOtherAccount() ? "another account (uid 65534)" : "this account (not root: no second account)", cores,
                load[0]);
    std::printf("the backend's own channel: %s\n", backend->ownChannel()
                                                       ? backend->ownChannel()->c_str()
                                                       : ("NONE (" + backend->ownChannelError() + ")").c_str());
    pm::net::useProcTablesOnlyForTesting(true);
    std::string why;
    const bool servesOnTables = pm::localbackend::canTellWhoConnects(port, &why);
    pm::net::useProcTablesOnlyForTesting(false);
    std::printf("with /proc/net/tcp alone the backend %s\n",
                servesOnTables ? "would serve (NOT the goal)" : ("does not start: " + why).c_str());
    std::printf("%-40s %-22s %7s %10s %10s %9s %6s %9s %8s %7s\n", "load", "GET by", "rows", "ms median", "ms worst",
                "over goal", "failed", "overflows", "goal ms", "machine");
    getOnce(Way::program, port);  // the transport's first use (its libraries set up), not counted
    report("none", tableRows(), timeGets(port));

    Load holder(kHolder, {std::to_string(connections)});
    const std::string held = holder.firstLine();
    const int heldCount = std::atoi(held.c_str());
    char what[96];
    std::snprintf(what, sizeof what, "%d connections held (%d asked)", heldCount, connections);
    report(what, tableRows(), timeGets(port));

    const double floodSeconds = pm::bench::smokeRun() ? 2 : 20;
    {
        Load flood(kFlood, {std::to_string(port)});
        flood.firstLine();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::snprintf(what, sizeof what, "%d held, 4 programs connecting again, %.0f s", heldCount, floodSeconds);
        report(what, tableRows(), timeGets(port, floodSeconds));
    }
    if (asOtherAccount()) {
        // The same flood from the user's own account: its connections are
        // the user's, served while their programs still hold them.
        Load flood(kFlood, {std::to_string(port)}, false);
        flood.firstLine();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::snprintf(what, sizeof what, "%d held, the user's own flood, %.0f s", heldCount, floodSeconds);
        report(what, tableRows(), timeGets(port, floodSeconds));
    }
    backend.reset();
    if (!runtimeFolder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(runtimeFolder, ec);
    }
    return 0;
}
