// End to end on a real GNOME desktop (scripts/gnome-desktop-run.sh: a
// headless gnome-shell on Wayland with its XWayland, its own portal and
// PipeWire; the test GnomeDesktop.ScreenSharing): the real `pelmarot`
// program records the real screen through GNOME's portal, and its user stays
// in charge of the share. Pointer and keys go through mutter's RemoteDesktop,
// the portal's "Screen Share" dialog is answered through accessibility, and
// GNOME's own screenshot is the picture the recording is checked against
// (scripts/gnome-desktop.py does all three).
//
//   1. Record, and Cancel in the Share dialog: the program takes the answer
//      (no dialog again, no alert, no relaunch).
//   2. The popover's window, minimised when the recording starts (GNOME
//      keeps a minimised X window mapped: it is not taken off the desktop),
//      is shown again once the start ended without a recording.
//   3. Record again: the dialog asks again; Share records the screen, and a
//      recorded picture matches GNOME's screenshot of the same moment.
//   4. The top bar's sharing indicator stops the share: the recording stops,
//      the user is told once, and no picture of the ended share is written.
//   5. Without a keyring, the desktop asks for a new keyring's password at
//      the program's start: the program says what it waits for.
//   6. Closed with its window's ×, the program is found again: the run
//      command's install puts its launcher entry into the desktop's
//      applications, GNOME's search finds it, and starting it shows the
//      running copy's window.
//   7. Signed out without a sound server, as a newcomer: Share records, the
//      desktop bar shows that it records and its Stop, which opens the
//      studio; no screen cast is left running once idle; and Stop while
//      the Share dialog is open closes the dialog, nothing is shared.
//
// Elsewhere (the X11 test desktop) it is skipped. GNOME's screenshots are
// left in the desktop's folder ("gnome-*.png").
#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_base.h"
#include "e2e/e2e_windows.h"
#include "media/capture/recorded_session.h"
#include "support/test_util.h"

namespace pm::e2e {
namespace {

bool onGnome() {
    const char* gnome = std::getenv("PM_GNOME_DESKTOP");
    return gnome && std::string(gnome) == "1";
}

// scripts/gnome-desktop.py: its exit status, its output in `out`.
int gnome(const QStringList& args, QString* out = nullptr, int timeoutMs = 60000) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("/usr/bin/python3"),
            QStringList{QStringLiteral(PELMAROT_SOURCE_DIR "/scripts/gnome-desktop.py")} + args);
    if (!p.waitForStarted(10000)) return -1;
    const bool done =
        test::runMainLoopUntil([&] { return p.state() == QProcess::NotRunning; }, std::chrono::milliseconds(timeoutMs));
    if (!done) {
        p.kill();
        p.waitForFinished(5000);
    }
    const QString said = QString::fromUtf8(p.readAll());
    if (out) *out = said;
    std::printf("gnome-desktop.py %s: %s", qPrintable(args.join(' ')), qPrintable(said));
    return done && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool clickOnTheScreen(const QPoint& p) {
    return gnome({QStringLiteral("click"), QString::number(p.x()), QString::number(p.y())}) == 0;
}

QString shotPath(const char* name) {
    return QString::fromUtf8(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/gnome-" + name + ".png";
}

// GNOME's own screenshot of the whole screen.
QImage screenshot(const char* name) {
    const QString file = shotPath(name);
    if (gnome({QStringLiteral("screenshot"), file}) != 0) return {};
    return QImage(file).convertToFormat(QImage::Format_RGB32);
}

// Where a window is on the screen (xwininfo: xdotool counts mutter's title
// bar twice), and whether it is mapped.
struct WindowPlace {
    QRect frame;
    bool mapped = false;
};
std::optional<WindowPlace> placeOf(const QString& id) {
    int rc = 0;
    const QString out = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}, &rc);
    if (rc != 0) return std::nullopt;
    auto field = [&](const QString& name) {
        const int at = out.indexOf(name);
        return at < 0 ? -1 : out.mid(at + name.size()).section(QLatin1Char('\n'), 0, 0).trimmed().toInt();
    };
    WindowPlace place;
    place.frame =
        QRect(field(QStringLiteral("Absolute upper-left X:")), field(QStringLiteral("Absolute upper-left Y:")),
              field(QStringLiteral("Width:")), field(QStringLiteral("Height:")));
    place.mapped = out.contains(QStringLiteral("Map State: IsViewable"));
    return place;
}

