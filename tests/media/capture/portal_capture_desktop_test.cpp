// The screen of a Wayland desktop through the ScreenCast portal and PipeWire,
// recorded by the same session, encoder and files as on X11. PipeWire and
// WirePlumber run for real; the portal is the tests' stand-in
// (fake_screencast_portal.cpp), whose screen turns red, green and blue, one
// second each. With PM_SCREENCAST_PORTAL=desktop they run on a real Wayland
// desktop and its portal (the test WaylandDesktop.PortalCapture), where a
// full-screen window of those colours (colour_window.cpp) is the screen.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media/capture/click_highlight.h"
#include "media/capture/portal_screencast.h"
#include "media/capture/recorded_session.h"
#include "media/capture/screen_overlay.h"
#include "platform/display_session.h"
#include "platform/input_watch.h"
#include "support/test_util.h"

namespace pm::test {
namespace {

using namespace std::chrono_literals;

enum class Colour { Red, Green, Blue, White, Other };

const char* nameOf(Colour c) {
    switch (c) {
        case Colour::Red: return "red";
        case Colour::Green: return "green";
        case Colour::Blue: return "blue";
        case Colour::White: return "white";
        case Colour::Other: return "other";
    }
    return "";
}

// The colour of a limited-range BT.601 pixel, or Other (black, grey, mixed).
Colour colourOf(int y, int u, int v) {
    struct Ref {
        Colour c;
        int y, u, v;
    };
    static const Ref refs[] = {{Colour::Red, 81, 90, 240},
                               {Colour::Green, 145, 54, 34},
                               {Colour::Blue, 41, 240, 110},
                               {Colour::White, 235, 128, 128}};
    for (const auto& r : refs)
        if (std::abs(y - r.y) <= 24 && std::abs(u - r.u) <= 24 && std::abs(v - r.v) <= 24) return r.c;
    return Colour::Other;
}

struct Picture {
    double pts = 0;
    Colour colour = Colour::Other;  // at the centre
    Colour marked = Colour::Other;  // at the point asked for
};

struct Point {
    int x = 0, y = 0;
};

struct Decoded {
    bool opened = false;
    int width = 0, height = 0;
    double duration = 0;  // the last picture's end
    std::vector<Picture> pictures;
};

// Every picture of the file's video, with the colour of its centre and of
// the point `mark`.
Decoded decode(const std::filesystem::path& file, Point mark = {0, 0}) {
    Decoded d;
    const VideoRead read = forEachPicture(file, [&d, mark](const AVFrame& frame, double seconds) {
        const auto colourAt = [&frame](int x, int y) {
            return colourOf(frame.data[0][y * frame.linesize[0] + x],
                            frame.data[1][(y / 2) * frame.linesize[1] + x / 2],
                            frame.data[2][(y / 2) * frame.linesize[2] + x / 2]);
        };
        d.pictures.push_back({seconds, colourAt(frame.width / 2, frame.height / 2), colourAt(mark.x, mark.y)});
    });
    d.opened = read.opened;
    d.width = read.width;
    d.height = read.height;
    d.duration = read.end;
    return d;
}

struct Run {
    Colour colour;
    double start, end;
};

// Consecutive pictures of one colour, each lasting until the next picture.
std::vector<Run> runsOf(const Decoded& d) {
    std::vector<Run> runs;
    for (std::size_t i = 0; i < d.pictures.size(); ++i) {
        const auto& p = d.pictures[i];
        const double end = i + 1 < d.pictures.size() ? d.pictures[i + 1].pts : d.duration;
        if (!runs.empty() && runs.back().colour == p.colour)
            runs.back().end = end;
        else
            runs.push_back({p.colour, p.pts, end});
    }
    return runs;
}

int run(const std::string& command) { return std::system(command.c_str()); }

class PortalCaptureDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (run("command -v pipewire >/dev/null && command -v wireplumber >/dev/null") != 0)
            GTEST_SKIP() << "pipewire and wireplumber are not installed";
        dir_ = makeTempDir("screencast");
        // The restore token goes to a configuration folder of this test's own.
        if (const char* config = std::getenv("XDG_CONFIG_HOME")) savedConfig_ = config;
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        DisplaySession wayland;
        wayland.kind = SessionKind::Wayland;
        wayland.onXWayland = true;
        wayland.capture = CaptureMethod::Portal;
        setCurrentDisplaySession(wayland);
        // PM_SCREENCAST_PORTAL=desktop: the desktop's own PipeWire and portal,
        // sharing a window of the stand-in screen's colours.
        if (onRealDesktop()) {
            showColourWindow();
            return;
        }
        ASSERT_EQ(run(std::string("bash ") + PM_SCREENCAST_DESKTOP_SCRIPT + " start " + (dir_ / "services").string() +
                      " " + PM_FAKE_SCREENCAST_PORTAL),
                  0)
            << test::fileText(dir_ / "services" / "portal.err");
        started_ = true;
    }
    void TearDown() override {
        DisplaySession x11;
        x11.kind = SessionKind::X11;
        setCurrentDisplaySession(x11);
        if (started_)
            run(std::string("bash ") + PM_SCREENCAST_DESKTOP_SCRIPT + " stop " + (dir_ / "services").string());
        if (colourWindow_ > 0) {
            ::kill(colourWindow_, SIGTERM);
            ::waitpid(colourWindow_, nullptr, 0);
        }
    }
    static bool onRealDesktop() {
        const char* which = std::getenv("PM_SCREENCAST_PORTAL");
        return which && std::string(which) == "desktop";
    }
    // Starts the colour window on the Wayland desktop and waits until it is
    // on the screen.
    void showColourWindow() {
        ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "no Wayland desktop";
        const auto said = dir_ / "colour-window.out";
        colourWindow_ = ::fork();
        ASSERT_GE(colourWindow_, 0);
        if (colourWindow_ == 0) {
            if (std::freopen(said.c_str(), "w", stdout) == nullptr) std::_Exit(127);
            setenv("QT_QPA_PLATFORM", "wayland", 1);
            ::execl(PM_COLOUR_WINDOW, PM_COLOUR_WINDOW, static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        for (int i = 0; i < 100 && test::fileText(said).find("shown") == std::string::npos; ++i)
            std::this_thread::sleep_for(100ms);
        ASSERT_NE(test::fileText(said).find("shown"), std::string::npos) << "the colour window did not show";
    }
    std::string portalLog() { return test::fileText(dir_ / "services" / "portal.log"); }

    std::filesystem::path dir_;
    std::optional<std::string> savedConfig_;
    bool started_ = false;
    pid_t colourWindow_ = -1;
};

// How many times `line` stands in the stand-in portal's log.
std::size_t linesIn(const std::string& log, const std::string& line) {
    std::size_t n = 0;
    for (auto at = log.find(line + "\n"); at != std::string::npos; at = log.find(line + "\n", at + 1))
        n += at == 0 || log[at - 1] == '\n';
    return n;
}

// The portal's failures are told by their descriptions.
SessionReports portalReports() {
    return SessionReports([](const CaptureError& e) { return e.description; });
}

// A session of the shared screen at 30 pictures a second (with `mic`'s sound).
std::unique_ptr<CaptureSession> portalSession(SessionReports& finished,
                                              const std::optional<CaptureDevice>& mic = std::nullopt) {
    ScreenInputSettings screen;
    screen.framesPerSecond = 30;
    return makeRecordingSession(screen, mic, finished);
}

// The wall clock in seconds since 1970 (the session stamps files with it).
double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// This process's CPU time (the session's threads and PipeWire's), seconds.
double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool waitActive(CaptureSession& s) {
    for (int i = 0; i < 100 && !s.isVideoConnectionActive(); ++i) std::this_thread::sleep_for(100ms);
    return s.isVideoConnectionActive();
}

// Five seconds of a screen that changes colour every second: the file shows
// the colours in their order, each for its second, never black; it lasts the
// recorded time, and its frame slots are those of the asked rate.
TEST_F(PortalCaptureDesktop, RecordsTheSharedScreensColoursForTheRecordedTime) {
    SessionReports finished = portalReports();
    auto session = portalSession(finished);
    session->startRunning();
    ASSERT_TRUE(session->hasVideoConnection()) << portalLog();
    ASSERT_TRUE(waitActive(*session)) << "no picture came through PipeWire";
    const auto file = dir_ / "wayland.mp4";
    const double cpuBefore = processCpuSeconds();
    ASSERT_FALSE(session->startRecording(file).has_value());
    std::this_thread::sleep_for(5s);
    const double stopAfter = wallSeconds();
    const double cpuPerSecond = (processCpuSeconds() - cpuBefore) / 5.0;
    session->stopRecording();
    const double stopBefore = wallSeconds();
    session->stopRunning();
    ASSERT_TRUE(finished.waitFor(2, 20s));
    EXPECT_EQ(finished.items(), (std::vector<std::string>{"start:wayland.mp4", "finish:wayland.mp4"}));
    const auto stats = session->statistics();

    const Decoded d = decode(file);
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d.width, 1920);
    EXPECT_EQ(d.height, 1080);
    // The file lasts from the moment the session gave it to the stop, less
    // a last stretch with no picture taken (a starved grab thread on a busy
    // machine).
    const auto start = session->fileStartTime(file);
    ASSERT_TRUE(start);
    constexpr double kFrame = 1.0 / 30;
    const double gap = std::max(kFrame, static_cast<double>(stats.longestGapUs) / 1e6);
    // At worst the lost slots all fell at the end, and the stop came up to a
    // slot after the last grab the file counts.
    EXPECT_GE(d.duration, stopAfter - *start - std::max(gap, static_cast<double>(stats.framesLost) * kFrame) - kFrame);
    EXPECT_LE(d.duration, stopBefore - *start + kFrame);
    const auto runs = runsOf(d);
    std::string seen;
    for (const auto& r : runs) {
        char span[48];
        std::snprintf(span, sizeof span, " %.2f-%.2f ", r.start, r.end);
        seen += nameOf(r.colour) + std::string(span);
    }
    // Never black, never anything but the screen's colours, in their order.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        ASSERT_NE(runs[i].colour, Colour::Other) << seen;
        if (i > 0) {
            EXPECT_EQ(static_cast<int>(runs[i].colour), (static_cast<int>(runs[i - 1].colour) + 1) % 3) << seen;
        }
    }
    // A change a second: five or six colours in five seconds, the middle
    // ones a second long (the median: on a busy machine the stand-in screen
    // itself may send a change late).
    EXPECT_GE(runs.size(), 5u) << seen;
    EXPECT_LE(runs.size(), 7u) << seen;
    std::vector<double> lengths;
    for (std::size_t i = 1; i + 1 < runs.size(); ++i) lengths.push_back(runs[i].end - runs[i].start);
    std::sort(lengths.begin(), lengths.end());
    ASSERT_FALSE(lengths.empty());
    EXPECT_NEAR(lengths[lengths.size() / 2], 1.0, 0.25) << seen;
    // Frame slots: the asked rate over the recorded time, each slot with a
    // picture, an unchanged screen or counted lost. How many are lost depends
    // on the machine's load; the recording benchmark measures it.
    EXPECT_NEAR(static_cast<double>(stats.frameSlots), (stopAfter - *start) * 30, 2.0);
    EXPECT_EQ(stats.framesWritten + stats.framesUnchanged + stats.framesLost, stats.frameSlots);
    EXPECT_EQ(stats.framesEncoded, static_cast<std::int64_t>(d.pictures.size()));
    RecordProperty("frameSlots", std::to_string(stats.frameSlots));
    RecordProperty("framesLost", std::to_string(stats.framesLost));
    RecordProperty("framesWritten", std::to_string(stats.framesWritten));
    std::printf(
        "wayland capture: %.2f CPU s/s, %.2f s, %lld slots, %lld written, %lld lost, %lld unchanged, runs: %s\n",
        cpuPerSecond, d.duration, static_cast<long long>(stats.frameSlots), static_cast<long long>(stats.framesWritten),
        static_cast<long long>(stats.framesLost), static_cast<long long>(stats.framesUnchanged), seen.c_str());
}

