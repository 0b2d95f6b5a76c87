// Screen recording: 10 s of a 1920x1080 X screen recorded by our capture
// layer, beside the ffmpeg command line in the same run. Each recorder runs in
// its own child process, so the kernel's accounting of that child gives its
// CPU seconds and peak memory.
//
// The peer is the command a user would type,
//   ffmpeg -f x11grab -framerate 30 -i :N -c:v libx264 -preset ultrafast -crf 23 out.mp4
// (with `-f pulse -i SOURCE` where ours records sound); with $PM_BENCH_PEER
// "both" the command the bench used before (queue size, scale and pad, AAC
// bit rate, fragmented MP4) runs too, "old" runs it alone.
//
// Two screens: one that changes every frame (a clock of milliseconds, as a
// row of black and white blocks, repainted every 4 ms, over moving bars and
// noise every 16 ms), and a still one (a page of text where one line and the
// clock change twice a second). Every output is opened and decoded: each
// picture's clock tells the moment it shows, so the bench counts the frame
// slots of the asked rate over the file's length, the distinct pictures
// written, and the longest gap between the moments of two pictures, alike for
// every recorder (the command line repeats pictures to keep a constant rate;
// repeats are not counted as written). On the still screen it counts the
// changes each file shows against those made.
//
// The moving screen is painted double-buffered, each picture whole in one
// copy with its clock at the top and again at the bottom, and its painter
// keeps a record of every picture it showed. So a picture grabbed in pieces
// is known (its two clocks differ), and a slot in which the painter showed
// nothing new (it or the X server paused) is known too: the bench prints the
// slots proven from the pictures, as a share of those the painter offered,
// beside the recorder's own count, and the longest gap the painter did not
// cause beside the longest of all.
//
// Needs an X display (uses $DISPLAY, else starts its own Xvfb) and, for the
// sound, the PulseAudio source in $PM_BENCH_MIC (default "ci_sink.monitor";
// "none" records no sound). The 1080p rows on 2 cores run with sound and
// without, both sides alike: with sound the command line's screen input waits
// behind the sound's and takes far fewer pictures, so every row gives each
// side's pictures taken from the screen and its CPU per picture taken. $PM_BENCH_SECONDS changes the length (10).
// Each case runs every recorder $PM_BENCH_RUNS times (3), the side that goes
// first changing from run to run; the table gives the median and least CPU of
// each side, and the worst run's slots, gap and memory.
//
// BM_WaylandRecording is the Wayland row: run inside the Wayland test desktop
// (scripts/wayland-desktop-run.sh, with PM_XDPW_PRELOAD as its test sets it),
// it records the moving screen, painted by a Wayland client, through the
// desktop portal and PipeWire, beside the same session recording the same
// screen on an X display through x11grab (an Xvfb of its own), alternating.
// The CPU is our recorder's process alone; on Wayland the compositor and the
// portal copy the pictures before they reach it (their CPU is given apart).
// Qt's keywords off: "slots" is a word of this file. Qt and our headers come
// before Xlib's, whose macros (None, ...) would break them.
#define QT_NO_KEYWORDS
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include "platform/display_session.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <atomic>
#include <ctime>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/capture/capture_session.h"
#include "media/capture/screen_overlay.h"
#include "platform/allocator.h"
#include "platform/x11/x11_displays.h"
#include "platform/x11/x11_input_watch.h"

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
    long long grabbed = -1;  // pictures taken from the screen
};

// The screen's clock: 24 blocks of 32x32 pixels (white = 1), lowest bit
// first, at (64, 64); then 8 blocks of a check sum.
constexpr int kClockX = 64, kClockY = 64, kBlock = 32, kClockBits = 24, kCheckBits = 8;
constexpr int kClockWidth = (kClockBits + kCheckBits) * kBlock;
// The moving X screen shows the same clock again this far above its bottom.
int bottomClockY(int screenHeight) { return screenHeight - kClockY - kBlock; }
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
    long long torn = 0;          // pictures whose two clocks read but differ (a grab of two moments)
    std::vector<long long> clocks;  // the distinct moments shown, in order
    long long longestGapMs = 0;  // between the moments of two distinct pictures
    long long slots = 0;         // frame slots from the first picture to the last, both counted
    long long firstMs = -1, lastMs = -1;
    long long keyPictures = 0;     // pictures that decode alone (where a seek or a cut starts)
    double longestKeySpacing = 0;  // seconds between two of them (or from the last to the end)
    double megabytes = 0;          // the file's size
};

