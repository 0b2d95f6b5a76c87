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
#include "e2e/e2e_screen.h"
#include "e2e/e2e_user_steps.h"

#include <QBoxLayout>
#include <QImage>
#include <QPainter>

#include <QLineEdit>
#include <QPushButton>
#include <random>

#include "library/browser/ui/media_browser_view_controller.h"
#include "library/browser/ui/media_browser_window.h"
#include "library/browser/ui/media_thumbnail.h"
#include "tools/local_backend/local_backend.h"
#include "tools/local_backend/storage_routes.h"
#include "uikit/localized.h"
#include "uikit/small_controls.h"

namespace pm {
namespace {

using namespace pm::e2e;

class MyVideosEndToEnd : public AppShellEndToEnd {
protected:
    // No slow storage here: the uploads only have to finish.
    MyVideosEndToEnd() { storageDelayMs = 0; }

    // Signs in as a user does: the settings menu's "Sign in", the web form,
    // and the callback handed to the program.
    void signIn(TrayPopover& tray, const PopoverLayout& layout) {
        signInFromTheSettingsMenu(tray, layout, profile, backend,
                                  "email=videos%40localhost&firstName=My&lastName=Videos");
    }

    // Records `clips` clips of a few seconds from the tray and saves each
    // from the studio, until its upload finishes. `recording` is told just
    // before each clip (1, 2, ...) starts (true) and before it stops (false).
    // With `untilUploaded` false it returns once the last upload has begun.
    void saveClips(TrayPopover& tray, const PopoverLayout& layout, int clips,
                   const std::function<void(int clip, bool on)>& recording = {}, bool untilUploaded = true) {
        // "My videos" shows after the first save: the studio is the other large window.
        for (int clip = 1; clip <= clips; ++clip) {
            SCOPED_TRACE(clip);
            if (recording) recording(clip, true);
            std::optional<XWindow> studio;
            ASSERT_NO_FATAL_FAILURE(recordFromTheTray(tray, layout, profile, 3s, studio, [&] {
                if (recording) recording(clip, false);
            }));
            ASSERT_NO_FATAL_FAILURE(
                saveInTheStudio(*studio, profile, static_cast<std::size_t>(clip), untilUploaded || clip < clips));
        }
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
    std::vector<QRect> pictures;
    for (int i = 0; i < 2; ++i)
        pictures.push_back(MediaThumbnailLayout::in(myVideosCell(i)).picture.adjusted(12, 12, -12, -12));
    replica.hide();
    return pictures;
}

// The share of pixels of `area` (screen coordinates) that differ from the
// empty cell's grey.
double shareNotPlaceholder(const QRect& area) {
    const QImage picture = grabScreenArea(area);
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
    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));
    const qint64 pid = tray.pid;

    // ---- 1. Sign in.
    ASSERT_NO_FATAL_FAILURE(signIn(tray, layout));

    // ---- 2. Two recordings, each saved from the studio.
    ASSERT_NO_FATAL_FAILURE(saveClips(tray, layout, 2));

    // ---- 3. "My videos": the window a save brought forward, with two cells.
    ASSERT_TRUE(contains(profile.log(), "[MediaBrowserViewModel] viewWillAppear")) << "My videos did not open";
    const std::optional<XWindow> browser = waitForMyVideos(pid);
    ASSERT_TRUE(browser) << "no window of the size of My videos";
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

// Where the controls of a "My videos" window of `size` sit from its top-left
// corner, and its first two cells: the same window laid out here, off screen.
struct BrowserLayout {
    QPoint search;        // the search field
    QPoint deleteButton;  // the header's Delete
    QPoint sync;          // the title bar's sync
    std::vector<QRect> cells;
};

BrowserLayout measureBrowser(const QSize& size) {
    MediaBrowserWindow replica;
    replica.setAttribute(Qt::WA_DontShowOnScreen);
    auto* header = new SearchSectionBackground(replica.container());
    header->setFixedHeight(MediaBrowserViewController::kSectionHeaderHeight);
    auto* inner = qobject_cast<QBoxLayout*>(replica.container()->layout());
    inner->addWidget(header);
    inner->addStretch(1);
    replica.show();
    replica.resize(size);
    QCoreApplication::processEvents();
    replica.layout()->activate();
    QCoreApplication::processEvents();
    const auto centre = [&](QWidget* w) { return w->mapTo(&replica, w->rect().center()); };
    BrowserLayout l;
    l.search = centre(header->searchText());
    l.deleteButton = centre(header->deleteButton());
    l.sync = centre(replica.toolbar()->items()->sync());
    for (int i = 0; i < 2; ++i) l.cells.push_back(myVideosCell(i));
    replica.hide();
    return l;
}

// The share of pixels that differ between two pictures of the same area.
double shareDiffering(const QImage& a, const QImage& b) {
    if (a.isNull() || b.isNull() || a.size() != b.size()) return 1;
    int differing = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            if (std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue()) > 24)
                ++differing;
        }
    return double(differing) / std::max(1, a.width() * a.height());
}