// The user's drawings, laid into the pictures in the capture: the recording
// shows them at their place over the screen's changing colours, whatever the
// compositor shows of the drawing window; once they are gone, so are they
// from the pictures.
TEST_F(PortalCaptureDesktop, TheDrawingsAreInTheRecordedPicturesAtTheirPlace) {
    // A white square of 200 by 200 pixels at (300, 200), as the drawing side
    // publishes it.
    auto square = std::make_shared<OverlayImage>();
    square->x = 300;
    square->y = 200;
    square->width = 200;
    square->height = 200;
    square->pixels.assign(200 * 200, 0xffffffffu);
    ScreenOverlay& overlay = *desktopScreenOverlay();
    struct Clear {
        ~Clear() { desktopScreenOverlay()->clear(); }
    } clearAtEnd;

    SessionReports finished = portalReports();
    auto session = portalSession(finished);
    session->startRunning();
    ASSERT_TRUE(session->hasVideoConnection()) << portalLog();
    ASSERT_TRUE(waitActive(*session)) << "no picture came through PipeWire";
    // The capture lays drawings in, at the size of its pictures: the
    // connection is active from its first picture on, so by now the grab
    // thread runs and has told the overlay that picture's size.
    EXPECT_TRUE(overlay.capturing());
    EXPECT_EQ(overlay.pictureWidth(), 1920);
    EXPECT_EQ(overlay.pictureHeight(), 1080);
    overlay.set(square);
    const auto drawn = dir_ / "drawn.mp4";
    ASSERT_FALSE(session->startRecording(drawn).has_value());
    std::this_thread::sleep_for(2500ms);
    session->stopRecording();
    ASSERT_TRUE(finished.waitFor(2));
    overlay.clear();
    // A picture grabbed less than a frame slot before a recording starts
    // opens it: the last one with the drawing must be older than that.
    std::this_thread::sleep_for(200ms);
    const auto clean = dir_ / "clean.mp4";
    ASSERT_FALSE(session->startRecording(clean).has_value());
    std::this_thread::sleep_for(1500ms);
    session->stopRunning();
    ASSERT_TRUE(finished.waitFor(4));
    EXPECT_FALSE(overlay.capturing());

    const Point inside{400, 300};
    const Decoded withDrawing = decode(drawn, inside);
    ASSERT_TRUE(withDrawing.opened);
    // Pictures enough to see the screen change under the drawing. Not every
    // slot's: on a busy machine the recorder drops what its encoder cannot
    // take (a run beside the whole suite kept 27 of 75); how many slots a
    // recording keeps is the recording test's to judge.
    ASSERT_GE(withDrawing.pictures.size(), 15u);
    std::set<Colour> screenColours;
    for (const auto& p : withDrawing.pictures) {
        ASSERT_EQ(p.marked, Colour::White) << "at " << p.pts << " s";
        ASSERT_NE(p.colour, Colour::Other) << "at " << p.pts << " s";
        screenColours.insert(p.colour);
    }
    EXPECT_GE(screenColours.size(), 2u);  // the screen changed under the drawing
    const Decoded without = decode(clean, inside);
    ASSERT_TRUE(without.opened);
    ASSERT_FALSE(without.pictures.empty());
    for (const auto& p : without.pictures) {
        ASSERT_NE(p.marked, Colour::White) << "at " << p.pts << " s";
        ASSERT_NE(p.marked, Colour::Other) << "at " << p.pts << " s";
    }
}

