// End-to-end: the studio of the running program plays recordings as one video.
// Three recordings made the way the recorder makes them (each picture carries
// its recording and frame number as a bar code) lie in the program's
// recordings folder beside one it records itself; when the recording stops,
// the studio opens over all four. The cursor of the timeline is dragged to
// the first of the three, play runs through both joins, and the pictures on
// the screen are read back: never backwards, never blank, through all three.
// Then the cursor is dragged to 50 random places: each time the picture shown is
// the one at the time the player was asked for. The program's log holds no
// player error, its standard error no GStreamer critical, and each join
// reports a sound gap under 50 ms.
#include "e2e/e2e_screen.h"
#include "e2e/e2e_user_steps.h"

#include <QDateTime>

#include <random>
#include <regex>

#include "editor/media_fixture.h"
#include "editor/player/video_queue_player.h"
#include "editor/timeline/timeline_model.h"
#include "editor/timeline/timeline_view.h"
#include "model/video_clip.h"

namespace pm {
namespace {

using namespace pm::e2e;

struct Code {
    int recordingId = -1;
    int frameNumber = -1;
};

// The bar code of a picture shown in `area` of the screen.
// A picture that held none is kept in `unreadable` when given.
std::optional<Code> readCode(const QImage& image);
std::optional<Code> codeOnScreen(const QRect& area, QImage* unreadable = nullptr) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QImage image = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                             .toImage()
                             .convertToFormat(QImage::Format_RGB32);
    auto code = readCode(image);
    if (!code && unreadable) *unreadable = image;
    return code;
}

std::optional<Code> readCode(const QImage& image) {
    if (image.isNull() || image.width() < 40) return std::nullopt;
    const int W = image.width(), H = image.height();
    unsigned value = 0;
    for (int bit = 0; bit < 20; ++bit) {
        const int luma = qGray(image.pixel(static_cast<int>((bit + 0.5) * W / 20), H / 8));
        if (luma > 70 && luma < 185) return std::nullopt;  // neither black nor white: not a bar code
        value = (value << 1) | (luma > 128 ? 1u : 0u);
    }
    // Below the code the picture is mid grey (left and right of the play controls).
    for (const QPoint p : {QPoint(W / 6, H * 3 / 4), QPoint(W * 5 / 6, H * 3 / 4), QPoint(W / 2, H / 2)})
        if (std::abs(qGray(image.pixel(p)) - 128) > 30) return std::nullopt;
    return Code{static_cast<int>(value >> 16), static_cast<int>(value & 0xffff)};
}

// The last n lines of a text.
std::string tail(const std::string& text, int n) {
    std::size_t at = text.size();
    while (n-- > 0 && at > 0) at = text.rfind('\n', at - 1) == std::string::npos ? 0 : text.rfind('\n', at - 1);
    return text.substr(at);
}

long orderKey(const Code& c) { return long(c.recordingId) * 100000 + c.frameNumber; }

// Where things sit in a studio window of `size` over `clips`: the same window
// laid out here, off screen.
struct ScreenLayout {
    QRect picture;      // the picture inside the video area
    QPoint playButton;  // centre of play/pause (shown while the pointer is over the picture)
    QRect timeline;     // the timeline's strip
    TimelineModel model;
};

ScreenLayout measureStudio(const QSize& size, const std::vector<VideoClipPtr>& clips, QSize pictureSize) {
    auto replica = layOutStudioReplica(size, [&](StudioWindowController& r) {
        r.loadVideos(clips, StudioMode::afterRecording);
        // The replica is for the layout only. Its player must not play: the
        // clips read from the program's sidecars resolve their movies inside
        // this test process's own data folder, where they do not exist, and it
        // would log "[Player] Cannot play video ..." into the test's output
        // (which once passed for movies lost by the program).
        r.player()->unloadVideos();
    });
    QWidget* window = replica->window();
    // The play controls show while the pointer is over the video area.
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(replica->player()->view()->parentWidget(), &enter);
    QCoreApplication::processEvents();
    if (auto* bar = replica->studio()->playPauseButton()->parentWidget(); bar && bar->layout())
        bar->layout()->activate();
    ScreenLayout l;
    QWidget* view = replica->player()->view();
    QSizeF fit = pictureSize;
    fit.scale(QSizeF(view->size()), Qt::KeepAspectRatio);
    const QPoint viewAt = view->mapTo(window, QPoint(0, 0));
    l.picture = QRect(viewAt.x() + static_cast<int>((view->width() - fit.width()) / 2),
                      viewAt.y() + static_cast<int>((view->height() - fit.height()) / 2), static_cast<int>(fit.width()),
                      static_cast<int>(fit.height()));
    QPushButton* play = replica->studio()->playPauseButton();
    l.playButton = play->mapTo(window, play->rect().center());
    TimelineView* timeline = replica->studio()->timelineView();
    l.timeline = QRect(timeline->mapTo(window, QPoint(0, 0)), timeline->size());
    std::vector<TimeRange> ranges;
    for (const auto& c : clips) ranges.push_back({c->startTime(), c->startTime() + c->length()});
    l.model.setNewClips(ranges);
    window->hide();
    return l;
}

bool xdotool(const QStringList& args) { return QProcess::execute(QStringLiteral("xdotool"), args) == 0; }

// Drags the timeline's cursor from `from` to `to` (root coordinates).
void dragCursor(const QPoint& from, const QPoint& to) { dragWithLeftButton(from, to); }

}  // namespace

