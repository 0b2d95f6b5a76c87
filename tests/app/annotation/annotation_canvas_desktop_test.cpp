// Drawing on the screen during a real recording, with and without a
// compositing manager: a red pen stroke dragged with xdotool shows on the
// screen and in the recorded file at its pixels while the desktop (a striped
// window below) stays visible around it; Escape erases it; the lens shows the
// stripes magnified twice; after the stop the canvas is gone and clicks reach
// the window below again.
//
// The test desktop runs a compositor. The run without one happens in a child
// of this program on a private X server of its own (1920x1080, no window
// manager, no compositor), which runs the same scenario.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/annotation/annotation_controller.h"
#include "media/capture/recorded_session.h"
#include "media/capture/screen_overlay.h"
#include "media/movie_frames.h"
#include "platform/clock.h"
#include "platform/window_system.h"
#include "platform/x11/private_x_server.h"
#include "recording/engine/desktop_engines.h"
#include "recording/engine/pelmarot_corvane.h"
#include "recording/record_manager.h"
#include "recording/recording_fakes.h"
#include "support/fake_account_state.h"
#include "support/test_util.h"
#include "uikit/test_window_stack.h"
#include "uikit/window_stack.h"

#include <qguiapplication_platform.h>
// After Qt: Xlib's macros clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pm {
namespace {

constexpr int kStripe = 16;
// Yellow and cyan stripes: both full green, which no pen colour has.
bool stripeIsYellow(int x) { return (x / kStripe) % 2 == 0; }
// How far x lies from the nearest stripe edge.
int edgeDistance(int x) {
    const int in = x % kStripe;
    return std::min(in, kStripe - 1 - in);
}

bool isRed(QRgb c) { return qRed(c) > 170 && qGreen(c) < 90 && qBlue(c) < 90; }
bool isStripes(QRgb c) { return qGreen(c) > 170; }

// The desktop below the canvas: stripes over the whole first screen, and a
// corner that changes every frame, so that the recording writes every frame.
class StripedDesktop : public QWidget {
public:
    StripedDesktop() : QWidget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint) {
        setGeometry(QGuiApplication::primaryScreen()->geometry());
        connect(&tick_, &QTimer::timeout, this, [this] {
            ++frame_;
            update(QRect(0, 0, 40, 40));
        });
        tick_.start(15);
    }
    int clicks = 0;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        for (int x = 0; x < width(); x += kStripe) {
            p.fillRect(x, 0, kStripe, height(), stripeIsYellow(x) ? QColor(255, 255, 0) : QColor(0, 255, 255));
        }
        p.fillRect(0, 0, 40, 40, QColor::fromHsv((frame_ * 7) % 360, 255, 255));
    }
    void mousePressEvent(QMouseEvent*) override { ++clicks; }

private:
    QTimer tick_;
    int frame_ = 0;
};

// A panel along the bottom of the screen, as the tray's.
class Panel : public QWidget {
public:
    Panel() : QWidget(nullptr, Qt::FramelessWindowHint) {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        setGeometry(screen.left(), screen.bottom() - 39, screen.width(), 40);
        // A panel by its window type.
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        Display* d = x11->display();
        const Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty(d, static_cast<Window>(winId()), XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
        XFlush(d);
    }
    int clicks = 0;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(60, 60, 60)); }
    void mousePressEvent(QMouseEvent*) override { ++clicks; }
};

class RecordingReports : public RecorderDelegate {
public:
    // The moment the file's timeline began: the main thread hears of the
    // start later, by up to a second on a busy machine.
    void recordDidStartWithVideo(const fs::path& url, double startTime) override {
        started.push_back({url, startTime});
    }
    void recordDidStartWithVideo(const fs::path& url) override { started.push_back({url, systemClock().now()}); }
    void recordDidFinishWithVideo(const fs::path& url) override { finished.push_back(url); }
    void recordDidErrorWithVideo(const fs::path& url, const RecorderError& e) override {
        errors.push_back(url.string() + ": " + e.description);
    }
    std::vector<std::pair<fs::path, double>> started;
    std::vector<fs::path> finished;
    std::vector<std::string> errors;
};