// Where each stream of a file ends by its packets (seconds; -1: none).
struct StreamEnds {
    double video = -1, audio = -1;
};
StreamEnds streamEnds(const std::filesystem::path& file) {
    StreamEnds ends;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) return ends;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        const AVStream* st = fmt->streams[pkt->stream_index];
        const double end = static_cast<double>(pkt->pts + pkt->duration) * av_q2d(st->time_base);
        double& e = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? ends.video : ends.audio;
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO || st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            e = std::max(e, end);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return ends;
}

// The stand-in portal holding its pictures back until the test lets them go
// (PM_FAKE_SCREEN_HOLD, read by the portal the fixture starts), as a real
// one may until the screen changes.
class HeldPortalCapture : public PortalCaptureDesktop {
protected:
    void SetUp() override {
        if (onRealDesktop()) GTEST_SKIP() << "a real portal's pictures cannot be held back";
        release_ = makeTempDir("held") / "release-pictures";
        setenv("PM_FAKE_SCREEN_HOLD", release_.c_str(), 1);
        PortalCaptureDesktop::SetUp();
        unsetenv("PM_FAKE_SCREEN_HOLD");
    }
    void releasePictures() { std::ofstream(release_).put('\n'); }
    std::filesystem::path release_;
};

// The video connection counts as active from the stream's first picture on,
// not from its opening.
TEST_F(HeldPortalCapture, TheConnectionIsActiveFromTheFirstPictureOn) {
    SessionReports finished = portalReports();
    auto session = portalSession(finished);
    session->startRunning();
    ASSERT_TRUE(session->hasVideoConnection()) << portalLog();
    EXPECT_FALSE(session->isVideoConnectionActive()) << "active with the stream open but no picture yet";
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(session->isVideoConnectionActive()) << "active before the first picture";
    releasePictures();
    EXPECT_TRUE(waitActive(*session)) << "no picture came through PipeWire once let go";
    session->stopRunning();
    EXPECT_FALSE(session->isVideoConnectionActive());
}

