// End to end on the test desktop: the camera bubble of the real program over
// the generated test camera (FFmpeg's testsrc2: six colour bars, red, green,
// yellow, blue, magenta and cyan from left to right, with a few moving
// shapes over them). The desktop behind is a window of one known colour.
//
//   1. Signed in, with the camera on, opening the popover brings the bubble:
//      a 240-point circle at the bottom-left corner of the screen, just above
//      where the desktop controller sits; the corners show the desktop. A
//      recording keeps it, and the recorded file shows the test camera's
//      picture inside the circle and the desktop outside it.
//   2. Dragged with the pointer it moves; its size buttons make it 120 and
//      240 points with its bottom-left corner kept; its close button switches
//      the camera off ("cameraOn" false) and hides it.
//   3. Started again with "videoDisplayMode" 1 and the oval shape, the picture
//      is the mirror image; with "cameraFrame" 1 it covers the first screen,
//      under the popover.
//
// Pictures are left beside the test program ("e2e_camera_circle.png",
// "e2e_camera_oval.png", "e2e_camera_fullscreen.png", "e2e_camera_recorded.png").
#include "e2e/e2e_screen.h"
#include "e2e/e2e_user_steps.h"

#include <QImage>
#include <QPalette>
#include <QWidget>

#include <map>

#include "app/camera/camera_window.h"
#include "uikit/test_window_stack.h"

namespace pm {
namespace {

using namespace pm::e2e;

// The desktop behind the bubble: a colour none of the test camera's bars has.
const QColor kDesk(150, 110, 70);
// The part of the screen the desktop window covers (the tray sits at the
// bottom-right corner, the popover above it).
constexpr int kDeskWidth = 1000;

enum class Bar { Red, Green, Yellow, Blue, Magenta, Cyan, None };

const char* barName(Bar b) {
    switch (b) {
        case Bar::Red: return "red";
        case Bar::Green: return "green";
        case Bar::Yellow: return "yellow";
        case Bar::Blue: return "blue";
        case Bar::Magenta: return "magenta";
        case Bar::Cyan: return "cyan";
        case Bar::None: break;
    }
    return "none";
}

// The colour bar a pixel shows (after scaling and compression), if any.
Bar barOf(const QColor& c) {
    auto level = [](int v) { return v > 150 ? 1 : v < 100 ? 0 : -1; };
    const int r = level(c.red()), g = level(c.green()), b = level(c.blue());
    if (r < 0 || g < 0 || b < 0) return Bar::None;
    const int key = r * 4 + g * 2 + b;
    switch (key) {
        case 4: return Bar::Red;
        case 2: return Bar::Green;
        case 6: return Bar::Yellow;
        case 1: return Bar::Blue;
        case 5: return Bar::Magenta;
        case 3: return Bar::Cyan;
        default: return Bar::None;
    }
}

bool isDesk(const QColor& c) {
    return std::abs(c.red() - kDesk.red()) <= 24 && std::abs(c.green() - kDesk.green()) <= 24 &&
           std::abs(c.blue() - kDesk.blue()) <= 24;
}

// The bar most of a column's pixels from `top` to `bottom` show (the moving
// shapes cross a column over a few of them only), or None when no bar has
// two thirds of them.
Bar columnBar(const QImage& image, int x, int top, int bottom) {
    std::map<Bar, int> counts;
    int total = 0;
    for (int y = top; y <= bottom; y += 4, ++total) ++counts[barOf(image.pixelColor(x, y))];
    for (const auto& [bar, n] : counts)
        if (bar != Bar::None && n * 3 >= total * 2) return bar;
    return Bar::None;
}

// How many of `points` (from `origin`) show the desktop.
int deskPixels(const QImage& image, const QPoint& origin, const std::vector<QPoint>& points) {
    int n = 0;
    for (const QPoint& p : points) n += isDesk(image.pixelColor(origin + p));
    return n;
}

QImage grabScreen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return {};
    const QRect g = screen->geometry();
    return screen->grabWindow(0, g.x(), g.y(), g.width(), g.height()).toImage().convertToFormat(QImage::Format_RGB32);
}

// The bubble: the program's one visible window of `size` whose frame is not
// the popover's or the tray icon's.
std::optional<XWindow> bubbleOfSize(qint64 pid, const QSize& size) {
    for (const auto& w : visibleWindows(pid))
        if (w.frame.size() == size) return w;
    return std::nullopt;
}

std::optional<XWindow> waitForBubble(qint64 pid, const QSize& size, std::chrono::milliseconds timeout = kStep) {
    std::optional<XWindow> found;
    test::runMainLoopUntil([&] { return (found = bubbleOfSize(pid, size)).has_value(); }, timeout);
    return found;
}

// One picture of a recording at `seconds`, scaled to the screen's size, as
// the ffmpeg command line decodes it.
QImage recordedPicture(const fs::path& movie, double seconds, const QSize& size) {
    QProcess ffmpeg;
    ffmpeg.start(
        QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-ss"), QString::number(seconds),
         QStringLiteral("-i"), QString::fromStdString(movie.string()), QStringLiteral("-frames:v"), QStringLiteral("1"),
         QStringLiteral("-vf"), QStringLiteral("scale=%1:%2").arg(size.width()).arg(size.height()),
         QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),
         QStringLiteral("-")});
    if (!ffmpeg.waitForFinished(60000)) return {};
    const QByteArray bytes = ffmpeg.readAllStandardOutput();
    if (bytes.size() != qsizetype(size.width()) * size.height() * 3) return {};
    return QImage(reinterpret_cast<const uchar*>(bytes.constData()), size.width(), size.height(), size.width() * 3,
                  QImage::Format_RGB888)
        .convertToFormat(QImage::Format_RGB32);
}

