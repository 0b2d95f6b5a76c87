// A desktop without a system tray: the program, started as its launcher
// entry starts it, shows the popover's content as an ordinary window; a
// recording is started and, after the launcher brought the window back,
// stopped there, and the studio opens. A tray that appears later takes over.
//
// Then the program as on Wayland, sharing the screen through the tests'
// stand-in portal (fake_screencast_portal.cpp), on the same display without
// a tray: a portal that answers "cancelled" before any dialog could be seen,
// and a share that starts and never sends a picture. Last, signed in on a
// plain window manager (openbox, no tray, no task bar): the desktop bar says
// that it records and how to stop, and the window comes back when the studio
// closes. Pictures go beside the test program (e2e_no_tray_*.png).
#include <QCoreApplication>
#include <QImage>

#include <httplib.h>

#include <cstdlib>
#include <set>

#include "e2e/e2e_layouts.h"
#include "e2e/e2e_program.h"
#include "e2e/e2e_windows.h"

namespace pm::e2e {
namespace {

// A display of its own, without a tray host (the shared test desktop has one).
struct TraylessDisplay {
    std::unique_ptr<QProcess> server;
    QString name;  // ":N"

    bool start() {
        server = std::make_unique<QProcess>();
        server->setProcessChannelMode(QProcess::SeparateChannels);
        // -displayfd: the server picks a free number and prints it.
        server->start(
            QStringLiteral("Xvfb"),
            {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
             QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!server->waitForStarted(10000)) return false;
        QByteArray out;
        const bool ready = test::runMainLoopUntil(
            [&] {
                out += server->readAllStandardOutput();
                return out.contains('\n') || server->state() != QProcess::Running;
            },
            kLaunch);
        if (!ready || server->state() != QProcess::Running) return false;
        name = QStringLiteral(":") + QString::fromLatin1(out.trimmed());
        return true;
    }
    void stop() {
        if (!server) return;
        server->terminate();
        if (!server->waitForFinished(10000)) server->kill(), server->waitForFinished(5000);
        server.reset();
    }
    QProcessEnvironment env(QProcessEnvironment e) const {
        e.insert(QStringLiteral("DISPLAY"), name);
        e.remove(QStringLiteral("XAUTHORITY"));
        return e;
    }
    QString run(const QString& program, const QStringList& args, int* exitCode = nullptr) const {
        QProcess p;
        p.setProcessEnvironment(env(QProcessEnvironment::systemEnvironment()));
        p.start(program, args);
        p.waitForFinished(15000);
        if (exitCode) *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return QString::fromUtf8(p.readAllStandardOutput());
    }
    std::vector<XWindow> windows(qint64 pid) const {
        std::vector<XWindow> out;
        const QString ids = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                            QStringLiteral("--pid"), QString::number(pid)});
        for (const QString& id : ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QString geometry = run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"),
                                                                     QStringLiteral("--shell"), id.trimmed()});
            QMap<QString, int> v;
            for (const QString& line : geometry.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                v[line.section('=', 0, 0)] = line.section('=', 1).toInt();
            if (v.value(QStringLiteral("WIDTH")) > 0)
                out.push_back({id.trimmed(), QRect(v[QStringLiteral("X")], v[QStringLiteral("Y")],
                                                   v[QStringLiteral("WIDTH")], v[QStringLiteral("HEIGHT")])});
        }
        return out;
    }
    // The popover's content as a window: 320 wide inside a 1 px frame.
    std::optional<XWindow> statusWindow(qint64 pid) const {
        for (const auto& w : windows(pid))
            if (w.frame.width() == 322 && w.frame.height() > 64) return w;
        return std::nullopt;
    }
    bool click(const QPoint& p) const {
        int rc = -1;
        run(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y()), QStringLiteral("click"),
             QStringLiteral("1")},
            &rc);
        return rc == 0;
    }
    // The program's alerts (dialogs other than the popover's window).
    std::vector<XWindow> alerts(qint64 pid) const {
        std::vector<XWindow> out;
        for (const auto& w : windows(pid)) {
            const QString type =
                run(QStringLiteral("xprop"), {QStringLiteral("-id"), w.id, QStringLiteral("_NET_WM_WINDOW_TYPE")});
            if (type.contains(QStringLiteral("_NET_WM_WINDOW_TYPE_DIALOG")) && w.frame.width() != 322) out.push_back(w);
        }
        return out;
    }
    // Keys typed into window `id` (focused first).
    void keys(const QString& id, const QStringList& keys) const {
        run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
        run(QStringLiteral("xdotool"),
            QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("150")} + keys);
    }
    // The whole screen now.
    QImage screen(const QString& file) const {
        run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), file});
        return QImage(file).convertToFormat(QImage::Format_RGB32);
    }
};