// The program's popover shown as a window (no tray on GNOME): the content
// is 320 wide inside a 1 px frame. Mapped or not.
std::optional<XWindow> statusWindow(qint64 pid) {
    const QString ids =
        run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--pid"), QString::number(pid),
                                        QStringLiteral("--name"), QStringLiteral("^Pelmarot$")});
    for (const QString& id : ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (auto place = placeOf(id.trimmed()); place && place->frame.width() == 322 && place->frame.height() > 64)
            return XWindow{id.trimmed(), place->frame};
    return std::nullopt;
}

// The record button, a red disc, where GNOME's screenshot shows it inside
// `window`; none when it does not show.
std::optional<QPoint> recordButtonIn(const QRect& window, const QImage& screen) {
    // The button is the topmost red of the window, one solid disc: the red
    // words a notice may show under it are not part of it.
    const QRect area = window & screen.rect();
    const auto isRed = [&](QPoint p) {
        const QRgb c = screen.pixel(p);
        return qRed(c) > 180 && qGreen(c) < 90 && qBlue(c) < 120;
    };
    std::optional<QPoint> first;
    for (int y = area.top(); y <= area.bottom() && !first; ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (isRed({x, y})) {
                first = QPoint(x, y);
                break;
            }
    if (!first) return std::nullopt;
    QRect red;
    std::set<std::pair<int, int>> seen{{first->x(), first->y()}};
    std::vector<QPoint> todo{*first};
    while (!todo.empty()) {
        const QPoint p = todo.back();
        todo.pop_back();
        red |= QRect(p, QSize(1, 1));
        for (const QPoint d : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
            const QPoint n = p + d;
            if (area.contains(n) && isRed(n) && seen.insert({n.x(), n.y()}).second) todo.push_back(n);
        }
    }
    if (red.width() < 10 || red.height() < 10) return std::nullopt;
    return red.center();
}

// What the window manager says of a window: "Normal", "Iconic", or empty (a
// window it does not manage: withdrawn, or never mapped).
QString wmState(const QString& id) {
    const QString out = run(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("WM_STATE")});
    if (out.contains(QStringLiteral("window state: Iconic"))) return QStringLiteral("Iconic");
    if (out.contains(QStringLiteral("window state: Normal"))) return QStringLiteral("Normal");
    return {};
}

// The alerts of the program: QMessageBox windows on the screen.
int alertsOnTheScreen(qint64 pid) {
    int n = 0;
    for (const auto& w : visibleWindows(pid)) {
        const QString type =
            run(QStringLiteral("xprop"), {QStringLiteral("-id"), w.id, QStringLiteral("_NET_WM_WINDOW_TYPE")});
        if (type.contains(QStringLiteral("_NET_WM_WINDOW_TYPE_DIALOG")) && w.frame.width() != 322) ++n;
    }
    return n;
}