TEST_F(AppShellEndToEnd, StudioPlaysRecordingsAcrossJoinsAndSeeksOnScreen) {
    const PopoverLayout layout = measurePopover();

    // ---- Three recordings in the program's folder, stamped ten minutes in the
    // future so the studio opened by the next stop shows them after it.
    const fs::path data = profile.root / "data" / "Pelmarot" / "data";
    fs::create_directories(data);
    constexpr int kFrames = 150;  // 5 s at 30 a second (5 groups of pictures): 15 s of play across two joins
    const double base = std::floor(QDateTime::currentMSecsSinceEpoch() / 1000.0) + 600;
    std::vector<test::DecodedMovie> movies;
    for (int id = 1; id <= 3; ++id) {
        const fs::path movie = data / ("pelmarot-screenrecord-fixture-" + std::to_string(id) + ".mp4");
        test::RecordingRecipe recipe;
        recipe.width = 640;
        recipe.height = 360;
        recipe.frames = kFrames;
        recipe.recordingId = id;
        ASSERT_FALSE(test::writeRecording(movie, recipe));
        auto decoded = test::readMovie(movie);
        ASSERT_TRUE(decoded);
        movies.push_back(*decoded);
        auto clip = VideoClip::make(900 + id, movie, ScreenRecordingType::screen, base + (id - 1) * 7);
        clip->setLength(kFrames / 30.0);
        clip->setCompleted(true);
        fs::path sidecar = movie;
        sidecar.replace_extension("json");
        std::ofstream(sidecar) << clip->sidecarText();
    }

    // ---- The program, signed in through the URL scheme.
    QProcess program;
    program.setProcessEnvironment(profile.env());
    program.start(QStringLiteral(PELMAROT_BINARY), {});
    ASSERT_TRUE(program.waitForStarted(10000));
    const qint64 pid = program.processId();
    std::string programErrors;
    QObject::connect(&program, &QProcess::readyReadStandardError,
                     [&] { programErrors += program.readAllStandardError().toStdString(); });
    struct Stop {
        QProcess& p;
        ~Stop() {
            if (p.state() != QProcess::NotRunning) {
                p.kill();
                p.waitForFinished(10000);
            }
        }
    } stop{program};
    ASSERT_TRUE(logShows(profile, "[AppDelegate] Application did Finish Launch", kLaunch));

    TrayPopover tray(pid);
    ASSERT_TRUE(tray.waitForIcon());
    // The settings menu's "Sign in" opens the sign-in (no browser here).
    ASSERT_NO_FATAL_FAILURE(signInFromTheSettingsMenu(tray, layout, profile, backend,
                                                      "email=studio%40localhost&firstName=Stu&lastName=Dio"));

    // ---- Record a moment from the tray, then stop: the studio opens.
    std::optional<XWindow> studio;
    ASSERT_NO_FATAL_FAILURE(recordFromTheTray(tray, layout, profile, 2s, studio));
    raise(*studio);
    test::runMainLoopFor(1s);

    // The studio's recordings, as the program read them: ours follow its own.
    std::vector<VideoClipPtr> clips;
    for (const auto& e : fs::recursive_directory_iterator(data))
        if (e.path().extension() == ".json")
            if (auto clip = VideoClip::fromSidecarText(readText(e.path())); clip && clip->completed())
                clips.push_back(clip);
    std::stable_sort(clips.begin(), clips.end(), [](auto& a, auto& b) { return a->startTime() < b->startTime(); });
    ASSERT_EQ(clips.size(), 4u);
    ASSERT_EQ(clips[1]->startTime(), base);
    const ScreenLayout at = measureStudio(studio->frame.size(), clips, QSize(640, 360));
    const QPoint origin = studio->frame.topLeft();
    const QRect picture = at.picture.translated(origin);
    // The cursor is taken by its dot, below the trimmer: on the strip the
    // trimmer's handles take presses first.
    const int cursorY = origin.y() + at.timeline.y() + static_cast<int>(CursorView::lineHeight);
    const int stripLeft = origin.x() + at.timeline.x();
    const double width = at.timeline.width();
    auto cursorAt = [&](double time) {
        return QPoint(stripLeft + static_cast<int>(std::lround(at.model.cursorX(time, width).value_or(0))), cursorY);
    };
    // A drag lands where the cursor was plus the way the pointer went. The
    // cursor is first pushed against the strip's left end (x 5), so that the
    // second drag lands exactly: the time the studio hands the player is
    // known to the pixel.
    double headTime = clips[0]->startTime();  // the studio opens on the first recording's start
    auto seekByDrag = [&](double wanted) -> double {
        dragCursor(cursorAt(headTime), QPoint(stripLeft - 40, cursorY));
        test::runMainLoopFor(200ms);
        const int dx = static_cast<int>(std::lround(at.model.cursorX(wanted, width).value_or(5) - 5));
        dragCursor(QPoint(stripLeft + 5, cursorY), QPoint(stripLeft + 5 + dx, cursorY));
        const double landed = at.model.timeAt(TimelineModel::clampDragX(5 + dx, width), width).value_or(0);
        headTime = landed;
        return landed;
    };
    // The frame the studio shows for an absolute time (the player's lookup rule).
    auto frameFor = [&](double t, int* recording) {
        std::size_t k = 0;
        while (k < clips.size() && !(clips[k]->startTime() > t || t <= clips[k]->startTime() + clips[k]->length())) ++k;
        *recording = static_cast<int>(k);
        if (k == 0 || k >= clips.size()) return -1;
        const double rel = std::max(0.0, t - clips[k]->startTime());
        int expected = movies[k - 1].frames.front().frameNumber;
        for (const auto& f : movies[k - 1].frames)
            if (f.time <= rel + 1e-6) expected = f.frameNumber;
        return expected;
    };

    // ---- To the start of the first of ours, then play through both joins.
    {
        int k = 0;
        const int expected = frameFor(seekByDrag(base + 0.3), &k);
        ASSERT_EQ(k, 1);
        std::optional<Code> c;
        ASSERT_TRUE(test::runMainLoopUntil(
            [&] {
                c = codeOnScreen(picture);
                return c && c->recordingId == 1 && c->frameNumber == expected;
            },
            kStep))
            << "the drag did not show frame " << expected << " of the first recording: " << (c ? orderKey(*c) : -1);
    }
    xdotool({"mousemove", QString::number(picture.center().x()), QString::number(picture.center().y())});
    test::runMainLoopFor(300ms);
    ASSERT_TRUE(clickAt(origin + at.playButton));
    std::vector<std::optional<Code>> seen;
    QImage firstUnreadable;
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            QImage unreadable;
            seen.push_back(codeOnScreen(picture, &unreadable));
            if (!seen.back() && firstUnreadable.isNull()) {
                firstUnreadable = unreadable;
                savePicture(studio->frame, QStringLiteral("e2e_studio_playback_unreadable_window.png"));
            }
            return seen.back() && seen.back()->recordingId == 3 && seen.back()->frameNumber >= kFrames - 15;
        },
        90s))  // 15 s of media; the bound leaves room for a busy machine
        << "playback did not reach the third recording";
    long last = -1;
    int recordings = 0;
    for (const auto& c : seen) {
        if (!c) {
            const QString kept =
                QCoreApplication::applicationDirPath() + QStringLiteral("/e2e_studio_playback_unreadable.png");
            firstUnreadable.save(kept);
            FAIL() << "a picture on screen was blank or damaged after " << last << " (kept in " << kept.toStdString()
                   << "); the program's log ends:\n"
                   << tail(profile.log(), 40);
        }
        EXPECT_GE(orderKey(*c), last) << "playback went backwards";
        if (c->recordingId != last / 100000) ++recordings;
        last = orderKey(*c);
    }
    EXPECT_EQ(recordings, 3);
    // Each join told its sound gap.
    ASSERT_TRUE(logShows(profile, "[Player] Joined video 2 to 3")) << "no second join reported";
    static const std::regex joinLine(R"(\[Player\] Joined video (\d+) to (\d+): sound gap ([0-9.]+) ms)");
    const std::string log = profile.log();
    int joins = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), joinLine); it != std::sregex_iterator(); ++it) {
        ++joins;
        EXPECT_LE(std::stod((*it)[3]), 50.0) << (*it)[0];
    }
    EXPECT_GE(joins, 2);

    // ---- Playback stops at the end of the last recording; then the cursor
    // goes to random places in ours.
    test::runMainLoopFor(1500ms);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> which(1, 3);
    std::uniform_real_distribution<double> where(0.1, kFrames / 30.0 - 0.1);
    headTime = clips[3]->startTime() + kFrames / 30.0;  // near enough: the cursor is wide
    for (int i = 0; i < 50; ++i) {
        // Paused: the end reached stops playback; the studio's clock keeps the cursor on the play head.
        const double wanted = clips[which(rng)]->startTime() + where(rng);
        int k = 0;
        const int expected = frameFor(seekByDrag(wanted), &k);
        std::optional<Code> shown;
        EXPECT_TRUE(test::runMainLoopUntil(
            [&] {
                shown = codeOnScreen(picture);
                return shown && shown->recordingId == k && shown->frameNumber == expected;
            },
            kStep))
            << "seek " << i << " into recording " << k << " shows " << (shown ? orderKey(*shown) : -1)
            << ", expected frame " << expected;
        // The cursor stays where the drag left it, on the play head (the
        // studio's clock, once a second, puts it on the play head too).
        test::runMainLoopFor(200ms);
    }
    savePicture(studio->frame, QStringLiteral("e2e_studio_playback.png"));

    // ---- No player error, no GStreamer critical.
    program.kill();
    program.waitForFinished(10000);
    programErrors += program.readAllStandardError().toStdString();
    const std::string finalLog = profile.log();
    static const std::regex playerError(R"(\[(error|warning|critical)\][^\n]*\[Player\][^\n]*)");
    std::smatch m;
    EXPECT_FALSE(std::regex_search(finalLog, m, playerError)) << m.str();
    EXPECT_EQ(finalLog.find("Internal data stream error"), std::string::npos);
    EXPECT_EQ(programErrors.find("CRITICAL"), std::string::npos) << programErrors;
    EXPECT_EQ(programErrors.find("g_object_unref"), std::string::npos) << programErrors;
}

}  // namespace pm
