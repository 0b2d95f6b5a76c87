// The studio opened over an hour of recordings: 60 recordings of 1 min made
// the way the recorder writes them (1080p30, a picture group every 2 s, AAC
// stereo, fragmented MPEG-4), each with its sidecar, in the recordings
// folder. A child process does what the program does when the user opens
// the studio over the last hour: lists the recordings from their sidecars,
// picks the last hour's, loads them into the studio window and shows it.
// Figures: the time from the listing's start to the first picture on the
// player's view, and the child's peak resident memory over the opening and
// five seconds after it (paused, or playing). Also opened as after a
// recording (the whole of it selected, its thumbnails read).
// Also a seek into the middle of the hour while paused, then play: the time
// to the picture at the seek, and from play to the next picture and the tenth.
// Goals: first picture within 1 s, peak memory under 300 MB.
//
// The recordings show a screen that changes all the time (a picture every
// slot, a picture group every 2 s) or, as the recorder writes a screen that
// mostly stands still, 5 pictures a second in groups of 60 pictures (a key
// picture every 12 s); the seek then lands on the last picture of a group,
// the farthest a seek decodes from its key picture.
//
// The recording is written once and kept in $TMPDIR/pelmarot-bench-studio
// (the 60 are links to it). $PM_BENCH_RECORDINGS changes the count (60).
// The window is drawn on $DISPLAY when set, else off screen.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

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

#include "app/studio_clips.h"
#include "app/video_player.h"
#include "editor/media_fixture.h"
#include "editor/player/video_queue_player.h"
#include "model/fake_clip_exports.h"
#include "model/video_clip.h"
#include "recording/record_manager.h"
#include "support/scratch_settings.h"
#include "uikit/test_window_stack.h"

namespace fs = std::filesystem;
using namespace pm;

namespace {

constexpr int kSecondsPerRecording = 60;

int recordingCount() {
    const char* s = std::getenv("PM_BENCH_RECORDINGS");
    return s ? std::max(1, std::atoi(s)) : 60;
}

std::string machineLoad() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen + " on " + std::to_string(std::thread::hardware_concurrency()) + " cores";
}

// The recordings' screen: changing all the time, or mostly still.
enum class Screen { Changing = 0, MostlyStill = 1 };
constexpr int kStillEvery = 6;          // a picture every 6 slots: 5 a second
constexpr int kStillGroupFrames = 360;  // slots: 60 pictures, 12 s

// Where a seek lands in the recording in the middle of the hour (seconds
// into it): on the mostly still screen the last picture before a key picture.
double seekOffset(Screen screen) { return screen == Screen::MostlyStill ? 47.9 : 37.3; }

// One recording as the recorder writes it, made once per machine.
fs::path recordingFixture(Screen screen) {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / "pelmarot-bench-studio";
    const fs::path movie =
        dir / (screen == Screen::MostlyStill ? "recording-1080p30-60s-still-v1.mp4" : "recording-1080p30-60s-v1.mp4");
    std::error_code ec;
    if (fs::exists(movie, ec)) return movie;
    fs::create_directories(dir);
    test::RecordingRecipe r;
    r.width = 1920;
    r.height = 1080;
    r.fps = 30;
    r.frames = kSecondsPerRecording * 30;
    r.gopFrames = 60;
    r.channels = 2;
    r.picturesLastToTheNext = true;
    if (screen == Screen::MostlyStill) {
        r.asTheRecorderWrites = true;
        r.gopFrames = kStillGroupFrames;
        for (int i = 0; i < r.frames; ++i)
            if (i % kStillEvery != 0) r.droppedFrames.push_back(i);
    }
    const fs::path partial = dir / "partial.mp4";
    std::fprintf(stderr, "writing the 1 min 1080p recording once (%s)...\n", movie.c_str());
    if (auto e = test::writeRecording(partial, r)) {
        std::fprintf(stderr, "cannot write the recording: %s\n", e->c_str());
        std::exit(1);
    }
    fs::rename(partial, movie);
    return movie;
}

