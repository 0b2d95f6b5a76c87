// Screen recording: 10 s of a 1920x1080 X screen that changes every frame
// recorded by our capture layer, beside the ffmpeg command line doing the same
// capture and encode (x11grab, libx264 with the same preset, AAC, fragmented
// MP4) in the same run. Each recorder runs in its own child process, so the
// kernel's accounting of that child gives its CPU seconds and peak memory.
//
// The screen shows a clock (milliseconds, as a row of black and white blocks,
// repainted every 4 ms) over moving bars and noise (every 16 ms). Both
// outputs are opened and decoded: each picture's clock tells the moment it
// shows, so the bench counts the frame slots of the asked rate over the file's
// length, the distinct pictures written, and the longest gap between the
// moments of two pictures, alike for both recorders (the command line repeats
// pictures to keep a constant rate; repeats are not counted as written).
//
// Needs an X display (uses $DISPLAY, else starts its own Xvfb) and, for the
// sound, the PulseAudio source in $PM_BENCH_MIC (default "ci_sink.monitor";
// "none" records no sound). $PM_BENCH_SECONDS changes the length (10).
// Each case runs both recorders $PM_BENCH_RUNS times (3), the side that goes
// first changing from run to run; the table gives the median CPU of each
// side, and the worst run's slots, gap and memory.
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

#include <algorithm>
#include <ctime>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "platform/allocator.h"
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

// Our session's own count (its statistics).
struct OwnCount {
    long long slots = -1, written = -1, unchanged = -1, lost = -1, dropped = -1, gapMs = -1;
};

// The screen's clock: 24 blocks of 32x32 pixels (white = 1), lowest bit
// first, at (64, 64); then 8 blocks of a check sum.
constexpr int kClockX = 64, kClockY = 64, kBlock = 32, kClockBits = 24, kCheckBits = 8;
unsigned clockCheck(unsigned ms) { return ((ms * 2654435761u) >> 24) & 0xFF; }

long long monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// What one output file holds, decoded.
struct FileCheck {
    bool ok = false;
    std::string error;
    double seconds = 0;          // the video track's length
    long long pictures = 0;      // pictures in the file (repeats included)
    long long distinct = 0;      // pictures showing a new moment of the screen
    long long unreadable = 0;    // pictures whose clock did not read
    long long longestGapMs = 0;  // between the moments of two distinct pictures
    long long firstMs = -1, lastMs = -1;
};