// Strongly red pixels of `area` in `picture` (the recording mark, Stop).
int redPixelsIn(const QImage& picture, const QRect& area) {
    int red = 0;
    const QRect inside = area.intersected(picture.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor c = picture.pixelColor(x, y);
            if (c.red() > 180 && c.green() < 100 && c.blue() < 100) ++red;
        }
    return red;
}

// Keeps a picture beside the test program.
void keep(const QImage& picture, const QRect& area, const QString& name) {
    picture.copy(area.adjusted(-20, -20, 20, 20).intersected(picture.rect()))
        .save(QCoreApplication::applicationDirPath() + QLatin1Char('/') + name);
}

class NoTrayEndToEnd : public AppShellEndToEnd {
protected:
    NoTrayEndToEnd() { storageDelayMs = 0; }
    void TearDown() override {
        for (auto* p : {&tray, &windowManager}) {
            if (!*p) continue;
            (*p)->kill();
            (*p)->waitForFinished(5000);
        }
        AppShellEndToEnd::TearDown();
        if (!portalDir.empty())
            QProcess::execute(QStringLiteral("bash"), {QStringLiteral(PM_SCREENCAST_DESKTOP_SCRIPT),
                                                       QStringLiteral("stop"), QString::fromStdString(portalDir)});
        display.stop();
    }
    // PipeWire, WirePlumber and the stand-in portal on the test desktop's
    // bus, the portal with `start` as its answer to Start (empty: shares)
    // and, with `noPicture`, a screen that never sends a picture. The
    // program started afterwards records as on Wayland.
    bool startPortal(const char* start, bool noPicture) {
        if (std::system("command -v pipewire >/dev/null && command -v wireplumber >/dev/null") != 0) return false;
        portalDir = (profile.root / "screencast").string();
        if (*start) setenv("PM_FAKE_SCREEN_START", start, 1);
        if (noPicture) setenv("PM_FAKE_SCREEN_HOLD", (profile.root / "never").c_str(), 1);
        const int rc = QProcess::execute(
            QStringLiteral("bash"), {QStringLiteral(PM_SCREENCAST_DESKTOP_SCRIPT), QStringLiteral("start"),
                                     QString::fromStdString(portalDir), QStringLiteral(PM_FAKE_SCREENCAST_PORTAL)});
        unsetenv("PM_FAKE_SCREEN_START");
        unsetenv("PM_FAKE_SCREEN_HOLD");
        asOnWayland = rc == 0;
        return asOnWayland;
    }
    std::string portalLog() const { return readText(fs::path(portalDir) / "portal.log"); }
    // The movies and sidecars of recordings.
    std::vector<fs::path> recordingFiles() const {
        std::vector<fs::path> out;
        for (const char* ext : {".mp4", ".json"})
            for (const auto& f : profile.files(ext))
                if (f.filename().string().rfind("pelmarot-screenrecord-", 0) == 0) out.push_back(f);
        return out;
    }
    std::unique_ptr<QProcess> startOnDisplay(const QStringList& args = {}) {
        auto p = std::make_unique<QProcess>();
        auto env = display.env(profile.env());
        if (asOnWayland) env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        // No sound server answers: the microphone does not count as granted.
        if (withoutSoundServer)
            env.insert(QStringLiteral("PULSE_SERVER"),
                       QStringLiteral("unix:") + QString::fromStdString((profile.root / "no-sound-server").string()));
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(QStringLiteral(PELMAROT_BINARY), args);
        EXPECT_TRUE(p->waitForStarted(10000));
        return p;
    }
    // Whether a second copy has ended, or ends within `ms` once asked to. It
    // ends by itself once the running copy has come forward, and may have
    // done so while the test waited for the window; QProcess answers false
    // when asked to wait for a process that has already ended.
    static bool ends(QProcess& second, int ms) {
        if (second.state() == QProcess::NotRunning) return true;
        second.terminate();
        return second.waitForFinished(ms) || second.state() == QProcess::NotRunning;
    }
    // Clicks `where` in the status window until `arrivals` grows.
    bool clickInStatusWindow(const QPoint& where, const std::function<std::size_t()>& arrivals) {
        const std::size_t before = arrivals();
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::optional<XWindow> window;
            if (!test::runMainLoopUntil([&] { return (window = display.statusWindow(app->processId())).has_value(); },
                                        kStep))
                return false;
            display.run(QStringLiteral("xdotool"), {QStringLiteral("windowraise"), window->id});
            test::runMainLoopFor(300ms);
            if (!display.click(window->frame.topLeft() + where)) return false;
            if (test::runMainLoopUntil([&] { return arrivals() > before; }, 10s)) return true;
        }
        return false;
    }

    // The program, sharing the screen through the stand-in portal, started
    // and its Record pressed. Call it in ASSERT_NO_FATAL_FAILURE.
    void launchThroughPortalAndRecord(const PopoverLayout& layout) {
        app = startOnDisplay();
        ASSERT_TRUE(logShows(profile, "[AppDelegate] Application did Finish Launch", kLaunch));
        ASSERT_TRUE(logShows(profile, "screen through the ScreenCast portal")) << "the portal was not found";
        ASSERT_TRUE(clickInStatusWindow(layout.record, [&] {
            return countOf(profile.log(), "[StatusViewModel] Start record");
        })) << "the record button did not answer";
    }

    // The launcher again: the running copy brings its window back; the
    // second copy is done with then.
    void startAgain() {
        auto second = startOnDisplay();
        test::runMainLoopUntil([&] { return display.statusWindow(app->processId()).has_value(); }, kStep);
        EXPECT_TRUE(ends(*second, 30000));
    }

    // Openbox on the display: a plain window manager, no tray, no task bar.
    bool startWindowManager() {
        windowManager = std::make_unique<QProcess>();
        windowManager->setProcessEnvironment(display.env(QProcessEnvironment::systemEnvironment()));
        windowManager->start(QStringLiteral("openbox"), {});
        if (!windowManager->waitForStarted(10000)) return false;
        test::runMainLoopFor(1s);
        return true;
    }
    // The desktop bar with its recording area (55 high, as wide as a layout
    // and the area).
    std::optional<XWindow> recordingBar(qint64 pid) const {
        const std::set<int> layouts = {84, 327, 591, 377, 801};
        for (const auto& w : display.windows(pid))
            if (w.frame.height() == 55 && layouts.count(w.frame.width() - kRecordingArea)) return w;
        return std::nullopt;
    }
    // The bar's recording area: right of the logo (30 wide in the compact
    // layout, 74 in the others).
    static QRect recordingArea(const XWindow& bar) {
        const int logo = bar.frame.width() - kRecordingArea == 84 ? 30 : 74;
        return QRect(bar.frame.x() + logo, bar.frame.y(), kRecordingArea, bar.frame.height());
    }
    std::optional<XWindow> studioWindow(qint64 pid) const {
        for (const auto& w : display.windows(pid))
            if (w.frame.width() >= 800 && w.frame.height() >= 400) return w;
        return std::nullopt;
    }
    static constexpr int kRecordingArea = 132;

    TraylessDisplay display;
    bool withoutSoundServer = false;
    std::unique_ptr<QProcess> tray;
    std::unique_ptr<QProcess> windowManager;
    std::string portalDir;
    bool asOnWayland = false;
};

