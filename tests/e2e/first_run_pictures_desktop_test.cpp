// Takes the first-run window's picture of the studio (FirstRunEditor.jpg):
// the real program records a browser showing the local backend's questions
// page, the recording is stopped from the tray and the studio that opens is
// photographed. And its first page's movie (Tutorial.mp4): the real program,
// signed in and recording, its popover opened from the tray. Not checks:
// they are run by scripts/make-first-run-pictures.sh (disabled in the
// suite), which names the folder in PELMAROT_PICTURES_DIR.
//
// The browser runs as root only with --no-sandbox, which puts a warning bar
// above every page; --test-type leaves that bar out of the picture.
#include "e2e/e2e_user_steps.h"

#include <QImage>

#include <algorithm>

namespace pm {
namespace {

using namespace pm::e2e;

class FirstRunPictures : public AppShellEndToEnd {
protected:
    FirstRunPictures() { storageDelayMs = 0; }
    void TearDown() override {
        if (browser && browser->state() != QProcess::NotRunning) {
            browser->terminate();
            if (!browser->waitForFinished(10000)) browser->kill(), browser->waitForFinished(5000);
        }
        AppShellEndToEnd::TearDown();
    }
    std::unique_ptr<QProcess> browser;
};

TEST_F(FirstRunPictures, DISABLED_TheStudioOverARecordingOfABrowser) {
    const QString folder = qEnvironmentVariable("PELMAROT_PICTURES_DIR");
    ASSERT_FALSE(folder.isEmpty()) << "PELMAROT_PICTURES_DIR names the folder the picture goes to";

    browser = std::make_unique<QProcess>();
    browser->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const fs::path browserProfile = profile.root / "browser";
    browser->start(QStringLiteral("chromium"),
                   {QStringLiteral("--no-sandbox"), QStringLiteral("--test-type"), QStringLiteral("--no-first-run"),
                    QStringLiteral("--no-default-browser-check"), QStringLiteral("--disable-gpu"),
                    QStringLiteral("--user-data-dir=") + QString::fromStdString(browserProfile.string()),
                    QStringLiteral("--window-position=40,60"), QStringLiteral("--window-size=900,760"),
                    QString::fromStdString(backend.url() + "/faqs")});
    ASSERT_TRUE(browser->waitForStarted(10000));
    // Loaded once the window carries the page's title; painted a little later.
    ASSERT_TRUE(test::runMainLoopUntil(
        [] {
            return !run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                    QStringLiteral("--name"), QStringLiteral("questions and answers")})
                        .trimmed()
                        .isEmpty();
        },
        60s))
        << "the browser did not show the questions page";
    test::runMainLoopFor(3s);

    const PopoverLayout layout = measurePopover();
    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));
    // Signed out, the program greets with its first-run window: taken off the
    // screen (the test desktop has no window manager to minimise it), so the
    // recording shows the browser alone.
    test::runMainLoopUntil([&] { return otherWindow(tray.pid, {}).has_value(); }, 10s);
    for (const auto& w : visibleWindows(tray.pid))
        if (w.frame.width() > 64) QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowunmap"), w.id});
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !otherWindow(tray.pid, {}).has_value(); }, 10s))
        << "the first-run window stayed on screen";
    std::optional<XWindow> studio;
    ASSERT_NO_FATAL_FAILURE(recordFromTheTray(tray, layout, profile, 4s, studio));
    raise(*studio);
    test::runMainLoopFor(2s);

    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QRect area = studio->frame.intersected(screen->geometry());
    const QImage shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    ASSERT_FALSE(shot.isNull());
    // The first-run window's picture frame: 640 x 400, filled, centred.
    const QImage scaled = shot.scaled(640, 400, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const QImage picture = scaled.copy((scaled.width() - 640) / 2, (scaled.height() - 400) / 2, 640, 400);
    const QString out = folder + QStringLiteral("/FirstRunEditor.jpg");
    ASSERT_TRUE(picture.save(out, "JPG", 85)) << out.toStdString();
    std::printf("wrote %s\n", qPrintable(out));
}

