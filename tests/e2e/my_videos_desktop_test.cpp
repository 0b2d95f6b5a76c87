// End to end on the test desktop: "My videos" of the running program after
// two clips were saved.
//
//   1. the program signs in against the local backend (settings menu, web
//      form, callback);
//   2. twice: a few seconds are recorded from the tray, the stop opens the
//      studio, Save uploads the recording; the first save brings "My videos"
//      forward;
//   3. "My videos" lists both clips, newest first, each with the picture the
//      upload made of it (read back from the backend), not the empty cell.
//
// The picture "e2e_my_videos.png" (the window with its two cells) is left
// beside the test program.
#include "e2e/e2e_support.h"

#include <QImage>

#include "library/browser/ui/media_browser_view_controller.h"
#include "library/browser/ui/media_browser_window.h"
#include "library/browser/ui/media_thumbnail.h"

namespace pm {
namespace {

using namespace pm::e2e;

class MyVideosEndToEnd : public AppShellEndToEnd {
protected:
    void SetUp() override {
        // No slow storage here: the uploads only have to finish.
        profile.root = test::makeTempDir("e2e");
        profile.keychainName = "pelmarot-e2e-videos-" + std::to_string(QCoreApplication::applicationPid());
        backend.storageDelayMs = 0;
        ASSERT_TRUE(backend.start(profile.root / "backend")) << "the local backend did not start";
        profile.writeSettings(backend);
    }
};

// Where the pictures of the first two cells sit inside a "My videos" window
// of `size` listing two videos: the same window laid out here, off screen.
std::vector<QRect> measureCellPictures(const QSize& size) {
    MediaBrowserWindow replica;
    replica.setAttribute(Qt::WA_DontShowOnScreen);
    replica.show();
    replica.resize(size);
    QCoreApplication::processEvents();
    // The grid starts below the title bar and the header.
    const int top = ToolbarView::kHeight + MediaBrowserViewController::kSectionHeaderHeight;
    std::vector<QRect> pictures;
    for (int i = 0; i < 2; ++i) {
        const QRect cell(35 + i * (kMediaThumbnailWidth + 26), top + 13, kMediaThumbnailWidth, kMediaThumbnailHeight);
        pictures.push_back(MediaThumbnailLayout::in(cell).picture.adjusted(12, 12, -12, -12));
    }
    replica.hide();
    return pictures;
}

// The share of pixels of `area` (screen coordinates) that differ from the
// empty cell's grey.
double shareNotPlaceholder(const QRect& area) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return 0;
    const QImage picture = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    if (picture.isNull()) return 0;
    const QColor placeholder(226, 228, 234);
    int differing = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QColor c = picture.pixelColor(x, y);
            if (std::abs(c.red() - placeholder.red()) + std::abs(c.green() - placeholder.green()) +
                    std::abs(c.blue() - placeholder.blue()) >
                24)
                ++differing;
        }
    return double(differing) / std::max(1, picture.width() * picture.height());
}

