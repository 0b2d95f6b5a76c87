// End to end on the test desktop: the desktop controller of the real
// `pelmarot`, signed in at the real local backend and clicked with xdotool.
//
//   1. signed in, with the popover open and the camera on (the default), the
//      bar appears compact at the lower-left corner of the screen's available
//      area; a tap on its logo opens the record panel, the resize button
//      shrinks it and the logo opens it again;
//   2. its camera-option menu marks the shape and the picture, puts the
//      camera over the whole screen and back into the oval ("cameraFrame"),
//      and mirrors the picture ("videoDisplayMode");
//   3. its record button starts a recording (the drawing panel opens beside
//      the collapsed record panel); the record panel's expand button brings
//      the controls back; its microphone button turns "micOn" off, which
//      continues the recording in a new file without sound; its record
//      button stops, and the studio opens. The first file holds the test
//      tone, the second none;
//   4. while drawing with the pen, Escape typed into another program that has
//      the keyboard erases the stroke and puts the pen away, and that program
//      does not get it; the next Escape, with no tool chosen, is its own.
//
// Pictures are left beside the test program ("e2e_desktop_compact.png",
// "e2e_desktop_only_record.png", "e2e_desktop_camera_menu.png",
// "e2e_desktop_full_screen_camera.png", "e2e_desktop_mirrored.png",
// "e2e_desktop_recording.png", "e2e_desktop_record_open.png",
// "e2e_desktop_escaped.png").
#include "app/app_settings.h"
#include "app/desktop/desktop_controller.h"
#include "app/status/status_fakes.h"
#include "e2e/e2e_screen.h"
#include "e2e/e2e_user_steps.h"
#include "platform/clock.h"
#include "recording/fake_recording_control.h"
#include "support/fake_account_state.h"
#include "uikit/dropdown.h"
#include "uikit/small_controls.h"
#include "uikit/test_window_stack.h"

#include <QKeyEvent>
#include <QPainter>
#include <QWidget>

#include <map>