TEST_F(NoTrayEndToEnd, TheWindowRecordsStopsIntoTheStudioAndGivesWayToATray) {
    ASSERT_TRUE(display.start()) << "no display of our own";
    const PopoverLayout layout = measurePopover();

    // Started as the launcher entry starts it (Exec=pelmarot %u, no URL).
    app = startOnDisplay();
    ASSERT_TRUE(logShows(profile, "[AppDelegate] Application did Finish Launch", kLaunch));
    EXPECT_TRUE(contains(profile.log(), "No system tray: showing the popover as a window"));
    std::optional<XWindow> window;
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return (window = display.statusWindow(app->processId())).has_value(); }, kStep))
        << "no window with the record button";
    // Signed out, the first-run window shows too: the window stands beside
    // it, not over its pages.
    {
        std::optional<XWindow> welcome;
        for (const auto& w : display.windows(app->processId()))
            if (w.id != window->id && w.frame.width() >= 400 && w.frame.width() < 800) welcome = w;
        ASSERT_TRUE(welcome) << "no first-run window";
        EXPECT_FALSE(welcome->frame.intersects(window->frame))
            << "the window (" << window->frame.x() << "," << window->frame.y() << " " << window->frame.width() << "x"
            << window->frame.height() << ") covers the first-run window (" << welcome->frame.x() << ","
            << welcome->frame.y() << " " << welcome->frame.width() << "x" << welcome->frame.height() << ")";
    }

    const auto started = [&] { return countOf(profile.log(), "[Recorder] Start with destination"); };
    const auto stopped = [&] { return countOf(profile.log(), " is stopped."); };
    ASSERT_TRUE(clickInStatusWindow(layout.record, [&] {
        return countOf(profile.log(), "[StatusViewModel] Start record");
    })) << "the record button did not answer";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return started() > 0; }, kStep)) << "recording did not start";
    test::runMainLoopFor(3s);

    const auto studioWindow = [&]() -> std::optional<XWindow> {
        for (const auto& w : display.windows(app->processId()))
            if (w.frame.width() >= 800 && w.frame.height() >= 400) return w;
        return std::nullopt;
    };
    ASSERT_FALSE(studioWindow()) << "a large window before the stop";

    // The launcher again: the running copy brings its window back.
    auto second = startOnDisplay();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return display.statusWindow(app->processId()).has_value(); }, kStep));
    // A second copy that says so in an alert of its own is done with then.
    EXPECT_TRUE(ends(*second, 30000));
    ASSERT_TRUE(clickInStatusWindow(layout.record, [&] {
        return countOf(profile.log(), "[StatusViewModel] Stop record");
    })) << "the stop button did not answer";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return stopped() > 0; }, kStep)) << "recording did not stop";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return studioWindow().has_value(); }, kStep))
        << "the studio did not open after the stop";
    EXPECT_FALSE(profile.files(".mp4").empty()) << "no recording on disk";

    // A tray host comes: the icon takes over and the window goes.
    tray = std::make_unique<QProcess>();
    tray->setProcessEnvironment(display.env(QProcessEnvironment::systemEnvironment()));
    tray->start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("bottom")});
    ASSERT_TRUE(tray->waitForStarted(10000));
    ASSERT_TRUE(logShows(profile, "A system tray appeared", kStep));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return !display.statusWindow(app->processId()); }, kStep))
        << "the window stayed beside the tray icon";
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
            for (const auto& w : display.windows(app->processId()))
                if (w.frame.width() <= 64 && w.frame.height() <= 64 && w.frame.topLeft() != QPoint(0, 0)) return true;
            return false;
        },
        kStep))
        << "the icon did not go into the tray";

    app->terminate();
    EXPECT_TRUE(app->waitForFinished(60000));
}