FileCheck checkOutput(const fs::path& file, int fps) {
    FileCheck r;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) {
        r.error = "cannot open " + file.string();
        return r;
    }
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> fmtGuard(fmt, [](AVFormatContext* f) {
        avformat_close_input(&f);
    });
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        r.error = "no stream info";
        return r;
    }
    const int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vi < 0) {
        r.error = "no video";
        return r;
    }
    AVStream* st = fmt->streams[vi];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> decGuard(dec, [](AVCodecContext* c) {
        avcodec_free_context(&c);
    });
    avcodec_parameters_to_context(dec, st->codecpar);
    dec->thread_count = 2;
    if (avcodec_open2(dec, codec, nullptr) < 0) {
        r.error = "no decoder";
        return r;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    long long firstPts = -1, endPts = 0;
    long long previousMs = -1;
    auto readClock = [&](const AVFrame* f) -> long long {
        auto bit = [&](int i) {
            const int x = kClockX + i * kBlock + kBlock / 2, y = kClockY + kBlock / 2;
            if (x >= f->width || y >= f->height) return 0;
            return f->data[0][y * f->linesize[0] + x] > 128 ? 1 : 0;
        };
        unsigned ms = 0, check = 0;
        for (int i = 0; i < kClockBits; ++i) ms |= static_cast<unsigned>(bit(i)) << i;
        for (int i = 0; i < kCheckBits; ++i) check |= static_cast<unsigned>(bit(kClockBits + i)) << i;
        return check == clockCheck(ms) ? static_cast<long long>(ms) : -1;
    };
    auto take = [&](const AVFrame* f) {
        ++r.pictures;
        const long long ms = readClock(f);
        if (ms < 0) {
            ++r.unreadable;
            return;
        }
        if (ms == previousMs) return;  // a repeat of the last picture
        ++r.distinct;
        if (previousMs >= 0) r.longestGapMs = std::max(r.longestGapMs, ms - previousMs);
        if (r.firstMs < 0) r.firstMs = ms;
        r.lastMs = ms;
        previousMs = ms;
    };
    auto drain = [&] {
        while (avcodec_receive_frame(dec, frame) == 0) {
            take(frame);
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == vi) {
            if (pkt->pts != AV_NOPTS_VALUE) {
                if (firstPts < 0 || pkt->pts < firstPts) firstPts = pkt->pts;
                // A fragmented file's last picture has no duration: it
                // still fills its frame slot.
                const long long duration =
                    pkt->duration > 0 ? pkt->duration : av_rescale_q(1, AVRational{1, fps}, st->time_base);
                endPts = std::max<long long>(endPts, pkt->pts + duration);
            }
            if (avcodec_send_packet(dec, pkt) >= 0) drain();
        }
        av_packet_unref(pkt);
    }
    avcodec_send_packet(dec, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    r.seconds = firstPts < 0 ? 0 : (endPts - firstPts) * av_q2d(st->time_base);
    r.ok = r.pictures > 0;
    if (!r.ok) r.error = "no pictures";
    return r;
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double l = 0;
    in >> l;
    return l;
}

int usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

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
// noise blocks, so the encoder has real work, under the clock (every 4 ms,
// drawn in one request so that no grab sees half of it).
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
    const int clockW = (kClockBits + kCheckBits) * kBlock;
    Pixmap clock = XCreatePixmap(dpy, win, clockW, kBlock, DefaultDepth(dpy, scr));
    const unsigned long white = WhitePixel(dpy, scr), black = BlackPixel(dpy, scr);
    const long long t0 = monotonicMs();
    unsigned seed = 12345;
    for (int tick = 0;; ++tick) {
        const unsigned ms = static_cast<unsigned>(monotonicMs() - t0) & 0xFFFFFF;
        const unsigned check = clockCheck(ms);
        XSetForeground(dpy, gc, black);
        XFillRectangle(dpy, clock, gc, 0, 0, clockW, kBlock);
        XSetForeground(dpy, gc, white);
        for (int i = 0; i < kClockBits + kCheckBits; ++i) {
            const bool on = i < kClockBits ? (ms >> i) & 1 : (check >> (i - kClockBits)) & 1;
            if (on) XFillRectangle(dpy, clock, gc, i * kBlock, 0, kBlock, kBlock);
        }
        if (tick % 4 != 0) {
            XCopyArea(dpy, clock, win, gc, 0, 0, clockW, kBlock, kClockX, kClockY);
            XFlush(dpy);
            usleep(4000);
            continue;
        }
        const int frame = tick / 4;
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
        XCopyArea(dpy, clock, win, gc, 0, 0, clockW, kBlock, kClockX, kClockY);
        XFlush(dpy);
        usleep(4000);
    }
}

// Our capture layer in a child process.
pid_t startOurs(int fps, int cores, const fs::path& file, const std::string& mic, double seconds, int reportFd) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    pinToCores(cores);
    // As the program does at its start (this child has one thread).
    pm::tuneAllocatorForMedia();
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
    std::string line = std::to_string(st.framesDropped) + " " + std::to_string(st.framesEncoded + st.framesUnchanged) +
                       " " + std::to_string(st.frameSlots) + " " + std::to_string(st.framesWritten) + " " +
                       std::to_string(st.framesUnchanged) + " " + std::to_string(st.framesLost) + " " +
                       std::to_string(st.longestGapUs / 1000) + "\n";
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
    // A display number nobody uses.
    int n = 87;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) ++n;
    const std::string name = ":" + std::to_string(n);
    gXvfb = fork();
    if (gXvfb == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", nullptr);
        _exit(127);
    }
    setenv("DISPLAY", name.c_str(), 1);
    for (int i = 0; i < 50; ++i) {
        if (Display* d = XOpenDisplay(nullptr)) {
            XCloseDisplay(d);
            return;
        }
        usleep(100000);
    }
}

