// A screen that changes a few times a second, recorded through x11grab: the
// recording holds a key picture at its start and then one each time the
// group since the last holds two seconds' worth of pictures at the asked
// rate, not one every two seconds (each key picture of a detailed screen
// costs as much as hundreds of its small changes). A stretch cut inside such
// groups is still exported picture for picture by the stream copy, and a seek
// inside one shows the picture of that moment.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Qt's headers (the movie source's pictures) before Xlib's, whose macros
// (Status, None, ...) would break them.
#include "media/capture/recorded_session.h"
#include "media/export/composition_export.h"
#include "media/playback/movie_source.h"
#include "platform/ffmpeg_compat.h"
#include "platform/x11/private_x_server.h"
#include "platform/x11/x11_displays.h"

#include <X11/Xlib.h>
#include <unistd.h>

namespace pm::test {
namespace {

using namespace std::chrono_literals;

// The screen shows the number of its change as 16 blocks of 32x32 pixels
// (white = 1), lowest bit first, at (64, 64).
constexpr int kCodeX = 64, kCodeY = 64, kBlock = 32, kBits = 16;
constexpr int kFps = 10;
constexpr auto kChangeEvery = 250ms;

template <typename Luma>
int readCode(Luma luma) {
    int code = 0;
    for (int i = 0; i < kBits; ++i)
        if (luma(kCodeX + i * kBlock + kBlock / 2, kCodeY + kBlock / 2) > 128) code |= 1 << i;
    return code;
}

int codeOf(const AVFrame& f) {
    return readCode([&](int x, int y) { return static_cast<int>(f.data[0][y * f.linesize[0] + x]); });
}

int codeOf(const QImage& image) {
    return readCode([&](int x, int y) { return qGray(image.pixel(x, y)); });
}

struct Picture {
    double time = 0;
    int code = 0;
    bool key = false;
};

// The pictures of a movie's video in order, with their codes and whether
// each is a key picture.
std::vector<Picture> picturesOf(const std::filesystem::path& file) {
    std::vector<Picture> pictures;
    forEachPicture(file, [&](const AVFrame& frame, double seconds) {
        pictures.push_back({seconds, codeOf(frame), ffmpeg::isKeyFrame(&frame)});
    });
    return pictures;
}

// The picture a movie shows at `t`: the last one at or before it.
const Picture& shownAt(const std::vector<Picture>& pictures, double t) {
    const Picture* shown = &pictures.front();
    for (const auto& p : pictures)
        if (p.time <= t + 1e-6) shown = &p;
    return *shown;
}

template <typename F>
bool waitFor(F done, std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// A private 1920x1080 X screen, black, showing a code drawn at (kCodeX,
// kCodeY) into a pixmap and copied in one request, so that no grab sees half
// of it.
class CodeScreen {
public:
    bool start() {
        if (!server_.start("1920x1080x24")) return false;
        display_.emplace(server_.name());
        dpy_ = XOpenDisplay(server_.name().c_str());
        if (!dpy_) return false;
        const int scr = DefaultScreen(dpy_);
        win_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, scr), 0, 0, 1920, 1080, 0, 0, 0);
        XSetWindowAttributes attrs;
        attrs.override_redirect = True;
        XChangeWindowAttributes(dpy_, win_, CWOverrideRedirect, &attrs);
        XMapRaised(dpy_, win_);
        gc_ = XCreateGC(dpy_, win_, 0, nullptr);
        code_ = XCreatePixmap(dpy_, win_, kBits * kBlock, kBlock, DefaultDepth(dpy_, scr));
        return true;
    }
    void paint(int n) {
        XSetForeground(dpy_, gc_, 0);
        XFillRectangle(dpy_, code_, gc_, 0, 0, kBits * kBlock, kBlock);
        XSetForeground(dpy_, gc_, 0xFFFFFF);
        for (int i = 0; i < kBits; ++i)
            if ((n >> i) & 1) XFillRectangle(dpy_, code_, gc_, i * kBlock, 0, kBlock, kBlock);
        XCopyArea(dpy_, code_, win_, gc_, 0, 0, kBits * kBlock, kBlock, kCodeX, kCodeY);
        XSync(dpy_, False);
    }
    ~CodeScreen() {
        if (!dpy_) return;
        XFreePixmap(dpy_, code_);
        XFreeGC(dpy_, gc_);
        XDestroyWindow(dpy_, win_);
        XCloseDisplay(dpy_);
    }

private:
    PrivateXServer server_;
    std::optional<ScopedDisplay> display_;
    Display* dpy_ = nullptr;
    Window win_ = 0;
    GC gc_{};
    Pixmap code_ = 0;
};

// A running session that records the screen at kFps, without the pointer.
auto runningSession(SessionReports& reports) {
    ScreenInputSettings screen;
    screen.displayId = x11displays::primaryOutputId();
    screen.framesPerSecond = kFps;
    screen.showCursor = false;
    auto session = makeRecordingSession(screen, std::nullopt, reports);
    session->startRunning();
    return session;
}

TEST(KeyPicturesDesktop, AFewChangesASecondMakeLongGroupsThatStillCutAndSeekToThePicture) {
    CodeScreen screenShown;
    ASSERT_TRUE(screenShown.start());
    const auto paint = [&](int n) { screenShown.paint(n); };
    paint(0);

    const auto dir = std::filesystem::temp_directory_path() / ("pm-key-pictures-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "changes.mp4";
    SessionReports reports;
    auto session = runningSession(reports);
    ASSERT_FALSE(session->startRecording(file).has_value());
    // Eight seconds of four changes a second.
    const auto start = std::chrono::steady_clock::now();
    for (int n = 1; n <= 32; ++n) {
        std::this_thread::sleep_until(start + n * kChangeEvery);
        paint(n);
    }
    session->stopRecording();
    session->stopRunning();
    ASSERT_TRUE(reports.waitFor(2));
    ASSERT_EQ(reports.items(), (std::vector<std::string>{"start:changes.mp4", "finish:changes.mp4"}));

    const auto recorded = picturesOf(file);
    ASSERT_GT(recorded.size(), 25u);
    // The groups of pictures: each whole one holds two seconds' worth (20 at
    // 10 a second) and lasts longer than two seconds. (Keyframes every two
    // seconds made groups of eight or nine pictures.)
    std::vector<std::size_t> keys;
    for (std::size_t i = 0; i < recorded.size(); ++i)
        if (recorded[i].key) keys.push_back(i);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), 0u);
    ASSERT_GE(keys.size(), 2u) << "a key picture after 20 pictures";
    for (std::size_t k = 1; k < keys.size(); ++k) {
        EXPECT_EQ(keys[k] - keys[k - 1], 20u) << "group " << k;
        EXPECT_GT(recorded[keys[k]].time - recorded[keys[k - 1]].time, 2.0) << "group " << k;
    }
    EXPECT_LE(keys.size(), 2u) << "8 s of four changes a second: a key picture at the start and one after 5 s";

