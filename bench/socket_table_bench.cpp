// The local backend while another account fills the machine's socket table:
// each connection's other end is looked up in the kernel's socket
// diagnostics, whose cost does not grow with the table (where they cannot be
// used, the backend does not start: reading /proc/net/tcp and tcp6 for every
// connection would cost as much as the table is long; the bench prints that
// answer too). Another account holds many
// connections of its own (18,000 by default, or the first argument: a
// long table), then also connects to the backend over and over from four
// programs for 20 s (each connection refused), and then the user's own
// account floods it the same way (those still open when looked at are
// served). The user's own GET, each on a new connection, is timed from the
// connection to the last byte of the reply, 15 of them, or one after another
// all through a flood. Goal: the GET under 100 ms with the long table and
// during either flood. Each row prints the machine's load at its end: a
// loaded machine delays any program's turn on the processors, and the row
// without load shows by how much. PM_BENCH_SMOKE=1 floods for 2 s.
// Another account: uid 65534 through setpriv where the bench runs as root;
// elsewhere the load is this account's own (the table is as long).
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench_smoke.h"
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
};

double machineLoad() {
    double load = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1;
        std::fclose(f);
    }
    return load;
}

// The user's GETs, each on a connection of its own: kGets of them, or as
// many as `seconds` hold.
Figures timeGets(int port, double seconds = 0) {
    std::vector<double> ms;
    Figures f;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    for (int i = 0; seconds > 0 ? Clock::now() < until : i < kGets; ++i) {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(30);
        client.set_read_timeout(60);
        const auto start = Clock::now();
        const auto reply = client.Get("/v1/clients/mac/latest");
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!reply) {
            ++f.failed;
            continue;
        }
        ms.push_back(took);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    f.load = machineLoad();
    if (ms.empty()) return f;
    std::sort(ms.begin(), ms.end());
    f.median = ms[ms.size() / 2];
    f.worst = ms.back();
    f.count = static_cast<int>(ms.size());
    f.over = static_cast<int>(std::count_if(ms.begin(), ms.end(), [](double m) { return m >= kGoalMs; }));
    return f;
}

void report(const char* load, std::size_t rows, const Figures& f) {
    char over[32];
    std::snprintf(over, sizeof over, "%d/%d", f.over, f.count);
    std::printf("%-44s %8zu %12.1f %12.1f %10s %8d %10.0f %7.1f  %s\n", load, rows, f.median, f.worst, over, f.failed,
                kGoalMs, f.load, f.failed == 0 && f.worst < kGoalMs ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
    const int connections = argc > 1 ? std::atoi(argv[1]) : 18000;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    auto options = pm::localbackend::LocalBackend::testOptions();
    options.journal = false;
    pm::localbackend::LocalBackend backend(options);
    if (!backend.start()) {
        std::fprintf(stderr, "the backend did not start: %s\n", backend.bindError().c_str());
        return 1;
    }
    double load[3] = {0, 0, 0};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
        std::fclose(f);
    }
    std::printf("socket table bench: the socket diagnostics; load by %s; machine load %.2f\n",
                asOtherAccount() ? "another account (uid 65534)" : "this account (not root: no second account)",
                load[0]);
    pm::net::useProcTablesOnlyForTesting(true);
    std::string why;
    const bool servesOnTables = pm::localbackend::canTellWhoConnects(backend.port(), &why);
    pm::net::useProcTablesOnlyForTesting(false);
    std::printf("with /proc/net/tcp alone the backend %s\n",
                servesOnTables ? "would serve (NOT the goal)" : ("does not start: " + why).c_str());
    std::printf("%-44s %8s %12s %12s %10s %8s %10s %7s\n", "load", "rows", "GET ms med", "GET ms worst", "over goal",
                "failed", "goal ms", "machine");
    report("none", tableRows(), timeGets(backend.port()));

    Load holder(kHolder, {std::to_string(connections)});
    const std::string held = holder.firstLine();
    const int heldCount = std::atoi(held.c_str());
    char what[96];
    std::snprintf(what, sizeof what, "%d connections held (%d asked)", heldCount, connections);
    report(what, tableRows(), timeGets(backend.port()));

    const double floodSeconds = pm::bench::smokeRun() ? 2 : 20;
    {
        Load flood(kFlood, {std::to_string(backend.port())});
        flood.firstLine();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::snprintf(what, sizeof what, "%d held, 4 programs connecting again, %.0f s", heldCount, floodSeconds);
        report(what, tableRows(), timeGets(backend.port(), floodSeconds));
    }
    if (asOtherAccount()) {
        // The same flood from the user's own account: its connections are
        // the user's, served while their programs still hold them.
        Load flood(kFlood, {std::to_string(backend.port())}, false);
        flood.firstLine();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::snprintf(what, sizeof what, "%d held, the user's own flood, %.0f s", heldCount, floodSeconds);
        report(what, tableRows(), timeGets(backend.port(), floodSeconds));
    }
    backend.stop();
    return 0;
}
