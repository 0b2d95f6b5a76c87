// Takes the first-run window's picture of the studio (FirstRunEditor.jpg):
// the real program records a browser showing the local backend's questions
// page, the recording is stopped from the tray and the studio that opens is
// photographed. Not a check: it is run by scripts/make-first-run-pictures.sh
// (disabled in the suite), which names the folder in PELMAROT_PICTURES_DIR.
//
// The browser runs as root only with --no-sandbox, which puts a warning bar
// above every page; --test-type leaves that bar out of the picture.
#include "e2e/e2e_user_steps.h"

#include <QImage>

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

}  // namespace
}  // namespace pm