// `screenWidth`: the recorded screen's (0: the file's own); a file written
// smaller than the screen shows the clock smaller. `twoClocks`: the screen
// shows its clock at the top and again at the bottom (the moving X screen);
// a picture whose two clocks differ was grabbed while the screen changed and
// counts as torn, not as a moment shown.
FileCheck checkOutput(const fs::path& file, int fps, int screenWidth = 0, bool twoClocks = false) {
    FileCheck r;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) {
        r.error = "cannot open " + file.string();
        return r;
    }
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> fmtGuard(
        fmt, [](AVFormatContext* f) { avformat_close_input(&f); });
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
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> decGuard(
        dec, [](AVCodecContext* c) { avcodec_free_context(&c); });
    avcodec_parameters_to_context(dec, st->codecpar);
    dec->thread_count = 2;
    if (avcodec_open2(dec, codec, nullptr) < 0) {
        r.error = "no decoder";
        return r;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    long long firstPts = -1, endPts = 0, lastPts = -1;
    long long previousMs = -1;
    // The clock whose row of blocks starts at `top` (in the screen's pixels).
    auto readClockAt = [&](const AVFrame* f, int top) -> long long {
        const double scale = screenWidth > 0 ? static_cast<double>(f->width) / screenWidth : 1.0;
        auto bit = [&](int i) {
            const int x = static_cast<int>((kClockX + i * kBlock + kBlock / 2) * scale);
            const int y = static_cast<int>((top + kBlock / 2) * scale);
            if (x < 0 || y < 0 || x >= f->width || y >= f->height) return 0;
            return f->data[0][y * f->linesize[0] + x] > 128 ? 1 : 0;
        };
        unsigned ms = 0, check = 0;
        for (int i = 0; i < kClockBits; ++i) ms |= static_cast<unsigned>(bit(i)) << i;
        for (int i = 0; i < kCheckBits; ++i) check |= static_cast<unsigned>(bit(kClockBits + i)) << i;
        return check == clockCheck(ms) ? static_cast<long long>(ms) : -1;
    };
    auto take = [&](const AVFrame* f) {
        ++r.pictures;
        const long long ms = readClockAt(f, kClockY);
        if (ms < 0) {
            ++r.unreadable;
            return;
        }
        if (twoClocks) {
            const double scale = screenWidth > 0 ? static_cast<double>(f->width) / screenWidth : 1.0;
            const long long bottom = readClockAt(f, bottomClockY(static_cast<int>(std::lround(f->height / scale))));
            if (bottom < 0) {
                ++r.unreadable;
                return;
            }
            if (bottom != ms) {
                ++r.torn;
                return;
            }
        }
        if (ms == previousMs) return;  // a repeat of the last picture
        ++r.distinct;
        r.clocks.push_back(ms);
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
    long long lastKeyPts = -1;
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == vi) {
            if ((pkt->flags & AV_PKT_FLAG_KEY) && pkt->pts != AV_NOPTS_VALUE) {
                ++r.keyPictures;
                if (lastKeyPts >= 0)
                    r.longestKeySpacing =
                        std::max(r.longestKeySpacing, (pkt->pts - lastKeyPts) * av_q2d(st->time_base));
                lastKeyPts = pkt->pts;
            }
            if (pkt->pts != AV_NOPTS_VALUE) {
                if (firstPts < 0 || pkt->pts < firstPts) firstPts = pkt->pts;
                lastPts = std::max<long long>(lastPts, pkt->pts);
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
    // The last picture of a recording may last less than a frame (it ends
    // where the recording stopped): the slots are counted from where the
    // pictures start, not from the length.
    r.slots = firstPts < 0 ? 0 : std::llround((lastPts - firstPts) * av_q2d(st->time_base) * fps) + 1;
    if (lastKeyPts >= 0)
        r.longestKeySpacing = std::max(r.longestKeySpacing, (endPts - lastKeyPts) * av_q2d(st->time_base));
    std::error_code ec;
    r.megabytes = static_cast<double>(fs::file_size(file, ec)) / 1e6;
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

// Every thread of another process onto the recorders' cores.
void pinProcessToCores(pid_t pid, int cores) {
    if (cores <= 0 || pid <= 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < cores; ++i) CPU_SET(i, &set);
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        sched_setaffinity(static_cast<pid_t>(std::atoi(task.path().filename().c_str())), sizeof set, &set);
}

// $PM_BENCH_SHARED_CORES=1: the X server (one the bench started) and the
// screen's painter run on the recorders' cores too, as on a machine that has
// no more than those.
bool sharedCores() {
    const char* s = std::getenv("PM_BENCH_SHARED_CORES");
    return s && std::string(s) == "1";
}

// $PM_BENCH_BUSY=1: every processor the recorders do not run on is kept
// busy by a spinning process of the bench's (at the lowest priority) for the
// whole case, so that the
// rest of the machine is busy in every run whatever else runs on it (the
// plain command line has the same load: its figures beside ours tell what
// the load itself costs).
bool busyRest() {
    const char* s = std::getenv("PM_BENCH_BUSY");
    return s && std::string(s) == "1";
}

// One spinning process on each usable processor from `cores` on; their ids.
std::vector<pid_t> startBusyLoops(int cores) {
    std::vector<pid_t> loops;
    cpu_set_t usable;
    CPU_ZERO(&usable);
    if (cores <= 0 || sched_getaffinity(0, sizeof usable, &usable) != 0) return loops;
    for (int cpu = cores; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &usable)) continue;
        const pid_t pid = fork();
        if (pid == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
            // At the lowest priority: it fills what others leave of its
            // processor and takes nothing from them.
            (void)!nice(19);
            for (volatile unsigned long spin = 0;; spin = spin + 1) {}
        }
        if (pid > 0) loops.push_back(pid);
    }
    return loops;
}

void stopBusyLoops(const std::vector<pid_t>& loops) {
    for (pid_t pid : loops) kill(pid, SIGKILL);
    for (pid_t pid : loops) waitpid(pid, nullptr, 0);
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

// The screens the bench records.
enum class Scene { Moving = 0, Still = 1 };
const char* sceneName(Scene s) {
    return s == Scene::Still ? "a still text page, one line changing twice a second" : "a screen changing every frame";
}
constexpr int kStillChangeMs = 500;

// Draws the clock (ms) at its place in one request, so that no grab sees
// half of it.
struct ClockPainter {
    Display* dpy;
    Window win;
    GC gc;
    Pixmap pixmap;
    unsigned long white, black;
    static constexpr int kWidth = kClockWidth;
    void paint(unsigned ms) {
        const unsigned check = clockCheck(ms);
        XSetForeground(dpy, gc, black);
        XFillRectangle(dpy, pixmap, gc, 0, 0, kWidth, kBlock);
        XSetForeground(dpy, gc, white);
        for (int i = 0; i < kClockBits + kCheckBits; ++i) {
            const bool on = i < kClockBits ? (ms >> i) & 1 : (check >> (i - kClockBits)) & 1;
            if (on) XFillRectangle(dpy, pixmap, gc, i * kBlock, 0, kBlock, kBlock);
        }
        XCopyArea(dpy, pixmap, win, gc, 0, 0, kWidth, kBlock, kClockX, kClockY);
    }
};

// The moving screen's own record of its pictures: the clock of each one, in
// order, once the X server had drawn it (the painter waits for each), so its
// pauses, the X server's stalls among them, are known apart from the
// recorder's. A ring shared with the painter's process (one writer), long
// enough for hours at one picture every 4 ms; a run reads the entries added
// between its start and its end.
struct PaintLog {
    static constexpr std::size_t kEntries = std::size_t{1} << 21;
    std::atomic<long long> count{0};
    std::int32_t clocks[kEntries];

    void add(unsigned ms) {
        const long long n = count.load(std::memory_order_relaxed);
        clocks[static_cast<std::size_t>(n) % kEntries] = static_cast<std::int32_t>(ms);
        count.store(n + 1, std::memory_order_release);
    }
    long long position() const { return count.load(std::memory_order_acquire); }
    std::vector<long long> between(long long from, long long to) const {
        from = std::max(from, to - static_cast<long long>(kEntries));
        std::vector<long long> v;
        for (long long i = from; i < to; ++i) v.push_back(clocks[static_cast<std::size_t>(i) % kEntries]);
        return v;
    }
};

PaintLog* paintLog() {
    static auto* shared = [] {
        void* m = mmap(nullptr, sizeof(PaintLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        return m == MAP_FAILED ? new PaintLog : new (m) PaintLog;
    }();
    return shared;
}

// A full-screen window: either repainted ~60 times a second with moving bars
// and noise blocks, so the encoder has real work, under the clock (every
// 4 ms); or a page of text whose one line and the clock change twice a second.
pid_t startScreenChanger(Scene scene) {
    paintLog();  // shared before the painter's process is made
    pid_t pid = fork();
    if (pid != 0) return pid;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) _exit(1);
    const int scr = DefaultScreen(dpy);
    const int w = DisplayWidth(dpy, scr), h = DisplayHeight(dpy, scr);
    const unsigned long white = WhitePixel(dpy, scr), black = BlackPixel(dpy, scr);
    Window win = XCreateSimpleWindow(dpy, RootWindow(dpy, scr), 0, 0, w, h, 0, 0, scene == Scene::Still ? white : 0);
    XSetWindowAttributes attrs;
    attrs.override_redirect = True;
    XChangeWindowAttributes(dpy, win, CWOverrideRedirect, &attrs);
    XMapRaised(dpy, win);
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    ClockPainter clock{dpy,   win,  gc, XCreatePixmap(dpy, win, ClockPainter::kWidth, kBlock, DefaultDepth(dpy, scr)),
                       white, black};
    const long long t0 = monotonicMs();
    if (scene == Scene::Still) {
        XFontStruct* font = XLoadQueryFont(dpy, "fixed");
        if (font) XSetFont(dpy, gc, font->fid);
        const int lineHeight = font ? font->ascent + font->descent + 2 : 15;
        const std::string words =
            "The quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs. ";
        auto line = [&](int row, const std::string& text) {
            XSetForeground(dpy, gc, white);
            XFillRectangle(dpy, win, gc, 0, 140 + row * lineHeight - lineHeight + 3, w, lineHeight);
            XSetForeground(dpy, gc, black);
            XDrawString(dpy, win, gc, 40, 140 + row * lineHeight, text.c_str(), static_cast<int>(text.size()));
        };
        XSync(dpy, False);
        const int rows = (h - 160) / lineHeight;
        for (int row = 0; row < rows; ++row) line(row, std::to_string(row + 1) + ". " + words + words);
        for (int change = 0;; ++change) {
            const unsigned ms = static_cast<unsigned>(monotonicMs() - t0) & 0xFFFFFF;
            line(rows / 2, "Changed " + std::to_string(change) + " times, at " + std::to_string(ms) + " ms. " + words);
            clock.paint(ms);
            XFlush(dpy);
            const long long next = t0 + static_cast<long long>(change + 1) * kStillChangeMs;
            const long long wait = next - monotonicMs();
            if (wait > 0) usleep(static_cast<useconds_t>(wait * 1000));
        }
    }
    // Double-buffered: each picture is drawn whole into a pixmap, the clock
    // last, at the top and again at the bottom, and reaches the window in one
    // copy. The X server carries out one request at a time, so a grab (one
    // request too) sees a whole picture with two equal clocks, never one half
    // drawn; a picture whose clocks differ was grabbed in pieces. Between the
    // bar pictures only the clocks change: a copy clipped to the two of them.
    const Pixmap back = XCreatePixmap(dpy, win, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                      static_cast<unsigned>(DefaultDepth(dpy, scr)));
    GC draw = XCreateGC(dpy, back, 0, nullptr);
    GC clocksOnly = XCreateGC(dpy, win, 0, nullptr);
    XRectangle clockRows[] = {
        {static_cast<short>(kClockX), static_cast<short>(kClockY), kClockWidth, kBlock},
        {static_cast<short>(kClockX), static_cast<short>(bottomClockY(h)), kClockWidth, kBlock},
    };
    XSetClipRectangles(dpy, clocksOnly, 0, 0, clockRows, 2, Unsorted);
    XSetForeground(dpy, draw, black);
    XFillRectangle(dpy, back, draw, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    auto drawClocks = [&](unsigned ms) {
        const unsigned check = clockCheck(ms);
        for (const XRectangle& row : clockRows) {
            XSetForeground(dpy, draw, black);
            XFillRectangle(dpy, back, draw, row.x, row.y, row.width, row.height);
            XSetForeground(dpy, draw, white);
            for (int i = 0; i < kClockBits + kCheckBits; ++i) {
                const bool on = i < kClockBits ? (ms >> i) & 1 : (check >> (i - kClockBits)) & 1;
                if (on) XFillRectangle(dpy, back, draw, row.x + i * kBlock, row.y, kBlock, kBlock);
            }
        }
    };
    unsigned seed = 12345;
    PaintLog* log = paintLog();
    auto shown = [&](unsigned ms) {
        XSync(dpy, False);
        log->add(ms);
    };
    // A tick every 4 ms: the wait for the X server comes out of the sleep,
    // so the screen changes as often as when nothing waited for it.
    long long nextTick = monotonicMs();
    auto sleepToNextTick = [&] {
        nextTick += 4;
        const long long now = monotonicMs();
        if (nextTick > now)
            usleep(static_cast<useconds_t>((nextTick - now) * 1000));
        else
            nextTick = now;
    };
    for (int tick = 0;; ++tick) {
        const unsigned ms = static_cast<unsigned>(monotonicMs() - t0) & 0xFFFFFF;
        if (tick % 4 != 0) {
            drawClocks(ms);
            XCopyArea(dpy, back, win, clocksOnly, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0);
            shown(ms);
            sleepToNextTick();
            continue;
        }
        const int frame = tick / 4;
        for (int i = 0; i < 48; ++i) {
            const int bx = (frame * 7 + i * 40) % w;
            XSetForeground(dpy, draw, ((frame * 2654435761u) ^ (i * 40503u)) & 0xFFFFFF);
            XFillRectangle(dpy, back, draw, bx, 0, 40, static_cast<unsigned>(h));
        }
        for (int i = 0; i < 200; ++i) {
            seed = seed * 1103515245u + 12345u;
            XSetForeground(dpy, draw, seed & 0xFFFFFF);
            XFillRectangle(dpy, back, draw, static_cast<int>((seed >> 8) % static_cast<unsigned>(w)),
                           static_cast<int>((seed >> 4) % static_cast<unsigned>(h)), 24, 24);
        }
        drawClocks(ms);
        XCopyArea(dpy, back, win, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0);
        shown(ms);
        sleepToNextTick();
    }
}

// The moving screen as a Wayland client paints it: the same bars, noise
// blocks and clock, repainted at each frame the compositor asks for.
class MovingScreen : public QWidget {
public:
    MovingScreen() {
        setAttribute(Qt::WA_OpaquePaintEvent);
        clock_.start();
        QObject::connect(&frames_, &QTimer::timeout, this, [this] { update(); });
        frames_.start(4);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const int w = width(), h = height();
        const auto ms = static_cast<unsigned>(clock_.elapsed()) & 0xFFFFFF;
        const int frame = static_cast<int>(ms / 16);
        for (int i = 0; i < 48; ++i)
            p.fillRect((frame * 7 + i * 40) % w, 0, 40, h,
                       QColor::fromRgb(((static_cast<unsigned>(frame) * 2654435761u) ^ (i * 40503u)) & 0xFFFFFF));
        for (int i = 0; i < 200; ++i) {
            seed_ = seed_ * 1103515245u + 12345u;
            p.fillRect((seed_ >> 8) % w, (seed_ >> 4) % h, 24, 24, QColor::fromRgb(seed_ & 0xFFFFFF));
        }
        const unsigned check = clockCheck(ms);
        for (int i = 0; i < kClockBits + kCheckBits; ++i) {
            const bool on = i < kClockBits ? (ms >> i) & 1 : (check >> (i - kClockBits)) & 1;
            p.fillRect(kClockX + i * kBlock, kClockY, kBlock, kBlock, on ? Qt::white : Qt::black);
        }
    }

private:
    QElapsedTimer clock_;
    QTimer frames_;
    unsigned seed_ = 12345;
};

pid_t startWaylandScreenChanger() {
    pid_t pid = fork();
    if (pid != 0) return pid;
    setenv("QT_QPA_PLATFORM", "wayland", 1);
    int argc = 1;
    char name[] = "pm-bench-screen";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    MovingScreen screen;
    screen.showFullScreen();
    _exit(app.exec());
}

// The processor time (user and system, seconds) a process's /proc stat file
// says it used; 0 when it cannot be read.
double statCpuSeconds(const fs::path& statFile) {
    std::ifstream statIn(statFile);
    std::string stat;
    std::getline(statIn, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU seconds a process of this name used so far (its threads, from
// /proc), 0 when none runs.
double cpuSecondsOf(const std::string& comm) {
    double total = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream commIn(entry.path() / "comm");
        std::string name;
        if (!std::getline(commIn, name) || name != comm) continue;
        total += statCpuSeconds(entry.path() / "stat");
    }
    return total;
}

// Our capture layer in a child process; `portal`: through the desktop portal
// (a Wayland session), else x11grab of $DISPLAY.
pid_t startOurs(int fps, int cores, const fs::path& file, const std::string& mic, double seconds, int reportFd,
                bool portal = false) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    pinToCores(cores);
    // As the program does at its start (this child has one thread).
    pm::tuneAllocatorForMedia();
    // The portal is asked over D-Bus through Qt, which wants its application
    // object, as in the program.
    std::optional<QCoreApplication> app;
    if (portal) {
        static int argc = 1;
        static char name[] = "pm-bench-recorder";
        static char* argv[] = {name, nullptr};
        app.emplace(argc, argv);
    }
    // Told, not found out: the X display of the Wayland row is an Xvfb
    // beside the Wayland desktop.
    pm::DisplaySession display;
    display.kind = portal ? pm::SessionKind::Wayland : pm::SessionKind::X11;
    display.capture = portal ? pm::CaptureMethod::Portal : pm::CaptureMethod::X11Grab;
    pm::setCurrentDisplaySession(display);
    // The recorder as the program makes it (no click rings are asked for).
    const auto sessions =
        pm::makeFfmpegCaptureSessions({std::make_shared<pm::ScreenOverlay>(), pm::x11::makeInputWatch({})});
    auto session = sessions->makeSession();
    pm::ScreenInputSettings screen;
    screen.displayId = portal ? 0 : pm::x11displays::primaryOutputId();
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
                       std::to_string(st.longestGapUs / 1000) + " " + std::to_string(st.framesGrabbed) + "\n";
    (void)!write(reportFd, line.data(), line.size());
    _exit(0);
}

// Reads and closes what startOurs's child reported on `fd`: its dropped and
// grabbed pictures into `child`, and the session's own count.
OwnCount readOwnReport(int fd, ChildResult& child) {
    char buf[256] = {0};
    (void)!read(fd, buf, sizeof buf - 1);
    close(fd);
    OwnCount own;
    std::sscanf(buf, "%lld %lld %lld %lld %lld %lld %lld %lld", &child.dropped, &child.frames, &own.slots, &own.written,
                &own.unchanged, &own.lost, &own.gapMs, &own.grabbed);
    return own;
}

// The ffmpeg command line: the plain command a user would type, or the one
// the bench used before (a deeper input queue, scale and pad to the output
// size, fragmented MP4 as ours writes). Both report their counts through
// -progress, which costs nothing worth measuring.
enum class Peer { Plain, Old };
const char* peerName(Peer p) { return p == Peer::Plain ? "plain ffmpeg" : "old ffmpeg"; }

pid_t startCommandLine(Peer peer, int fps, int cores, const fs::path& file, const fs::path& progress,
                       const std::string& mic, double seconds) {
    auto g = pm::x11displays::outputGeometry(pm::x11displays::primaryOutputId())
                 .value_or(pm::x11displays::Geometry{0, 0, 1920, 1080});
    const std::string display = std::getenv("DISPLAY");
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    auto add = [&](std::initializer_list<const char*> more) {
        for (const char* a : more) args.emplace_back(a);
    };
    if (peer == Peer::Plain) {
        // ffmpeg -f x11grab -framerate 30 -i :N [-f pulse -i SOURCE] -c:v libx264 -preset ultrafast -crf 23 out.mp4
        add({"-f", "x11grab", "-framerate"});
        args.push_back(std::to_string(fps));
        add({"-i"});
        args.push_back(display);
        if (!mic.empty()) {
            add({"-f", "pulse", "-i"});
            args.push_back(mic);
        }
        add({"-t"});
        args.push_back(std::to_string(seconds));
        add({"-c:v", "libx264", "-preset", "ultrafast", "-crf", "23", "-progress"});
        args.push_back(progress.string());
        args.push_back(file.string());
    } else {
        add({"-thread_queue_size", "512", "-f", "x11grab", "-framerate"});
        args.push_back(std::to_string(fps));
        add({"-draw_mouse", "1", "-video_size"});
        args.push_back(std::to_string(g.width) + "x" + std::to_string(g.height));
        add({"-i"});
        args.push_back(display + "+" + std::to_string(g.x) + "," + std::to_string(g.y));
        if (!mic.empty()) {
            add({"-thread_queue_size", "512", "-f", "pulse", "-sample_rate", "48000", "-channels", "2", "-i"});
            args.push_back(mic);
        }
        add({"-t"});
        args.push_back(std::to_string(seconds));
        add({"-vf", "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2", "-c:v",
             "libx264", "-preset", "ultrafast", "-crf", "23", "-bf", "0", "-pix_fmt", "yuv420p"});
        if (!mic.empty()) add({"-c:a", "aac", "-b:a", "128k"});
        add({"-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "1000000", "-progress"});
        args.push_back(progress.string());
        args.push_back(file.string());
    }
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

// Starts an Xvfb of its own with a screen of `size` ("1920x1080") and makes
// it $DISPLAY; its process id (0 when it did not start).
pid_t startXvfb(const std::string& size) {
    // A display number nobody uses.
    int n = 87;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        ++n;
    const std::string name = ":" + std::to_string(n);
    const std::string screen = size + "x24";
    const pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", nullptr);
        _exit(127);
    }
    if (pid < 0) return 0;
    setenv("DISPLAY", name.c_str(), 1);
    for (int i = 0; i < 50; ++i) {
        if (Display* d = XOpenDisplay(nullptr)) {
            XCloseDisplay(d);
            return pid;
        }
        usleep(100000);
    }
    return pid;
}

void ensureDisplay() {
    if (std::getenv("DISPLAY")) {
        if (Display* d = XOpenDisplay(nullptr)) {
            XCloseDisplay(d);
            return;
        }
    }
    gXvfb = startXvfb("1920x1080");
}

// The processor time a process used so far (seconds; 0 when not known): the
// X server's, which copies each grabbed picture for the recorder.
double processSeconds(pid_t pid) {
    if (pid <= 0) return 0;
    return statCpuSeconds("/proc/" + std::to_string(pid) + "/stat");
}

// The screens the bench records on: $DISPLAY's (or the Xvfb the bench
// started), or a 3840x2160 one on an Xvfb of its own.
enum class ScreenSize { Display = 0, Uhd = 1 };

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

// A recording of the moving screen held against the painter's own record of
// the pictures it showed. A slot of the frame rate is proven when the file
// shows a whole picture (readable, both clocks equal) of a new moment. The
// screen offers a slot when the painter finished a picture in it (slots of
// screen time from the file's first moment to its last): a slot in which
// the painter showed nothing new no recorder could fill, and is not counted
// against it. Slots of the recording's length beyond that span (a recorder
// that wrote nothing for a while at the start or the end) count as offered:
// the file cannot place them in screen time, so they go against the
// recorder. Proven slots are given as a share of those offered.
//
// A gap between two moments the file shows is the painter's when the
// painter itself showed nothing new for all but one slot of it (its longest
// pause between those moments, plus the slot a grab may wait for the next
// picture); else it is the recorder's.
struct SlotProof {
    bool measured = false;
    long long proven = 0;         // distinct whole pictures in the file
    long long recordedSlots = 0;  // slots of the recording's length
    long long spanSlots = 0;      // slots from the file's first moment to its last
    long long offered = 0;        // slots of the span in which the painter showed a new picture, and those beyond it
    long long longestPainterPauseMs = 0;  // the painter's, over the file's span
    long long longestGapMs = 0;           // between two moments the file shows
    long long longestRecorderGapMs = 0;   // of those gaps, the longest the painter did not cause (0: none)
    double percent() const {
        return offered > 0 ? std::min(100.0, 100.0 * static_cast<double>(proven) / static_cast<double>(offered)) : 0.0;
    }
};

// `recordedSlots`: the slots of the recording's length.
SlotProof proveSlots(const FileCheck& file, const std::vector<long long>& painted, int fps, long long recordedSlots) {
    SlotProof p;
    if (file.clocks.empty() || painted.empty()) return p;
    p.measured = true;
    p.recordedSlots = recordedSlots;
    const double slot = 1000.0 / fps;
    const long long first = file.clocks.front(), last = file.clocks.back();
    p.proven = static_cast<long long>(file.clocks.size());
    p.spanSlots = std::llround(static_cast<double>(last - first) / slot) + 1;
    std::vector<char> offered(static_cast<std::size_t>(p.spanSlots), 0);
    long long previous = -1;
    for (long long c : painted) {
        if (c < first || c > last) continue;
        const long long i = std::llround(static_cast<double>(c - first) / slot);
        if (i >= 0 && i < p.spanSlots) offered[static_cast<std::size_t>(i)] = 1;
        if (previous >= 0) p.longestPainterPauseMs = std::max(p.longestPainterPauseMs, c - previous);
        previous = c;
    }
    p.offered = std::count(offered.begin(), offered.end(), 1) + std::max(0LL, recordedSlots - p.spanSlots);
    // Both lists are in order: one pass over the painter's pictures.
    std::size_t k = 0;
    for (std::size_t j = 1; j < file.clocks.size(); ++j) {
        const long long a = file.clocks[j - 1], b = file.clocks[j];
        while (k < painted.size() && painted[k] < a) ++k;
        long long pause = 0;
        for (std::size_t m = k; m + 1 < painted.size() && painted[m + 1] <= b; ++m)
            pause = std::max(pause, painted[m + 1] - painted[m]);
        const long long gap = b - a;
        p.longestGapMs = std::max(p.longestGapMs, gap);
        if (static_cast<double>(gap) > static_cast<double>(pause) + slot)
            p.longestRecorderGapMs = std::max(p.longestRecorderGapMs, gap);
    }
    return p;
}

// One run of each recorder: its child's accounting and its file, decoded.
struct RunResult {
    ChildResult child;
    FileCheck file;
    double xServerCpuSeconds = -1;  // the X server's over the run (-1: not known)
    // Pictures taken from the screen: ours its grabs, the command line's
    // the pictures it wrote less its repeats, with those its rate dropped.
    long long taken = -1;
    SlotProof proof;                // the moving screen's: its pictures against the painter's record
};

// Which command lines run beside ours ($PM_BENCH_PEER: plain, old or both).
std::vector<Peer> benchPeers() {
    const char* s = std::getenv("PM_BENCH_PEER");
    const std::string p = s ? s : "plain";
    if (p == "both") return {Peer::Plain, Peer::Old};
    if (p == "old") return {Peer::Old};
    return {Peer::Plain};
}

// One recorder's runs.
struct Side {
    std::string name;
    std::optional<Peer> peer;  // none: ours
    std::vector<RunResult> runs;
    std::vector<OwnCount> owns;                  // ours
    std::vector<long long> dropped, duplicated;  // the command line's
};

void BM_ScreenRecording(benchmark::State& state) {
    const int fps = static_cast<int>(state.range(0));
    const int cores = static_cast<int>(state.range(1));
    const Scene scene = static_cast<Scene>(state.range(2));
    const ScreenSize size = static_cast<ScreenSize>(state.range(3));
    const double seconds = benchSeconds();
    const int runs = benchRuns();
    // Both sides with the same sound, or both without.
    const std::string mic = state.range(4) != 0 ? micSource() : std::string{};
    const fs::path dir = fs::temp_directory_path() / ("pelmarot-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // A 4K screen: an Xvfb of its own for this case, $DISPLAY again after it.
    const std::string displayBefore = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    pid_t xServer = gXvfb;
    if (size == ScreenSize::Uhd) {
        xServer = startXvfb("3840x2160");
        if (xServer <= 0) {
            state.SkipWithError("no Xvfb for the 3840x2160 screen");
            return;
        }
    }

    // The screen settles (the text page is drawn) before the first run.
    const pid_t changer = startScreenChanger(scene);
    if (sharedCores()) {
        pinProcessToCores(changer, cores);
        pinProcessToCores(xServer, cores);
    }
    usleep(1500000);
    const auto screen = pm::x11displays::outputGeometry(pm::x11displays::primaryOutputId())
                            .value_or(pm::x11displays::Geometry{0, 0, 0, 0});
    const std::vector<pid_t> busyLoops = busyRest() ? startBusyLoops(cores) : std::vector<pid_t>{};
    // What the X server spends drawing the screen alone, with no recorder.
    double xServerAlone = -1;
    if (xServer > 0) {
        const double before = processSeconds(xServer);
        usleep(3000000);
        xServerAlone = (processSeconds(xServer) - before) / 3;
    }
    for (auto _ : state) {
        const double loadBefore = loadAverage();
        std::vector<Side> sides;
        sides.push_back(Side{"ours", std::nullopt, {}, {}, {}, {}});
        for (Peer p : benchPeers()) sides.push_back(Side{peerName(p), p, {}, {}, {}, {}});
        bool failed = false;
        auto runOne = [&](Side& side) {
            if (!side.peer) {
                int fds[2];
                if (pipe(fds) != 0) return false;
                const double xBefore = processSeconds(xServer);
                const long long paintedFrom = paintLog()->position();
                pid_t pid = startOurs(fps, cores, dir / "ours.mp4", mic, seconds, fds[1]);
                close(fds[1]);
                RunResult r;
                r.child = reap(pid);
                const std::vector<long long> painted = paintLog()->between(paintedFrom, paintLog()->position());
                if (xServer > 0) r.xServerCpuSeconds = processSeconds(xServer) - xBefore;
                const OwnCount own = readOwnReport(fds[0], r.child);
                r.taken = own.grabbed;
                r.file = checkOutput(dir / "ours.mp4", fps, screen.width, scene == Scene::Moving);
                if (scene == Scene::Moving) r.proof = proveSlots(r.file, painted, fps, std::llround(seconds * fps));
                side.runs.push_back(std::move(r));
                side.owns.push_back(own);
                return true;
            }
            const fs::path file = dir / "cli.mp4", progress = dir / "progress.txt";
            std::error_code ec;
            fs::remove(progress, ec);
            const double xBefore = processSeconds(xServer);
            const long long paintedFrom = paintLog()->position();
            pid_t pid = startCommandLine(*side.peer, fps, cores, file, progress, mic, seconds);
            RunResult r;
            r.child = reap(pid);
            const std::vector<long long> painted = paintLog()->between(paintedFrom, paintLog()->position());
            if (xServer > 0) r.xServerCpuSeconds = processSeconds(xServer) - xBefore;
            r.child.dropped = lastProgressValue(progress, "drop_frames");
            r.child.frames = lastProgressValue(progress, "frame");
            side.dropped.push_back(r.child.dropped);
            side.duplicated.push_back(lastProgressValue(progress, "dup_frames"));
            if (r.child.frames >= 0 && side.duplicated.back() >= 0 && r.child.dropped >= 0)
                r.taken = r.child.frames - side.duplicated.back() + r.child.dropped;
            r.file = checkOutput(file, fps, screen.width, scene == Scene::Moving);
            if (scene == Scene::Moving) r.proof = proveSlots(r.file, painted, fps, std::llround(seconds * fps));
            side.runs.push_back(std::move(r));
            return true;
        };
        // The side that goes first changes from run to run.
        for (int run = 0; run < runs && !failed; ++run) {
            for (std::size_t k = 0; k < sides.size() && !failed; ++k)
                failed = !runOne(sides[(k + static_cast<std::size_t>(run)) % sides.size()]);
        }
        if (failed) {
            state.SkipWithError("pipe");
            break;
        }
        const double loadAfter = loadAverage();
        state.SetIterationTime(seconds);

        auto percent = [&](const FileCheck& f) {
            return f.slots > 0 ? 100.0 * static_cast<double>(f.distinct) / static_cast<double>(f.slots) : 0.0;
        };
        auto column = [](const Side& side, auto get) {
            std::vector<double> v;
            for (const RunResult& r : side.runs) v.push_back(static_cast<double>(get(r)));
            return v;
        };
        auto cpuOf = [&](const Side& side) {
            return column(side, [&](const RunResult& r) { return r.child.cpuSeconds / seconds; });
        };
        auto memOf = [&](const Side& side) {
            return column(side, [](const RunResult& r) { return r.child.peakMegabytes; });
        };
        auto pctOf = [&](const Side& side) {
            return column(side, [&](const RunResult& r) { return percent(r.file); });
        };
        auto gapOf = [&](const Side& side) {
            return column(side, [](const RunResult& r) { return r.file.longestGapMs; });
        };
        auto xCpuOf = [&](const Side& side) {
            return column(side, [&](const RunResult& r) { return r.xServerCpuSeconds / seconds; });
        };
        // Megabytes a minute of recording, by the file's own length.
        auto bytesOf = [&](const Side& side) {
            return column(side, [](const RunResult& r) {
                return r.file.seconds > 0 ? r.file.megabytes * 60 / r.file.seconds : 0.0;
            });
        };
        // On the still screen: the changes a file shows (distinct clocks)
        // against those made while it recorded (one every half second from
        // the first clock it shows to the last; the changer is late at times
        // on a busy machine).
        auto changesMade = [&](const RunResult& r) {
            return r.file.lastMs >= r.file.firstMs && r.file.firstMs >= 0
                       ? std::llround(static_cast<double>(r.file.lastMs - r.file.firstMs) / kStillChangeMs) + 1
                       : 0;
        };
        const Side& ours = sides[0];
        const double ourCpu = medianOf(cpuOf(ours));
        state.counters["ours_cpu_s_per_s"] = ourCpu;
        state.counters["ours_peak_MB"] = maxOf(memOf(ours));
        state.counters["ours_written_pct"] = minOf(pctOf(ours));
        state.counters["ours_longest_gap_ms"] = maxOf(gapOf(ours));
        for (std::size_t k = 1; k < sides.size(); ++k) {
            const std::string tag = sides[k].peer == Peer::Plain ? "plain" : "old";
            const double cpu = medianOf(cpuOf(sides[k]));
            state.counters[tag + "_cpu_s_per_s"] = cpu;
            state.counters[tag + "_cpu_ratio"] = cpu > 0 ? ourCpu / cpu : 0;
            state.counters[tag + "_peak_MB"] = maxOf(memOf(sides[k]));
        }

        bool allOk = true;
        for (const Side& side : sides)
            for (const RunResult& r : side.runs) allOk = allOk && r.child.ok && r.file.ok;
        const bool still = scene == Scene::Still;
        const bool goals = fps == 30;
        const bool uhd = size == ScreenSize::Uhd;
        std::printf(
            "recording %d fps of %s on a %dx%d screen (ours writes 1920x1080, the plain command the screen's size), "
            "recorders on %s cores%s, %s sound, %d runs of %.0f s each, alternating; load "
            "%.2f -> %.2f on %d processors%s%s\n",
            fps, sceneName(scene), screen.width, screen.height, cores > 0 ? std::to_string(cores).c_str() : "all",
            sharedCores() && cores > 0 ? " (with the X server and the screen's painter)" : "",
            mic.empty() ? "no" : "with", runs, seconds, loadBefore, loadAfter, usableProcessors(),
            busyLoops.empty() ? "" : (", the other " + std::to_string(busyLoops.size()) + " kept busy").c_str(),
            allOk ? "" : " (A RECORDER FAILED)");
        for (int i = 0; i < runs; ++i) {
            std::printf("  run %d (%s first):\n", i + 1,
                        sides[static_cast<std::size_t>(i) % sides.size()].name.c_str());
            for (const Side& side : sides) {
                const RunResult& r = side.runs[static_cast<std::size_t>(i)];
                if (!r.file.ok) std::printf("    %s output: %s\n", side.name.c_str(), r.file.error.c_str());
                std::printf(
                    "    %-13s CPU %.3f s/s, slots written %.1f %%, longest gap %lld ms, peak %.1f MB, pictures %lld "
                    "(%lld distinct), unreadable clocks %lld, torn %lld",
                    side.name.c_str(), r.child.cpuSeconds / seconds, percent(r.file), r.file.longestGapMs,
                    r.child.peakMegabytes, r.file.pictures, r.file.distinct, r.file.unreadable, r.file.torn);
                if (still) std::printf(", changes shown %lld of %lld", r.file.distinct, changesMade(r));
                std::printf(", %.2f MB (%.2f MB a minute), %lld key pictures, at most %.1f s apart", r.file.megabytes,
                            r.file.seconds > 0 ? r.file.megabytes * 60 / r.file.seconds : 0.0, r.file.keyPictures,
                            r.file.longestKeySpacing);
                if (r.xServerCpuSeconds >= 0) std::printf(", X server CPU %.3f s/s", r.xServerCpuSeconds / seconds);
                std::printf(", %lld pictures taken from the screen", r.taken);
                if (r.proof.measured)
                    std::printf(
                        "\n      proven from the pictures: %lld of the %lld slots the painter offered (%.1f %%; %lld "
                        "slots of screen time from the first picture to the last, %lld recorded), the painter's "
                        "longest pause %lld ms, longest gap the painter did not "
                        "cause %lld ms",
                        r.proof.proven, r.proof.offered, r.proof.percent(), r.proof.spanSlots, r.proof.recordedSlots,
                        r.proof.longestPainterPauseMs, r.proof.longestRecorderGapMs);
                if (!side.peer) {
                    const OwnCount& own = side.owns[static_cast<std::size_t>(i)];
                    std::printf(
                        "\n      own count: %lld of %lld slots written, %lld unchanged, %lld lost (%lld dropped by "
                        "its queue), longest gap %lld ms\n",
                        own.written, own.slots, own.unchanged, own.lost, r.child.dropped, own.gapMs);
                } else {
                    std::printf("; %lld dropped, %lld duplicated\n", side.dropped[static_cast<std::size_t>(i)],
                                side.duplicated[static_cast<std::size_t>(i)]);
                }
            }
        }
        std::printf(
            "  | metric (over the runs) | recorder | ours | peer | ratio | goal | load |\n"
            "  |---|---|---|---|---|---|---|\n");
        const std::string load =
            std::to_string(loadBefore).substr(0, 5) + " -> " + std::to_string(loadAfter).substr(0, 5);
        for (std::size_t k = 1; k < sides.size(); ++k) {
            const Side& peer = sides[k];
            const char* name = peer.name.c_str();
            const bool plain = peer.peer == Peer::Plain;
            // At 4K the plain command writes 4K: its CPU and memory are no
            // goal's measure there.
            const bool sameOutput = goals && plain && !uhd;
            // A peer that took fewer pictures from the screen than its slots
            // (the command line with sound loses many: its screen input waits
            // behind the sound's) did less work: its CPU is given, with the
            // CPU per picture taken, but the ratio is marked.
            const double slotCount = seconds * fps;
            const double peerTaken = minOf(column(peer, [](const RunResult& r) { return r.taken; }));
            const bool peerTookAll = peerTaken >= 0.97 * slotCount;
            const std::string cpuGoal =
                !sameOutput ? ""
                            : std::string(still ? "<= 0.10" : "<= 0.60") +
                                  (peerTookAll ? "" : " (NOT LIKE FOR LIKE: the peer took fewer pictures)");
            const double pc = medianOf(cpuOf(peer));
            std::printf("  | CPU (s per s), median | %s | %.3f | %.3f | %.2f | %s | %s |\n", name, ourCpu, pc,
                        pc > 0 ? ourCpu / pc : 0.0, cpuGoal.c_str(), load.c_str());
            const double om = minOf(cpuOf(ours)), pm = minOf(cpuOf(peer));
            const double oh = maxOf(cpuOf(ours)), ph = maxOf(cpuOf(peer));
            std::printf("  | CPU (s per s), min | %s | %.3f | %.3f | %.2f | | %s |\n", name, om, pm,
                        pm > 0 ? om / pm : 0.0, load.c_str());
            std::printf("  | CPU (s per s), highest | %s | %.3f | %.3f | %.2f | | %s |\n", name, oh, ph,
                        ph > 0 ? oh / ph : 0.0, load.c_str());
            // Each run's pair (the two sides one after the other): the swing.
            std::vector<double> pairs;
            for (std::size_t i = 0; i < ours.runs.size() && i < peer.runs.size(); ++i)
                if (peer.runs[i].child.cpuSeconds > 0)
                    pairs.push_back(ours.runs[i].child.cpuSeconds / peer.runs[i].child.cpuSeconds);
            std::printf("  | CPU ratio of each run's pair, lowest - highest | %s | | | %.2f - %.2f | | %s |\n", name,
                        minOf(pairs), maxOf(pairs), load.c_str());
            const auto taken = [&](const Side& side) {
                return column(side, [](const RunResult& r) { return r.taken; });
            };
            std::printf(
                "  | pictures taken from the screen, lowest (highest) of %.0f slots | %s | %.0f (%.0f) | %.0f (%.0f) | "
                "| | %s |\n",
                slotCount, name, minOf(taken(ours)), maxOf(taken(ours)), minOf(taken(peer)), maxOf(taken(peer)),
                load.c_str());
            const auto perPicture = [&](const Side& side) {
                return column(side, [](const RunResult& r) {
                    return r.taken > 0 ? 1000.0 * r.child.cpuSeconds / static_cast<double>(r.taken) : 0.0;
                });
            };
            const double opp = medianOf(perPicture(ours)), ppp = medianOf(perPicture(peer));
            std::printf("  | CPU per picture taken (ms), median | %s | %.2f | %.2f | %.2f | | %s |\n", name, opp, ppp,
                        ppp > 0 ? opp / ppp : 0.0, load.c_str());
            const double omem = maxOf(memOf(ours)), pmem = maxOf(memOf(peer));
            std::printf("  | peak memory (MB), highest | %s | %.1f | %.1f | %.2f | %s | %s |\n", name, omem, pmem,
                        pmem > 0 ? omem / pmem : 0.0, sameOutput ? "< 150 (ours)" : "", load.c_str());
            if (xServer > 0) {
                const double ox = medianOf(xCpuOf(ours)), px = medianOf(xCpuOf(peer));
                std::printf(
                    "  | X server CPU while it records (s per s; %.3f drawing the screen alone), median | %s | %.3f | "
                    "%.3f | %.2f | | %s |\n",
                    xServerAlone, name, ox, px, px > 0 ? ox / px : 0.0, load.c_str());
            }
            const double ob = medianOf(bytesOf(ours)), pb = medianOf(bytesOf(peer));
            std::printf("  | MB written a minute, median | %s | %.2f | %.2f | %.2f | %s | %s |\n", name, ob, pb,
                        pb > 0 ? ob / pb : 0.0, sameOutput && still ? "<= 1.00" : "", load.c_str());
            double keySpacing = 0;
            for (const RunResult& r : ours.runs) keySpacing = std::max(keySpacing, r.file.longestKeySpacing);
            std::printf("  | key pictures at most (s) apart, ours | %s | %.1f | | | | %s |\n", name, keySpacing,
                        load.c_str());
            if (still) {
                long long oursShown = 0, oursMade = 0, peerShown = 0, peerMade = 0;
                for (const RunResult& r : ours.runs) oursShown += r.file.distinct, oursMade += changesMade(r);
                for (const RunResult& r : peer.runs) peerShown += r.file.distinct, peerMade += changesMade(r);
                std::printf("  | changes shown of made, all runs | %s | %lld / %lld | %lld / %lld | | all | %s |\n",
                            name, oursShown, oursMade, peerShown, peerMade, load.c_str());
                std::printf("  | longest gap between changes (ms), highest | %s | %.0f | %.0f | | <= %d | %s |\n", name,
                            maxOf(gapOf(ours)), maxOf(gapOf(peer)), kStillChangeMs + 1000 / fps, load.c_str());
            } else {
                const bool slotGoals = goals && cores == 2 && plain;
                auto proofOf = [&](const Side& side, auto get) {
                    return column(side, [&](const RunResult& r) { return static_cast<double>(get(r.proof)); });
                };
                const auto provenPct = [](const SlotProof& p) { return p.percent(); };
                const auto recorderGap = [](const SlotProof& p) { return p.longestRecorderGapMs; };
                const auto pause = [](const SlotProof& p) { return p.longestPainterPauseMs; };
                std::printf(
                    "  | %% of slots proven from the pictures (of those the painter offered), lowest (highest) | %s | "
                    "%.1f (%.1f) | %.1f (%.1f) | | %s | %s |\n",
                    name, minOf(proofOf(ours, provenPct)), maxOf(proofOf(ours, provenPct)),
                    minOf(proofOf(peer, provenPct)), maxOf(proofOf(peer, provenPct)), slotGoals ? ">= 99" : "",
                    load.c_str());
                if (k == 1) {
                    std::vector<double> own;
                    for (const OwnCount& o : ours.owns)
                        own.push_back(
                            o.slots > 0 ? 100.0 * static_cast<double>(o.written) / static_cast<double>(o.slots) : 0.0);
                    std::printf(
                        "  | %% of slots written by the recorder's own count, lowest (highest) | ours | %.1f "
                        "(%.1f) | | | | %s |\n",
                        minOf(own), maxOf(own), load.c_str());
                }
                std::printf(
                    "  | longest gap the painter did not cause (ms), highest (lowest; 0: none) | %s | %.0f "
                    "(%.0f) | %.0f (%.0f) | | %s | %s |\n",
                    name, maxOf(proofOf(ours, recorderGap)), minOf(proofOf(ours, recorderGap)),
                    maxOf(proofOf(peer, recorderGap)), minOf(proofOf(peer, recorderGap)), slotGoals ? "<= 100" : "",
                    load.c_str());
                std::printf("  | the painter's longest pause (ms), highest | %s | %.0f | %.0f | | | %s |\n", name,
                            maxOf(proofOf(ours, pause)), maxOf(proofOf(peer, pause)), load.c_str());
                std::printf("  | %% of file slots with a new whole picture, lowest | %s | %.1f | %.1f | | | %s |\n",
                            name, minOf(pctOf(ours)), minOf(pctOf(peer)), load.c_str());
                std::printf(
                    "  | longest gap (ms of screen time, whoever caused it), highest | %s | %.0f | %.0f | | | "
                    "%s |\n",
                    name, maxOf(gapOf(ours)), maxOf(gapOf(peer)), load.c_str());
                const auto torn = [](const Side& side) {
                    long long t = 0, u = 0;
                    for (const RunResult& r : side.runs) t += r.file.torn, u += r.file.unreadable;
                    return std::make_pair(t, u);
                };
                std::printf("  | torn / unreadable pictures, all runs | %s | %lld / %lld | %lld / %lld | | | %s |\n",
                            name, torn(ours).first, torn(ours).second, torn(peer).first, torn(peer).second,
                            load.c_str());
            }
        }
        std::fflush(stdout);
    }
    stopBusyLoops(busyLoops);
    kill(changer, SIGTERM);
    waitpid(changer, nullptr, 0);
    if (size == ScreenSize::Uhd) {
        kill(xServer, SIGTERM);
        waitpid(xServer, nullptr, 0);
        if (displayBefore.empty()) {
            unsetenv("DISPLAY");
        } else {
            setenv("DISPLAY", displayBefore.c_str(), 1);
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The Wayland row: the moving screen recorded at 30 fps through the desktop
// portal and through x11grab, by the same session, alternating.
void BM_WaylandRecording(benchmark::State& state) {
    if (!std::getenv("WAYLAND_DISPLAY")) {
        state.SkipWithError("needs the Wayland test desktop: run it in scripts/wayland-desktop-run.sh");
        return;
    }
    constexpr int fps = 30;
    const int cores = static_cast<int>(state.range(0));
    const double seconds = benchSeconds();
    const int runs = benchRuns();
    const fs::path dir = fs::temp_directory_path() / ("pelmarot-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const pid_t xChanger = startScreenChanger(Scene::Moving);
    const pid_t waylandChanger = startWaylandScreenChanger();
    usleep(1500000);
    struct Path {
        const char* name;
        bool portal;
        std::vector<RunResult> runs;
        std::vector<OwnCount> owns;
        std::vector<double> servicesCpu;  // the portal's processes and PipeWire, s per s
    };
    for (auto _ : state) {
        const double loadBefore = loadAverage();
        std::vector<Path> paths = {{"Wayland (portal)", true, {}, {}, {}}, {"X11 (x11grab)", false, {}, {}, {}}};
        bool failed = false;
        for (int run = 0; run < runs && !failed; ++run) {
            for (std::size_t k = 0; k < paths.size() && !failed; ++k) {
                Path& path = paths[(k + static_cast<std::size_t>(run)) % paths.size()];
                int fds[2];
                if (pipe(fds) != 0) {
                    failed = true;
                    break;
                }
                const auto services = [] { return cpuSecondsOf("xdg-desktop-por") + cpuSecondsOf("pipewire"); };
                const double servicesBefore = services();
                const fs::path file = dir / (path.portal ? "wayland.mp4" : "x11.mp4");
                const pid_t pid = startOurs(fps, cores, file, {}, seconds, fds[1], path.portal);
                close(fds[1]);
                RunResult r;
                r.child = reap(pid);
                path.servicesCpu.push_back((services() - servicesBefore) / seconds);
                const OwnCount own = readOwnReport(fds[0], r.child);
                r.file = checkOutput(file, fps);
                path.runs.push_back(std::move(r));
                path.owns.push_back(own);
            }
        }
        if (failed) {
            state.SkipWithError("pipe");
            break;
        }
        const double loadAfter = loadAverage();
        state.SetIterationTime(seconds);
        auto column = [](const Path& path, auto get) {
            std::vector<double> v;
            for (std::size_t i = 0; i < path.runs.size(); ++i)
                v.push_back(static_cast<double>(get(path.runs[i], path.owns[i])));
            return v;
        };
        auto cpu = [&](const Path& p) {
            return column(p, [&](const RunResult& r, const OwnCount&) { return r.child.cpuSeconds / seconds; });
        };
        auto written = [&](const Path& p) {
            return column(p, [&](const RunResult& r, const OwnCount&) {
                const long long slots = std::llround(r.file.seconds * fps);
                return slots > 0 ? 100.0 * static_cast<double>(r.file.distinct) / static_cast<double>(slots) : 0.0;
            });
        };
        auto lost = [&](const Path& p) {
            return column(p, [](const RunResult&, const OwnCount& o) {
                return o.slots > 0 ? 100.0 * static_cast<double>(o.lost) / static_cast<double>(o.slots) : 0.0;
            });
        };
        auto gap = [&](const Path& p) {
            return column(p, [](const RunResult& r, const OwnCount&) { return r.file.longestGapMs; });
        };
        auto peak = [&](const Path& p) {
            return column(p, [](const RunResult& r, const OwnCount&) { return r.child.peakMegabytes; });
        };
        const Path &wl = paths[0], &x11 = paths[1];
        bool allOk = true;
        for (const Path& p : paths)
            for (const RunResult& r : p.runs) allOk = allOk && r.child.ok && r.file.ok;
        state.counters["wayland_cpu_s_per_s"] = medianOf(cpu(wl));
        state.counters["x11_cpu_s_per_s"] = medianOf(cpu(x11));
        state.counters["wayland_written_pct"] = minOf(written(wl));
        state.counters["x11_written_pct"] = minOf(written(x11));
        std::printf(
            "recording %d fps of %s on Wayland (portal, PipeWire) and on X11 (x11grab), recorders on %s cores, no "
            "sound, %d runs of %.0f s each, alternating; load %.2f -> %.2f on %d processors%s\n",
            fps, sceneName(Scene::Moving), cores > 0 ? std::to_string(cores).c_str() : "all", runs, seconds, loadBefore,
            loadAfter, usableProcessors(), allOk ? "" : " (A RECORDER FAILED)");
        for (int i = 0; i < runs; ++i) {
            std::printf("  run %d (%s first):\n", i + 1, paths[static_cast<std::size_t>(i) % paths.size()].name);
            for (const Path& p : paths) {
                const RunResult& r = p.runs[static_cast<std::size_t>(i)];
                const OwnCount& o = p.owns[static_cast<std::size_t>(i)];
                if (!r.file.ok) std::printf("    %s output: %s\n", p.name, r.file.error.c_str());
                std::printf(
                    "    %-17s CPU %.3f s/s, slots written %.1f %%, longest gap %lld ms, peak %.1f MB, pictures %lld "
                    "(%lld distinct); own count: %lld of %lld slots written, %lld unchanged, %lld lost; portal and "
                    "PipeWire %.3f s/s\n",
                    p.name, r.child.cpuSeconds / seconds, written(p)[static_cast<std::size_t>(i)], r.file.longestGapMs,
                    r.child.peakMegabytes, r.file.pictures, r.file.distinct, o.written, o.slots, o.unchanged, o.lost,
                    p.servicesCpu[static_cast<std::size_t>(i)]);
            }
        }
        const std::string load =
            std::to_string(loadBefore).substr(0, 5) + " -> " + std::to_string(loadAfter).substr(0, 5);
        auto row = [&](const char* metric, double a, double b, int decimals) {
            std::printf("  | %s | %.*f | %.*f | %.2f | %s |\n", metric, decimals, a, decimals, b, b > 0 ? a / b : 0.0,
                        load.c_str());
        };
        std::printf(
            "  | metric (over the runs) | Wayland (portal) | X11 (x11grab) | ratio | load |\n"
            "  |---|---|---|---|---|\n");
        row("our CPU (s per s), median", medianOf(cpu(wl)), medianOf(cpu(x11)), 3);
        row("our CPU (s per s), min", minOf(cpu(wl)), minOf(cpu(x11)), 3);
        row("% of slots written (decoded), lowest", minOf(written(wl)), minOf(written(x11)), 1);
        row("% of slots lost (own count), highest", maxOf(lost(wl)), maxOf(lost(x11)), 1);
        row("longest gap (ms of screen time), highest", maxOf(gap(wl)), maxOf(gap(x11)), 0);
        row("peak memory (MB), highest", maxOf(peak(wl)), maxOf(peak(x11)), 1);
        std::printf("  | portal and PipeWire CPU (s per s), median | %.3f | - | | %s |\n", medianOf(wl.servicesCpu),
                    load.c_str());
        std::fflush(stdout);
    }
    for (pid_t changer : {xChanger, waylandChanger}) {
        kill(changer, SIGTERM);
        waitpid(changer, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// cores (0: all).
BENCHMARK(BM_WaylandRecording)->Arg(2)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// fps, cores (0: all), screen (0 moving, 1 still), screen size (0 $DISPLAY's,
// 1 3840x2160), sound (1: both sides record $PM_BENCH_MIC, 0: neither).
BENCHMARK(BM_ScreenRecording)
    ->Args({30, 2, static_cast<int>(Scene::Moving), 0, 1})
    ->Args({30, 2, static_cast<int>(Scene::Moving), 0, 0})
    ->Args({30, 0, static_cast<int>(Scene::Moving), 0, 1})
    ->Args({30, 2, static_cast<int>(Scene::Still), 0, 1})
    ->Args({30, 2, static_cast<int>(Scene::Still), 0, 0})
    ->Args({30, 0, static_cast<int>(Scene::Still), 0, 1})
    ->Args({10, 2, static_cast<int>(Scene::Moving), 0, 1})
    ->Args({30, 2, static_cast<int>(Scene::Moving), 1, 1})
    ->Args({30, 2, static_cast<int>(Scene::Still), 1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // On a Wayland desktop $DISPLAY is its XWayland, whose screen x11grab
    // reads black: the X11 side records an Xvfb of its own.
    if (std::getenv("WAYLAND_DISPLAY")) unsetenv("DISPLAY");
    ensureDisplay();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gXvfb > 0) {
        kill(gXvfb, SIGTERM);
        waitpid(gXvfb, nullptr, 0);
    }
    return 0;
}