// A recording that begins while the share sends no picture yet (a busy
// machine, a portal that sends none until the screen changes): the file
// begins with its first picture, two seconds later. Its start time is that
// picture's, its length and its sound run from there to the stop, and its
// first picture stands at zero for nothing before it.
TEST_F(HeldPortalCapture, AFileBeginsWithItsLateFirstPicture) {
    SessionReports reports = portalReports();
    const auto mic = audioDeviceWithUniqueID("ci_sink.monitor");
    auto session = portalSession(reports, mic);
    session->startRunning();
    ASSERT_TRUE(session->hasVideoConnection()) << portalLog();
    const auto file = dir_ / "late.mp4";
    ASSERT_FALSE(session->startRecording(file).has_value());
    const double askedAt = wallSeconds();
    std::this_thread::sleep_for(2s);
    const double releasedAt = wallSeconds();
    releasePictures();
    ASSERT_TRUE(waitActive(*session)) << "no picture came through PipeWire once let go";
    std::this_thread::sleep_for(2s);
    const double stopAt = wallSeconds();
    session->stopRecording();
    session->stopRunning();
    ASSERT_TRUE(reports.waitFor(2, 20s));

    const auto start = session->fileStartTime(file);
    ASSERT_TRUE(start);
    // The picture reaches the program a moment after it is let go.
    EXPECT_GE(*start, releasedAt - 0.05) << "the file is dated " << releasedAt - *start
                                         << " s before its first picture";
    EXPECT_LT(*start, releasedAt + 1.0);
    const Decoded d = decode(file);
    ASSERT_TRUE(d.opened);
    ASSERT_FALSE(d.pictures.empty());
    EXPECT_EQ(d.pictures.front().pts, 0.0);
    EXPECT_NE(d.pictures.front().colour, Colour::Other);
    EXPECT_NEAR(d.duration, stopAt - *start, 0.3) << "asked " << stopAt - askedAt << " s before the stop";
    if (mic) {
        const StreamEnds ends = streamEnds(file);
        EXPECT_NEAR(ends.audio, ends.video, 0.2) << "the sound does not begin with the pictures";
    } else {
        std::printf("no test microphone (ci_sink.monitor): the sound is not checked\n");
    }
}