// Where the size and close buttons sit inside the bubble for a shape and
// size: the same window laid out here, off screen.
struct BubbleLayout {
    QPoint small, large, close;
};

BubbleLayout measureBubble(CameraMode mode, bool large) {
    CameraView replica(test::windowStack(), test::windowSystem());
    replica.window()->setAttribute(Qt::WA_DontShowOnScreen);
    replica.window()->show();
    replica.applyMode(mode, large);
    replica.background()->hideFrameSizePanel(false);
    replica.background()->showFrameSizePanel();
    QCoreApplication::processEvents();
    if (auto* layout = replica.frameSizePanel()->layout()) layout->activate();
    QCoreApplication::processEvents();
    auto centre = [&](QWidget* w) { return w->mapTo(replica.window(), w->rect().center()); };
    BubbleLayout l{centre(replica.frameSmall()), centre(replica.frameLarge()), centre(replica.closeButton())};
    replica.window()->hide();
    return l;
}

// The points of a 240-point small bubble (from its top-left corner) that lie
// outside the circle and the oval alike, and those outside the circle but
// inside the oval.
const std::vector<QPoint> kOutsideBoth{{4, 4}, {235, 4}, {4, 235}, {235, 235}, {12, 12}, {227, 227}};
const std::vector<QPoint> kOutsideCircleInsideOval{{30, 30}, {209, 30}, {30, 209}, {209, 209}};

class CameraBubbleEndToEnd : public AppShellEndToEnd {
protected:
    void SetUp() override {
        AppShellEndToEnd::SetUp();
        if (HasFatalFailure()) return;
        QScreen* screen = QGuiApplication::primaryScreen();
        ASSERT_TRUE(screen);
        screenSize = screen->geometry().size();
        visible = screen->availableGeometry();
        // The desktop behind the bubble, on screen before the program.
        desk.setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
        desk.setAttribute(Qt::WA_ShowWithoutActivating);
        desk.setAutoFillBackground(true);
        QPalette palette = desk.palette();
        palette.setColor(QPalette::Window, kDesk);
        desk.setPalette(palette);
        desk.setGeometry(QRect(screen->geometry().topLeft(), QSize(kDeskWidth, screenSize.height())));
        desk.show();
        ASSERT_TRUE(test::runMainLoopUntil([&] { return isDesk(grabScreen().pixelColor(500, 500)); }, kStep))
            << "the desktop window did not show";
    }