void xdotool(const std::string& arguments) {
    const std::string command = "xdotool " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

QImage screenshot() {
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
}

void keep(const QImage& image, const std::string& name) {
#ifdef PM_APP_ARTIFACT_DIR
    QDir().mkpath(PM_APP_ARTIFACT_DIR);
    image.save(QString(PM_APP_ARTIFACT_DIR) + "/" + QString::fromStdString(name) + ".png");
#else
    (void)image;
    (void)name;
#endif
}

// The scenario, on whatever display this process has; `mode` names its
// pictures.
void runScenario(const std::string& mode, bool expectTranslucent) {
    StripedDesktop desktop;
    desktop.show();
    Panel panel;
    panel.show();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return desktop.isVisible() && panel.isVisible(); }));

    PelmarotCorvanePool engines;
    RecordManagerEnvironment env;
    env.makeRecorder = pm::test::desktopRecorders(engines);
    env.account = pm::test::accountStateOf([] { return true; });
    env.microphoneID = [] { return std::string("ci_sink.monitor"); };
    env.clock = &systemClock();
    env.timers = &systemTimers();
    env.sleepMonitor = std::make_shared<test::FakeSleepMonitor>();
    UserDefaults defaults(test::makeTempDir("settings") / "defaults.json");
    env.defaults = &defaults;
    auto manager = RecordManager::make(env);
    auto reports = std::make_shared<RecordingReports>();
    manager->setDelegate(reports);

    AnnotationViewModel::Environment modelEnv;
    modelEnv.isRecording = [&] { return manager->state() == RecordManager::State::Recording; };
    auto center = NotificationCenter::make();
    modelEnv.center = center.get();
    auto model = AnnotationViewModel::make(modelEnv);
    // The overlay the screen capture lays in; the canvas is the only window of our stack.
    WindowStack stack(test::windowSystem(), systemTimers());
    auto controller = AnnotationController::make(model, *test::desktopScreenOverlay(), stack,
                                                 AnnotationController::Environment{.windows = &test::windowSystem()});

    // A tool chosen before the start waits for the recording.
    model->setColor(AnnotationColor::red);
    model->setAnnotation(AnnotationType::Pen);
    EXPECT_FALSE(controller->isShown());

    manager->start(false, false);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return manager->state() == RecordManager::State::Recording; }, 30s))
        << ::testing::PrintToString(reports->errors);
    model->didUpdateRecordState();  // as the application delegate does after each report
    ASSERT_TRUE(test::runMainLoopUntil([&] { return controller->isShown(); }));
    ASSERT_NE(controller->window(), nullptr);
    EXPECT_EQ(controller->window()->translucent(), expectTranslucent);
    EXPECT_EQ(controller->window()->geometry(), QGuiApplication::primaryScreen()->geometry());
    EXPECT_EQ(controller->inputWindowShown(), !expectTranslucent);
    test::runMainLoopFor(300ms);

    // A red stroke from (300, 300) to (700, 300).
    xdotool(
        "mousemove 300 300 mousedown 1 mousemove 350 300 mousemove 450 300 mousemove 550 300 "
        "mousemove 650 300 mousemove 700 300 mouseup 1");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return model->canvas().annotationList().size() == 1; }))
        << "the stroke did not reach the canvas";
    test::runMainLoopFor(500ms);
    const double strokeShown = systemClock().now();
    QImage shot = screenshot();
    keep(shot, "annotation_" + mode + "_stroke");
    for (int x : {320, 420, 500, 600, 680}) {
        EXPECT_TRUE(isRed(shot.pixel(x, 300))) << mode << ": no red at " << x << ",300";
        // The desktop stays visible beside and around the stroke.
        EXPECT_TRUE(isStripes(shot.pixel(x, 312))) << mode << ": the desktop is hidden at " << x << ",312";
        EXPECT_TRUE(isStripes(shot.pixel(x, 288))) << mode << ": the desktop is hidden at " << x << ",288";
    }
    EXPECT_TRUE(isStripes(shot.pixel(1000, 700)));
    EXPECT_TRUE(isStripes(shot.pixel(200, 300)));
    if (!expectTranslucent) {
        EXPECT_FALSE(controller->drawnRegion().isEmpty());
        EXPECT_LT(controller->drawnRegion().boundingRect().height(), 20) << "the outline is the stroke's";
    }
    // The panel (the tray's) still takes clicks while the canvas is shown.
    xdotool("mousemove 960 1060 click 1");
    EXPECT_TRUE(test::runMainLoopUntil([&] { return panel.clicks == 1; })) << mode << ": the panel is out of reach";
    EXPECT_EQ(model->canvas().annotationList().size(), 1u);
    test::runMainLoopFor(1000ms);

    // Escape, pressed in a window of ours that has the keyboard.
    QWidget keyWindow;
    keyWindow.setGeometry(1700, 900, 120, 60);
    keyWindow.show();
    keyWindow.activateWindow();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return QGuiApplication::focusWindow() == keyWindow.windowHandle(); }));
    const double escapePressed = systemClock().now();
    xdotool("key Escape");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !model->annotation(); })) << "Escape did not deselect";
    EXPECT_TRUE(model->canvas().annotationList().empty());
    EXPECT_FALSE(controller->isShown());
    EXPECT_FALSE(controller->inputWindowShown());
    test::runMainLoopFor(300ms);
    const double escaped = systemClock().now();
    shot = screenshot();
    keep(shot, "annotation_" + mode + "_escaped");
    for (int x : {320, 500, 680}) EXPECT_TRUE(isStripes(shot.pixel(x, 300))) << mode << ": still drawn at " << x;
    test::runMainLoopFor(1000ms);

    // A switch to another virtual desktop erases the drawings and deselects.
    model->setAnnotation(AnnotationType::Pen);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return controller->isShown(); }));
    test::runMainLoopFor(200ms);
    xdotool("mousemove 300 600 mousedown 1 mousemove 400 600 mousemove 500 600 mouseup 1");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return model->canvas().annotationList().size() == 1; }));
    ASSERT_EQ(std::system("xprop -root -f _NET_CURRENT_DESKTOP 32c -set _NET_CURRENT_DESKTOP 1"), 0);
    EXPECT_TRUE(test::runMainLoopUntil([&] { return model->canvas().annotationList().empty(); }))
        << mode << ": a desktop switch left the drawings";
    EXPECT_EQ(model->annotation(), std::nullopt);
    EXPECT_FALSE(controller->isShown());
    EXPECT_FALSE(controller->inputWindowShown());

    // The lens over the stripes: the pointer at (900, 500).
    xdotool("mousemove 880 480");
    model->setZoom(true, {880, 480});
    ASSERT_TRUE(test::runMainLoopUntil([&] { return controller->isShown(); }));
    test::runMainLoopFor(200ms);
    xdotool("mousemove 890 490 mousemove 900 500");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return model->canvas().lensResources().grabCount() > 0; }))
        << "the lens took no picture of the desktop";
    test::runMainLoopFor(500ms);
    shot = screenshot();
    keep(shot, "annotation_" + mode + "_lens");
    int checked = 0, matching = 0;
    for (int dx = -120; dx <= 120; dx += 6) {
        const int source = 900 + dx / 2;
        if (edgeDistance(source) < 3 || edgeDistance(900 + dx) < 2) continue;
        ++checked;
        const QRgb c = shot.pixel(900 + dx, 500);
        const bool yellow = qRed(c) > 170 && qBlue(c) < 90;
        const bool cyan = qBlue(c) > 170 && qRed(c) < 90;
        if ((stripeIsYellow(source) && yellow) || (!stripeIsYellow(source) && cyan)) ++matching;
    }
    EXPECT_GE(checked, 20);
    EXPECT_GE(matching, checked - 2) << mode << ": the lens does not show the stripes twice as wide";

    if (expectTranslucent) {
        // Over the bare desktop (no window and no background picture below,
        // only what the compositor paints there): the lens shows that, inside
        // its frame.
        const QRect whole = desktop.geometry();
        desktop.setGeometry(whole.adjusted(whole.width() / 2, 0, 0, 0));
        test::runMainLoopFor(300ms);
        const QRgb bare = screenshot().pixel(100, 500);
        const int grabs = model->canvas().lensResources().grabCount();
        xdotool("mousemove 420 500 mousemove 400 500");
        ASSERT_TRUE(test::runMainLoopUntil([&] { return model->canvas().lensResources().grabCount() > grabs; }));
        test::runMainLoopFor(500ms);
        shot = screenshot();
        keep(shot, "annotation_" + mode + "_lens_bare");
        const auto near = [](QRgb a, QRgb b) {
            return std::abs(qRed(a) - qRed(b)) <= 12 && std::abs(qGreen(a) - qGreen(b)) <= 12 &&
                   std::abs(qBlue(a) - qBlue(b)) <= 12;
        };
        for (int dx = -100; dx <= 100; dx += 20)
            EXPECT_TRUE(near(shot.pixel(400 + dx, 500), bare))
                << mode << ": the lens hides the bare desktop at " << 400 + dx << ",500";
        int frame = 0;
        for (int x = 400 - 162; x <= 400 - 138; ++x) frame += near(shot.pixel(x, 500), bare) ? 0 : 1;
        EXPECT_GE(frame, 5) << mode << ": the lens has no frame over the bare desktop";
        desktop.setGeometry(whole);
        xdotool("mousemove 900 500");
        test::runMainLoopFor(300ms);
    }

    // The stop deselects and hides; the pointer reaches the desktop again.
    manager->stop();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return manager->state() == RecordManager::State::Idle; }, 20s));
    model->didUpdateRecordState();
    EXPECT_FALSE(controller->isShown());
    EXPECT_FALSE(controller->inputWindowShown());
    EXPECT_EQ(model->annotation(), std::nullopt);
    const int clicksBefore = desktop.clicks;
    xdotool("mousemove 600 600 click 1");
    EXPECT_TRUE(test::runMainLoopUntil([&] { return desktop.clicks > clicksBefore; }))
        << mode << ": the click did not reach the window below";
    shot = screenshot();
    EXPECT_TRUE(isStripes(shot.pixel(900, 500)));

    // The recorded file: the stroke while it was drawn, gone after Escape.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !reports->finished.empty(); }, 20s));
    ASSERT_EQ(reports->started.size(), 1u);
    const fs::path movie = reports->started[0].first;
    const double start = reports->started[0].second;
    double actual = 0;
    const double strokeAt = strokeShown - start + 0.5;
    // Away from the stroke's end, where the recording rings the release.
    const int strokeXs[] = {320, 500, 620};
    auto showsStroke = [&](const QImage& f) {
        for (int x : strokeXs)
            if (!isRed(f.pixel(x, 300)) || !isStripes(f.pixel(x, 316))) return false;
        return true;
    };
    // The pictures from then until the Escape (a second or more later): one
    // of them shows the whole stroke over the desktop. A busy machine may
    // leave a gap in the recording there, or catch the compositor half-way
    // through a repaint in one picture.
    QImage frame;
    for (double at = strokeAt; at < escapePressed - start; at = actual + 0.001) {
        auto picture = readFrame(movie, at, &actual);
        if (!picture || actual >= escapePressed - start) break;
        const QImage f = picture->convertToFormat(QImage::Format_RGB32);
        if (frame.isNull() || (f.size() == QSize(1920, 1080) && showsStroke(f))) frame = f;
        if (f.size() == QSize(1920, 1080) && showsStroke(f)) break;
    }
    ASSERT_FALSE(frame.isNull()) << "no picture between the stroke and the Escape in " << movie;
    keep(frame, "annotation_" + mode + "_recorded_stroke");
    ASSERT_EQ(frame.size(), QSize(1920, 1080));
    for (int x : strokeXs) {
        EXPECT_TRUE(isRed(frame.pixel(x, 300))) << mode << ": the recording has no red at " << x << ",300";
        EXPECT_TRUE(isStripes(frame.pixel(x, 316))) << mode << ": the recording hides the desktop at " << x;
    }
    const double escapedAt = escaped - start + 0.5;
    auto erased = readFrame(movie, escapedAt, &actual);
    ASSERT_TRUE(erased);
    const QImage after = erased->convertToFormat(QImage::Format_RGB32);
    for (int x : {320, 500, 620}) {
        EXPECT_TRUE(isStripes(after.pixel(x, 300)))
            << mode << ": the recording still shows the stroke at " << x << " (picture at " << actual << " s for "
            << escapedAt << " s, colour " << std::hex << after.pixel(x, 300) << std::dec << ", stroke at " << strokeAt
            << ", escape pressed at " << escapePressed - start << ")";
    }
    engines.removeAll();
}