// Whether a cell's place shows nothing but the window's white.
bool isEmptyCell(const QRect& area) {
    const QImage picture = grabScreenArea(area);
    if (picture.isNull()) return false;
    QImage white(picture.size(), picture.format());
    white.fill(Qt::white);
    return shareDiffering(picture, white) < 0.02;
}

// A part of `name` found in no other name: what a search for that clip alone
// types (no wildcard of a LIKE among its characters).
std::string distinguishingPart(const std::string& name, const std::vector<std::string>& others) {
    for (std::size_t length = 1; length <= name.size(); ++length)
        for (std::size_t at = 0; at + length <= name.size(); ++at) {
            const std::string part = name.substr(at, length);
            if (part.find_first_of("%_ ") != std::string::npos) continue;
            bool unique = true;
            for (const auto& other : others) unique = unique && !contains(other, part);
            if (unique) return part;
        }
    return {};
}

// A window of the test's own in the upper left of the screen, recorded into
// each clip: its left half has the clip's own colour (red for the first,
// blue for the second), its right half changes colour five times a second.
const QColor kClipColours[] = {QColor(220, 30, 30), QColor(30, 60, 220)};
// A pixel shows a clip's colour when its three differences from it sum under 90.
constexpr int kClipColourTolerance = 89;

class Flasher : public QWidget {
public:
    static constexpr QRect kFrame{0, 0, 900, 500};

    Flasher()
        : QWidget(nullptr,
                  Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setGeometry(kFrame);
        timer_.setInterval(200);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            ++step_;
            update();
        });
    }
    // The changing half shows fresh noise at each change instead: pictures
    // that do not compress, for a recording of several upload pieces.
    void setNoisy(bool noisy) { noisy_ = noisy; }
    void run(int clip, bool on) {
        colour_ = kClipColours[(clip - 1) % 2];
        if (on) {
            show();
            raise();
            timer_.start();
            test::runMainLoopFor(500ms);
        } else {
            timer_.stop();
            hide();
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        static const QColor changing[] = {QColor(30, 200, 60), QColor(240, 220, 40), QColor(20, 20, 20)};
        QPainter p(this);
        p.fillRect(QRect(0, 0, width() / 2, height()), colour_);
        const QRect changingHalf(width() / 2, 0, width() - width() / 2, height());
        if (!noisy_) {
            p.fillRect(changingHalf, changing[step_ % 3]);
            return;
        }
        QImage noise(changingHalf.size(), QImage::Format_RGB32);
        for (int y = 0; y < noise.height(); ++y) {
            auto* line = reinterpret_cast<quint32*>(noise.scanLine(y));
            for (int x = 0; x < noise.width(); ++x) line[x] = random_() | 0xff000000u;
        }
        p.drawImage(changingHalf.topLeft(), noise);
    }

private:
    QTimer timer_;
    QColor colour_;
    int step_ = 0;
    bool noisy_ = false;
    std::mt19937 random_{7};
};