// A portal that answers Start "cancelled" at once, before any dialog could
// have been seen (a KDE portal without its dialog modules): not taken for
// the user's Cancel. A word under the record button says what happened, no
// alert, and the window, out of the way since Record, is shown again.
TEST_F(NoTrayEndToEnd, ASharingClosedWithoutAskingIsSaidAndTheWindowComesBack) {
    ASSERT_TRUE(display.start()) << "no display of our own";
    if (!startPortal("cancel", false)) GTEST_SKIP() << "no PipeWire and WirePlumber, or the stand-in portal failed";
    const PopoverLayout layout = measurePopover();
    app = startOnDisplay();
    ASSERT_TRUE(logShows(profile, "[AppDelegate] Application did Finish Launch", kLaunch));
    ASSERT_TRUE(logShows(profile, "screen through the ScreenCast portal")) << "the portal was not found";
    std::optional<XWindow> before;
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return (before = display.statusWindow(app->processId())).has_value(); }, kStep));

    ASSERT_TRUE(clickInStatusWindow(layout.record, [&] {
        return countOf(profile.log(), "[StatusViewModel] Start record");
    })) << "the record button did not answer";
    ASSERT_TRUE(logShows(profile, "[Recorder] The desktop closed the screen sharing without asking")) << portalLog();
    EXPECT_TRUE(
        logShows(profile, "[StatusPopover] Under the record button: The desktop closed screen sharing without asking."))
        << "no word under the record button";
    // Past the moment a window left on screen after Record is taken off it.
    test::runMainLoopFor(3s);
    const auto window = display.statusWindow(app->processId());
    ASSERT_TRUE(window) << "the window did not come back";
    EXPECT_GT(window->frame.height(), before->frame.height()) << "the window shows no line more than before";
    EXPECT_TRUE(display.alerts(app->processId()).empty()) << "an alert for the desktop's cancel";
    EXPECT_EQ(countOf(portalLog(), "Start\n"), 1u) << "Start was asked again";
    EXPECT_EQ(countOf(profile.log(), "[Recorder] Start with destination"), 1u) << "started again by itself";
    EXPECT_TRUE(recordingFiles().empty());
    const QImage shot = display.screen(QString::fromStdString((profile.root / "screen.png").string()));
    keep(shot, window->frame, QStringLiteral("e2e_no_tray_closed_without_asking.png"));
}

