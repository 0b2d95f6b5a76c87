// Screen recording cost: 10 s of a changing 1920x1080 X screen recorded by our
// capture layer, beside the ffmpeg command line doing the same capture and
// encode (x11grab, libx264 with the same preset, AAC, fragmented MP4) in the
// same run. Each recorder runs in its own child process, so the kernel's
// accounting of that child gives its CPU seconds and peak memory.
//
// Needs an X display (uses $DISPLAY, else starts its own Xvfb) and, for the
// sound, the PulseAudio source in $PM_BENCH_MIC (default "ci_sink.monitor";
// "none" records no sound). $PM_BENCH_SECONDS changes the length (10).
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/capture_session.h"
#include "platform/capture/x11_displays.h"

namespace {

namespace fs = std::filesystem;

struct ChildResult {
    double cpuSeconds = 0;
    double peakMegabytes = 0;
    long long dropped = -1;
    long long frames = -1;
    bool ok = false;
};

double benchSeconds() {
    const char* s = std::getenv("PM_BENCH_SECONDS");
    return s ? std::max(1.0, std::atof(s)) : 10.0;
}

std::string micSource() {
    const char* s = std::getenv("PM_BENCH_MIC");
    std::string m = s ? s : "ci_sink.monitor";
    // Not looked up here: libpulse refuses to work in a child forked after
    // the parent used it.
    if (m == "none") return {};
    return m;
}

void pinToCores(int cores) {
    if (cores <= 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < cores; ++i) CPU_SET(i, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Waits for a child and reads its accounting.
ChildResult reap(pid_t pid) {
    ChildResult r;
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid) return r;
    r.cpuSeconds = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    r.peakMegabytes = ru.ru_maxrss / 1024.0;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!r.ok) std::fprintf(stderr, "child %d ended with status %d\n", pid, status);
    return r;
}

// A full-screen window repainted ~60 times a second with moving bars and
// noise blocks, so the encoder has real work.
pid_t startScreenChanger() {
    pid_t pid = fork();
    if (pid != 0) return pid;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) _exit(1);
    const int scr = DefaultScreen(dpy);
    const int w = DisplayWidth(dpy, scr), h = DisplayHeight(dpy, scr);
    Window win = XCreateSimpleWindow(dpy, RootWindow(dpy, scr), 0, 0, w, h, 0, 0, 0);
    XSetWindowAttributes attrs;
    attrs.override_redirect = True;
    XChangeWindowAttributes(dpy, win, CWOverrideRedirect, &attrs);
    XMapRaised(dpy, win);
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    unsigned seed = 12345;
    for (int frame = 0;; ++frame) {
        for (int i = 0; i < 48; ++i) {
            const int bx = (frame * 7 + i * 40) % w;
            XSetForeground(dpy, gc, ((frame * 2654435761u) ^ (i * 40503u)) & 0xFFFFFF);
            XFillRectangle(dpy, win, gc, bx, 0, 40, h);
        }
        for (int i = 0; i < 200; ++i) {
            seed = seed * 1103515245u + 12345u;
            XSetForeground(dpy, gc, seed & 0xFFFFFF);
            XFillRectangle(dpy, win, gc, (seed >> 8) % w, (seed >> 4) % h, 24, 24);
        }
        XFlush(dpy);
        usleep(16000);
    }
}

// Our capture layer in a child process.
pid_t startOurs(int fps, int cores, const fs::path& file, const std::string& mic, double seconds, int reportFd) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    pinToCores(cores);
    auto session = pm::ffmpegCaptureSessions().makeSession();
    pm::ScreenInputSettings screen;
    screen.displayId = pm::x11displays::primaryOutputId();
    screen.framesPerSecond = fps;
    if (!session->addScreenInput(screen)) {
        std::fprintf(stderr, "no screen input for output %u\n", screen.displayId);
        _exit(2);
    }
    if (!mic.empty() && !session->addMicInput(pm::CaptureDevice{mic, mic})) _exit(3);
    session->addMovieFileOutput(pm::MovieOutputSettings{});
    session->startRunning();
    if (session->startRecording(file)) _exit(4);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    session->stopRecording();
    session->stopRunning();
    auto st = session->statistics();
    std::string line =
        std::to_string(st.framesDropped) + " " + std::to_string(st.framesEncoded + st.framesUnchanged) + "\n";
    (void)!write(reportFd, line.data(), line.size());
    _exit(0);
}

