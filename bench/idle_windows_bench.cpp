// Idle cost of the program's windows: each window is opened on its own in a
// child process, left alone for a settling time, and then the processor time
// of the whole process (all its threads) is taken over a quiet stretch in
// which the user does nothing. Windows: none (the baseline of a Qt program),
// the first-run window (its first page plays the tutorial movie), and the
// studio over three recordings, paused on its first picture.
// Goal: under 0.5 % of one core with any window open.
//
// The windows are drawn on $DISPLAY when set, else off screen.
// $PM_BENCH_SETTLE and $PM_BENCH_QUIET change the settling time (8 s) and
// the measured stretch (10 s).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/onboarding/onboarding.h"
#include "app/video_player.h"
#include "editor/media_fixture.h"
#include "editor/player/video_queue_player.h"
#include "model/fake_clip_exports.h"
#include "model/video_clip.h"
#include "support/scratch_settings.h"
#include "uikit/test_window_stack.h"

namespace fs = std::filesystem;
using namespace pm;

namespace {

double envSeconds(const char* name, double fallback) {
    const char* s = std::getenv(name);
    return s ? std::max(0.5, std::atof(s)) : fallback;
}

std::string machineLoad() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen + " on " + std::to_string(std::thread::hardware_concurrency()) + " cores";
}

double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

void runLoopFor(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

// A window kept open for the measure; returns what must live as long.
using Opener = std::function<std::shared_ptr<void>(const fs::path& root)>;

// In a child: the share of one core the process uses while the window sits.
double idleShare(const fs::path& root, const Opener& open) {
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "idle_windows_bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    auto keep = open(root);
    runLoopFor(envSeconds("PM_BENCH_SETTLE", 8));
    const double quiet = envSeconds("PM_BENCH_QUIET", 10);
    const double cpu0 = processSeconds();
    QElapsedTimer wall;
    wall.start();
    runLoopFor(quiet);
    const double share = (processSeconds() - cpu0) / (wall.nsecsElapsed() / 1e9);
    keep.reset();
    return share;
}

double measureInChild(const fs::path& root, const Opener& open) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const double share = idleShare(root, open);
        (void)!write(fds[1], &share, sizeof share);
        _exit(0);
    }
    close(fds[1]);
    double share = -1;
    if (read(fds[0], &share, sizeof share) != static_cast<ssize_t>(sizeof share)) share = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return share;
}

std::vector<VideoClipPtr> studioRecordings(const fs::path& root) {
    const fs::path data = root / "data" / "Pelmarot" / "data";
    fs::create_directories(data);
    std::vector<VideoClipPtr> clips;
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (int i = 0; i < 3; ++i) {
        const fs::path movie = data / ("pelmarot-screenrecord-idle-" + std::to_string(i) + ".mp4");
        test::RecordingRecipe r;
        r.width = 1280;
        r.height = 720;
        r.frames = 150;
        r.gopFrames = 60;
        r.channels = 2;
        r.recordingId = i + 1;
        r.picturesLastToTheNext = true;
        if (auto e = test::writeRecording(movie, r)) {
            std::fprintf(stderr, "cannot write a recording: %s\n", e->c_str());
            std::exit(1);
        }
        auto clip = VideoClip::make(i + 1, movie, ScreenRecordingType::screen, std::floor(now) - 60 + i * 6);
        clip->setLength(5);
        clip->setCompleted(true);
        clips.push_back(clip);
    }
    return clips;
}

void BM_IdleWindows(benchmark::State& state) {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path root = fs::path(tmp && *tmp ? tmp : "/tmp") / ("pelmarot-bench-idle-" + std::to_string(getpid()));
    fs::create_directories(root);
    const auto clips = studioRecordings(root);
    struct Row {
        const char* window;
        Opener open;
        double share = -1;
    };
    std::vector<Row> rows = {
        {"no window (a bare Qt program)", [](const fs::path&) { return std::shared_ptr<void>(); }},
        {"first-run window",
         [](const fs::path&) {
             static const auto center = NotificationCenter::make();  // nothing is posted here
             std::shared_ptr<OOBEWindowController> w = makeOOBEWindowController(*center);
             w->showOnboarding();
             return std::static_pointer_cast<void>(w);
         }},
        {"studio, paused on its first picture",
         [clips](const fs::path&) {
             std::shared_ptr<StudioWindowController> c = VideoPlayer::makeStudioWindowController({}, [] {
                 StudioServices s;  // nothing is saved here
                 s.defaults = &pm::test::scratchSettings();
                 s.windows = &test::windowStack();
                 s.exports = std::make_shared<pm::test::FakeClipExports>();
                 return s;
             }());
             c->loadVideos(clips, StudioMode::lastHour);
             c->present({});
             return std::static_pointer_cast<void>(c);
         }},
    };
    for (auto _ : state)
        for (auto& row : rows) row.share = measureInChild(root, row.open);
    std::error_code ec;
    fs::remove_all(root, ec);
    std::printf("\nIdle processor use with one window open (after %.0f s, over %.0f s), load %s\n",
                envSeconds("PM_BENCH_SETTLE", 8), envSeconds("PM_BENCH_QUIET", 10), machineLoad().c_str());
    std::printf("  %-40s %12s %10s\n", "window", "% of a core", "goal");
    for (const auto& row : rows) {
        std::printf("  %-40s %11.2f%% %10s\n", row.window, row.share * 100, "< 0.5 %");
        state.counters[row.window] = row.share * 100;
    }
}
BENCHMARK(BM_IdleWindows)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