// Peak signal to noise of a recorded picture's luma against a screenshot (dB).
double lumaPsnr(const AVFrame& frame, const QImage& shot) {
    if (frame.width != shot.width() || frame.height != shot.height()) return 0;
    double sum = 0;
    for (int y = 0; y < frame.height; y += 2) {
        const auto* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        const std::uint8_t* luma = frame.data[0] + static_cast<std::ptrdiff_t>(y) * frame.linesize[0];
        for (int x = 0; x < frame.width; x += 2) {
            const QRgb c = row[x];
            // BT.601, limited range, as the capture converts.
            const int expected = ((66 * qRed(c) + 129 * qGreen(c) + 25 * qBlue(c) + 128) >> 8) + 16;
            const double d = expected - luma[x];
            sum += d * d;
        }
    }
    const double mse = sum / ((frame.width / 2) * (frame.height / 2));
    return mse <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class GnomeDesktopEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!onGnome()) GTEST_SKIP() << "runs on the GNOME test desktop (GnomeDesktop.ScreenSharing)";
        root = test::makeTempDir("gnome-e2e");
        std::filesystem::create_directories(root / "config" / "Pelmarot");
        std::ofstream(root / "config" / "Pelmarot" / "defaults.json") << R"({"mic": "ci_sink.monitor"})";
    }
    void TearDown() override {
        if (app && app->state() != QProcess::NotRunning) {
            app->kill();
            app->waitForFinished(10000);
        }
        if (HasFailure()) std::fprintf(stderr, "---- program log ----\n%s\n", log().c_str());
    }
    QProcessEnvironment env() const {
        auto e = test::programEnvironment(root);
        e.insert(QStringLiteral("PELMAROT_NO_LOCAL_BACKEND"), QStringLiteral("1"));
        // No sound server answers.
        if (withoutSoundServer)
            e.insert(QStringLiteral("PULSE_SERVER"),
                     QStringLiteral("unix:") + QString::fromStdString((root / "no-sound-server").string()));
        e.remove(QStringLiteral("QT_QPA_PLATFORM"));  // the program chooses, as a user's does
        return e;
    }
    std::unique_ptr<QProcess> startProgram() const {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env());
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(QStringLiteral(PELMAROT_BINARY), {});
        EXPECT_TRUE(p->waitForStarted(10000));
        return p;
    }
    std::string log() const { return test::programLog(root); }
    // The movie of the recording that started (its sidecar is written when
    // the first pictures are on disk; the cancelled start's names its error).
    std::optional<std::filesystem::path> startedRecording() const {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root / "data", ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().extension() != ".json") continue;
            const auto clip = nlohmann::json::parse(readText(it->path()), nullptr, false);
            if (!clip.is_object() || !clip.contains("start_time") || clip.contains("error")) continue;
            auto movie = it->path();
            movie.replace_extension(".mp4");
            if (std::filesystem::exists(movie)) return movie;
        }
        return std::nullopt;
    }
    std::size_t count(const std::string& line) const { return countOf(log(), line); }
    bool logShows(const std::string& line, std::chrono::milliseconds timeout = kStep) const {
        return test::runMainLoopUntil([&] { return contains(log(), line); }, timeout);
    }
    // The launcher again: the running copy brings its window to the front.
    void startAgain() const {
        auto second = startProgram();
        EXPECT_TRUE(second->waitForFinished(60000));
    }
    // Clicks the popover window's record button until the program says it
    // was pressed once more. A window under another one (the first-run
    // window opens after it) is brought forward as a user does: from the
    // launcher.
    bool pressRecord() {
        const std::size_t before = count("[StatusViewModel] Start record");
        for (int attempt = 0; attempt < 4; ++attempt) {
            std::optional<QPoint> button;
            test::runMainLoopUntil(
                [&] {
                    const auto window = statusWindow(app->processId());
                    if (!window || wmState(window->id) != "Normal") return false;
                    return (button = recordButtonIn(window->frame, screenshot("popover"))).has_value();
                },
                10s);
            if (!button) {
                startAgain();
                continue;
            }
            if (!clickOnTheScreen(*button)) return false;
            if (test::runMainLoopUntil([&] { return count("[StatusViewModel] Start record") > before; }, 10s))
                return true;
        }
        return false;
    }

    std::filesystem::path root;
    std::unique_ptr<QProcess> app;
    bool withoutSoundServer = false;
};