// The ffmpeg command line doing the same.
pid_t startCommandLine(int fps, int cores, const fs::path& file, const fs::path& progress, const std::string& mic,
                       double seconds) {
    auto g = pm::x11displays::outputGeometry(pm::x11displays::primaryOutputId()).value_or(pm::x11displays::Geometry{0, 0, 1920, 1080});
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                     "-thread_queue_size", "512", "-f", "x11grab", "-framerate", std::to_string(fps), "-draw_mouse", "1",
                                     "-video_size", std::to_string(g.width) + "x" + std::to_string(g.height),
                                     "-i", std::string(std::getenv("DISPLAY")) + "+" + std::to_string(g.x) + "," + std::to_string(g.y)};
    if (!mic.empty()) {
        for (const char* a : {"-thread_queue_size", "512", "-f", "pulse", "-sample_rate", "48000", "-channels", "2", "-i"}) args.emplace_back(a);
        args.push_back(mic);
    }
    for (const char* a : {"-t"}) args.emplace_back(a);
    args.push_back(std::to_string(seconds));
    for (const char* a : {"-vf", "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2",
                          "-c:v", "libx264", "-preset", "ultrafast", "-crf", "23", "-bf", "0", "-pix_fmt", "yuv420p"})
        args.emplace_back(a);
    if (!mic.empty()) {
        for (const char* a : {"-c:a", "aac", "-b:a", "128k"}) args.emplace_back(a);
    }
    for (const char* a : {"-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "1000000",
                          "-progress"})
        args.emplace_back(a);
    args.push_back(progress.string());
    args.push_back(file.string());
    pid_t pid = fork();
    if (pid != 0) return pid;
    pinToCores(cores);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("ffmpeg", argv.data());
    _exit(127);
}

long long lastProgressValue(const fs::path& progress, const std::string& key) {
    std::ifstream in(progress);
    std::string line;
    long long v = -1;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) == 0) v = std::atoll(line.c_str() + key.size() + 1);
    }
    return v;
}

pid_t gXvfb = 0;
pid_t gChanger = 0;

void ensureDisplay() {
    if (std::getenv("DISPLAY")) return;
    gXvfb = fork();
    if (gXvfb == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        execlp("Xvfb", "Xvfb", ":87", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", nullptr);
        _exit(127);
    }
    setenv("DISPLAY", ":87", 1);
    for (int i = 0; i < 50; ++i) {
        if (Display* d = XOpenDisplay(nullptr)) {
            XCloseDisplay(d);
            return;
        }
        usleep(100000);
    }
}

void BM_ScreenRecording(benchmark::State& state) {
    const int fps = static_cast<int>(state.range(0));
    const int cores = static_cast<int>(state.range(1));
    const double seconds = benchSeconds();
    const std::string mic = micSource();
    const fs::path dir = fs::temp_directory_path() / ("pelmarot-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        pid_t ours = startOurs(fps, cores, dir / "ours.mp4", mic, seconds, fds[1]);
        close(fds[1]);
        ChildResult o = reap(ours);
        char buf[128] = {0};
        (void)!read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        std::sscanf(buf, "%lld %lld", &o.dropped, &o.frames);

        pid_t cli = startCommandLine(fps, cores, dir / "cli.mp4", dir / "progress.txt", mic, seconds);
        ChildResult c = reap(cli);
        c.dropped = lastProgressValue(dir / "progress.txt", "drop_frames");
        c.frames = lastProgressValue(dir / "progress.txt", "frame");
        const long long cliDuplicated = lastProgressValue(dir / "progress.txt", "dup_frames");
        state.SetIterationTime(seconds);

        const double ourCpu = o.cpuSeconds / seconds, cliCpu = c.cpuSeconds / seconds;
        state.counters["ours_cpu_s_per_s"] = ourCpu;
        state.counters["cli_cpu_s_per_s"] = cliCpu;
        state.counters["cpu_ratio"] = cliCpu > 0 ? ourCpu / cliCpu : 0;
        state.counters["ours_peak_MB"] = o.peakMegabytes;
        state.counters["cli_peak_MB"] = c.peakMegabytes;
        state.counters["ours_dropped"] = static_cast<double>(o.dropped);
        state.counters["ours_frames"] = static_cast<double>(o.frames);
        state.counters["cli_dropped"] = static_cast<double>(c.dropped);
        state.counters["cli_frames"] = static_cast<double>(c.frames);
        state.counters["cli_duplicated"] = static_cast<double>(cliDuplicated);
        std::printf(
            "recording %d fps on %s cores, %s sound, %.0f s: ours %.3f CPU s/s, peak %.1f MB, %lld dropped of %lld%s | "
            "ffmpeg command line %.3f CPU s/s, peak %.1f MB, %lld dropped of %lld (%lld duplicated) | CPU ratio %.2f (goal <= 0.80)\n",
            fps, cores > 0 ? std::to_string(cores).c_str() : "all", mic.empty() ? "no" : "with", seconds, ourCpu,
            o.peakMegabytes, o.dropped, o.frames + o.dropped, o.ok ? "" : " (FAILED)", cliCpu, c.peakMegabytes,
            c.dropped, c.frames, cliDuplicated, cliCpu > 0 ? ourCpu / cliCpu : 0.0);
        std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

BENCHMARK(BM_ScreenRecording)
    ->Args({10, 2})
    ->Args({30, 2})
    ->Args({30, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    ensureDisplay();
    gChanger = startScreenChanger();
    usleep(300000);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gChanger > 0) {
        kill(gChanger, SIGTERM);
        waitpid(gChanger, nullptr, 0);
    }
    if (gXvfb > 0) {
        kill(gXvfb, SIGTERM);
        waitpid(gXvfb, nullptr, 0);
    }
    return 0;
}
