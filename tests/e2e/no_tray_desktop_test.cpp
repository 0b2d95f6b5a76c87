// A desktop without a system tray: the program, started as its launcher
// entry starts it, shows the popover's content as an ordinary window; a
// recording is started and, after the launcher brought the window back,
// stopped there, and the studio opens. A tray that appears later takes over.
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
};

class NoTrayEndToEnd : public AppShellEndToEnd {
protected:
    NoTrayEndToEnd() { storageDelayMs = 0; }
    void TearDown() override {
        if (tray) {
            tray->kill();
            tray->waitForFinished(5000);
        }
        AppShellEndToEnd::TearDown();
        display.stop();
    }
    std::unique_ptr<QProcess> startOnDisplay(const QStringList& args = {}) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(display.env(profile.env()));
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(QStringLiteral(PELMAROT_BINARY), args);
        EXPECT_TRUE(p->waitForStarted(10000));
        return p;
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

    TraylessDisplay display;
    std::unique_ptr<QProcess> tray;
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
    second->terminate();
    EXPECT_TRUE(second->waitForFinished(30000));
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

}  // namespace
}  // namespace pm::e2e