// A share that starts and never sends a picture (a headless kwin does so):
// after the start's bound, one alert that says so, the idle state, no file;
// then Record starts again, and Stop, shown while it starts, gives the start
// up.
TEST_F(NoTrayEndToEnd, AShareWithoutAPictureIsOneAlertAndLeavesNothing) {
    ASSERT_TRUE(display.start()) << "no display of our own";
    if (!startPortal("", true)) GTEST_SKIP() << "no PipeWire and WirePlumber, or the stand-in portal failed";
    const PopoverLayout layout = measurePopover();
    ASSERT_NO_FATAL_FAILURE(launchThroughPortalAndRecord(layout));
    const qint64 pid = app->processId();
    ASSERT_TRUE(logShows(profile, "[Recorder] Start with destination"));

    // The start's bound is 20 s.
    std::vector<XWindow> alerts;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !(alerts = display.alerts(pid)).empty(); }, 90s))
        << "no alert after a share without a picture";
    test::runMainLoopFor(3s);
    alerts = display.alerts(pid);
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(countOf(profile.log(), "[Recorder] Recording failed"), 1u) << "told more than once";
    EXPECT_TRUE(contains(profile.log(), "Recorder did not start"));
    EXPECT_FALSE(contains(profile.log(), "-> Recording")) << "the late start was taken for a recording";
    EXPECT_FALSE(contains(profile.log(), "finished without being stopped first"));
    const QImage shot = display.screen(QString::fromStdString((profile.root / "alert.png").string()));
    if (!alerts.empty()) keep(shot, alerts.front().frame, QStringLiteral("e2e_no_tray_no_picture_alert.png"));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return recordingFiles().empty(); }, 10s))
        << "left behind: " << ::testing::PrintToString(recordingFiles());

    // The alert answered, the window is there with Record.
    if (!alerts.empty()) display.keys(alerts.front().id, {QStringLiteral("Return")});
    ASSERT_TRUE(test::runMainLoopUntil([&] { return display.alerts(pid).empty(); }, kStep)) << "the alert stayed";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return display.statusWindow(pid).has_value(); }, kStep))
        << "the window did not come back";
    EXPECT_TRUE(contains(profile.log(), "The start ended without a recording: the window is shown again"));

    // Record starts again; the launcher brings the window back, whose stop
    // (shown while the share waits for its picture) gives the start up.
    ASSERT_TRUE(clickInStatusWindow(layout.record, [&] {
        return countOf(profile.log(), "[StatusViewModel] Start record");
    })) << "Record did not answer again";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return countOf(profile.log(), "[Recorder] Start with destination") == 2; },
                                       kStep));
    test::runMainLoopFor(2s);
    startAgain();
    ASSERT_TRUE(clickInStatusWindow(layout.record, [&] {
        return countOf(profile.log(), "[StatusViewModel] Stop record");
    })) << "the stop shown while starting did not answer";
    EXPECT_TRUE(logShows(profile, "[Recorder] Stopped while starting: the start is given up"));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return recordingFiles().empty(); }, 10s))
        << "left behind: " << ::testing::PrintToString(recordingFiles());
    test::runMainLoopFor(2s);
    EXPECT_TRUE(display.alerts(pid).empty()) << "an alert for the user's own stop";
    EXPECT_EQ(countOf(profile.log(), "[Recorder] Recording failed"), 1u);
    EXPECT_EQ(app->state(), QProcess::Running);
}