    // A stretch from inside the first group to inside the second, exported
    // by the stream copy: the recording's pictures of the stretch, each at
    // its time less the stretch's start.
    const double from = recorded[keys[0] + 7].time + 0.03, to = recorded[keys[1] + 5].time + 0.03;
    CompositionDescription composition;
    composition.parts.push_back(
        {file, MediaTime::withSeconds(from), MediaTime::withSeconds(to - from), PartTransform{}});
    composition.renderWidth = 1920;
    composition.renderHeight = 1080;
    composition.frameDuration = MediaTime{1, kFps};
    ExportSettings settings;
    settings.allowedFolder = dir;
    const auto clip = dir / "clip.mp4";
    auto exportSession = std::make_shared<CompositionExportSession>(composition, clip, settings);
    exportSession->exportAsynchronously([] {});
    exportSession->waitUntilFinished();
    ASSERT_EQ(exportSession->status(), ExportStatus::completed)
        << (exportSession->error() ? exportSession->error()->description() : "");
    EXPECT_EQ(exportSession->pathTaken(), ExportPath::streamCopy);
    std::vector<std::pair<int, double>> want, got;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        const double next = i + 1 < recorded.size() ? recorded[i + 1].time : 1e9;
        if (recorded[i].time < to - 1e-3 && next > from + 1e-3)
            want.emplace_back(recorded[i].code, std::max(0.0, recorded[i].time - from));
    }
    for (const auto& p : picturesOf(clip)) got.emplace_back(p.code, p.time);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << "picture " << i;
        EXPECT_NEAR(got[i].second, want[i].second, 0.002) << "picture " << i;
    }

    // Seeks into the recording: the last picture of the first group (the
    // farthest from its key picture), one early in the second, the start.
    MovieSource source;
    source.open(file);
    for (const double t : {recorded[keys[1] - 1].time + 0.05, recorded[keys[1] + 2].time + 0.01, 0.0}) {
        source.seek(t);
        std::optional<MoviePicture> picture;
        ASSERT_TRUE(waitFor([&] { return (picture = source.takePicture(t)).has_value(); })) << "seek to " << t;
        EXPECT_EQ(codeOf(picture->image), shownAt(recorded, t).code) << "seek to " << t;
        EXPECT_NEAR(picture->time, shownAt(recorded, t).time, 0.002) << "seek to " << t;
    }
    source.close();

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// A running session that ended one recording records the next one after a
// pause of its own: the second file begins with a key picture and shows the
// changes made while it recorded, in order (the encoder that finished the
// first file is not the one that encodes the second).
TEST(KeyPicturesDesktop, ARecordingAfterAStoppedOneInTheSameSessionShowsItsOwnChanges) {
    CodeScreen screenShown;
    ASSERT_TRUE(screenShown.start());
    screenShown.paint(0);
    const auto dir = std::filesystem::temp_directory_path() / ("pm-key-pictures-again-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    SessionReports reports;
    auto session = runningSession(reports);
    int n = 0;
    const auto record = [&](const std::filesystem::path& file) {
        ASSERT_FALSE(session->startRecording(file).has_value());
        for (int k = 0; k < 6; ++k) {
            std::this_thread::sleep_for(kChangeEvery);
            screenShown.paint(++n);
        }
        std::this_thread::sleep_for(kChangeEvery);
        session->stopRecording();
    };
    record(dir / "first.mp4");
    // Nothing records for a while: the encoder of the first file is done.
    std::this_thread::sleep_for(1s);
    screenShown.paint(++n);
    record(dir / "second.mp4");
    session->stopRunning();
    ASSERT_TRUE(reports.waitFor(4));
    ASSERT_EQ(reports.items(), (std::vector<std::string>{"start:first.mp4", "finish:first.mp4", "start:second.mp4",
                                                         "finish:second.mp4"}));
    // The codes shown, each once (an unchanged screen may be written again).
    const auto codes = [](const std::vector<Picture>& pictures) {
        std::vector<int> c;
        for (const auto& p : pictures)
            if (c.empty() || c.back() != p.code) c.push_back(p.code);
        return c;
    };
    const auto second = picturesOf(dir / "second.mp4");
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(second.front().key);
    EXPECT_EQ(codes(second), (std::vector<int>{7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(codes(picturesOf(dir / "first.mp4")), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace pm::test