// The stand-in portal ending the share when the test says (PM_FAKE_SCREEN_CLOSE),
// as GNOME does when its user stops the sharing from the top bar.
class EndedPortalCapture : public PortalCaptureDesktop {
protected:
    void SetUp() override {
        if (onRealDesktop()) GTEST_SKIP() << "the stand-in portal's scenario";
        close_ = makeTempDir("ended") / "end-share";
        setenv("PM_FAKE_SCREEN_CLOSE", close_.c_str(), 1);
        PortalCaptureDesktop::SetUp();
        unsetenv("PM_FAKE_SCREEN_CLOSE");
    }
    void endShare() { std::ofstream(close_).put('\n'); }
    std::filesystem::path close_;
};

// The desktop ends the share two seconds into a recording: the session's
// client hears it once, no picture stands for the screen after it (the file's
// last picture is from before the end, and the slots after it are not
// counted as written), and the connection is no longer active.
TEST_F(EndedPortalCapture, TheDesktopEndingTheShareEndsThePicturesAndIsReported) {
    SessionReports reports = portalReports();
    auto session = portalSession(reports);
    session->startRunning();
    ASSERT_TRUE(session->hasVideoConnection()) << portalLog();
    ASSERT_TRUE(waitActive(*session)) << "no picture came through PipeWire";
    const auto file = dir_ / "ended.mp4";
    ASSERT_FALSE(session->startRecording(file).has_value());
    std::this_thread::sleep_for(2s);
    const double endedAt = wallSeconds();
    endShare();
    ASSERT_TRUE(reports.waitFor(1, 10s)) << portalLog();
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(session->isVideoConnectionActive());
    const double stopAt = wallSeconds();
    session->stopRecording();
    session->stopRunning();
    ASSERT_TRUE(reports.waitFor(3, 20s));
    const auto items = reports.items();
    EXPECT_EQ(std::count(items.begin(), items.end(), "runtime:The desktop stopped sharing the screen."), 1)
        << ::testing::PrintToString(items);
    EXPECT_EQ(
        std::count_if(items.begin(), items.end(), [](const std::string& i) { return i.rfind("runtime:", 0) == 0; }), 1)
        << ::testing::PrintToString(items);
    EXPECT_NE(portalLog().find("Closed"), std::string::npos);

    const auto start = session->fileStartTime(file);
    ASSERT_TRUE(start);
    const Decoded d = decode(file);
    ASSERT_TRUE(d.opened);
    ASSERT_FALSE(d.pictures.empty());
    // Half a second for the signal to travel on a busy machine.
    EXPECT_LT(d.pictures.back().pts, endedAt - *start + 0.5) << "a picture of the ended share was written";
    const auto stats = session->statistics();
    constexpr double kFps = 30;
    EXPECT_LE(static_cast<double>(stats.framesWritten + stats.framesUnchanged), (endedAt - *start + 0.5) * kFps)
        << "slots after the end counted as written: " << stats.framesWritten << " written, " << stats.framesUnchanged
        << " unchanged of " << stats.frameSlots;
    // The stream stood still from the end on: the file ends there, and
    // the time until the stop is neither pictures nor lost slots in it.
    EXPECT_LT(d.duration, endedAt - *start + 0.5) << "the file goes on after the share ended";
    EXPECT_LT(static_cast<double>(stats.frameSlots), (endedAt - *start + 0.5) * kFps);
    std::printf("the share ended at %.2f s, stopped at %.2f s; the file ends at %.2f s\n", endedAt - *start,
                stopAt - *start, d.duration);
}

// The stand-in portal pausing the screen's stream for good when the test
// says (PM_FAKE_SCREEN_PAUSE), with no Closed signal.
class PausedPortalCapture : public PortalCaptureDesktop {
protected:
    void SetUp() override {
        if (onRealDesktop()) GTEST_SKIP() << "the stand-in portal's scenario";
        pause_ = makeTempDir("paused") / "pause-share";
        setenv("PM_FAKE_SCREEN_PAUSE", pause_.c_str(), 1);
        PortalCaptureDesktop::SetUp();
        unsetenv("PM_FAKE_SCREEN_PAUSE");
    }
    void pauseShare() { std::ofstream(pause_).put('\n'); }
    std::filesystem::path pause_;
};