// Signed in on a plain window manager without a tray and without a task
// bar: while recording, the desktop bar shows the red recording mark and
// Stop with the elapsed time, and Stop there stops; when the studio that
// follows closes, the program's window is on screen again.
TEST_F(NoTrayEndToEnd, TheBarSaysItRecordsAndTheWindowComesBackAfterTheStudio) {
    ASSERT_TRUE(display.start()) << "no display of our own";
    windowManager = std::make_unique<QProcess>();
    windowManager->setProcessEnvironment(display.env(QProcessEnvironment::systemEnvironment()));
    windowManager->start(QStringLiteral("openbox"), {});
    if (!windowManager->waitForStarted(10000)) GTEST_SKIP() << "openbox is not installed";
    test::runMainLoopFor(1s);
    const PopoverLayout layout = measurePopover();
    app = startOnDisplay();
    ASSERT_TRUE(logShows(profile, "[AppDelegate] Application did Finish Launch", kLaunch));
    const qint64 pid = app->processId();

    // Sign in: the window's "Sign in" button (the one filled brand-blue
    // one), the backend's form, the callback.
    const auto signIns = [&] { return countOf(profile.analytics(), "\"DidInitiateSignin\""); };
    for (int attempt = 0; attempt < 3 && signIns() == 0; ++attempt) {
        std::optional<XWindow> window;
        ASSERT_TRUE(test::runMainLoopUntil([&] { return (window = display.statusWindow(pid)).has_value(); }, kStep));
        // Above the first-run window, which opens after it.
        display.run(QStringLiteral("xdotool"),
                    {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window->id});
        display.run(QStringLiteral("xdotool"), {QStringLiteral("windowraise"), window->id});
        test::runMainLoopFor(500ms);
        const QImage shot = display.screen(QString::fromStdString((profile.root / "signin.png").string()));
        QRect blue;
        for (int y = window->frame.top(); y <= window->frame.bottom() && y < shot.height(); ++y)
            for (int x = window->frame.left(); x <= window->frame.right() && x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (std::abs(c.red() - 57) + std::abs(c.green() - 64) + std::abs(c.blue() - 224) < 30)
                    blue = blue.united(QRect(x, y, 1, 1));
            }
        if (blue.width() < 20 || blue.height() < 10) continue;
        display.click(blue.center());
        test::runMainLoopUntil([&] { return signIns() > 0; }, 10s);
    }
    ASSERT_GT(signIns(), 0u) << "the window's Sign in did not start a sign-in";
    httplib::Client web("127.0.0.1", backend.port);
    auto answer =
        web.Post("/login", "email=e2e%40localhost&firstName=No&lastName=Tray", "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 303);
    const std::string callback = answer->get_header_value("Location");
    ASSERT_NE(callback.find('?'), std::string::npos) << callback;
    for (const std::string& url : {callback, "pelmarot://app/login" + callback.substr(callback.find('?'))}) {
        auto second = startOnDisplay({QString::fromStdString(url)});
        ASSERT_TRUE(second->waitForFinished(60000));
        if (logShows(profile, "[Auth] activate device", 10s)) break;
    }
    ASSERT_TRUE(test::runMainLoopUntil([&] { return contains(profile.analytics(), "\"FirstLogin\""); }, kStep))
        << "the sign-in did not finish";

    // Record: the window goes out of the way; the bar shows the recording.
    ASSERT_TRUE(clickInStatusWindow(layout.record, [&] {
        return countOf(profile.log(), "[StatusViewModel] Start record");
    })) << "the record button did not answer";
    ASSERT_TRUE(logShows(profile, "[Recorder] Start with destination")) << "the recording did not start";
    // The bar: 55 high, as wide as a layout and the recording area.
    const std::set<int> layouts = {84, 327, 591, 377, 801};
    constexpr int kRecordingArea = 132;
    std::optional<XWindow> bar;
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            for (const auto& w : display.windows(pid))
                if (w.frame.height() == 55 && layouts.count(w.frame.width() - kRecordingArea)) bar = w;
            return bar.has_value();
        },
        kStep))
        << "no desktop bar with the recording area";
    test::runMainLoopFor(2500ms);
    const QImage shot = display.screen(QString::fromStdString((profile.root / "recording.png").string()));
    keep(shot, bar->frame, QStringLiteral("e2e_no_tray_recording_bar.png"));
    // Right of the logo (30 wide in the compact layout, 74 in the others).
    const int logo = bar->frame.width() - kRecordingArea == 84 ? 30 : 74;
    const QRect area(bar->frame.x() + logo, bar->frame.y(), kRecordingArea, bar->frame.height());
    EXPECT_GT(redPixelsIn(shot, area), 150) << "the recording area shows no red mark and no red Stop";
    EXPECT_FALSE(display.statusWindow(pid)) << "the window stayed on the screen while recording";

    // Stop on the bar: the studio opens.
    const auto stopped = [&] { return countOf(profile.log(), " is stopped."); };
    ASSERT_TRUE(display.click(area.center()));
    ASSERT_TRUE(logShows(profile, "[DesktopController] Stop from the recording mark")) << "Stop did not answer";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return stopped() > 0; }, kStep)) << "recording did not stop";
    std::optional<XWindow> studio;
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            for (const auto& w : display.windows(pid))
                if (w.frame.width() >= 800 && w.frame.height() >= 400) studio = w;
            return studio.has_value();
        },
        kStep))
        << "the studio did not open";
    test::runMainLoopFor(2s);

    // The studio closed with the window manager's close (its question
    // answered Yes): the window is back.
    for (int attempt = 0; attempt < 3 && !contains(profile.log(), "The studio closed: the window is shown again");
         ++attempt) {
        display.run(QStringLiteral("xdotool"),
                    {QStringLiteral("windowactivate"), QStringLiteral("--sync"), studio->id});
        display.run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("alt+F4")});
        std::vector<XWindow> question;
        if (!test::runMainLoopUntil([&] { return !(question = display.alerts(pid)).empty(); }, 10s)) continue;
        // "No" has the focus; Tab goes on to "Yes".
        display.keys(question.front().id, {QStringLiteral("Tab"), QStringLiteral("space")});
        test::runMainLoopUntil([&] { return contains(profile.log(), "The studio closed"); }, 10s);
    }
    ASSERT_TRUE(logShows(profile, "The studio closed: the window is shown again")) << "the studio did not close";
    std::optional<XWindow> window;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return (window = display.statusWindow(pid)).has_value(); }, kStep))
        << "nothing of Pelmarot on the screen after the studio closed";
    test::runMainLoopFor(1s);
    const QImage after = display.screen(QString::fromStdString((profile.root / "after.png").string()));
    keep(after, window->frame, QStringLiteral("e2e_no_tray_after_studio.png"));
}

}  // namespace
}  // namespace pm::e2e