// Six seconds of the screen around the tray at ten pictures a second: the
// program records, the popover opens from its icon and shows what it shows
// a signed-in user (the record button as a stop button, a tip, "Edit
// timeline"). 480 x 300, as the first page plays it.
TEST_F(FirstRunPictures, DISABLED_TheTutorialMovieOfThePopover) {
    const QString folder = qEnvironmentVariable("PELMAROT_PICTURES_DIR");
    ASSERT_FALSE(folder.isEmpty()) << "PELMAROT_PICTURES_DIR names the folder the movie goes to";

    const PopoverLayout layout = measurePopover();
    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));
    // The first-run window greets a signed-out user: off the screen.
    test::runMainLoopUntil([&] { return otherWindow(tray.pid, {}).has_value(); }, 10s);
    for (const auto& w : visibleWindows(tray.pid))
        if (w.frame.width() > 64) QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowunmap"), w.id});
    ASSERT_NO_FATAL_FAILURE(signInFromTheSettingsMenu(tray, layout, profile, backend,
                                                      "email=me%40localhost&firstName=Local&lastName=User"));
    test::runMainLoopUntil([&] { return !popoverWindow(tray.pid); }, kStep);
    ASSERT_TRUE(tray.click(layout.record, [&] { return countOf(profile.log(), "[StatusViewModel] Start record"); }))
        << "the record button did not answer";
    ASSERT_TRUE(tray.waitClosed()) << "the popover stayed open after Record";
    test::runMainLoopFor(2s);

    // Where the popover opens, measured once: the movie's frame holds it and
    // the icon, 16:10.
    ASSERT_TRUE(tray.open());
    test::runMainLoopFor(1s);
    const QRect popover = tray.popover->frame;
    const QRect icon = tray.icon->frame;
    // A click on the icon closes it again.
    ASSERT_TRUE(clickAt(icon.center()));
    ASSERT_TRUE(tray.waitClosed()) << "the popover did not close";
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QRect wanted = popover.united(icon).adjusted(-16, -16, 16, 16);
    QSize size(std::max(wanted.width(), wanted.height() * 16 / 10), 0);
    size.setHeight(size.width() * 10 / 16);
    size.setWidth(std::min(size.width(), screen->geometry().width()) & ~1);
    size.setHeight(std::min(size.height(), screen->geometry().height()) & ~1);
    // Around the popover and the icon, kept on the screen (the tray may be
    // at its top or its bottom).
    const QRect screenArea = screen->geometry();
    QRect area(QPoint(0, 0), size);
    area.moveCenter(wanted.center());
    area.moveLeft(std::clamp(area.left(), screenArea.left(), screenArea.right() + 1 - area.width()));
    area.moveTop(std::clamp(area.top(), screenArea.top(), screenArea.bottom() + 1 - area.height()));

    const QString out = folder + QStringLiteral("/Tutorial.mp4");
    QProcess grab;
    grab.setProcessChannelMode(QProcess::ForwardedChannels);
    QStringList arguments = QStringLiteral("-nostdin -loglevel error -y -f x11grab -framerate 10").split(' ');
    arguments << QStringLiteral("-video_size") << QStringLiteral("%1x%2").arg(area.width()).arg(area.height())
              << QStringLiteral("-i")
              << QStringLiteral("%1+%2,%3").arg(qEnvironmentVariable("DISPLAY")).arg(area.x()).arg(area.y());
    arguments << QStringLiteral(
                     "-t 6 -vf scale=480:300:flags=lanczos,format=yuv420p -c:v libx264 -preset veryslow "
                     "-crf 28 -movflags +faststart")
                     .split(' ')
              << out;
    grab.start(QStringLiteral("ffmpeg"), arguments);
    ASSERT_TRUE(grab.waitForStarted(10000));
    test::runMainLoopFor(1500ms);
    ASSERT_TRUE(tray.open()) << "the popover did not open";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return grab.state() == QProcess::NotRunning; }, 30s));
    ASSERT_EQ(grab.exitCode(), 0);
    std::printf("wrote %s\n", qPrintable(out));
}

}  // namespace
}  // namespace pm
