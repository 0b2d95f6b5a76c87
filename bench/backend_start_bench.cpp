// How long starting the local backend holds the program's main thread, and
// how long until the started program runs: Qt's detached start (a double
// fork of the whole program) against our spawn (no copy of the program's
// memory). The caller holds the memory and threads of a running program
// (--megabytes, 20 threads waking every 5 ms); the started program is a
// shell script that execs a small program, as the keeper's start is.
// Run it pinned beside other work to see the difference that matters:
//   taskset -c 0,1 backend_start_bench [--megabytes 400] [--rounds 10] [--busy 3]
// --busy starts that many busy loops on the same processors, each in a
// session of its own, as other programs on the machine are.
#include <QProcess>
#include <QStringList>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

struct Timing {
    std::vector<double> held;
    std::vector<double> running;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
    std::size_t megabytes = 400;
    int rounds = 10;
    int busy = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--megabytes") megabytes = std::strtoul(argv[i + 1], nullptr, 10);
        if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (flag == "--busy") busy = std::atoi(argv[i + 1]);
    }
    std::vector<pid_t> loops;
    for (int i = 0; i < busy; ++i) {
        const pid_t p = ::fork();
        if (p == 0) {
            ::setsid();
            std::atomic<unsigned long> spins{0};
            for (;;) spins.fetch_add(1, std::memory_order_relaxed);
        }
        loops.push_back(p);
    }

    // The program's memory and threads.
    std::vector<char> memory(megabytes << 20, 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&stop] {
            while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });

    const fs::path dir = fs::temp_directory_path() / ("backend-start-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path marker = dir / "running";
    const fs::path script = dir / "start-backend.sh";
    std::ofstream(script) << "#!/bin/sh\nexec touch '" << marker.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);

    auto measure = [&](bool qtWay) {
        Timing t;
        for (int r = 0; r < rounds; ++r) {
            fs::remove(marker);
            const auto start = Clock::now();
            bool ok = false;
            if (qtWay) {
                QProcess process;
                process.setProgram(QString::fromStdString(script.string()));
                process.setStandardInputFile(QProcess::nullDevice());
                process.setStandardOutputFile(QProcess::nullDevice());
                process.setStandardErrorFile(QProcess::nullDevice());
                qint64 pid = 0;
                ok = process.startDetached(&pid);
            } else {
                ok = std::holds_alternative<pid_t>(pm::process::spawnDetached({script, {}, std::nullopt}));
            }
            const auto returned = Clock::now();
            if (!ok) {
                std::fprintf(stderr, "the start failed\n");
                return t;
            }
            while (!fs::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            t.held.push_back(seconds(returned - start));
            t.running.push_back(seconds(Clock::now() - start));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return t;
    };

    std::printf("caller: %zu MiB, 20 threads; %d busy loops beside it; load %s\n", megabytes, busy,
                loadAverage().c_str());
    std::printf("%-26s %12s %12s %14s %14s\n", "start", "held median", "held worst", "running median", "running worst");
    // Taken in turns, so that both ways see the same load.
    Timing qt;
    Timing ours;
    for (int turn = 0; turn < 2; ++turn) {
        for (bool qtWay : {true, false}) {
            const Timing t = measure(qtWay);
            Timing& into = qtWay ? qt : ours;
            into.held.insert(into.held.end(), t.held.begin(), t.held.end());
            into.running.insert(into.running.end(), t.running.begin(), t.running.end());
        }
    }
    for (bool qtWay : {true, false}) {
        const Timing& t = qtWay ? qt : ours;
        std::printf("%-26s %10.3f s %10.3f s %12.3f s %12.3f s\n",
                    qtWay ? "double fork (Qt detached)" : "spawn (the keeper's)", median(t.held), worst(t.held),
                    median(t.running), worst(t.running));
    }
    const double ratio = median(qt.held) > 0 ? median(ours.held) / median(qt.held) : 0;
    std::printf("main thread held: %.3f x the double fork's (goal: under 0.1 x); load now %s\n", ratio,
                loadAverage().c_str());
    stop = true;
    for (auto& th : threads) th.join();
    for (pid_t p : loops) ::kill(p, SIGKILL);
    for (pid_t p : loops) ::waitpid(p, nullptr, 0);
    fs::remove_all(dir);
    return 0;
}