struct Result {
    double firstPictureSeconds = -1;
    double listingSeconds = -1;
    double loadSeconds = -1;     // the studio's loadVideos (main thread)
    double presentSeconds = -1;  // showing the window (main thread)
    double peakMegabytes = -1;
    double settledMegabytes = -1;
    int recordings = 0;
    // After a seek into the middle of the hour, made while paused: its
    // picture, and then, after play, the next picture and the tenth.
    double seekPictureSeconds = -1;
    double playFirstSeconds = -1;
    double playTenthSeconds = -1;
    bool playsSound = false;
};

double statusMegabytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
    return -1;
}

// In the child: open the studio over the last hour of `data`.
Result openStudio(const fs::path& root, StudioMode mode, bool play, bool seekThenPlay, Screen screen) {
    Result r;
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "studio_open_bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    auto controller = VideoPlayer::makeStudioWindowController({}, [] {
        StudioServices s;  // nothing is saved here
        s.defaults = &pm::test::scratchSettings();
        s.windows = &test::windowStack();
        s.exports = std::make_shared<pm::test::FakeClipExports>();
        return s;
    }());
    QCoreApplication::processEvents();
    QElapsedTimer clock;
    clock.start();
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto listed = RecordManager::recordedVideos(root / "data" / "Pelmarot" / "data", false);
    auto clips = selectStudioClips(std::move(listed), mode, now,
                                   mode == StudioMode::afterRecording ? std::optional<double>(0.0) : std::nullopt);
    r.listingSeconds = clock.nsecsElapsed() / 1e9;
    r.recordings = static_cast<int>(clips.size());
    const double beforeLoad = clock.nsecsElapsed() / 1e9;
    controller->loadVideos(clips, mode);
    r.loadSeconds = clock.nsecsElapsed() / 1e9 - beforeLoad;
    controller->present({});
    r.presentSeconds = clock.nsecsElapsed() / 1e9 - beforeLoad - r.loadSeconds;
    auto* player = dynamic_cast<VideoQueuePlayerViewController*>(controller->player());
    auto* view = player->pictureView();
    while (clock.elapsed() < 30000 && (!view || view->framesShown() == 0)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
        view = player->pictureView();
    }
    if (view && view->framesShown() > 0) r.firstPictureSeconds = clock.nsecsElapsed() / 1e9;
    if (seekThenPlay && view) {
        // As a user does: a click into the timeline while paused, a look at
        // the picture, then play.
        auto wait = [&](int frames, int limitMs) {
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < limitMs && view->framesShown() < frames) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                QThread::msleep(1);
            }
            return view->framesShown() >= frames ? t.nsecsElapsed() / 1e9 : -1.0;
        };
        wait(1 << 30, 1000);
        const auto& all = player->videoClips();
        const auto& target = all[all.size() / 2];
        int shown = view->framesShown();
        player->seek(target->startTime() + seekOffset(screen));
        r.seekPictureSeconds = wait(shown + 1, 10000);
        wait(1 << 30, 1000);
        shown = view->framesShown();
        player->play();
        r.playsSound = player->playsSound();
        QElapsedTimer sincePlay;
        sincePlay.start();
        if (wait(shown + 1, 10000) >= 0) r.playFirstSeconds = sincePlay.nsecsElapsed() / 1e9;
        if (wait(shown + 10, 10000) >= 0) r.playTenthSeconds = sincePlay.nsecsElapsed() / 1e9;
        player->pause();
    }
    if (play) player->play();
    QElapsedTimer after;
    after.start();
    while (after.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    r.peakMegabytes = statusMegabytes("VmHWM:");
    r.settledMegabytes = statusMegabytes("VmRSS:");
    return r;
}