// The desktop pauses the share two seconds into a recording and never
// resumes it: after the wait for it (three seconds) the share counts as
// ended, and the file ends where the stream paused: its last picture, its
// sound and its length. (The wait was a still picture with its sound at
// the file's end, which the sidecar's length, read from the file, counted.)
TEST_F(PausedPortalCapture, AShareThatStaysPausedEndsTheFileWhereItPaused) {
    SessionReports reports = portalReports();
    const auto mic = audioDeviceWithUniqueID("ci_sink.monitor");
    auto session = portalSession(reports, mic);
    session->startRunning();
    ASSERT_TRUE(session->hasVideoConnection()) << portalLog();
    ASSERT_TRUE(waitActive(*session)) << "no picture came through PipeWire";
    const auto file = dir_ / "paused.mp4";
    ASSERT_FALSE(session->startRecording(file).has_value());
    std::this_thread::sleep_for(2s);
    const double pausedAt = wallSeconds();
    pauseShare();
    const std::string said = "runtime:The desktop paused the screen sharing and did not resume it.";
    bool ended = false;
    for (int i = 0; i < 150 && !ended; ++i) {
        const auto items = reports.items();
        ended = std::count(items.begin(), items.end(), said) > 0;
        if (!ended) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(ended) << ::testing::PrintToString(reports.items()) << portalLog();
    const double endedAt = wallSeconds();
    EXPECT_GE(endedAt - pausedAt, 2.5) << "the share counted as ended before its wait";
    std::this_thread::sleep_for(1s);  // the application's stop comes a moment later
    session->stopRecording();
    session->stopRunning();
    bool finished = false;
    for (int i = 0; i < 200 && !finished; ++i) {
        const auto items = reports.items();
        finished =
            std::any_of(items.begin(), items.end(), [](const std::string& i) { return i.rfind("finish:", 0) == 0; });
        if (!finished) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(finished) << ::testing::PrintToString(reports.items());

    const auto start = session->fileStartTime(file);
    ASSERT_TRUE(start);
    const double pausedIn = pausedAt - *start;
    const Decoded d = decode(file);
    ASSERT_TRUE(d.opened);
    ASSERT_FALSE(d.pictures.empty());
    std::printf("paused at %.2f s; last picture at %.2f s, the file ends at %.2f s\n", pausedIn, d.pictures.back().pts,
                d.duration);
    // Half a second for the pause to reach the stream on a busy machine.
    EXPECT_LT(d.duration, pausedIn + 0.5) << "the wait for the stream stands at the file's end";
    EXPECT_GT(d.duration, pausedIn - 0.5) << "the file lost what was shown before the pause";
    const StreamEnds ends = streamEnds(file);
    EXPECT_LT(ends.video, pausedIn + 0.5);
    if (mic) {
        ASSERT_GT(ends.audio, 0) << "no sound recorded";
        EXPECT_LT(ends.audio, pausedIn + 0.5) << "the sound of the wait stands at the file's end";
        EXPECT_GT(ends.audio, pausedIn - 0.5);
    } else {
        std::printf("no test microphone (ci_sink.monitor): the sound is not checked\n");
    }
}

// The stand-in portal sharing the second of two monitors side by side
// (PM_FAKE_SCREEN_PLACE), whose top-left corner is at (1920, 0) of the
// desktop, as GNOME's portal says it.
class SecondMonitorPortal : public PortalCaptureDesktop {
protected:
    void SetUp() override {
        if (onRealDesktop()) GTEST_SKIP() << "the stand-in portal's scenario";
        setenv("PM_FAKE_SCREEN_PLACE", "1920,0", 1);
        PortalCaptureDesktop::SetUp();
        unsetenv("PM_FAKE_SCREEN_PLACE");
    }
};

// The desktop's presses as the test makes them, in the desktop's
// coordinates (as the X server of XWayland tells them).
class PressingWatch final : public InputWatch {
public:
    std::unique_ptr<Watching> watchButtonPresses(std::function<void(const PointerPress&)> onPress) override {
        std::lock_guard lock(mutex_);
        onPress_ = std::move(onPress);
        return std::make_unique<Watching>();
    }
    void press(int x, int y) {
        std::lock_guard lock(mutex_);
        if (onPress_) onPress_({x, y});
    }

private:
    std::mutex mutex_;
    std::function<void(const PointerPress&)> onPress_;
};

// A click on each monitor while the second one is recorded: the one on the
// second monitor leaves its ring where it was on that monitor, the one on
// the first leaves none (it was on a screen the recording does not show).
TEST_F(SecondMonitorPortal, AClickLeavesItsRingOnlyWhereItWasOnTheSharedMonitor) {
    auto watch = std::make_shared<PressingWatch>();
    const auto sessions = makeFfmpegCaptureSessions({std::make_shared<ScreenOverlay>(), watch});
    auto session = sessions->makeSession();
    ScreenInputSettings screen;
    screen.framesPerSecond = 30;
    screen.showCursor = false;
    screen.highlightClicks = true;
    ASSERT_TRUE(session->addScreenInput(screen));
    ASSERT_TRUE(session->addMovieFileOutput(MovieOutputSettings{}));
    SessionReports reports = portalReports();
    session->setOutputCallbacks(reports.callbacks());
    session->startRunning();
    ASSERT_TRUE(session->hasVideoConnection()) << portalLog();
    ASSERT_TRUE(waitActive(*session)) << "no picture came through PipeWire";
    const auto file = dir_ / "clicks.mp4";
    ASSERT_FALSE(session->startRecording(file).has_value());
    std::this_thread::sleep_for(500ms);
    const Point onFirst{350, 700}, onSecond{800, 500};  // each in its own monitor's pixels
    watch->press(onFirst.x, onFirst.y);
    watch->press(1920 + onSecond.x, onSecond.y);
    std::this_thread::sleep_for(1500ms);
    session->stopRunning();
    ASSERT_TRUE(reports.waitFor(2, 20s));

    // On the ring (inside its outer edge), right of each click's place.
    const int ring = capture_detail::ClickHighlightStyle{}.outerRadius - 3;
    const auto ringed = [&](Point p) {
        const Decoded d = decode(file, {p.x + ring, p.y});
        EXPECT_TRUE(d.opened);
        EXPECT_GE(d.pictures.size(), 15u);
        int shown = 0;
        for (const auto& pic : d.pictures) shown += pic.marked == Colour::Other;  // neither red, green nor blue
        return shown;
    };
    // Not every picture of the ring's half second: a busy machine's encoder
    // leaves some out (the click test on X11 asks for one too).
    EXPECT_GE(ringed(onSecond), 1) << "the click on the shared monitor left no ring where it was";
    EXPECT_EQ(ringed(onFirst), 0) << "the click on the other monitor left a ring on the shared one";
}

// The stand-in portal answering Start as the user's Cancel, or as a portal
// that cannot share (PM_FAKE_SCREEN_START).
class RefusingPortal : public PortalCaptureDesktop {
protected:
    void SetUpWith(const char* answer) {
        setenv("PM_FAKE_SCREEN_START", answer, 1);
        PortalCaptureDesktop::SetUp();
        unsetenv("PM_FAKE_SCREEN_START");
    }
    void SetUp() override {
        if (onRealDesktop()) GTEST_SKIP() << "the stand-in portal's scenario";
    }
    void restart(const char* answer) {
        if (started_) {
            run(std::string("bash ") + PM_SCREENCAST_DESKTOP_SCRIPT + " stop " + (dir_ / "services").string());
            started_ = false;
        }
        SetUpWith(answer);
    }
};

// The desktop's answer at the start is the session's screen refusal, asked
// once: the user's Cancel as such, and a portal's failure with what failed,
// which the popover keeps in view. A "cancelled" that comes before any
// dialog could have been seen is the desktop's doing, and the popover says
// so; a later one, the user's or the desktop's, says it was cancelled and
// that Record asks again. Nothing is reported as a failure of the running
// capture.
TEST_F(RefusingPortal, TheDesktopsAnswerIsTheSessionsRefusalAskedOnce) {
    struct Case {
        const char* answer;
        int code;
        std::string description;
        std::string shareProblem;
    };
    const std::string failed =
        "the desktop portal could not start sharing the screen (it answered with an error and gave no reason)";
    const std::string cancelledWord = "Screen sharing was cancelled \u2014 Record asks again.";
    const std::vector<Case> cases = {
        {"cancel", capture_codes::kScreenShareCancelled, "The screen sharing was cancelled.",
         "The desktop closed screen sharing without asking."},
        // A desktop slow to cancel with no dialog shown (GNOME's portal took
        // 1.6-4.7 s on a loaded machine), and the user's Cancel in a dialog:
        // told apart by nothing the program sees, both say what happened.
        {"cancel:800", capture_codes::kScreenShareCancelled, "The screen sharing was cancelled.", cancelledWord},
        {"cancel:1500", capture_codes::kScreenShareCancelled, "The screen sharing was cancelled.", cancelledWord},
        {"fail", capture_codes::kScreenShareFailed, "The screen cannot be shared: " + failed + ".",
         "The last recording did not start: " + failed + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        ASSERT_NO_FATAL_FAILURE(restart(c.answer));
        setScreenShareProblem("stale");
        SessionReports reports = portalReports();
        auto session = portalSession(reports);
        session->startRunning();
        EXPECT_FALSE(session->hasVideoConnection());
        const auto refusal = session->screenRefusal();
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->code, c.code);
        EXPECT_EQ(refusal->description, c.description);
        EXPECT_EQ(screenShareProblem(), c.shareProblem);
        session->stopRunning();
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(reports.items().empty()) << ::testing::PrintToString(reports.items());
        const std::string log = portalLog();
        EXPECT_EQ(linesIn(log, "Start"), 1u) << log;
        // The refused start's session is not left open.
        EXPECT_EQ(linesIn(log, "Session.Close"), 1u) << log;
    }
    setScreenShareProblem({});
}

// Whether `done` holds within `timeout`, looked at every 50 ms.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The stand-in portal's dialog, open until the user's Share a minute after
// Start.
class DialogPortal : public PortalCaptureDesktop {
protected:
    void SetUp() override {
        if (onRealDesktop()) GTEST_SKIP() << "the stand-in portal's scenario";
        setenv("PM_FAKE_SCREEN_START", "share:60000", 1);
        PortalCaptureDesktop::SetUp();
        unsetenv("PM_FAKE_SCREEN_START");
    }
};

// The recording stopped while the desktop's dialog is open: the start ends
// without the user's answer, the dialog's request and the session are
// closed (the dialog goes, and a Share pressed in it would share nothing),
// no remote is opened, and nothing is said under the record button. A
// start after it asks nothing.
TEST_F(DialogPortal, ACancelledStartClosesTheDialogsRequestAndTheSession) {
    setScreenShareProblem("stale");
    SessionReports reports = portalReports();
    auto session = portalSession(reports);
    std::atomic<bool> returned{false};
    std::thread starting([&] {
        session->startRunning();
        returned = true;
    });
    const bool asked = waitFor([&] { return portalLog().find("Start\n") != std::string::npos; }, 10s);
    session->cancelStart();
    const bool ended = waitFor([&] { return returned.load(); }, 20s);
    starting.join();
    ASSERT_TRUE(asked) << portalLog();
    EXPECT_TRUE(ended) << "the start waited for the dialog's answer";
    EXPECT_TRUE(waitFor(
        [&] {
            const std::string log = portalLog();
            return log.find("Request.Close\n") != std::string::npos && log.find("Session.Close\n") != std::string::npos;
        },
        10s))
        << portalLog();
    EXPECT_EQ(portalLog().find("OpenPipeWireRemote"), std::string::npos) << portalLog();
    EXPECT_FALSE(session->hasVideoConnection());
    const auto refusal = session->screenRefusal();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code, capture_codes::kScreenShareCancelled);
    EXPECT_EQ(screenShareProblem(), "");
    session->stopRunning();

    session->startRunning();
    EXPECT_FALSE(session->hasVideoConnection());
    session->stopRunning();
    const std::string log = portalLog();
    EXPECT_EQ(linesIn(log, "Start"), 1u) << log;
    EXPECT_EQ(linesIn(log, "CreateSession"), 1u) << log;
    EXPECT_TRUE(reports.items().empty()) << ::testing::PrintToString(reports.items());
    setScreenShareProblem({});
}

// Debian's own xdg-desktop-portal-wlr as it comes, without a program to
// choose the screen with (WaylandDesktop.PortalWithoutChooser): it says it
// can share a screen, and fails every Start. The session's refusal says what
// failed and what the portal needs, after the one Start.
TEST_F(PortalCaptureDesktop, AStockWlrPortalWithoutAChooserSaysWhatFailed) {
    const char* config = std::getenv("PM_XDPW_CONFIG");
    if (!onRealDesktop() || !config || std::string(config) != "stock")
        GTEST_SKIP() << "runs on the Wayland test desktop with the stock portal (WaylandDesktop.PortalWithoutChooser)";
    setScreenShareProblem({});
    SessionReports reports = portalReports();
    auto session = portalSession(reports);
    session->startRunning();
    EXPECT_FALSE(session->hasVideoConnection());
    const auto refusal = session->screenRefusal();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code, capture_codes::kScreenShareFailed);
    EXPECT_EQ(refusal->description,
              "The screen cannot be shared: the desktop portal could not start sharing the screen (it answered with "
              "an error and gave no reason). xdg-desktop-portal-wlr needs a program to choose the screen with (slurp, "
              "wofi or bemenu), or chooser_type=none and output_name in its configuration.");
    EXPECT_NE(screenShareProblem().find("xdg-desktop-portal-wlr needs a program to choose the screen with"),
              std::string::npos)
        << screenShareProblem();
    session->stopRunning();
    EXPECT_TRUE(reports.items().empty()) << ::testing::PrintToString(reports.items());
    setScreenShareProblem({});
}