// End to end: search, delete and play in "My videos" of the running program.
//   1. two clips are saved, each with a window of the test's own in it (in
//      the clip's colour, and with a part that changes);
//   2. typing a part of one clip's name that the other lacks in the search
//      field leaves that clip's cell alone, for either clip; an empty field
//      lists both again;
//   3. the newer clip, selected and deleted with the header's Delete and the
//      alert's Delete, is gone at the backend and from the grid, and the
//      title bar's sync does not bring it back;
//   4. a double click on the other one plays it: the player's picture changes
//      without a press of its play button.
// The pictures "e2e_my_videos_search.png" and "e2e_my_videos_player.png" are
// left beside the test program.
TEST_F(MyVideosEndToEnd, SearchDeleteAndPlayInTheWindow) {
    const PopoverLayout layout = measurePopover();
    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));
    const qint64 pid = tray.pid;
    ASSERT_NO_FATAL_FAILURE(signIn(tray, layout));
    Flasher flasher;
    ASSERT_NO_FATAL_FAILURE(saveClips(tray, layout, 2, [&](int clip, bool on) { flasher.run(clip, on); }));

    const std::optional<XWindow> browser = waitForMyVideos(pid);
    ASSERT_TRUE(browser) << "no window of the size of My videos";
    const BrowserLayout l = measureBrowser(browser->frame.size());
    const QPoint origin = browser->frame.topLeft();
    const auto cellArea = [&](int cell) { return l.cells[cell].translated(origin); };
    // Which clip (1 or 2) a cell shows, by the colour its picture carries (0: none).
    const auto clipIn = [&](int cell) {
        const QRect picture = MediaThumbnailLayout::in(l.cells[cell]).picture.translated(origin);
        for (int clip = 1; clip <= 2; ++clip)
            if (shareOfScreenNear(picture, kClipColours[clip - 1], kClipColourTolerance) > 0.03) return clip;
        return 0;
    };

    // ---- 2. Search. First both clips, the newer first.
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            raise(*browser);
            test::runMainLoopFor(500ms);
            return clipIn(0) == 2 && clipIn(1) == 1;
        },
        kStep))
        << "My videos does not show the two clips, the newer first";
    // The names carry the time of the recording: the first clip's sorts first.
    auto clipNames = backend.texts("SELECT json_extract(record, '$.name') FROM videos");
    ASSERT_EQ(clipNames.size(), 2u);
    std::sort(clipNames.begin(), clipNames.end());
    const auto typeInSearch = [&](const std::string& text) {
        raise(*browser);
        test::runMainLoopFor(300ms);
        // The keys go to the window that has the input focus.
        run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), browser->id});
        ASSERT_TRUE(clickAt(origin + l.search));
        test::runMainLoopFor(300ms);
        QProcess::execute(QStringLiteral("xdotool"),
                          {QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("BackSpace")});
        if (!text.empty()) typeWithTheKeyboard(text, 60ms);
    };
    for (int clip : {1, 2}) {
        const std::string& name = clipNames[clip - 1];
        const std::string part = distinguishingPart(name, {clipNames[2 - clip]});
        SCOPED_TRACE(name + " searched as " + part);
        ASSERT_FALSE(part.empty()) << "the two clips have the same name";
        ASSERT_NO_FATAL_FAILURE(typeInSearch(part));
        // One cell is left, and it is the clip of that name.
        const bool narrowed =
            test::runMainLoopUntil([&] { return isEmptyCell(cellArea(1)) && clipIn(0) == clip; }, kStep);
        if (clip == 1) savePicture(browser->frame, QStringLiteral("e2e_my_videos_search.png"));
        ASSERT_TRUE(narrowed) << "the search did not narrow the list to the clip of that name (cells show clips "
                              << clipIn(0) << " and " << clipIn(1) << ")";
    }
    // An empty field lists both again.
    ASSERT_NO_FATAL_FAILURE(typeInSearch(""));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return clipIn(0) == 2 && clipIn(1) == 1; }, kStep))
        << "clearing the search did not list both clips again";

    // ---- 3. Delete the newer clip (the first cell). The question says that
    // its file stays in the export folder, and it does.
    std::vector<fs::path> files;
    for (const auto& f : profile.files(".mp4"))
        if (f.string().rfind((profile.root / "videos").string(), 0) == 0) files.push_back(f);
    std::sort(files.begin(), files.end());  // the names carry the time: the newer last
    ASSERT_EQ(files.size(), 2u) << "the two clips are not in the export folder";
    const fs::path newerFile = files.back();
    const QString stays = localized("DeleteFileStays")
                              .arg(QString::fromStdString(newerFile.filename().string()),
                                   QString::fromStdString(newerFile.parent_path().string()));
    const AlertLayout confirm =
        measureAlert(localized("DeleteSingleItemTitle"), localized("DeleteSingleItemDescription") + ' ' + stays,
                     QStringLiteral("Cancel"), QStringLiteral("Delete"), true, localized("Delete"));
    ASSERT_FALSE(confirm.size.isEmpty());
    std::optional<XWindow> alert;
    for (int attempt = 0; attempt < 3 && !alert; ++attempt) {
        raise(*browser);
        test::runMainLoopFor(300ms);
        ASSERT_TRUE(clickAt(origin + MediaThumbnailLayout::in(l.cells[0]).picture.center()));
        test::runMainLoopFor(500ms);
        const auto before = windowIds(pid);
        ASSERT_TRUE(clickAt(origin + l.deleteButton));
        alert = waitForNewWindow(pid, before, confirm.size, 10s);
    }
    ASSERT_TRUE(alert) << "Delete did not ask for a confirmation";
    raise(*alert);
    test::runMainLoopFor(300ms);
    ASSERT_TRUE(clickAt(alert->frame.topLeft() + confirm.button));
    const std::string videos = "SELECT COUNT(*) FROM videos";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return backend.count(videos) == 1; }, kStep))
        << "the clip is still at the backend";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return isEmptyCell(cellArea(1)) && clipIn(0) == 1; }, kStep))
        << "the deleted clip's cell did not go";
    EXPECT_TRUE(fs::exists(newerFile)) << "the question said the file stays";
    // The title bar's sync: the clip stays deleted.
    const auto syncs = [&] { return countOf(profile.log(), "[Sync] "); };
    const std::size_t syncsBefore = syncs();
    bool synced = false;
    for (int attempt = 0; attempt < 3 && !synced; ++attempt) {
        raise(*browser);
        test::runMainLoopFor(300ms);
        ASSERT_TRUE(clickAt(origin + l.sync));
        synced = test::runMainLoopUntil([&] { return syncs() > syncsBefore; }, kStep);
    }
    ASSERT_TRUE(synced) << "the sync button did not synchronise";
    test::runMainLoopFor(2s);
    EXPECT_EQ(backend.count(videos), 1);
    EXPECT_TRUE(isEmptyCell(cellArea(1))) << "the deleted clip came back after the sync";
    EXPECT_EQ(clipIn(0), 1) << "the other clip went with the sync";

    // ---- 4. Play the other clip: the picture in the player changes.
    const QPoint remaining = origin + MediaThumbnailLayout::in(l.cells[0]).picture.center();
    raise(*browser);
    test::runMainLoopFor(300ms);
    QProcess::execute(QStringLiteral("xdotool"),
                      {QStringLiteral("mousemove"), QString::number(remaining.x()), QString::number(remaining.y()),
                       QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
                       QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")});
    // The upper left of the content: where the test's window was recorded.
    const QRect content(origin.x(), origin.y() + ToolbarView::kHeight, browser->frame.width(),
                        browser->frame.height() - ToolbarView::kHeight);
    const QRect watched(content.x(), content.y(), content.width() / 2, content.height() / 2);
    // The double click plays the video: the player's picture changes without
    // a press of its play button.
    int changes = 0;
    QImage last = grabScreenArea(watched);
    test::runMainLoopUntil(
        [&] {
            test::runMainLoopFor(150ms);
            const QImage now = grabScreenArea(watched);
            if (shareDiffering(now, last) > 0.05) ++changes;
            last = now;
            return changes >= 3;
        },
        20s);
    savePicture(browser->frame, QStringLiteral("e2e_my_videos_player.png"));
    EXPECT_GE(changes, 3) << "the player's picture did not change: it opened paused";
    EXPECT_FALSE(contains(profile.log(), "[Player] refused to play"));
}

// "My videos" against a backend in this test program, whose storage can be
// made to fail and to answer slowly.
class MyVideosUploadEndToEnd : public MyVideosEndToEnd {
protected:
    void SetUp() override {
        profile.root = test::makeTempDir("e2e");
        profile.keychainName = "pelmarot-e2e-upload-" + std::to_string(QCoreApplication::applicationPid());
        localbackend::LocalBackend::Options options;
        options.database = profile.root / "backend" / "backend.sqlite";
        fs::create_directories(options.database.parent_path());
        server = std::make_unique<localbackend::LocalBackend>(options);
        ASSERT_TRUE(server->bind()) << server->bindError();
        storage = localbackend::StorageRoutes::install(*server, options.database.parent_path() / "local-storage");
        ASSERT_TRUE(server->start());
        // The program and the database queries find this backend as they
        // find the backend program of the other scenarios.
        backend.port = static_cast<quint16>(server->port());
        backend.database = options.database;
        profile.writeSettings(backend);
    }
    void TearDown() override {
        MyVideosEndToEnd::TearDown();
        storage.reset();
        if (server) server->stop();
    }

    std::unique_ptr<localbackend::LocalBackend> server;
    std::shared_ptr<localbackend::StorageRoutes> storage;
};

// End to end: a save whose storage fails, in "My videos" of the running
// program.
//   1. the storage refuses to open the first upload session and answers
//      every piece late; a clip is recorded and saved;
//   2. the upload's failure alert comes up; its Retry is clicked;
//   3. while the retried upload runs, the cell's progress bar fills (read
//      from the screen at two moments), and the upload finishes: the clip is
//      uploaded at the backend and the cell shows its picture without the
//      overlay.
// The pictures "e2e_my_videos_retry.png" (the alert) and
// "e2e_my_videos_progress.png" are left beside the test program.
TEST_F(MyVideosUploadEndToEnd, FailedUploadIsRetriedFromItsAlert) {
    const PopoverLayout layout = measurePopover();
    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));
    const qint64 pid = tray.pid;
    ASSERT_NO_FATAL_FAILURE(signIn(tray, layout));

    // The storage refuses to open the first upload session; later ones
    // open, and every piece is answered late.
    localbackend::Fault refused;
    refused.status = 400;
    refused.body = R"({"error":"the storage is not available"})";
    refused.times = 1;
    server->setFault("POST", R"(/storage/upload/.*)", refused);
    storage->setPieceDelay(1500ms);
    // A recording of a few upload pieces: the bar stops at each while the
    // storage takes its time.
    Flasher flasher;
    flasher.setNoisy(true);
    ASSERT_NO_FATAL_FAILURE(saveClips(
        tray, layout, 1, [&](int clip, bool on) { flasher.run(clip, on); }, false));

    // ---- 2. The failure alert, and its Retry.
    ASSERT_TRUE(logShows(profile, "[MediaBrowser] Upload failed: ", 120s)) << "the upload did not fail";
    // The alert's title and message as the program wrote them to its log.
    ASSERT_TRUE(logShows(profile, "[afValidate] Title: "));
    const std::string log = profile.log();
    const std::string opening = "[afValidate] Title: ", separator = ", Description: ";
    const auto at = log.find(opening) + opening.size();
    const std::string line = log.substr(at, log.find('\n', at) - at);
    ASSERT_NE(line.find(separator), std::string::npos) << line;
    const std::string title = line.substr(0, line.find(separator));
    const std::string message = line.substr(line.find(separator) + separator.size());
    const AlertLayout retry =
        measureAlert(QString::fromStdString(title), QString::fromStdString(message), QStringLiteral("UploadCancel"),
                     QStringLiteral("Retry"), std::nullopt, localized("Retry"));
    ASSERT_FALSE(retry.size.isEmpty());
    const std::optional<XWindow> browser = waitForMyVideos(pid);
    ASSERT_TRUE(browser) << "no window of the size of My videos";
    std::optional<XWindow> alert;
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            // The program's alert may wrap its text a little differently:
            // as wide, and about as high.
            for (const auto& w : visibleWindows(pid))
                if (w.frame.width() == retry.size.width() && std::abs(w.frame.height() - retry.size.height()) <= 40)
                    alert = w;
            return alert.has_value();
        },
        kStep))
        << "no alert of the size of the failure alert (" << message << ", " << retry.size.width() << "x"
        << retry.size.height() << "); the program shows " << [&] {
               std::string sizes;
               for (const auto& w : visibleWindows(pid))
                   sizes += std::to_string(w.frame.width()) + "x" + std::to_string(w.frame.height()) + " ";
               return sizes;
           }();
    // Where the cell's progress bar is (read at once after the Retry).
    const BrowserLayout l = measureBrowser(browser->frame.size());
    const QRect overlay = MediaThumbnailLayout::in(l.cells[0]).overlay.translated(browser->frame.topLeft());
    const QRect bar(overlay.left() + 16, overlay.bottom() - 12, overlay.width() - 32, 4);
    // The filled share of the bar: its white pixels on the middle row.
    const auto filled = [&]() -> std::optional<double> {
        const QImage row = grabScreenArea(QRect(bar.left(), bar.top() + 2, bar.width(), 1));
        if (row.isNull()) return std::nullopt;
        int white = 0, track = 0;
        for (int x = 0; x < row.width(); ++x) {
            const QColor c = row.pixelColor(x, 0);
            if (c.red() > 235 && c.green() > 235 && c.blue() > 235)
                ++white;
            else if (c.red() > 90 && std::abs(c.red() - c.green()) < 30 && std::abs(c.red() - c.blue()) < 30)
                ++track;
        }
        // A bar is there: white and the pale track together span it, and
        // some of it is filled (a grey picture alone looks like the track).
        if (white == 0 || white + track < row.width() * 9 / 10) return std::nullopt;
        return double(white) / row.width();
    };
    raise(*alert);
    test::runMainLoopFor(300ms);
    savePicture(alert->frame, QStringLiteral("e2e_my_videos_retry.png"));
    // The buttons sit at the alert's foot.
    ASSERT_TRUE(
        clickAt(alert->frame.bottomLeft() + QPoint(retry.button.x(), retry.button.y() - retry.size.height() + 1)));

    // ---- 3. The progress bar of the cell fills while the upload runs.

    std::vector<double> seen;
    const auto uploaded = [&] { return countOf(profile.log(), "[PelmarotClipSave] Video uploaded"); };
    // The bar is read often (one row of pixels): the first steps go by fast.
    raise(*browser);
    test::runMainLoopUntil(
        [&] {
            if (auto now = filled(); now && (seen.empty() || std::abs(*now - seen.back()) > 0.02)) {
                seen.push_back(*now);
                if (seen.size() == 2) savePicture(browser->frame, QStringLiteral("e2e_my_videos_progress.png"));
            }
            test::runMainLoopFor(30ms);
            return uploaded() >= 1;
        },
        120s);
    ASSERT_TRUE(contains(profile.log(), "[MediaBrowser] Upload retried")) << "Retry did not retry the upload";
    ASSERT_GE(uploaded(), 1u) << "the retried upload did not finish";
    std::string fills;
    for (double f : seen) fills += std::to_string(static_cast<int>(f * 100 + 0.5)) + "% ";
    std::printf("progress bar fills seen: %s\n", fills.c_str());
    EXPECT_GE(seen.size(), 2u) << "the progress bar did not move (fills seen: " << fills << ")";
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]) << "the progress went back";
    EXPECT_EQ(backend.count("SELECT COUNT(*) FROM videos WHERE json_extract(record, '$.status') = 'uploaded'"), 1);
    // The overlay goes (it darkens the picture): the cell shows the clip's
    // picture in its own colours.
    const QRect picture = MediaThumbnailLayout::in(l.cells[0]).picture.translated(browser->frame.topLeft());
    double clipColour = 0;
    test::runMainLoopUntil(
        [&] {
            raise(*browser);
            test::runMainLoopFor(300ms);
            return (clipColour = shareOfScreenNear(picture, kClipColours[0], kClipColourTolerance)) > 0.03;
        },
        kStep);
    savePicture(browser->frame, QStringLiteral("e2e_my_videos_uploaded.png"));
    EXPECT_GT(clipColour, 0.03) << "after the upload the cell does not show the clip's picture without the overlay";
}

}  // namespace
}  // namespace pm