namespace pm {
namespace {

using namespace pm::e2e;
using T = LargeControllerType;

// Where the bar's controls sit inside its window in a layout: the same
// controller laid out here, off screen.
struct BarLayout {
    QPoint logo, record, mic, cameraArrow, resize, expandRecord, pen, red;
};

BarLayout measureBar(DesktopControllerMode mode) {
    static test::AppSettings settings;
    StatusViewModel::Environment env;
    env.preferences = &settings.preferences;
    env.clock = &systemClock();  // the program's clock, as main hands it
    env.recording = &test::idleRecording();
    env.account = pm::test::accountStateOf([] { return true; });
    env.devices = std::make_shared<test::FakeStatusDevices>();  // granted; no device list to read
    env.center = NotificationCenter::make();
    auto vm = DesktopViewModel::make(std::move(env), nullptr);
    DesktopController replica(test::windowStack());
    replica.setViewModel(vm);
    auto* window = replica.window();
    window->setAttribute(Qt::WA_DontShowOnScreen);
    replica.showController(2, mode);
    QCoreApplication::processEvents();
    const auto at = [window](QWidget* w) { return w->mapTo(window, w->rect().center()); };
    BarLayout l;
    l.logo = at(replica.tappablePelmarotView());
    l.record = at(replica.recordButton());
    l.mic = at(replica.micButton()->button());
    l.cameraArrow = at(replica.cameraButton()->dropdown());
    l.resize = at(replica.resizeButton());
    l.expandRecord = at(replica.expandRecordButton());
    l.pen = at(replica.toolButton(AnnotationType::Pen));
    l.red = at(replica.redButton());
    window->hide();
    return l;
}

// Where each camera option's row sits inside its menu window, and the
// window's size.
struct OptionsLayout {
    QSize size;
    std::map<QString, QPoint> rows;
};

OptionsLayout measureOptions() {
    VideoOptionsView replica;
    replica.setAttribute(Qt::WA_DontShowOnScreen);
    replica.QWidget::show();
    QCoreApplication::processEvents();
    OptionsLayout l;
    l.size = replica.size();
    for (const char* tag : {"0", "1", "2", "3", "4"}) {
        auto* row = replica.rowButton(QString::fromLatin1(tag));
        l.rows[QString::fromLatin1(tag)] = row->mapTo(&replica, row->rect().center());
    }
    replica.hide();
    return l;
}

class DesktopControllerEndToEnd : public AppShellEndToEnd {
protected:
    // The bar: the program's window 55 high on the bottom of the first
    // screen's available area, at its left edge.
    std::optional<XWindow> bar(qint64 pid) {
        const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
        for (const auto& w : visibleWindows(pid))
            if (w.frame.height() == 55 && w.frame.x() == visible.x() && w.frame.bottom() == visible.bottom()) return w;
        return std::nullopt;
    }
    // Waits until the bar shows `width` wide (its layout has settled).
    std::optional<XWindow> waitForBar(qint64 pid, int width, std::chrono::milliseconds timeout = kStep) {
        std::optional<XWindow> found;
        test::runMainLoopUntil(
            [&] {
                found = bar(pid);
                return found && found->frame.width() == width;
            },
            timeout);
        return found && found->frame.width() == width ? found : std::nullopt;
    }
    // The bar at whatever width, waited for: one reading of the window list
    // can miss it (xdotool's search gives up when a window of the program,
    // such as the closing popover, goes away while it reads the list).
    std::optional<XWindow> anyBar(qint64 pid) {
        std::optional<XWindow> found;
        test::runMainLoopUntil([&] { return (found = bar(pid)).has_value(); }, kStep);
        return found;
    }
    // Clicks at `where` in the bar until the bar is `width` wide.
    bool clickBarUntilWidth(qint64 pid, const QPoint& where, int width) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto now = anyBar(pid);
            if (!now) return false;
            if (!clickAt(now->frame.topLeft() + where)) continue;
            if (waitForBar(pid, width, 10s)) return true;
        }
        return false;
    }
    // Clicks at `where` in the bar until `arrivals` grows.
    bool clickBar(qint64 pid, const QPoint& where, const std::function<std::size_t()>& arrivals) {
        const std::size_t before = arrivals();
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto now = anyBar(pid);
            if (!now) return false;
            if (!clickAt(now->frame.topLeft() + where)) continue;
            if (test::runMainLoopUntil([&] { return arrivals() > before; }, 10s)) return true;
        }
        return false;
    }
    nlohmann::json settings() const {
        const auto j =
            nlohmann::json::parse(readText(profile.root / "config" / "Pelmarot" / "defaults.json"), nullptr, false);
        return j.is_object() ? j : nlohmann::json::object();
    }
    std::optional<std::int64_t> setting(const char* key) const {
        const auto j = settings();
        auto it = j.find(key);
        if (it == j.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<std::int64_t>();
    }
    // Opens the camera-option menu from the bar and clicks the option `tag`;
    // the menu window is pictured as `picture` when given.
    void chooseCameraOption(qint64 pid, const BarLayout& layout, const OptionsLayout& options, const QString& tag,
                            const QString& picture = {}) {
        std::optional<XWindow> menu;
        for (int attempt = 0; attempt < 3 && !menu; ++attempt) {
            const auto before = windowIds(pid);
            auto now = bar(pid);
            ASSERT_TRUE(now) << "the bar went away";
            ASSERT_TRUE(clickAt(now->frame.topLeft() + layout.cameraArrow));
            menu = waitForNewWindow(pid, before, options.size, 10s);
        }
        ASSERT_TRUE(menu) << "the camera-option menu did not open";
        // It opens above the arrow, its left edge 10 to the left of it.
        const auto now = bar(pid);
        ASSERT_TRUE(now);
        EXPECT_LT(menu->frame.top(), now->frame.top());
        test::runMainLoopFor(300ms);
        if (!picture.isEmpty()) savePicture(menu->frame.united(now->frame), picture);
        ASSERT_TRUE(clickAt(menu->frame.topLeft() + options.rows.at(tag)));
    }
    // The program's window that covers exactly `frame`.
    bool waitForWindowAt(qint64 pid, const QRect& frame, std::chrono::milliseconds timeout = 10s) {
        return test::runMainLoopUntil(
            [&] {
                for (const auto& w : visibleWindows(pid))
                    if (w.frame == frame) return true;
                return false;
            },
            timeout);
    }
};

