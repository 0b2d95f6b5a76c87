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

TEST(KeyPicturesDesktop, AFewChangesASecondMakeLongGroupsThatStillCutAndSeekToThePicture) {
    PrivateXServer server;
    ASSERT_TRUE(server.start("1920x1080x24")) << "Xvfb could not be started";
    ScopedDisplay display(server.name());
    Display* dpy = XOpenDisplay(server.name().c_str());
    ASSERT_NE(dpy, nullptr);
    const int scr = DefaultScreen(dpy);
    const Window win = XCreateSimpleWindow(dpy, RootWindow(dpy, scr), 0, 0, 1920, 1080, 0, 0, 0);
    XSetWindowAttributes attrs;
    attrs.override_redirect = True;
    XChangeWindowAttributes(dpy, win, CWOverrideRedirect, &attrs);
    XMapRaised(dpy, win);
    const GC gc = XCreateGC(dpy, win, 0, nullptr);
    // The code is drawn into a pixmap and copied in one request, so that no
    // grab sees half of it.
    const Pixmap code = XCreatePixmap(dpy, win, kBits * kBlock, kBlock, DefaultDepth(dpy, scr));
    const auto paint = [&](int n) {
        XSetForeground(dpy, gc, 0);
        XFillRectangle(dpy, code, gc, 0, 0, kBits * kBlock, kBlock);
        XSetForeground(dpy, gc, 0xFFFFFF);
        for (int i = 0; i < kBits; ++i)
            if ((n >> i) & 1) XFillRectangle(dpy, code, gc, i * kBlock, 0, kBlock, kBlock);
        XCopyArea(dpy, code, win, gc, 0, 0, kBits * kBlock, kBlock, kCodeX, kCodeY);
        XSync(dpy, False);
    };
    paint(0);

    const auto dir = std::filesystem::temp_directory_path() / ("pm-key-pictures-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "changes.mp4";
    SessionReports reports;
    ScreenInputSettings screen;
    screen.displayId = x11displays::primaryOutputId();
    screen.framesPerSecond = kFps;
    screen.showCursor = false;
    auto session = makeRecordingSession(screen, std::nullopt, reports);
    session->startRunning();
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

    XFreePixmap(dpy, code);
    XFreeGC(dpy, gc);
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace pm::test