namespace pm::e2e {
namespace {

// What a newcomer meets first: signed out, no sound server, a plain window
// manager without a tray or a task bar. Record records (the screen is taken
// without asking); the bar shows that it records, and Stop; Stop there opens
// the studio with the recording; nothing is left that would record again at
// the next launch.
TEST_F(NoTrayEndToEnd, SignedOutWithoutSoundTheBarShowsTheRecordingAndStopOpensTheStudio) {
    ASSERT_TRUE(display.start()) << "no display of our own";
    if (!startWindowManager()) GTEST_SKIP() << "openbox is not installed";
    withoutSoundServer = true;
    const PopoverLayout layout = measurePopover();
    app = startOnDisplay();
    ASSERT_TRUE(logShows(profile, "[AppDelegate] Application did Finish Launch", kLaunch));
    const qint64 pid = app->processId();

    ASSERT_TRUE(clickInStatusWindow(layout.record, [&] {
        return countOf(profile.log(), "[StatusViewModel] Start record");
    })) << "the record button did not answer";
    ASSERT_TRUE(logShows(profile, "[Recorder] Start with destination")) << "the recording did not start";
    // The recording began: its sidecar is written at the first picture. (The
    // log is no witness of it: the state change is a trace line, which
    // reaches the file only with a later line of note, and nothing else of
    // note may be said until Stop.)
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            for (const auto& f : recordingFiles())
                if (f.extension() == ".json") return true;
            return false;
        },
        kStep))
        << "the recording did not begin";
    std::optional<XWindow> bar;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return (bar = recordingBar(pid)).has_value(); }, kStep))
        << "nothing on the screen says that Pelmarot records";
    test::runMainLoopFor(3s);
    const QImage shot = display.screen(QString::fromStdString((profile.root / "recording.png").string()));
    keep(shot, bar->frame, QStringLiteral("e2e_no_tray_signed_out_recording_bar.png"));
    const QRect area = recordingArea(*bar);
    EXPECT_GT(redPixelsIn(shot, area), 150) << "the recording area shows no red mark and no red Stop";
    EXPECT_TRUE(settingsFileOf(profile).value("isRecording", false)) << "a running recording is not kept for a crash";

    ASSERT_TRUE(display.click(area.center()));
    ASSERT_TRUE(logShows(profile, "[DesktopController] Stop from the recording mark")) << "Stop did not answer";
    ASSERT_TRUE(logShows(profile, " is stopped.")) << "the recording did not stop";
    std::optional<XWindow> studio;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return (studio = studioWindow(pid)).has_value(); }, kStep))
        << "the studio did not open after the stop";
    test::runMainLoopFor(2s);
    keep(display.screen(QString::fromStdString((profile.root / "studio.png").string())), studio->frame,
         QStringLiteral("e2e_no_tray_signed_out_studio.png"));
    EXPECT_FALSE(recordingBar(pid)) << "the bar still says that it records";
    EXPECT_FALSE(settingsFileOf(profile).value("isRecording", true));
    std::size_t movies = 0;
    for (const auto& f : recordingFiles()) movies += f.extension() == ".mp4";
    EXPECT_EQ(movies, 1u);
}

// Without a sound server, a start the desktop fails is said in an alert and
// the window, out of the way since Record, is shown again.
TEST_F(NoTrayEndToEnd, WithoutSoundAFailedStartIsSaidAndTheWindowComesBack) {
    ASSERT_TRUE(display.start()) << "no display of our own";
    if (!startPortal("fail", false)) GTEST_SKIP() << "no PipeWire and WirePlumber, or the stand-in portal failed";
    withoutSoundServer = true;
    const PopoverLayout layout = measurePopover();
    ASSERT_NO_FATAL_FAILURE(launchThroughPortalAndRecord(layout));
    const qint64 pid = app->processId();
    std::vector<XWindow> alerts;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !(alerts = display.alerts(pid)).empty(); }, kStep))
        << "no alert for the failed start";
    EXPECT_EQ(countOf(profile.log(), "[Recorder] Recording failed"), 1u);
    const QImage shot = display.screen(QString::fromStdString((profile.root / "failed.png").string()));
    keep(shot, alerts.front().frame, QStringLiteral("e2e_no_tray_without_sound_failed_start.png"));
    display.keys(alerts.front().id, {QStringLiteral("Return")});
    ASSERT_TRUE(test::runMainLoopUntil([&] { return display.alerts(pid).empty(); }, kStep)) << "the alert stayed";
    EXPECT_TRUE(logShows(profile, "The start ended without a recording: the window is shown again"));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return display.statusWindow(pid).has_value(); }, kStep))
        << "the window did not come back";
    EXPECT_TRUE(recordingFiles().empty()) << ::testing::PrintToString(recordingFiles());
    EXPECT_FALSE(settingsFileOf(profile).value("isRecording", true));
}