// The desktop bar with its recording area (55 high).
std::optional<XWindow> recordingBar(qint64 pid) {
    for (const auto& w : visibleWindows(pid))
        if (w.frame.height() == 55 && w.frame.width() > 200) return w;
    return std::nullopt;
}

// The screen casts mutter runs (a portal's share is one; the test's own
// remote desktop input is not).
int screenCastsRunning() {
    const QString out = run(QStringLiteral("gdbus"),
                            {QStringLiteral("introspect"), QStringLiteral("--session"), QStringLiteral("--dest"),
                             QStringLiteral("org.gnome.Mutter.ScreenCast"), QStringLiteral("--object-path"),
                             QStringLiteral("/org/gnome/Mutter/ScreenCast/Session")});
    return static_cast<int>(out.count(QStringLiteral("node ")));
}

TEST_F(GnomeDesktopEndToEnd, TheUserStaysInChargeOfTheScreenSharing) {
    app = startProgram();
    const qint64 pid = app->processId();
    ASSERT_TRUE(logShows("[AppDelegate] Application did Finish Launch", kLaunch));
    ASSERT_TRUE(logShows("screen through the ScreenCast portal", kStep)) << "GNOME's portal was not found";
    EXPECT_TRUE(contains(log(), "No system tray: showing the popover as a window"));
    screenshot("launched");

    // ---- 1. Cancel in the Share dialog is the user's answer.
    ASSERT_TRUE(pressRecord()) << "the record button did not answer";
    ASSERT_EQ(gnome({QStringLiteral("dialog"), QStringLiteral("cancel"), QStringLiteral("30")}), 0)
        << "no Share dialog to cancel";
    ASSERT_TRUE(logShows("[Recorder] The screen sharing was cancelled ("));
    // Time enough for the rebuilds and the relaunch the program once went
    // through (half a second apart, five in all).
    test::runMainLoopFor(6s);
    EXPECT_NE(gnome({QStringLiteral("dialog-shown")}), 0) << "the Share dialog came back by itself";
    EXPECT_EQ(app->state(), QProcess::Running) << "the program ended (relaunched itself)";
    EXPECT_EQ(count("[Recorder] Start with destination"), 1u) << "the start was tried again";
    EXPECT_EQ(count("[AppDelegate] Application did Finish Launch"), 1u) << "the program relaunched itself";
    EXPECT_EQ(alertsOnTheScreen(pid), 0) << "an alert for the user's own Cancel";
    screenshot("cancelled");

    // ---- 2. The popover's window, minimised when Record was pressed (and
    // left on the desktop, not taken off it), is on the screen again: the
    // start ended without a recording. Under the record button it says that
    // the sharing was cancelled and Record asks again, not that the desktop
    // closed it.
    {
        const auto window = statusWindow(pid);
        ASSERT_TRUE(window) << "the popover's window is gone";
        EXPECT_EQ(wmState(window->id), QStringLiteral("Normal"))
            << "the popover's window stayed minimised after the cancelled start";
        EXPECT_TRUE(contains(log(), "The start ended without a recording: the window is shown again"));
        EXPECT_FALSE(contains(log(), "did not minimise the window: hidden"));
        EXPECT_FALSE(contains(log(), "closed the screen sharing without asking")) << "the user's Cancel taken for "
                                                                                     "the desktop's";
        EXPECT_TRUE(contains(log(), "Under the record button: Screen sharing was cancelled \u2014 Record asks again."));
    }

    // ---- 3. Started again from the launcher, the window comes back;
    // Record asks again, and Share records the screen.
    startAgain();
    ASSERT_TRUE(pressRecord()) << "the record button did not answer the second time";
    ASSERT_EQ(gnome({QStringLiteral("dialog"), QStringLiteral("share"), QStringLiteral("30")}), 0)
        << "Record did not ask again";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return startedRecording().has_value(); }, kStep))
        << "the recording did not start";
    test::runMainLoopFor(3s);
    const double shotBefore = wallSeconds();
    const QImage shot = screenshot("recording");
    const double shotAfter = wallSeconds();
    ASSERT_FALSE(shot.isNull()) << "GNOME took no screenshot";
    test::runMainLoopFor(2s);

    // ---- 4. The user stops the share from GNOME's top bar.
    const double stoppedAt = wallSeconds();
    ASSERT_EQ(gnome({QStringLiteral("stop-sharing"), QStringLiteral("10")}), 0) << "no sharing indicator";
    ASSERT_TRUE(logShows("[Recorder] The desktop stopped sharing the screen", 10s))
        << "the program did not notice the end of the share";
    ASSERT_TRUE(logShows(" is stopped.", kStep)) << "the recording did not stop";
    EXPECT_TRUE(test::runMainLoopUntil([&] { return alertsOnTheScreen(pid) == 1; }, kStep))
        << "the user was not told that the recording stopped";
    test::runMainLoopFor(3s);
    EXPECT_EQ(alertsOnTheScreen(pid), 1);
    EXPECT_EQ(count("[Recorder] Recording failed"), 1u) << "told more than once";
    EXPECT_EQ(app->state(), QProcess::Running);
    EXPECT_EQ(count("[AppDelegate] Application did Finish Launch"), 1u) << "the program relaunched itself";
    screenshot("share-stopped");

    // The recording: the screen as GNOME showed it, up to the stop and no
    // further.
    const auto movie = startedRecording();
    ASSERT_TRUE(movie);
    auto sidecar = *movie;
    sidecar.replace_extension(".json");
    const auto clip = nlohmann::json::parse(readText(sidecar), nullptr, false);
    ASSERT_TRUE(clip.is_object()) << readText(sidecar);
    EXPECT_EQ(clip.value("completed", false), true) << "the recording was not finished as stopped";
    const double start = clip["start_time"].get<double>();
    double best = 0, bestAt = -1, lastPicture = 0;
    const auto read = test::forEachPicture(*movie, [&](const AVFrame& frame, double seconds) {
        lastPicture = seconds;
        if (seconds < shotBefore - start - 1.0 || seconds > shotAfter - start + 1.0) return;
        const double psnr = lumaPsnr(frame, shot);
        if (psnr > best) best = psnr, bestAt = seconds;
    });
    ASSERT_TRUE(read.opened);
    EXPECT_EQ(read.width, 1920);
    EXPECT_EQ(read.height, 1080);
    std::printf("best match with GNOME's screenshot: %.1f dB at %.2f s (the shot at %.2f-%.2f s)\n", best, bestAt,
                shotBefore - start, shotAfter - start);
    // The pointer is drawn into the recording and not into the screenshot;
    // the rest matches to the encoder's loss.
    EXPECT_GT(best, 30.0) << "no recorded picture looks like GNOME's screenshot";
    // No picture stands for the screen after the share ended, and the file
    // ends with the stop instead of going on with the last picture.
    EXPECT_LT(lastPicture, stoppedAt - start + 3.0);
    EXPECT_LT(read.end, stoppedAt - start + 5.0);
    const auto accounting = log().find("frame slots written");
    ASSERT_NE(accounting, std::string::npos);
    std::printf("%s\n", log().substr(log().rfind('\n', accounting) + 1, 200).c_str());
}