std::string describe(const std::optional<XWindow>& w) {
    if (!w) return "no bar";
    return "a bar at " + std::to_string(w->frame.x()) + "," + std::to_string(w->frame.y()) + " " +
           std::to_string(w->frame.width()) + "x" + std::to_string(w->frame.height());
}

// The loudest sample of a movie's sound in dB; none when it has no sound.
std::optional<double> maxVolume(const fs::path& movie) {
    QProcess loudness;
    loudness.start(
        QStringLiteral("ffmpeg"),
        {QStringLiteral("-hide_banner"), QStringLiteral("-nostats"), QStringLiteral("-i"),
         QString::fromStdString(movie.string()), QStringLiteral("-map"), QStringLiteral("0:a"), QStringLiteral("-af"),
         QStringLiteral("volumedetect"), QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    if (!loudness.waitForFinished(60000)) return std::nullopt;
    const QString report = QString::fromUtf8(loudness.readAllStandardError());
    const auto at = report.indexOf(QStringLiteral("max_volume: "));
    if (at < 0) return std::nullopt;
    return report.mid(at + 12).section(QLatin1Char(' '), 0, 0).toDouble();
}

TEST_F(DesktopControllerEndToEnd, TheBarRecordsSwitchesTheMicrophoneAndShapesTheCamera) {
    const PopoverLayout popover = measurePopover();
    const BarLayout onlyRecord = measureBar(DesktopControllerMode::large(T::OnlyRecord));
    const BarLayout compact = measureBar(DesktopControllerMode::compact());
    const BarLayout recordClosed = measureBar(DesktopControllerMode::large(T::RecordClosed));
    const BarLayout recordOpen = measureBar(DesktopControllerMode::large(T::AnnotationClosed));
    const OptionsLayout options = measureOptions();
    const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
    const int side = QGuiApplication::primaryScreen()->geometry().width() >= 1920 ? 240 : 120;
    const QRect bubble(visible.x(), visible.y() + visible.height() - 55 - side, side, side);

    app = startProgram(profile);
    const qint64 pid = app->processId();
    ASSERT_TRUE(logShows(profile, "[AppDelegate] Application did Finish Launch", kLaunch));
    TrayPopover tray(pid);
    ASSERT_TRUE(tray.waitForIcon()) << "the tray icon was not embedded";
    // Signed out, the bar never shows, even with the popover open.
    ASSERT_TRUE(tray.open());
    test::runMainLoopFor(1s);
    EXPECT_FALSE(bar(pid)) << "the bar shows while signed out";
    ASSERT_NO_FATAL_FAILURE(signInFromTheSettingsMenu(tray, popover, profile, backend,
                                                      "email=bar%40localhost&firstName=Bar&lastName=User"));

    // ---- 1. The popover open with the camera on: the bar, compact at first.
    ASSERT_TRUE(tray.open());
    auto shown = waitForBar(pid, 84);
    ASSERT_TRUE(shown) << "no compact bar at the lower-left corner";
    EXPECT_EQ(shown->frame, QRect(visible.x(), visible.bottom() + 1 - 55, 84, 55));
    EXPECT_TRUE(waitForWindowAt(pid, bubble)) << "the camera is not above the bar";
    test::runMainLoopFor(500ms);
    savePicture(shown->frame.united(bubble), QStringLiteral("e2e_desktop_compact.png"));

    ASSERT_TRUE(clickBarUntilWidth(pid, compact.logo, 327)) << "a tap on the logo did not open the record panel";
    test::runMainLoopFor(500ms);
    savePicture(bar(pid)->frame.united(bubble), QStringLiteral("e2e_desktop_only_record.png"));
    ASSERT_TRUE(clickBarUntilWidth(pid, onlyRecord.resize, 84)) << "the resize button did not shrink the bar";
    ASSERT_TRUE(clickBarUntilWidth(pid, compact.logo, 327)) << "the logo did not open the bar again";

    // ---- 2. The camera options: full screen and back, then mirrored.
    ASSERT_NO_FATAL_FAILURE(chooseCameraOption(pid, onlyRecord, options, QStringLiteral("3"),
                                               QStringLiteral("e2e_desktop_camera_menu.png")));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return setting("cameraFrame") == 1; }, 10s))
        << "\"cameraFrame\" is not 1 after choosing the full screen";
    EXPECT_TRUE(waitForWindowAt(pid, visible)) << "the camera did not cover the screen";
    // The bar stays above the full-screen picture.
    test::runMainLoopFor(1s);
    ASSERT_TRUE(bar(pid));
    savePicture(bar(pid)->frame.adjusted(0, -60, 60, 0), QStringLiteral("e2e_desktop_full_screen_camera.png"));

    ASSERT_NO_FATAL_FAILURE(chooseCameraOption(pid, onlyRecord, options, QStringLiteral("4")));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return setting("cameraFrame") == 2; }, 10s));
    EXPECT_TRUE(waitForWindowAt(pid, bubble)) << "the camera did not come back as the bubble";

    ASSERT_NO_FATAL_FAILURE(chooseCameraOption(pid, onlyRecord, options, QStringLiteral("0")));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return setting("videoDisplayMode") == 1; }, 10s))
        << "\"videoDisplayMode\" is not 1 after choosing the mirror image";
    test::runMainLoopFor(500ms);
    savePicture(bubble.united(bar(pid)->frame), QStringLiteral("e2e_desktop_mirrored.png"));
    ASSERT_NO_FATAL_FAILURE(chooseCameraOption(pid, onlyRecord, options, QStringLiteral("1")));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return setting("videoDisplayMode") == 0; }, 10s));

    // ---- 3. Record from the bar: the drawing panel opens beside the
    // collapsed record panel.
    const auto starts = [&] { return countOf(profile.log(), "[StatusViewModel] Start record"); };
    const auto stops = [&] { return countOf(profile.log(), "[StatusViewModel] Stop record"); };
    ASSERT_TRUE(clickBar(pid, onlyRecord.record, starts)) << "the bar's record button did not answer";
    ASSERT_TRUE(logShows(profile, "[Recorder] Start with destination")) << "recording did not start";
    EXPECT_TRUE(logShows(profile, "[RecorderSettings] Mic Recording"));
    ASSERT_TRUE(waitForBar(pid, 591)) << "the drawing panel did not open when recording started: "
                                      << describe(bar(pid));
    test::runMainLoopFor(500ms);
    savePicture(bar(pid)->frame, QStringLiteral("e2e_desktop_recording.png"));
    test::runMainLoopFor(3s);

    // The record panel's expand button brings back its controls; the
    // microphone goes off, and the recording goes on in a new file.
    ASSERT_TRUE(clickBarUntilWidth(pid, recordClosed.expandRecord, 377)) << "the record panel did not open";
    test::runMainLoopFor(500ms);
    savePicture(bar(pid)->frame, QStringLiteral("e2e_desktop_record_open.png"));
    const auto withoutMic = [&] { return countOf(profile.log(), "[RecorderSettings] Without mic Recording"); };
    // Clicked until the setting changes (a second click would turn it on again).
    bool micOff = false;
    for (int attempt = 0; attempt < 3 && !micOff; ++attempt) {
        auto now = bar(pid);
        ASSERT_TRUE(now) << "the bar went away";
        ASSERT_TRUE(clickAt(now->frame.topLeft() + recordOpen.mic));
        micOff = test::runMainLoopUntil([&] { return settings().value("micOn", true) == false; }, 10s);
    }
    ASSERT_TRUE(micOff) << "the microphone button did not turn \"micOn\" off";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return withoutMic() > 0; }, kStep))
        << "the recording did not go on without the microphone";
    test::runMainLoopFor(3s);
    ASSERT_TRUE(clickBar(pid, recordOpen.record, stops)) << "the bar's stop button did not answer";
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            for (const auto& w : visibleWindows(pid))
                if (w.frame.width() >= 800 && w.frame.height() >= 400 && !isMyVideosWindow(w)) return true;
            return false;
        },
        kStep))
        << "the studio did not open after the stop";

    // The file before the switch has the tone, the one after it no sound.
    std::vector<fs::path> movies;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return (movies = profile.files(".mp4")).size() >= 2; }, kStep))
        << movies.size() << " recording(s)";
    std::sort(movies.begin(), movies.end());
    const auto first = maxVolume(movies.front());
    ASSERT_TRUE(first) << movies.front() << " has no sound";
    EXPECT_GT(*first, -40.0) << movies.front() << " is silent";
    const auto second = maxVolume(movies.back());
    EXPECT_TRUE(!second || *second < -60.0) << movies.back() << " has sound at " << second.value_or(0) << " dB";
    EXPECT_EQ(app->state(), QProcess::Running);
}

