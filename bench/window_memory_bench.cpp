// The memory the program keeps once its windows are closed. A child process
// builds the studio and "My videos" as the program does (the application's
// presenters), then, in rounds: opens the studio over ten recordings of
// 1 min (1080p30, as the recorder writes them) and plays it for a few
// seconds, closes it; opens "My videos" over 300 saved clips whose cell
// pictures are full-size JPEG files, scrolls through all of them so every
// picture is read, closes it. It prints the resident memory (VmRSS) before,
// while each window is open, and after it closed (1 s of idle).
// Goal: idle after closing them stays under 150 MB, round after round.
//
// The recording is written once and kept in $TMPDIR/pelmarot-bench-studio
// (shared with studio_open_bench). $PM_BENCH_ROUNDS sets the rounds (3).
// The windows are drawn on $DISPLAY when set, else off screen.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QThread>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/media_browser_presenter.h"
#include "app/studio_clips.h"
#include "app/studio_presenter.h"
#include "backend_client/secure_preferences.h"
#include "editor/media_fixture.h"
#include "editor/player/video_queue_player.h"
#include "editor/studio/studio_window.h"
#include "library/browser/ui/media_browser_view_controller.h"
#include "library/browser/ui/media_browser_window.h"
#include "library/fake_local_service.h"
#include "library/media_library.h"
#include "model/fake_clip_exports.h"
#include "model/video_clip.h"
#include "platform/allocator.h"
#include "recording/record_manager.h"
#include "share/interrupted_uploads.h"
#include "signed_out_account.h"
#include "support/file_sweeper.h"
#include "support/scratch_settings.h"
#include "uikit/test_window_stack.h"

namespace fs = std::filesystem;
using namespace pm;

namespace {

constexpr int kRecordings = 10;
constexpr int kSecondsPerRecording = 60;
constexpr int kVideos = 300;
constexpr double kGoalMegabytes = 150;

fs::path tempRoot() {
    const char* tmp = std::getenv("TMPDIR");
    return fs::path(tmp && *tmp ? tmp : "/tmp");
}

std::string machineLoad() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen + " on " + std::to_string(std::thread::hardware_concurrency()) + " cores";
}

double residentMegabytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}

void idle(int milliseconds) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

// One recording as the recorder writes it, made once per machine.
fs::path recordingFixture() {
    const fs::path dir = tempRoot() / "pelmarot-bench-studio";
    const fs::path movie = dir / "recording-1080p30-60s-v1.mp4";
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
    const fs::path partial = dir / "partial.mp4";
    std::fprintf(stderr, "writing the 1 min 1080p recording once (%s)...\n", movie.c_str());
    if (auto e = test::writeRecording(partial, r)) {
        std::fprintf(stderr, "cannot write the recording: %s\n", e->c_str());
        std::exit(1);
    }
    fs::rename(partial, movie);
    return movie;
}