// What a newcomer meets first: signed out, no sound server. Record asks
// the desktop, Share records; the desktop bar shows that it records and its
// Stop, which opens the studio. Once idle no screen cast is left running
// (GNOME would go on showing that the screen is shared). Record again, and
// Stop while the Share dialog is open: the dialog goes, nothing is shared.
TEST_F(GnomeDesktopEndToEnd, SignedOutWithoutSoundTheBarStopsAndNothingStaysShared) {
    withoutSoundServer = true;
    app = startProgram();
    const qint64 pid = app->processId();
    ASSERT_TRUE(logShows("[AppDelegate] Application did Finish Launch", kLaunch));
    ASSERT_TRUE(logShows("screen through the ScreenCast portal", kStep)) << "GNOME's portal was not found";
    // The desktop's own (not the program's) are counted out.
    const int idleCasts = screenCastsRunning();

    ASSERT_TRUE(pressRecord()) << "the record button did not answer";
    ASSERT_EQ(gnome({QStringLiteral("dialog"), QStringLiteral("share"), QStringLiteral("30")}), 0) << "no Share dialog";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return startedRecording().has_value(); }, kStep))
        << "the recording did not start";
    std::optional<XWindow> bar;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return (bar = recordingBar(pid)).has_value(); }, kStep))
        << "nothing on the screen says that Pelmarot records";
    EXPECT_EQ(screenCastsRunning(), idleCasts + 1);
    test::runMainLoopFor(5s);
    screenshot("signed-out-recording");
    // The recording area, right of the logo (30 wide in the compact layout,
    // 74 in the others), 132 wide.
    const int logo = bar->frame.width() - 132 == 84 ? 30 : 74;
    ASSERT_TRUE(clickOnTheScreen(QPoint(bar->frame.x() + logo + 66, bar->frame.center().y())));
    ASSERT_TRUE(logShows("[DesktopController] Stop from the recording mark")) << "Stop did not answer";
    ASSERT_TRUE(logShows(" is stopped.")) << "the recording did not stop";
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            for (const auto& w : visibleWindows(pid))
                if (w.frame.width() >= 800 && w.frame.height() >= 400) return true;
            return false;
        },
        kStep))
        << "the studio did not open after the stop";
    test::runMainLoopFor(3s);
    screenshot("signed-out-studio");
    // Idle: no share runs; past GNOME's five seconds of the indicator for
    // the test's own clicks, the top bar shows none.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return screenCastsRunning() == idleCasts; }, 10s))
        << "a screen cast runs while nothing records";
    test::runMainLoopFor(7s);
    screenshot("signed-out-idle");

    // Stop while the Share dialog is open. The dialog's "Remember this
    // selection" kept a restore token, with which no dialog would come:
    // without it, the desktop asks again. The program starts anew (Record
    // waits for the studio to close).
    app->terminate();
    if (!test::runMainLoopUntil([&] { return app->state() == QProcess::NotRunning; }, kStep)) {
        app->kill();
        app->waitForFinished(10000);
    }
    std::filesystem::remove(root / "config" / "Pelmarot" / "screencast-restore-token");
    app = startProgram();
    const qint64 again = app->processId();
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return count("[AppDelegate] Application did Finish Launch") == 2; }, kLaunch));
    ASSERT_TRUE(pressRecord()) << "the record button did not answer the second time";
    ASSERT_TRUE(test::runMainLoopUntil([] { return gnome({QStringLiteral("dialog-shown")}) == 0; }, 15s))
        << "no Share dialog";
    startAgain();
    screenshot("dialog-open");
    const std::size_t stopsBefore = count("[StatusViewModel] Stop record");
    for (int attempt = 0; attempt < 3 && count("[StatusViewModel] Stop record") == stopsBefore; ++attempt) {
        std::optional<QPoint> button;
        test::runMainLoopUntil(
            [&] {
                const auto window = statusWindow(again);
                return window && (button = recordButtonIn(window->frame, screenshot("popover"))).has_value();
            },
            10s);
        if (button) clickOnTheScreen(*button);
        test::runMainLoopUntil([&] { return count("[StatusViewModel] Stop record") > stopsBefore; }, 5s);
    }
    ASSERT_GT(count("[StatusViewModel] Stop record"), stopsBefore) << "the stop shown while starting did not answer";
    EXPECT_TRUE(test::runMainLoopUntil([] { return gnome({QStringLiteral("dialog-shown")}) != 0; }, 10s))
        << "the Share dialog stayed open after the stop";
    test::runMainLoopFor(3s);
    screenshot("stopped-in-dialog");
    EXPECT_EQ(screenCastsRunning(), idleCasts);
    EXPECT_EQ(count("Screen sharing started"), 1u) << "the screen was shared after the stop";
    EXPECT_EQ(alertsOnTheScreen(again), 0) << "an alert for the user's own stop";
}