// The portal's restore token is kept, so the next session asks the desktop
// to restore the choice instead of showing its chooser again; the cursor is
// asked drawn into the pictures, and a monitor is what is shared.
TEST_F(PortalCaptureDesktop, TheChooserIsAskedOnceThroughTheRestoreToken) {
    if (onRealDesktop()) GTEST_SKIP() << "the stand-in portal logs what it is asked; a real one does not";
    for (int round = 0; round < 2; ++round) {
        SessionReports finished = portalReports();
        auto session = portalSession(finished);
        // The recorder starts its session on a queue thread of its own, with
        // no Qt event loop: the portal's answers must reach it there too.
        std::thread([&] { session->startRunning(); }).join();
        ASSERT_TRUE(session->hasVideoConnection()) << portalLog();
        session->stopRunning();
    }
    const std::string log = portalLog();
    // No session is left open once its recording ended: the desktop would
    // go on showing that the screen is shared.
    EXPECT_EQ(linesIn(log, "CreateSession"), 2u) << log;
    EXPECT_EQ(linesIn(log, "Session.Close"), 2u) << log;
    EXPECT_NE(log.find("SelectSources types=1 cursor_mode=2 persist_mode=2 restore_token=\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("SelectSources types=1 cursor_mode=2 persist_mode=2 restore_token=fake-restore-1\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(test::fileText(capture_detail::PortalScreenCast::restoreTokenFile()), "fake-restore-2\n");
}

}  // namespace
}  // namespace pm::test