// How many runs of each recorder ($PM_BENCH_RUNS, 3).
int benchRuns() {
    const char* s = std::getenv("PM_BENCH_RUNS");
    return s ? std::max(1, std::atoi(s)) : 3;
}

double medianOf(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double minOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double maxOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// One run of each recorder: its child's accounting and its file, decoded.
struct RunResult {
    ChildResult child;
    FileCheck file;
};

void BM_ScreenRecording(benchmark::State& state) {
    const int fps = static_cast<int>(state.range(0));
    const int cores = static_cast<int>(state.range(1));
    const double seconds = benchSeconds();
    const int runs = benchRuns();
    const std::string mic = micSource();
    const fs::path dir = fs::temp_directory_path() / ("pelmarot-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (auto _ : state) {
        const double loadBefore = loadAverage();
        std::vector<RunResult> ours, cli;
        std::vector<OwnCount> owns;
        std::vector<long long> cliDropped, cliDuplicated;
        bool failed = false;
        auto runOurs = [&] {
            int fds[2];
            if (pipe(fds) != 0) return false;
            pid_t pid = startOurs(fps, cores, dir / "ours.mp4", mic, seconds, fds[1]);
            close(fds[1]);
            RunResult r;
            r.child = reap(pid);
            char buf[256] = {0};
            (void)!read(fds[0], buf, sizeof buf - 1);
            close(fds[0]);
            OwnCount own;
            std::sscanf(buf, "%lld %lld %lld %lld %lld %lld %lld", &r.child.dropped, &r.child.frames, &own.slots,
                        &own.written, &own.unchanged, &own.lost, &own.gapMs);
            r.file = checkOutput(dir / "ours.mp4", fps);
            ours.push_back(std::move(r));
            owns.push_back(own);
            return true;
        };
        auto runCli = [&] {
            pid_t pid = startCommandLine(fps, cores, dir / "cli.mp4", dir / "progress.txt", mic, seconds);
            RunResult r;
            r.child = reap(pid);
            r.child.dropped = lastProgressValue(dir / "progress.txt", "drop_frames");
            r.child.frames = lastProgressValue(dir / "progress.txt", "frame");
            cliDropped.push_back(r.child.dropped);
            cliDuplicated.push_back(lastProgressValue(dir / "progress.txt", "dup_frames"));
            r.file = checkOutput(dir / "cli.mp4", fps);
            cli.push_back(std::move(r));
        };
        // The side that goes first changes from run to run.
        for (int run = 0; run < runs && !failed; ++run) {
            if (run % 2 == 0) {
                failed = !runOurs();
                runCli();
            } else {
                runCli();
                failed = !runOurs();
            }
        }
        if (failed) {
            state.SkipWithError("pipe");
            break;
        }
        const double loadAfter = loadAverage();
        state.SetIterationTime(seconds);

        auto slots = [&](const FileCheck& f) { return std::llround(f.seconds * fps); };
        auto percent = [&](const FileCheck& f) {
            return slots(f) > 0 ? 100.0 * static_cast<double>(f.distinct) / static_cast<double>(slots(f)) : 0.0;
        };
        auto column = [](const std::vector<RunResult>& rs, auto get) {
            std::vector<double> v;
            for (const RunResult& r : rs) v.push_back(static_cast<double>(get(r)));
            return v;
        };
        const auto ourCpu = column(ours, [&](const RunResult& r) { return r.child.cpuSeconds / seconds; });
        const auto cliCpu = column(cli, [&](const RunResult& r) { return r.child.cpuSeconds / seconds; });
        const auto ourMem = column(ours, [](const RunResult& r) { return r.child.peakMegabytes; });
        const auto cliMem = column(cli, [](const RunResult& r) { return r.child.peakMegabytes; });
        const auto ourPct = column(ours, [&](const RunResult& r) { return percent(r.file); });
        const auto cliPct = column(cli, [&](const RunResult& r) { return percent(r.file); });
        const auto ourGap = column(ours, [](const RunResult& r) { return r.file.longestGapMs; });
        const auto cliGap = column(cli, [](const RunResult& r) { return r.file.longestGapMs; });
        const double cpuRatio = medianOf(cliCpu) > 0 ? medianOf(ourCpu) / medianOf(cliCpu) : 0;
        state.counters["ours_cpu_s_per_s"] = medianOf(ourCpu);
        state.counters["cli_cpu_s_per_s"] = medianOf(cliCpu);
        state.counters["cpu_ratio"] = cpuRatio;
        state.counters["ours_peak_MB"] = maxOf(ourMem);
        state.counters["cli_peak_MB"] = maxOf(cliMem);
        state.counters["ours_written_pct"] = minOf(ourPct);
        state.counters["cli_written_pct"] = minOf(cliPct);
        state.counters["ours_longest_gap_ms"] = maxOf(ourGap);
        state.counters["cli_longest_gap_ms"] = maxOf(cliGap);

        bool allOk = true;
        for (const auto* side : {&ours, &cli})
            for (const RunResult& r : *side) allOk = allOk && r.child.ok;
        const bool goals = fps == 30 && cores == 2;
        std::printf("recording %d fps, recorders on %s cores, %s sound, %d runs of %.0f s each, alternating; load %.2f -> "
                    "%.2f on %d processors%s\n",
                    fps, cores > 0 ? std::to_string(cores).c_str() : "all", mic.empty() ? "no" : "with", runs, seconds,
                    loadBefore, loadAfter, usableProcessors(), allOk ? "" : " (A RECORDER FAILED)");
        for (size_t i = 0; i < ours.size(); ++i) {
            for (const RunResult* r : {&ours[i], &cli[i]}) {
                if (!r->file.ok)
                    std::printf("  run %zu, %s output: %s\n", i + 1, r == &ours[i] ? "our" : "the command line's",
                                r->file.error.c_str());
            }
            std::printf("  run %zu (%s first): CPU %.3f | %.3f s/s (%.2f), slots written %.1f | %.1f %%, longest gap %lld "
                        "| %lld ms, peak %.1f | %.1f MB, pictures %lld | %lld (%lld | %lld distinct), unreadable "
                        "clocks %lld | %lld\n",
                        i + 1, i % 2 == 0 ? "ours" : "ffmpeg", ourCpu[i], cliCpu[i],
                        cliCpu[i] > 0 ? ourCpu[i] / cliCpu[i] : 0.0, ourPct[i], cliPct[i], ours[i].file.longestGapMs,
                        cli[i].file.longestGapMs, ourMem[i], cliMem[i], ours[i].file.pictures, cli[i].file.pictures,
                        ours[i].file.distinct, cli[i].file.distinct, ours[i].file.unreadable, cli[i].file.unreadable);
            const OwnCount& own = owns[i];
            std::printf("    our session's own count: %lld of %lld slots written, %lld unchanged, %lld lost (%lld dropped "
                        "by its queue), longest gap %lld ms | command line: %lld dropped, %lld duplicated\n",
                        own.written, own.slots, own.unchanged, own.lost, ours[i].child.dropped, own.gapMs,
                        cliDropped[i], cliDuplicated[i]);
        }
        std::printf("  | metric (over the runs) | ours | ffmpeg | ratio | goal |\n  |---|---|---|---|---|\n");
        std::printf("  | %% of slots written, lowest | %.1f | %.1f | | %s |\n", minOf(ourPct), minOf(cliPct),
                    goals ? ">= 99" : "");
        std::printf("  | longest gap (ms of screen time), highest | %.0f | %.0f | | %s |\n", maxOf(ourGap), maxOf(cliGap),
                    goals ? "<= 100" : "");
        std::printf("  | CPU (s per s), median | %.3f | %.3f | %.2f | %s |\n", medianOf(ourCpu), medianOf(cliCpu),
                    cpuRatio, goals ? "<= 0.50" : "");
        std::printf("  | CPU (s per s), min | %.3f | %.3f | %.2f | |\n", minOf(ourCpu), minOf(cliCpu),
                    minOf(cliCpu) > 0 ? minOf(ourCpu) / minOf(cliCpu) : 0.0);
        std::printf("  | peak memory (MB), highest | %.1f | %.1f | %.2f | %s |\n", maxOf(ourMem), maxOf(cliMem),
                    maxOf(cliMem) > 0 ? maxOf(ourMem) / maxOf(cliMem) : 0.0, goals ? "< 150 (ours)" : "");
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