    void launch() {
        tray = std::make_unique<TrayPopover>(0);
        ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, *tray));
        pid = tray->pid;
    }

    // Ends the program as the session does (SIGTERM: no question asked).
    void end() {
        app->terminate();
        ASSERT_TRUE(app->waitForFinished(60000));
        app.reset();
    }

    // Records from the tray: `whileRecording` runs just before the stop.
    void record(std::chrono::milliseconds length, const std::function<void()>& whileRecording = {}) {
        std::optional<XWindow> studio;
        recordFromTheTray(*tray, layout, profile, length, studio, whileRecording);
    }

    // The bubble's expected frame: a small one, never dragged.
    QRect smallFrame(int side) const {
        return QRect(visible.x(), visible.y() + visible.height() - kCameraDesktopControllerHeight - side, side, side);
    }

    QWidget desk;
    QSize screenSize;
    QRect visible;
    PopoverLayout layout = measurePopover();
    qint64 pid = 0;
    std::unique_ptr<TrayPopover> tray;
};

TEST_F(CameraBubbleEndToEnd, PopoverShowsTheCircleAndTheRecordingCarriesTheCameraInsideItOnly) {
    ASSERT_NO_FATAL_FAILURE(changeSettingsFile(profile, {{"cameraFrame", 0}}));
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(
        signInFromTheSettingsMenu(*tray, layout, profile, backend, "email=camera%40localhost&firstName=C&lastName=B"));

    // ---- The popover brings the bubble: 240 points (a 1920-wide screen),
    // above where the desktop controller sits, cut to a circle.
    ASSERT_TRUE(tray->open());
    auto bubble = waitForBubble(pid, QSize(240, 240));
    ASSERT_TRUE(bubble) << "no camera bubble with the popover open";
    EXPECT_EQ(bubble->frame, smallFrame(240));
    QImage shot;
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            shot = grabScreen();
            return columnBar(shot, bubble->frame.x() + 40, bubble->frame.y() + 45, bubble->frame.y() + 140) ==
                   Bar::Green;
        },
        kStep))
        << "the test camera's picture did not show";
    savePicture(bubble->frame, QStringLiteral("e2e_camera_circle.png"));
    const QPoint at = bubble->frame.topLeft();
    EXPECT_EQ(deskPixels(shot, at, kOutsideBoth), int(kOutsideBoth.size()));
    EXPECT_EQ(deskPixels(shot, at, kOutsideCircleInsideOval), int(kOutsideCircleInsideOval.size()));
    // The natural picture: green at the left, magenta at the right.
    EXPECT_STREQ(barName(columnBar(shot, at.x() + 40, at.y() + 45, at.y() + 140)), "green");
    EXPECT_STREQ(barName(columnBar(shot, at.x() + 200, at.y() + 45, at.y() + 140)), "magenta");

    // ---- A recording keeps it.
    std::optional<XWindow> during;
    ASSERT_NO_FATAL_FAILURE(record(4s, [&] { during = bubbleOfSize(pid, QSize(240, 240)); }));
    ASSERT_TRUE(during) << "the bubble went away while recording";
    EXPECT_EQ(during->frame, smallFrame(240));

    // ---- The recorded file: the camera inside the circle, the desktop around.
    const auto movies = profile.files(".mp4");
    ASSERT_EQ(movies.size(), 1u);
    const QImage picture = recordedPicture(movies.front(), 2.0, screenSize);
    ASSERT_FALSE(picture.isNull()) << "the recording could not be decoded";
    picture.copy(QRect(at, QSize(240, 240)).adjusted(-40, -40, 40, 40))
        .save(QCoreApplication::applicationDirPath() + QStringLiteral("/e2e_camera_recorded.png"));
    EXPECT_EQ(deskPixels(picture, at, kOutsideBoth), int(kOutsideBoth.size()));
    EXPECT_EQ(deskPixels(picture, at, kOutsideCircleInsideOval), int(kOutsideCircleInsideOval.size()));
    EXPECT_EQ(deskPixels(picture, at, {{250, 120}, {260, 20}, {120, -20}, {300, 0}}), 4);
    EXPECT_STREQ(barName(columnBar(picture, at.x() + 40, at.y() + 45, at.y() + 140)), "green");
    EXPECT_STREQ(barName(columnBar(picture, at.x() + 93, at.y() + 45, at.y() + 140)), "yellow");
    EXPECT_STREQ(barName(columnBar(picture, at.x() + 146, at.y() + 45, at.y() + 140)), "blue");
    EXPECT_STREQ(barName(columnBar(picture, at.x() + 200, at.y() + 45, at.y() + 140)), "magenta");
}