// The run command's install (scripts/install-url-handler.sh) puts the
// visible launcher entry (which is the URL handler too) in place. The user
// closes the program's only window with its ×: the program runs on, and
// GNOME's search ("pelm" in the overview) finds it; Enter starts it, and
// the running copy shows its window (the second start ends at once).
TEST_F(GnomeDesktopEndToEnd, ClosedWithItsCrossPelmarotIsFoundAgainInTheLauncher) {
    // The desktop's own folders (the tests' are private ones):
    // scripts/gnome-desktop-run.sh writes its environment down.
    QString data, config;
    for (const QString& line :
         QString::fromStdString(readText(qEnvironmentVariable("GNOME_DIR").toStdString() + "/env")).split('\n')) {
        if (line.startsWith(QStringLiteral("XDG_DATA_HOME="))) data = line.section('=', 1);
        if (line.startsWith(QStringLiteral("XDG_CONFIG_HOME="))) config = line.section('=', 1);
    }
    ASSERT_FALSE(data.isEmpty()) << "the desktop's environment is not known";
    ASSERT_FALSE(config.isEmpty());
    {
        QProcess install;
        auto e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("XDG_DATA_HOME"), data);
        install.setProcessEnvironment(e);
        install.start(QStringLiteral("bash"), {QStringLiteral(PELMAROT_SOURCE_DIR "/scripts/install-url-handler.sh"),
                                               QStringLiteral(PELMAROT_BINARY)});
        ASSERT_TRUE(install.waitForFinished(60000));
        ASSERT_EQ(install.exitCode(), 0);
    }
    const QString entry = data + QStringLiteral("/applications/com.pelmarot.Pelmarot.desktop");
    ASSERT_TRUE(std::filesystem::exists(entry.toStdString())) << "no launcher entry";
    const std::string text = readText(entry.toStdString());
    EXPECT_EQ(text.find("NoDisplay"), std::string::npos) << text;
    EXPECT_EQ(QProcess::execute(QStringLiteral("desktop-file-validate"), {entry}), 0) << text;

    // The program with the desktop's own settings folder, as the launcher
    // starts it (a copy of another settings folder is another program).
    std::filesystem::create_directories(config.toStdString() + "/Pelmarot");
    std::ofstream(config.toStdString() + "/Pelmarot/defaults.json") << R"({"mic": "ci_sink.monitor"})";
    auto e = env();
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    app = std::make_unique<QProcess>();
    app->setProcessEnvironment(e);
    app->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app->start(QStringLiteral(PELMAROT_BINARY), {});
    ASSERT_TRUE(app->waitForStarted(10000));
    const qint64 pid = app->processId();
    ASSERT_TRUE(logShows("[AppDelegate] Application did Finish Launch", kLaunch));
    std::optional<XWindow> window;
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return (window = statusWindow(pid)) && wmState(window->id) == QStringLiteral("Normal"); }, kStep))
        << "the program's window did not show";
    test::runMainLoopFor(2s);
    screenshot("before-close");

    // Each window's × on GNOME's title bar (its right end, above the
    // window): the first-run window in front first, then the program's own
    // window, until nothing of Pelmarot is on the screen.
    const auto shown = [pid] {
        std::vector<XWindow> out;
        for (const auto& w : visibleWindows(pid))
            if (w.frame.width() > 64 && w.frame.height() > 64) out.push_back(w);
        return out;
    };
    for (int round = 0; round < 4 && !shown().empty(); ++round) {
        const auto windows = shown();
        auto chosen = windows.front();
        for (const auto& w : windows)
            if (w.id != window->id) chosen = w;
        const auto place = placeOf(chosen.id);
        ASSERT_TRUE(place);
        ASSERT_TRUE(clickOnTheScreen(QPoint(place->frame.right() - 19, place->frame.top() - 19)));
        const bool closed = test::runMainLoopUntil(
            [&] {
                const auto now = placeOf(chosen.id);
                return !now || !now->mapped;
            },
            10s);
        screenshot("closed");
        ASSERT_TRUE(closed) << "the × did not close the window " << qPrintable(chosen.id);
    }
    ASSERT_TRUE(shown().empty()) << "a window of the program is still on the screen";
    test::runMainLoopFor(2s);
    ASSERT_EQ(app->state(), QProcess::Running) << "closing the window ended the program";
    const std::size_t askedBefore = count("[Core] A second Pelmarot asked this one to come forward");

    // Activities, "pelm": GNOME's search shows Pelmarot; Enter starts it.
    ASSERT_EQ(gnome({QStringLiteral("key"), QStringLiteral("0xffeb")}), 0);  // Super: the overview
    test::runMainLoopFor(2s);
    ASSERT_EQ(gnome({QStringLiteral("type"), QStringLiteral("pelm")}), 0);
    test::runMainLoopFor(3s);
    screenshot("launcher-search");
    ASSERT_EQ(gnome({QStringLiteral("key"), QStringLiteral("0xff0d")}), 0);  // Return
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] { return count("[Core] A second Pelmarot asked this one to come forward") > askedBefore; }, kStep))
        << "the launcher did not start Pelmarot";
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
            const auto w = statusWindow(pid);
            return w && wmState(w->id) == QStringLiteral("Normal") && placeOf(w->id) && placeOf(w->id)->mapped;
        },
        kStep))
        << "the running copy's window did not come back";
    test::runMainLoopFor(1s);
    screenshot("found-again");
    EXPECT_EQ(app->state(), QProcess::Running);
    EXPECT_EQ(count("[AppDelegate] Application did Finish Launch"), 1u) << "a second copy ran";
}