// Stop while the desktop's dialog is open (the start waits for the user's
// answer, who would press Share 15 s after Record): the dialog's request and
// the session are closed at once, so the later Share shares nothing; no
// file, nothing kept to resume, and Record asks the desktop again.
TEST_F(NoTrayEndToEnd, AStopDuringTheDesktopsDialogClosesItAndSharesNothing) {
    ASSERT_TRUE(display.start()) << "no display of our own";
    if (!startPortal("share:15000", false))
        GTEST_SKIP() << "no PipeWire and WirePlumber, or the stand-in portal failed";
    const PopoverLayout layout = measurePopover();
    ASSERT_NO_FATAL_FAILURE(launchThroughPortalAndRecord(layout));
    const qint64 pid = app->processId();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return countOf(portalLog(), "Start\n") == 1; }, kStep))
        << "the desktop was not asked: " << portalLog();
    const auto asked = std::chrono::steady_clock::now();

    // Past the moment a window left on screen after Record is taken off it
    // (a launch before it would bring back a window about to go).
    test::runMainLoopFor(2s);
    startAgain();
    ASSERT_TRUE(clickInStatusWindow(layout.record, [&] {
        return countOf(profile.log(), "[StatusViewModel] Stop record");
    })) << "the stop shown while starting did not answer";
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] { return contains(portalLog(), "Request.Close\n") && contains(portalLog(), "Session.Close\n"); }, 10s))
        << "the dialog was left open: " << portalLog();
    EXPECT_TRUE(logShows(profile, "[Recorder] Stopped while starting: the start is given up"));
    // Past the moment the user's Share would have come.
    test::runMainLoopFor(
        std::chrono::duration_cast<std::chrono::milliseconds>(20s - (std::chrono::steady_clock::now() - asked)));
    EXPECT_FALSE(contains(portalLog(), "OpenPipeWireRemote")) << "the screen was shared after the stop";
    EXPECT_FALSE(contains(profile.log(), "Screen sharing started")) << "the screen was shared after the stop";
    EXPECT_TRUE(recordingFiles().empty()) << ::testing::PrintToString(recordingFiles());
    EXPECT_FALSE(settingsFileOf(profile).value("isRecording", true));
    EXPECT_TRUE(display.alerts(pid).empty()) << "an alert for the user's own stop";

    // Record asks the desktop again.
    startAgain();
    ASSERT_TRUE(clickInStatusWindow(layout.record, [&] {
        return countOf(profile.log(), "[StatusViewModel] Start record");
    })) << "Record did not answer again";
    EXPECT_TRUE(test::runMainLoopUntil([&] { return countOf(portalLog(), "Start\n") == 2; }, kStep))
        << "the desktop was not asked again: " << portalLog();
}

// Quit while the desktop's dialog is open (the start waits for the user's
// answer), then launch again: nothing records, the desktop is not asked.
// With a microphone, where a recording that was running would be resumed.
TEST_F(NoTrayEndToEnd, AQuitDuringTheStartRecordsNothingAtTheNextLaunch) {
    ASSERT_TRUE(display.start()) << "no display of our own";
    // The dialog stays open for two minutes.
    if (!startPortal("cancel:120000", false))
        GTEST_SKIP() << "no PipeWire and WirePlumber, or the stand-in portal failed";
    const PopoverLayout layout = measurePopover();
    ASSERT_NO_FATAL_FAILURE(launchThroughPortalAndRecord(layout));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return countOf(portalLog(), "Start\n") == 1; }, kStep))
        << "the desktop was not asked: " << portalLog();
    EXPECT_TRUE(settingsFileOf(profile).value("isRecording", false));

    app->terminate();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return app->state() == QProcess::NotRunning; }, 150s))
        << "the program did not end; " << test::threadStacks(app->processId());
    EXPECT_TRUE(contains(profile.log(), "Quitting while the recording starts: the start is given up"));
    EXPECT_FALSE(settingsFileOf(profile).value("isRecording", true));

    app = startOnDisplay();
    ASSERT_TRUE(logShows(profile, "Application did Finish Launch", kLaunch));
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return countOf(profile.log(), "[AppDelegate] Application did Finish Launch") == 2; }, kLaunch));
    test::runMainLoopFor(5s);
    EXPECT_FALSE(contains(profile.log(), "Resuming the recording")) << "recording again at launch";
    EXPECT_EQ(countOf(profile.log(), "[Recorder] Start with destination"), 1u) << "a start at launch";
    EXPECT_EQ(countOf(portalLog(), "Start\n"), 1u) << "the desktop was asked again at launch";
    EXPECT_TRUE(display.alerts(app->processId()).empty());
}

}  // namespace
}  // namespace pm::e2e