// The last ten minutes of recordings, each with its sidecar.
void makeRecordings(const fs::path& movie, const fs::path& data) {
    fs::create_directories(data);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double first = std::floor(now) - 5 - kRecordings * kSecondsPerRecording;
    for (int i = 0; i < kRecordings; ++i) {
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
}

// Saved clips whose cell pictures are 1080p JPEG files, one file each.
void makeLibrary(PelmarotMediaLibrary& library, const fs::path& pictures) {
    fs::create_directories(pictures);
    QImage image(1920, 1080, QImage::Format_RGB32);
    std::vector<MediaFields> records;
    for (int i = 0; i < kVideos; ++i) {
        image.fill(QColor::fromHsv((i * 37) % 360, 200, 220));
        QPainter(&image).drawText(QRect(0, 0, 1920, 1080), Qt::AlignCenter, QString::number(i));
        const fs::path picture = pictures / ("thumbnail-" + std::to_string(i) + ".jpg");
        image.save(QString::fromStdString(picture.string()), "JPEG", 85);
        MediaFields f;
        f.videoId = "video" + std::to_string(i);
        f.name = "Screen recording " + std::to_string(i);
        char date[40];
        std::snprintf(date, sizeof date, "2026-%02d-%02dT10:%02d:00.000+0000", 1 + i % 12, 1 + i % 28, i % 60);
        f.createdAt = date;
        f.status = "uploaded";
        f.duration = static_cast<float>(30 + i % 300);
        f.smallThumbnail = picture.string();
        records.push_back(std::move(f));
    }
    library.localStorage()->insert(std::move(records));
    library.localStorage()->waitForWrites();
}

struct Figures {
    double before = -1;
    double studioOpen[8] = {};
    double studioClosed[8] = {};
    double browserOpen[8] = {};
    double browserClosed[8] = {};
    int rounds = 0;
    int framesShown = 0;
};

Figures run(const fs::path& root, int rounds) {
    Figures f;
    f.rounds = rounds;
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "window_memory_bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    NeededRecordings needed;
    const auto keys = makeSecretServiceKeyStore();  // the desktop's, as main makes it
    UserDefaults benchSettings(root / "defaults.json");
    SecurePreferences benchStore(benchSettings, *keys);
    pm::bench::SignedOutAccount account(benchSettings);
    PelmarotMediaLibrary library(account, InterruptedUploads(&benchStore, &needed), &needed,
                                 root / "store" / "Videos.sqlite");
    makeLibrary(library, root / "pictures");
    StudioServices services;
    services.defaults = &pm::test::scratchSettings();
    services.exports = std::make_shared<pm::test::FakeClipExports>();  // nothing is saved here
    services.windows = &test::windowStack();
    StudioWindowPresenter studio(services, needed);
    const auto center = NotificationCenter::make();  // the program's, as main hands it
    MediaBrowserWindowController::Environment env;
    env.library = &library;
    env.windows = &test::windowStack();
    env.center = center.get();
    env.exportFolder = [] { return std::optional<std::filesystem::path>(); };
    env.shell = &test::desktopShell();
    env.timers = &systemTimers();
    // No video of "My videos" is played here: nothing asks why one could not be.
    const pm::test::FakeLocalService service;
    env.localService = &service;
    env.workers = &globalQueue();
    struct SignedOut final : AccountState {
        bool isSignedIn() const override { return false; }
    };
    env.account = std::make_shared<SignedOut>();
    auto browser = MediaBrowserWindowController::make(env);
    idle(500);
    f.before = residentMegabytes();

    for (int round = 0; round < rounds; ++round) {
        // The studio over the last ten minutes, playing.
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        auto listed = RecordManager::recordedVideos(root / "data" / "Pelmarot" / "data", false);
        auto clips = selectStudioClips(std::move(listed), StudioMode::lastHour, now, std::nullopt);
        studio.loadVideos(clips, StudioMode::lastHour);
        studio.present({});
        auto* player = dynamic_cast<VideoQueuePlayerViewController*>(studio.currentController()->player());
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 30000 && (!player->pictureView() || player->pictureView()->framesShown() == 0))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        player->play();
        idle(4000);
        if (player->pictureView()) f.framesShown = static_cast<int>(player->pictureView()->framesShown());
        f.studioOpen[round] = residentMegabytes();
        studio.currentController()->close();
        idle(1000);
        f.studioClosed[round] = residentMegabytes();

        // "My videos", scrolled through every cell picture.
        browser->bringForward();
        browser->window()->resize(MediaBrowserWindow::gridWidth(4), 1000);
        idle(300);
        auto* view = browser->mediaBrowserViewController()->thumbnailView();
        auto* bar = view->verticalScrollBar();
        for (int value = 0;; value += view->viewport()->height()) {
            bar->setValue(std::min(value, bar->maximum()));
            view->viewport()->repaint();
            idle(60);
            if (value >= bar->maximum()) break;
        }
        idle(1500);
        f.browserOpen[round] = residentMegabytes();
        browser->close();
        idle(1000);
        f.browserClosed[round] = residentMegabytes();
    }
    return f;
}

}  // namespace

int main() {
    const int rounds = std::clamp(std::getenv("PM_BENCH_ROUNDS") ? std::atoi(std::getenv("PM_BENCH_ROUNDS")) : 3, 1, 8);
    const fs::path movie = recordingFixture();
    const fs::path root = tempRoot() / ("pelmarot-bench-windows-" + std::to_string(getpid()));
    makeRecordings(movie, root / "data" / "Pelmarot" / "data");
    int fds[2];
    if (pipe(fds) != 0) return 1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The heap set up as the program sets it up (only this thread runs in the child).
        tuneAllocatorForMedia();
        const Figures f = run(root, rounds);
        (void)!write(fds[1], &f, sizeof f);
        _exit(0);
    }
    close(fds[1]);
    Figures f;
    const bool got = read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
    if (!got) {
        std::fprintf(stderr, "the child ended without its figures\n");
        return 1;
    }
    std::printf(
        "Resident memory (VmRSS) around the studio (%d recordings of %d s, played) and \"My videos\" (%d clips "
        "with 1080p pictures, scrolled through); load %s\n",
        kRecordings, kSecondsPerRecording, kVideos, machineLoad().c_str());
    std::printf("  %-28s %9.1f MB\n", "before any window", f.before);
    double worstClosed = 0;
    for (int r = 0; r < f.rounds; ++r) {
        std::printf("  round %d\n", r + 1);
        std::printf("    %-26s %9.1f MB\n", "studio open, playing", f.studioOpen[r]);
        std::printf("    %-26s %9.1f MB   goal < %.0f MB\n", "studio closed, 1 s idle", f.studioClosed[r],
                    kGoalMegabytes);
        std::printf("    %-26s %9.1f MB\n", "My videos open", f.browserOpen[r]);
        std::printf("    %-26s %9.1f MB   goal < %.0f MB\n", "My videos closed, 1 s idle", f.browserClosed[r],
                    kGoalMegabytes);
        worstClosed = std::max({worstClosed, f.studioClosed[r], f.browserClosed[r]});
    }
    std::printf("  %-28s %9.1f MB   %s\n", "worst idle after closing", worstClosed,
                worstClosed < kGoalMegabytes ? "within the goal" : "OVER THE GOAL");
    std::printf("  (pictures shown by the studio's player in the last round: %d)\n", f.framesShown);
    return 0;
}