// No keyring at all (the desktop's user never made one): the first key the
// program keeps has GNOME ask for a new keyring's password, and the start
// waits for the answer. The program says so while it waits, and goes on
// once the user answers (here: Cancel).
TEST_F(GnomeDesktopEndToEnd, AKeyringPromptAtTheStartIsSaidToBeAwaited) {
    // The keyring the desktop unlocked at its start goes (with the keys of
    // the scenario before).
    ASSERT_EQ(
        QProcess::execute(QStringLiteral("gdbus"),
                          {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                           QStringLiteral("org.freedesktop.secrets"), QStringLiteral("--object-path"),
                           QStringLiteral("/org/freedesktop/secrets/collection/login"), QStringLiteral("--method"),
                           QStringLiteral("org.freedesktop.Secret.Collection.Delete")}),
        0);
    app = startProgram();
    ASSERT_TRUE(logShows("[Keychain] Waiting for the desktop's keyring", 20s))
        << "the start waits for the keyring in silence";
    test::runMainLoopFor(1s);
    screenshot("keyring-prompt");
    EXPECT_FALSE(contains(log(), "[AppDelegate] Application did Finish Launch")) << "no prompt held the start";
    // Each key the start keeps asks again: Escape answers each prompt.
    const bool launched = test::runMainLoopUntil(
        [&] {
            if (contains(log(), "[AppDelegate] Application did Finish Launch")) return true;
            gnome({QStringLiteral("key"), QStringLiteral("0xff1b")});
            test::runMainLoopFor(1s);
            return false;
        },
        kLaunch);
    EXPECT_TRUE(launched) << "the program did not go on after the prompt was answered";
    EXPECT_TRUE(contains(log(), "[Keychain] The keyring answered"));
    for (const QString& line : QString::fromStdString(log()).split(QLatin1Char('\n')))
        if (line.contains(QStringLiteral("[Keychain]"))) std::printf("%s\n", qPrintable(line));
}

}  // namespace
}  // namespace pm::e2e
