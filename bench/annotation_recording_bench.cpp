// Drawing on the screen while a 30 fps recording runs: how long a pointer
// motion takes to show its stroke on the screen (99th percentile, goal below
// 33 ms, one frame at 30 fps), and the frames the recording lost meanwhile.
//
// The pen is dragged by XTest from a thread with its own X connection, one
// step of 6 pixels at a time along rows of the screen; after each step the
// thread reads the pixel where the new segment ends off the root window until
// it turns red. With a compositor the root window shows what it composited;
// without one, what the shaped canvas shows. Uses $DISPLAY (the headless
// desktop's, with its compositor); PM_BENCH_STEPS sets the number of steps
// (600 by default).
#include <QApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/annotation/annotation_controller.h"
#include "media/capture/capture_session.h"
#include "media/capture/screen_overlay.h"
#include "platform/clock.h"
#include "platform/window_system.h"
#include "platform/x11/x11_displays.h"
#include "support/desktop_platform.h"
#include "uikit/window_stack.h"

// After Qt: Xlib's macros clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string line;
    std::getline(f, line);
    return line;
}

bool isRed(unsigned long pixel) {
    const unsigned r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
    return r > 170 && g < 90 && b < 90;
}

// A grey desktop that changes a corner every 15 ms, so that the recording
// has a new picture for every frame (as a busy screen would).
class BusyDesktop : public QWidget {
public:
    BusyDesktop() : QWidget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint) {
        setGeometry(QGuiApplication::primaryScreen()->geometry());
        connect(&tick_, &QTimer::timeout, this, [this] {
            ++frame_;
            update(QRect(0, 0, 60, 60));
        });
        tick_.start(15);
    }

protected:
    void paintEvent(QPaintEvent* e) override {
        QPainter p(this);
        p.fillRect(e->rect(), QColor(200, 200, 200));
        p.fillRect(0, 0, 60, 60, QColor::fromHsv((frame_ * 7) % 360, 255, 255));
    }

private:
    QTimer tick_;
    int frame_ = 0;
};

struct Result {
    std::vector<double> latenciesMs;
    int timeouts = 0;
};

// Drags the pen in `steps` steps and measures each one. Runs on its own
// thread with its own X connection.
Result drag(int steps) {
    Result result;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return result;
    const Window root = DefaultRootWindow(d);
    int x = 200, y = 200;
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < steps; ++i) {
        x += 6;
        if (x > 1700) {
            // A new stroke on the next row.
            XTestFakeButtonEvent(d, 1, False, CurrentTime);
            y += 30;
            x = 200;
            XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
            XTestFakeButtonEvent(d, 1, True, CurrentTime);
            XSync(d, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            x += 6;
        }
        const auto start = Clock::now();
        XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
        XSync(d, False);
        bool seen = false;
        while (Clock::now() - start < std::chrono::milliseconds(500)) {
            XImage* img = XGetImage(d, root, x - 1, y, 1, 1, AllPlanes, ZPixmap);
            const bool red = img && isRed(XGetPixel(img, 0, 0));
            if (img) XDestroyImage(img);
            if (red) {
                seen = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (seen) {
            result.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        } else {
            ++result.timeouts;
        }
        // The next motion about a pointer event's spacing later (~125 Hz).
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
    return result;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(std::min<double>(v.size() - 1, p / 100.0 * (v.size() - 1) + 0.5));
    return v[i];
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "annotation_recording_bench needs $DISPLAY (the headless desktop's)\n");
        return 2;
    }
    QApplication app(argc, argv);
    const pm::DesktopPlatform platform = pm::chooseDesktopPlatform();
    pm::WindowSystem& windows = *platform.windows;
    const int steps = std::getenv("PM_BENCH_STEPS") ? std::atoi(std::getenv("PM_BENCH_STEPS")) : 600;

    BusyDesktop desktop;
    desktop.show();

    // The recording: the screen alone at 30 fps into a scratch file.
    const auto dir = std::filesystem::temp_directory_path() / ("pm-annotation-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The drawings go where the capture lays them in, as in the program.
    const auto overlay = std::make_shared<pm::ScreenOverlay>();
    const auto sessions = pm::makeFfmpegCaptureSessions({overlay, windows.inputWatch()});
    auto session = sessions->makeSession();
    pm::ScreenInputSettings screen;
    screen.displayId = pm::x11displays::primaryOutputId();
    screen.framesPerSecond = 30;
    if (!session->addScreenInput(screen) || !session->addMovieFileOutput(pm::MovieOutputSettings{})) {
        std::fprintf(stderr, "annotation_recording_bench: the screen cannot be recorded\n");
        return 1;
    }
    session->startRunning();
    if (session->startRecording(dir / "bench.mp4")) {
        std::fprintf(stderr, "annotation_recording_bench: the recording did not start\n");
        return 1;
    }

    bool recording = true;
    const auto center = pm::NotificationCenter::make();  // the program's, as main hands it
    pm::AnnotationViewModel::Environment env;
    env.center = center.get();
    env.isRecording = [&] { return recording; };
    env.startEscapeKeyMonitor = false;
    auto model = pm::AnnotationViewModel::make(env);
    pm::WindowStack stack(windows, pm::systemTimers());
    auto controller = pm::AnnotationController::make(model, *overlay, stack,
                                                     pm::AnnotationController::Environment{.windows = &windows});
    model->setColor(pm::AnnotationColor::red);
    model->setAnnotation(pm::AnnotationType::Pen);

    Result result;
    std::atomic<bool> done{false};
    pm::CaptureStatistics before{}, after{};
    QTimer::singleShot(1000, [&] {
        before = session->statistics();
        std::thread([&] {
            result = drag(steps);
            done = true;
        }).detach();
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done) app.quit();
    });
    poll.start(20);
    app.exec();
    session->stopRecording();
    session->stopRunning();
    after = session->statistics();
    recording = false;
    model->didUpdateRecordState();
    std::filesystem::remove_all(dir);

    const bool translucent = controller->window() && controller->window()->translucent();
    std::printf(
        "annotation_recording_bench: pen strokes during a 30 fps recording (%s canvas), %zu steps measured, %d not "
        "seen "
        "within 500 ms\n",
        translucent ? "translucent" : "shaped", result.latenciesMs.size(), result.timeouts);
    std::printf("  | figure | value | goal |\n  |---|---|---|\n");
    std::printf("  | pointer motion to stroke on screen, median | %.1f ms | |\n", percentile(result.latenciesMs, 50));
    std::printf("  | pointer motion to stroke on screen, 99th percentile | %.1f ms | < 33 ms |\n",
                percentile(result.latenciesMs, 99));
    std::printf("  | pointer motion to stroke on screen, worst | %.1f ms | |\n", percentile(result.latenciesMs, 100));
    // The totals cover the finished file: the whole recording, drawing
    // included (the drawing is most of it).
    std::printf("  | recording: frame slots | %lld | |\n", static_cast<long long>(after.frameSlots));
    std::printf("  | recording: frames lost (no picture in their slot) | %lld | 0 |\n",
                static_cast<long long>(after.framesLost));
    std::printf("  | recording: pictures dropped at the encoder's full queue | %lld | 0 |\n",
                static_cast<long long>(after.framesDropped));
    std::printf("  | recording: longest gap | %.1f ms | |\n", after.longestGapUs / 1000.0);
    std::printf("  load: %s\n", loadAverage().c_str());
    (void)before;
    return 0;
}