TEST_F(CameraBubbleEndToEnd, BubbleDragsResizesClosesMirrorsAndCoversTheScreen) {
    ASSERT_NO_FATAL_FAILURE(changeSettingsFile(profile, {{"cameraFrame", 0}}));
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(
        signInFromTheSettingsMenu(*tray, layout, profile, backend, "email=camera%40localhost&firstName=C&lastName=B"));
    const BubbleLayout large = measureBubble(CameraMode::MiniCircular, true);
    const BubbleLayout small = measureBubble(CameraMode::MiniCircular, false);

    // ---- While recording (the popover is closed): drag, resize, close.
    ASSERT_NO_FATAL_FAILURE(record(2s, [&] {
        auto bubble = waitForBubble(pid, QSize(240, 240));
        ASSERT_TRUE(bubble) << "no camera bubble while recording";
        ASSERT_EQ(bubble->frame, smallFrame(240));
        const QPoint grip = bubble->frame.topLeft() + QPoint(120, 100);
        const QPoint by(400, -300);
        dragWithLeftButton(grip, grip + by, 6);
        QRect dragged = bubble->frame.translated(by);
        ASSERT_TRUE(test::runMainLoopUntil(
            [&] {
                auto now = bubbleOfSize(pid, QSize(240, 240));
                return now && now->frame == dragged;
            },
            kStep))
            << "the dragged bubble is not where it was dropped";

        // The small size: 120 points, its bottom-left corner where it was.
        auto press = [&](const QRect& frame, const QPoint& button) {
            const QPoint where = frame.topLeft() + button;
            QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(where.x() - 3),
                                                          QString::number(where.y())});
            test::runMainLoopFor(200ms);
            QProcess::execute(QStringLiteral("xdotool"),
                              {QStringLiteral("mousemove"), QString::number(where.x()), QString::number(where.y())});
            test::runMainLoopFor(700ms);  // the panel fades in
            clickAt(where);
        };
        press(dragged, large.small);
        const QRect smaller(dragged.x(), dragged.bottom() - 119, 120, 120);
        EXPECT_TRUE(test::runMainLoopUntil([&] { return bubbleOfSize(pid, QSize(120, 120)).has_value(); }, kStep))
            << "the small size button did not make the bubble small";
        if (auto now = bubbleOfSize(pid, QSize(120, 120))) {
            EXPECT_EQ(now->frame, smaller);
        }
        EXPECT_TRUE(
            test::runMainLoopUntil([&] { return settingsFileOf(profile).value("cameraFrameSize", -1) == 0; }, kStep))
            << settingsFileOf(profile).dump();

        // The large size again: back to 240, the same corner.
        press(smaller, small.large);
        EXPECT_TRUE(test::runMainLoopUntil(
            [&] {
                auto now = bubbleOfSize(pid, QSize(240, 240));
                return now && now->frame == dragged;
            },
            kStep))
            << "the large size button did not bring the bubble back to 240 points at its corner";
        EXPECT_TRUE(
            test::runMainLoopUntil([&] { return settingsFileOf(profile).value("cameraFrameSize", -1) == 1; }, kStep));

        // Close: the camera is switched off and the bubble goes.
        press(dragged, large.close);
        EXPECT_TRUE(test::runMainLoopUntil([&] { return !bubbleOfSize(pid, QSize(240, 240)); }, kStep))
            << "the close button did not hide the bubble";
        EXPECT_TRUE(
            test::runMainLoopUntil([&] { return settingsFileOf(profile).value("cameraOn", true) == false; }, kStep))
            << settingsFileOf(profile).dump();
    }));
    ASSERT_NO_FATAL_FAILURE(end());

    // ---- The mirror image, in the oval.
    ASSERT_NO_FATAL_FAILURE(
        changeSettingsFile(profile, {{"cameraOn", true}, {"cameraFrame", 2}, {"videoDisplayMode", 1}}));
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(tray->open());
    auto oval = waitForBubble(pid, QSize(240, 240));
    ASSERT_TRUE(oval) << "no camera bubble after the restart";
    EXPECT_EQ(oval->frame, smallFrame(240));
    const QPoint at = oval->frame.topLeft();
    QImage shot;
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            shot = grabScreen();
            return columnBar(shot, at.x() + 200, at.y() + 45, at.y() + 140) != Bar::None;
        },
        kStep))
        << "the test camera's picture did not show";
    savePicture(oval->frame, QStringLiteral("e2e_camera_oval.png"));
    EXPECT_EQ(deskPixels(shot, at, kOutsideBoth), int(kOutsideBoth.size()));
    EXPECT_EQ(deskPixels(shot, at, kOutsideCircleInsideOval), 0);
    // Mirrored: magenta at the left, green at the right.
    EXPECT_STREQ(barName(columnBar(shot, at.x() + 40, at.y() + 45, at.y() + 140)), "magenta");
    EXPECT_STREQ(barName(columnBar(shot, at.x() + 200, at.y() + 45, at.y() + 140)), "green");
    ASSERT_NO_FATAL_FAILURE(end());

    // ---- The whole screen, natural picture, under the popover.
    ASSERT_NO_FATAL_FAILURE(changeSettingsFile(profile, {{"cameraFrame", 1}, {"videoDisplayMode", 0}}));
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(tray->open());
    auto full = waitForBubble(pid, visible.size());
    ASSERT_TRUE(full) << "no full-screen camera";
    EXPECT_EQ(full->frame, visible);
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            shot = grabScreen();
            return columnBar(shot, visible.x() + visible.width() / 4, visible.y() + 60, visible.y() + 600) ==
                   Bar::Green;
        },
        kStep))
        << "the test camera's picture did not cover the screen";
    savePicture(visible, QStringLiteral("e2e_camera_fullscreen.png"));
    EXPECT_STREQ(barName(columnBar(shot, visible.x() + visible.width() / 4, visible.y() + 60, visible.y() + 600)),
                 "green");
    EXPECT_STREQ(barName(columnBar(shot, visible.x() + visible.width() * 3 / 4, visible.y() + 60, visible.y() + 600)),
                 "magenta");
    // Level 23 is below the tray's popover: the popover stays usable above it.
    auto popover = popoverWindow(pid);
    ASSERT_TRUE(popover);
    const QPoint inPopover = popover->frame.center();
    EXPECT_EQ(barOf(shot.pixelColor(inPopover)), Bar::None) << "the full-screen camera covers the popover";
    ASSERT_NO_FATAL_FAILURE(end());
}

}  // namespace
}  // namespace pm