TEST(AnnotationCanvasDesktop, WithACompositorTheCanvasIsTranslucent) {
    if (std::getenv("PM_ANNOTATION_CHILD")) GTEST_SKIP() << "the parent's scenario";
    if (!test::windowSystem().compositing()) GTEST_SKIP() << "this desktop runs no compositor";
    runScenario("composited", true);
}

// Run by WithoutACompositorOnlyTheDrawingsShow on its private X server.
TEST(AnnotationCanvasDesktop, ShapedScenarioChild) {
    if (!std::getenv("PM_ANNOTATION_CHILD")) GTEST_SKIP() << "only run as the child of the run without a compositor";
    ASSERT_FALSE(test::windowSystem().compositing());
    runScenario("shaped", false);
}

// Runs one test of this program in a child on a private X server with no
// window manager and no compositor; fails when the child failed.
void runChildOnPrivateServer(const std::string& test) {
    EXPECT_EQ(test::runTestsOnPrivateServer("AnnotationCanvasDesktop." + test, "PM_ANNOTATION_CHILD=1"), 0)
        << test << " failed on a display without a compositor (its output is above)";
}

TEST(AnnotationCanvasDesktop, WithoutACompositorOnlyTheDrawingsShow) {
    if (std::getenv("PM_ANNOTATION_CHILD")) GTEST_SKIP();
    runChildOnPrivateServer("ShapedScenarioChild");
}