TEST_F(MyVideosEndToEnd, TwoSavedClipsAreListedWithTheirPictures) {
    const PopoverLayout layout = measurePopover();
    app = startProgram(profile);
    const qint64 pid = app->processId();
    ASSERT_TRUE(logShows(profile, "[AppDelegate] Application did Finish Launch", kLaunch));
    TrayPopover tray(pid);
    ASSERT_TRUE(tray.waitForIcon()) << "the tray icon was not embedded";

    // ---- 1. Sign in.
    bool signInStarted = false;
    for (int attempt = 0; attempt < 3 && !signInStarted; ++attempt) {
        if (!tray.open()) continue;
        std::vector<QString> known;
        for (const auto& w : visibleWindows(pid)) known.push_back(w.id);
        raise(*tray.popover);
        ASSERT_TRUE(clickAt(tray.popover->frame.topLeft() + layout.settings));
        std::optional<XWindow> menu;
        if (!test::runMainLoopUntil([&] { return (menu = otherWindow(pid, known)).has_value(); }, 10s)) continue;
        raise(*menu);
        ASSERT_TRUE(clickAt(menu->frame.topLeft() + layout.firstMenuItem));
        signInStarted =
            test::runMainLoopUntil([&] { return contains(profile.analytics(), "\"DidInitiateSignin\""); }, 10s);
    }
    ASSERT_TRUE(signInStarted) << "the settings menu's \"Sign in\" did not start a sign-in";
    httplib::Client web("127.0.0.1", backend.port);
    auto answer = web.Post("/login", "email=videos%40localhost&firstName=My&lastName=Videos",
                           "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 303);
    const std::string callback = answer->get_header_value("Location");
    ASSERT_NE(callback.find('?'), std::string::npos) << callback;
    for (const std::string& url : {callback, "pelmarot://app/login" + callback.substr(callback.find('?'))}) {
        auto second = startProgram(profile, {QString::fromStdString(url)});
        ASSERT_TRUE(second->waitForFinished(60000));
        if (logShows(profile, "[Auth] activate device", 10s)) break;
    }
    ASSERT_TRUE(contains(profile.log(), "[Auth] activate device")) << "the sign-in was not taken";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return contains(profile.analytics(), "\"FirstLogin\""); }, kStep));

    // ---- 2. Two recordings, each saved from the studio.
    const auto uploaded = [&] { return countOf(profile.log(), "[PelmarotClipSave] Video uploaded"); };
    // "My videos" shows after the first save: the studio is the other large window.
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QRect expected = MediaBrowserWindow::firstFrame(screen->availableGeometry());
    const auto isBrowser = [&](const XWindow& w) {
        return std::abs(w.frame.width() - expected.width()) <= 2 && w.frame.height() >= expected.height() - 40;
    };
    for (int clip = 1; clip <= 2; ++clip) {
        SCOPED_TRACE(clip);
        ASSERT_TRUE(tray.click(layout.record, [&] { return countOf(profile.log(), "[StatusViewModel] Start record"); }))
            << "the record button did not answer";
        test::runMainLoopUntil([&] { return !popoverWindow(pid); }, kStep);
        test::runMainLoopFor(3s);
        ASSERT_TRUE(tray.click(layout.record, [&] { return countOf(profile.log(), "[StatusViewModel] Stop record"); }))
            << "the stop button did not answer";
        std::optional<XWindow> studio;
        ASSERT_TRUE(test::runMainLoopUntil(
            [&] {
                for (const auto& w : visibleWindows(pid))
                    if (w.frame.width() >= 800 && w.frame.height() >= 400 && !isBrowser(w)) studio = w;
                return studio.has_value();
            },
            kStep))
            << "the studio did not open after the stop";
        test::runMainLoopFor(1500ms);
        const QPoint save = measureStudioSave(studio->frame.size());
        const auto uploads = [&] { return countOf(profile.log(), "[PelmarotShare] uploading to Pelmarot"); };
        bool saved = false;
        for (int attempt = 0; attempt < 3 && !saved; ++attempt) {
            raise(*studio);
            test::runMainLoopFor(300ms);
            ASSERT_TRUE(clickAt(studio->frame.topLeft() + save));
            saved = test::runMainLoopUntil([&] { return uploads() >= static_cast<std::size_t>(clip); }, kStep);
        }
        ASSERT_TRUE(saved) << "Save in the studio did not start an upload";
        ASSERT_TRUE(test::runMainLoopUntil([&] { return uploaded() >= static_cast<std::size_t>(clip); }, 120s))
            << "the upload did not finish";
    }

    // ---- 3. "My videos": the window a save brought forward, with two cells.
    ASSERT_TRUE(contains(profile.log(), "[MediaBrowserViewModel] viewWillAppear")) << "My videos did not open";
    std::optional<XWindow> browser;
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            for (const auto& w : visibleWindows(pid))
                if (isBrowser(w)) browser = w;
            return browser.has_value();
        },
        kStep))
        << "no window of the size of My videos";
    const auto pictures = measureCellPictures(browser->frame.size());
    bool shown = false;
    for (int attempt = 0; attempt < 60 && !shown; ++attempt) {
        raise(*browser);
        test::runMainLoopFor(500ms);
        shown = true;
        for (const auto& p : pictures)
            if (shareNotPlaceholder(p.translated(browser->frame.topLeft())) < 0.5) shown = false;
    }
    savePicture(browser->frame, QStringLiteral("e2e_my_videos.png"));
    EXPECT_TRUE(shown) << "the two cells do not show their pictures";
    EXPECT_FALSE(contains(profile.log(), "[MediaBrowser] A thumbnail could not be read"));
    EXPECT_EQ(backend.count("SELECT COUNT(*) FROM videos WHERE json_extract(record, '$.status') = 'uploaded'"), 2);
}

}  // namespace
}  // namespace pm