void BM_StudioOpensOverAnHour(benchmark::State& state) {
    const Screen screen = static_cast<Screen>(state.range(2));
    const fs::path movie = recordingFixture(screen);
    const char* tmp = std::getenv("TMPDIR");
    const fs::path root =
        fs::path(tmp && *tmp ? tmp : "/tmp") / ("pelmarot-bench-studio-run-" + std::to_string(getpid()));
    const fs::path data = root / "data" / "Pelmarot" / "data";
    fs::create_directories(data);
    const int count = recordingCount();
    // The last hour: back to back, the last one ending a few seconds ago.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double first = std::floor(now) - 5 - count * kSecondsPerRecording;
    for (int i = 0; i < count; ++i) {
        const fs::path copy = data / ("pelmarot-screenrecord-bench-" + std::to_string(i) + ".mp4");
        std::error_code ec;
        fs::create_hard_link(movie, copy, ec);
        if (ec) fs::copy_file(movie, copy, fs::copy_options::overwrite_existing);
        auto clip = VideoClip::make(i + 1, copy, ScreenRecordingType::screen, first + i * kSecondsPerRecording);
        clip->setLength(kSecondsPerRecording);
        clip->setCompleted(true);
        fs::path sidecar = copy;
        sidecar.replace_extension("json");
        std::ofstream(sidecar) << clip->sidecarText();
    }
    Result result;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) std::abort();
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const auto mode = state.range(0) == 0 ? StudioMode::afterRecording : StudioMode::lastHour;
            const Result r = openStudio(root, mode, state.range(1) == 1, state.range(1) == 2, screen);
            (void)!write(fds[1], &r, sizeof r);
            _exit(0);
        }
        close(fds[1]);
        Result r;
        const bool got = read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
        close(fds[0]);
        int status = 0;
        rusage ru{};
        wait4(pid, &status, 0, &ru);
        if (!got) state.SkipWithError("the studio child ended without its figures");
        result = r;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    state.counters["first_picture_s"] = result.firstPictureSeconds;
    state.counters["peak_MB"] = result.peakMegabytes;
    std::printf("\nStudio opened %s over %d recordings of %d s (%d listed) of %s, %s for 5 s, load %s\n",
                state.range(0) == 0 ? "after a recording" : "over the last hour", count, kSecondsPerRecording,
                result.recordings,
                screen == Screen::MostlyStill ? "a mostly still screen (5 pictures a second, a key picture every 12 s)"
                                              : "a screen changing all the time (a key picture every 2 s)",
                state.range(1) == 1   ? "playing"
                : state.range(1) == 2 ? "seek, then play"
                                      : "paused",
                machineLoad().c_str());
    std::printf("  %-34s %10s %10s\n", "figure", "measured", "goal");
    std::printf("  %-34s %9.3fs %10s\n", "listing the recordings", result.listingSeconds, "");
    std::printf("  %-34s %9.3fs %10s\n", "  loading them into the studio", result.loadSeconds, "");
    std::printf("  %-34s %9.3fs %10s\n", "  showing the window", result.presentSeconds, "");
    std::printf("  %-34s %9.3fs %10s\n", "first picture on the player", result.firstPictureSeconds, "<= 1 s");
    if (state.range(1) == 2) {
        std::printf("  %-34s %9.3fs %10s  (%.1f s into a recording)\n", "picture after a seek (paused)",
                    result.seekPictureSeconds, "", seekOffset(screen));
        std::printf("  %-34s %9.3fs %10s\n", "then play: next picture", result.playFirstSeconds, "");
        std::printf("  %-34s %9.3fs %10s  (%s)\n", "then play: tenth picture", result.playTenthSeconds, "",
                    result.playsSound ? "sound device" : "no sound device: the wall clock");
    }
    std::printf("  %-34s %8.1fMB %10s\n", "peak resident memory", result.peakMegabytes, "< 300 MB");
    std::printf("  %-34s %8.1fMB %10s\n", "resident 5 s after", result.settledMegabytes, "");
}
// mode (0 after a recording, 1 the last hour), then (0 paused, 1 play, 2 seek
// then play), screen (0 changing, 1 mostly still).
BENCHMARK(BM_StudioOpensOverAnHour)
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 2, 0})
    ->Args({0, 0, 0})
    ->Args({1, 0, 1})
    ->Args({1, 2, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