// How many of `samples` points along the segment from `from` to `to` (screen
// points) have red within 3 pixels above or below, in `picture` whose
// top-left corner is at `origin` on the screen.
int redAlong(const QImage& picture, const QPoint& origin, const QPoint& from, const QPoint& to, int samples) {
    int red = 0;
    for (int i = 0; i < samples; ++i) {
        const QPointF along = QPointF(from) + QPointF(to - from) * ((i + 0.5) / samples) - QPointF(origin);
        bool found = false;
        for (int dy = -3; dy <= 3 && !found; ++dy) {
            const QPoint q(int(along.x()), int(along.y()) + dy);
            if (!picture.rect().contains(q)) continue;
            const QColor c = picture.pixelColor(q);
            found = c.red() > 180 && c.green() < 90 && c.blue() < 90;
        }
        red += found;
    }
    return red;
}

TEST_F(DesktopControllerEndToEnd, TheBarsRedPenDrawsOnTheScreenAndTheRecording) {
    const PopoverLayout popover = measurePopover();
    const BarLayout compact = measureBar(DesktopControllerMode::compact());
    const BarLayout onlyRecord = measureBar(DesktopControllerMode::large(T::OnlyRecord));
    const BarLayout recordClosed = measureBar(DesktopControllerMode::large(T::RecordClosed));
    const BarLayout recordOpen = measureBar(DesktopControllerMode::large(T::AnnotationClosed));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();

    app = startProgram(profile);
    const qint64 pid = app->processId();
    ASSERT_TRUE(logShows(profile, "[AppDelegate] Application did Finish Launch", kLaunch));
    TrayPopover tray(pid);
    ASSERT_TRUE(tray.waitForIcon()) << "the tray icon was not embedded";
    ASSERT_NO_FATAL_FAILURE(signInFromTheSettingsMenu(tray, popover, profile, backend,
                                                      "email=pen%40localhost&firstName=Pen&lastName=User"));
    ASSERT_TRUE(tray.open());
    ASSERT_TRUE(waitForBar(pid, 84)) << "no compact bar";
    ASSERT_TRUE(clickBarUntilWidth(pid, compact.logo, 327)) << "a tap on the logo did not open the record panel";
    const auto starts = [&] { return countOf(profile.log(), "[StatusViewModel] Start record"); };
    const auto stops = [&] { return countOf(profile.log(), "[StatusViewModel] Stop record"); };
    ASSERT_TRUE(clickBar(pid, onlyRecord.record, starts)) << "the bar's record button did not answer";
    ASSERT_TRUE(logShows(profile, "[Recorder] Start with destination")) << "recording did not start";
    ASSERT_TRUE(waitForBar(pid, 591)) << "the drawing panel did not open when recording started";
    test::runMainLoopFor(1s);

    // Red, then the pen; a stroke across the middle of the screen, away from
    // the popover and the camera.
    auto now = bar(pid);
    ASSERT_TRUE(now);
    ASSERT_TRUE(clickAt(now->frame.topLeft() + recordClosed.red));
    test::runMainLoopFor(500ms);
    ASSERT_TRUE(clickAt(now->frame.topLeft() + recordClosed.pen));
    test::runMainLoopFor(1500ms);  // the canvas comes up over the screen
    const QPoint from = screen.center() + QPoint(-300, -100);
    const QPoint to = screen.center() + QPoint(300, 60);
    dragWithLeftButton(from, to, 12);
    test::runMainLoopFor(1s);
    const QRect area = QRect(from, to).normalized().adjusted(-20, -20, 20, 20);
    const QImage onScreen =
        QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    savePicture(area.united(bar(pid)->frame), QStringLiteral("e2e_desktop_drawing.png"));
    EXPECT_GE(redAlong(onScreen, area.topLeft(), from, to, 40), 30) << "no red stroke on the screen";
    test::runMainLoopFor(2s);  // recorded with the stroke for a while

    // With a drawing, opening the record panel keeps the pen; then stop.
    ASSERT_TRUE(clickBarUntilWidth(pid, recordClosed.expandRecord, 377)) << "the record panel did not open";
    test::runMainLoopFor(1s);
    ASSERT_TRUE(clickBar(pid, recordOpen.record, stops)) << "the bar's stop button did not answer";
    std::vector<fs::path> movies;
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            const std::string log = profile.log();
            return contains(log, "[Recorder] recorder ") && contains(log, " is stopped.") &&
                   !(movies = profile.files(".mp4")).empty();
        },
        kStep))
        << "recording did not stop";
    // A picture from near the end of the recording shows the stroke.
    const QString frame = QString::fromStdString((profile.root / "last.png").string());
    int exitCode = -1;
    run(QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-sseof"), QStringLiteral("-1.5"),
         QStringLiteral("-i"), QString::fromStdString(movies.front().string()), QStringLiteral("-frames:v"),
         QStringLiteral("1"), QStringLiteral("-y"), frame},
        &exitCode);
    QImage recorded(frame);
    ASSERT_FALSE(recorded.isNull()) << "ffmpeg exit " << exitCode;
    recorded = recorded.scaled(screen.size());
    EXPECT_GE(redAlong(recorded, screen.topLeft(), from, to, 40), 25) << "the recording does not show the stroke";
}