// A compositor that starts or ends while the canvas shows changes the way it
// shows within a few seconds; above all, a translucent window left without
// its compositor would black out the whole screen.
TEST(AnnotationCanvasDesktop, CompositorComingAndGoingChild) {
    if (!std::getenv("PM_ANNOTATION_CHILD")) GTEST_SKIP() << "only run as the child of CompositorComingAndGoing";
    StripedDesktop desktop;
    desktop.show();
    auto center = NotificationCenter::make();
    AnnotationViewModel::Environment env;
    env.isRecording = [] { return true; };
    env.center = center.get();
    auto model = AnnotationViewModel::make(env);
    // The overlay the screen capture lays in; the canvas is the only window of our stack.
    WindowStack stack(test::windowSystem(), systemTimers());
    auto controller = AnnotationController::make(model, *test::desktopScreenOverlay(), stack,
                                                 AnnotationController::Environment{.windows = &test::windowSystem()});
    model->setColor(AnnotationColor::red);
    model->setAnnotation(AnnotationType::Pen);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return controller->isShown(); }));
    ASSERT_FALSE(controller->window()->translucent());
    test::runMainLoopFor(300ms);
    xdotool("mousemove 300 300 mousedown 1 mousemove 400 300 mousemove 500 300 mouseup 1");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return model->canvas().annotationList().size() == 1; }));

    pid_t compositor = -1;
    const char* argv[] = {"xcompmgr", nullptr};
    ASSERT_EQ(posix_spawnp(&compositor, "xcompmgr", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    EXPECT_TRUE(
        test::runMainLoopUntil([&] { return controller->isShown() && controller->window()->translucent(); }, 10s))
        << "the canvas did not become translucent";
    EXPECT_FALSE(controller->inputWindowShown());
    ::kill(compositor, SIGTERM);
    ::waitpid(compositor, nullptr, 0);
    EXPECT_TRUE(
        test::runMainLoopUntil([&] { return controller->isShown() && !controller->window()->translucent(); }, 10s))
        << "the canvas stayed translucent without a compositor";
    EXPECT_TRUE(controller->inputWindowShown());
    test::runMainLoopFor(500ms);
    const QImage shot = screenshot();
    keep(shot, "annotation_compositor_gone");
    EXPECT_TRUE(isRed(shot.pixel(450, 300))) << "the drawing was lost on the way";
    EXPECT_TRUE(isStripes(shot.pixel(450, 320)));
    EXPECT_TRUE(isStripes(shot.pixel(1200, 700))) << "the screen is covered";
    model->setAnnotation(std::nullopt);
    EXPECT_FALSE(controller->isShown());
}

TEST(AnnotationCanvasDesktop, CompositorComingAndGoing) {
    if (std::getenv("PM_ANNOTATION_CHILD")) GTEST_SKIP();
    runChildOnPrivateServer("CompositorComingAndGoingChild");
}

}  // namespace
}  // namespace pm