// A window of the user's other program: it counts the Escape presses it gets.
class EscapeCounter : public QWidget {
public:
    int escapes = 0;

protected:
    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_Escape) ++escapes;
        QWidget::keyPressEvent(e);
    }
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(40, 90, 200)); }
};

// While the user draws, the keyboard stays with their other program; Escape
// pressed there still erases the drawings and puts the pen away, and does not
// reach that program. Once no tool is chosen, Escape is that program's again.
TEST_F(DesktopControllerEndToEnd, EscapeInTheFocusedProgramErasesTheDrawingsAndPutsThePenAway) {
    const PopoverLayout popover = measurePopover();
    const BarLayout compact = measureBar(DesktopControllerMode::compact());
    const BarLayout onlyRecord = measureBar(DesktopControllerMode::large(T::OnlyRecord));
    const BarLayout recordClosed = measureBar(DesktopControllerMode::large(T::RecordClosed));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();

    app = startProgram(profile);
    const qint64 pid = app->processId();
    ASSERT_TRUE(logShows(profile, "[AppDelegate] Application did Finish Launch", kLaunch));
    TrayPopover tray(pid);
    ASSERT_TRUE(tray.waitForIcon()) << "the tray icon was not embedded";
    ASSERT_NO_FATAL_FAILURE(signInFromTheSettingsMenu(tray, popover, profile, backend,
                                                      "email=escape%40localhost&firstName=Esc&lastName=User"));
    ASSERT_TRUE(tray.open());
    ASSERT_TRUE(waitForBar(pid, 84)) << "no compact bar";
    ASSERT_TRUE(clickBarUntilWidth(pid, compact.logo, 327)) << "a tap on the logo did not open the record panel";
    const auto starts = [&] { return countOf(profile.log(), "[StatusViewModel] Start record"); };
    ASSERT_TRUE(clickBar(pid, onlyRecord.record, starts)) << "the bar's record button did not answer";
    ASSERT_TRUE(logShows(profile, "[Recorder] Start with destination")) << "recording did not start";
    ASSERT_TRUE(waitForBar(pid, 591)) << "the drawing panel did not open when recording started";
    test::runMainLoopFor(1s);

    // The pen, red; a stroke across the middle of the screen.
    auto now = bar(pid);
    ASSERT_TRUE(now);
    ASSERT_TRUE(clickAt(now->frame.topLeft() + recordClosed.red));
    test::runMainLoopFor(500ms);
    ASSERT_TRUE(clickAt(now->frame.topLeft() + recordClosed.pen));
    const auto canvasShown = [&] {
        for (const auto& w : visibleWindows(pid))
            if (w.frame == screen) return true;
        return false;
    };
    ASSERT_TRUE(test::runMainLoopUntil(canvasShown, 10s)) << "the pen brought up no canvas";
    const QPoint from = screen.center() + QPoint(-300, -100);
    const QPoint to = screen.center() + QPoint(300, 60);
    dragWithLeftButton(from, to, 12);
    const QRect area = QRect(from, to).normalized().adjusted(-20, -20, 20, 20);
    const auto redOnScreen = [&] { return redAlong(grabScreenArea(area), area.topLeft(), from, to, 40); };
    ASSERT_TRUE(test::runMainLoopUntil([&] { return redOnScreen() >= 30; }, 10s)) << "no red stroke on the screen";

    // The other program takes the keyboard, away from the stroke and the bar.
    EscapeCounter other;
    other.setWindowFlag(Qt::FramelessWindowHint);
    other.setGeometry(screen.right() - 320, screen.top() + 80, 240, 120);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return QGuiApplication::focusWindow() == other.windowHandle(); }))
        << "the other program did not get the keyboard";
    test::runMainLoopFor(300ms);

    run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
    const std::string erased = "[Annotation] Escape: the drawings are erased and the tool deselected";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return countOf(profile.log(), erased) == 1; }, 10s))
        << "Escape in the focused program did not reach the drawing";
    EXPECT_TRUE(test::runMainLoopUntil([&] { return !canvasShown(); }, 10s))
        << "the canvas stayed up: a tool is chosen";
    EXPECT_TRUE(test::runMainLoopUntil([&] { return redOnScreen() <= 2; }, 10s)) << "the stroke is still on the screen";
    test::runMainLoopFor(300ms);
    savePicture(area.united(bar(pid)->frame), QStringLiteral("e2e_desktop_escaped.png"));
    EXPECT_EQ(other.escapes, 0) << "the Escape that erased also reached the focused program";

    // No tool chosen: Escape is the focused program's again.
    EXPECT_EQ(QGuiApplication::focusWindow(), other.windowHandle());
    run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
    EXPECT_TRUE(test::runMainLoopUntil([&] { return other.escapes == 1; }, 10s))
        << "Escape did not reach the focused program once no tool was chosen";
    test::runMainLoopFor(500ms);
    EXPECT_EQ(countOf(profile.log(), erased), 1u);
    EXPECT_EQ(app->state(), QProcess::Running);
}

}  // namespace
}  // namespace pm
