// A screen that mostly stands still, recorded through x11grab: every change
// is in the recording, in its order, however small and whenever it comes.
// Each step makes two changes, the first right after one grab and the second
// right after the next, in different places: a coloured square, a dot of a
// few pixels, or the pointer alone moving (which draws on nothing). Then it
// holds still for a few grabs. On a private X server, with the DAMAGE
// extension (the grab compares only what the server reports drawn) and
// without it (the grab compares whole pictures), and on a 3840x2160 screen,
// recorded at 1920x1080 (the grab halved, the pointer drawn in halved), where
// everything is drawn twice as large.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/capture/recorded_session.h"
#include "platform/x11/private_x_server.h"
#include "platform/x11/x11_displays.h"

namespace pm::test {
namespace {

using namespace std::chrono_literals;

struct Rgb {
    int r, g, b;
};
// Black, red, green, blue, white.
constexpr Rgb kColours[] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
constexpr int kSquareX = 64, kSquareY = 64, kSquareSize = 96;
constexpr int kDotX = 1001, kDotY = 601, kDotSize = 8;
constexpr int kPointerSize = 16;
struct Place {
    int x, y;
};
constexpr Place kPointerPlaces[] = {{1480, 80}, {120, 860}, {1520, 900}};

// What the screen shows: the square's colour, the dot, the pointer's place
// (-1: nowhere, -2: in two places).
struct Shown {
    int square = 0;
    bool dot = false;
    int pointer = 0;
    bool operator==(const Shown&) const = default;
};

std::string describe(const std::vector<Shown>& states) {
    std::string s;
    for (const auto& st : states) {
        s += "(square " + std::to_string(st.square) + (st.dot ? ", dot" : "") + ", pointer " +
             std::to_string(st.pointer) + ") ";
    }
    return s;
}

// What a decoded picture shows (BT.601 limited range, as the grab converts).
Shown read(const AVFrame& f) {
    const auto luma = [&](int x, int y) { return static_cast<int>(f.data[0][y * f.linesize[0] + x]); };
    const auto chroma = [&](int plane, int x, int y) {
        return static_cast<int>(f.data[plane][(y / 2) * f.linesize[plane] + x / 2]);
    };
    Shown s;
    const int cx = kSquareX + kSquareSize / 2, cy = kSquareY + kSquareSize / 2;
    const int y = luma(cx, cy), u = chroma(1, cx, cy), v = chroma(2, cx, cy);
    int best = 1 << 30;
    for (int i = 0; i < 5; ++i) {
        const auto [r, g, b] = kColours[i];
        const int ey = ((33 * r + 64 * g + 13 * b + 64) >> 7) + 16;
        const int eu = ((112 * b - 74 * g - 38 * r) >> 8) + 128, ev = ((112 * r - 94 * g - 18 * b) >> 8) + 128;
        const int d = (y - ey) * (y - ey) + (u - eu) * (u - eu) + (v - ev) * (v - ev);
        if (d < best) best = d, s.square = i;
    }
    s.dot = luma(kDotX + kDotSize / 2, kDotY + kDotSize / 2) > 128;
    s.pointer = -1;
    for (int i = 0; i < 3; ++i) {
        if (luma(kPointerPlaces[i].x + kPointerSize / 2, kPointerPlaces[i].y + kPointerSize / 2) > 128) {
            s.pointer = s.pointer == -1 ? i : -2;
        }
    }
    return s;
}

// The X server: with DAMAGE or not, and its screen's size as a multiple of
// the recording's 1920x1080.
struct Server {
    bool damage;
    int scale;
};

class StillScreenDesktop : public ::testing::TestWithParam<Server> {
protected:
    void SetUp() override {
        const bool damage = GetParam().damage;
        const std::string size = std::to_string(1920 * scale) + "x" + std::to_string(1080 * scale) + "x24";
        ASSERT_TRUE(
            server_.start(size, damage ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "DAMAGE"}))
            << "Xvfb could not be started";
        display_.emplace(server_.name());
        dpy_ = XOpenDisplay(server_.name().c_str());
        ASSERT_NE(dpy_, nullptr);
        int op = 0, event = 0, error = 0;
        ASSERT_EQ(XQueryExtension(dpy_, "DAMAGE", &op, &event, &error) == True, damage);
    }
    void TearDown() override {
        if (dpy_) XCloseDisplay(dpy_);
        display_.reset();
    }

    const int scale = GetParam().scale;
    PrivateXServer server_;
    std::optional<ScopedDisplay> display_;
    Display* dpy_ = nullptr;
};

TEST_P(StillScreenDesktop, EveryChangeRightAfterAGrabInAFewPixelsOrOfThePointerAloneIsRecordedInOrder) {
    const int scr = DefaultScreen(dpy_);
    const Window root = RootWindow(dpy_, scr);
    // A black screen whose pointer is a white square with its hot spot at
    // its top-left corner.
    const Window win = XCreateSimpleWindow(dpy_, root, 0, 0, 1920 * scale, 1080 * scale, 0, 0, 0);
    XSetWindowAttributes attrs;
    attrs.override_redirect = True;
    XChangeWindowAttributes(dpy_, win, CWOverrideRedirect, &attrs);
    const Pixmap bits = XCreatePixmap(dpy_, win, kPointerSize * scale, kPointerSize * scale, 1);
    const GC bitsGc = XCreateGC(dpy_, bits, 0, nullptr);
    XSetForeground(dpy_, bitsGc, 1);
    XFillRectangle(dpy_, bits, bitsGc, 0, 0, kPointerSize * scale, kPointerSize * scale);
    XColor white{}, black{};
    white.red = white.green = white.blue = 0xFFFF;
    const Cursor pointer = XCreatePixmapCursor(dpy_, bits, bits, &white, &black, 0, 0);
    XDefineCursor(dpy_, win, pointer);
    XMapRaised(dpy_, win);
    const GC gc = XCreateGC(dpy_, win, 0, nullptr);
    XWarpPointer(dpy_, None, root, 0, 0, 0, 0, kPointerPlaces[0].x * scale, kPointerPlaces[0].y * scale);
    XSync(dpy_, False);

    const auto dir = std::filesystem::temp_directory_path() / ("pm-still-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "still.mp4";
    SessionReports reports;
    ScreenInputSettings screen;
    screen.displayId = x11displays::primaryOutputId();
    screen.framesPerSecond = 30;
    screen.showCursor = true;
    auto session = makeRecordingSession(screen, std::nullopt, reports);
    session->startRunning();
    ASSERT_FALSE(session->startRecording(file).has_value());

    const auto grabbed = [&] { return session->statistics().framesGrabbed; };
    // Returns right after the next grab (its picture taken, the grab thread
    // going on with it): the change that follows races the grab thread's
    // asking what changed.
    const auto afterNextGrab = [&] {
        const auto n = grabbed();
        std::this_thread::sleep_for(20ms);
        while (grabbed() == n) {}
        return n + 1;
    };
    const auto holdFor = [&](std::int64_t from, int grabs) {
        while (grabbed() < from + grabs) std::this_thread::sleep_for(2ms);
    };
    Shown now{0, false, 0};
    const auto paintSquare = [&](int colour) {
        const auto [r, g, b] = kColours[colour];
        XSetForeground(dpy_, gc, static_cast<unsigned long>((r << 16) | (g << 8) | b));
        XFillRectangle(dpy_, win, gc, kSquareX * scale, kSquareY * scale, kSquareSize * scale, kSquareSize * scale);
        XFlush(dpy_);
        now.square = colour;
    };
    const auto paintDot = [&](bool on) {
        XSetForeground(dpy_, gc, on ? 0xFFFFFFul : 0ul);
        XFillRectangle(dpy_, win, gc, kDotX * scale, kDotY * scale, kDotSize * scale, kDotSize * scale);
        XFlush(dpy_);
        now.dot = on;
    };
    const auto movePointer = [&](int place) {
        XWarpPointer(dpy_, None, root, 0, 0, 0, 0, kPointerPlaces[place].x * scale, kPointerPlaces[place].y * scale);
        XFlush(dpy_);
        now.pointer = place;
    };
    // The square's colour, then the dot or the pointer.
    struct Step {
        int square;
        enum { Dot, Pointer } second;
        int value;
    };
    const Step steps[] = {{1, Step::Dot, 1}, {2, Step::Pointer, 1}, {3, Step::Dot, 0}, {4, Step::Pointer, 2},
                          {0, Step::Dot, 1}, {1, Step::Pointer, 0}, {2, Step::Dot, 0}, {3, Step::Pointer, 1},
                          {4, Step::Dot, 1}, {0, Step::Pointer, 2}, {1, Step::Dot, 0}, {2, Step::Pointer, 0}};
    std::vector<Shown> held{now}, passing;
    holdFor(afterNextGrab(), 8);
    for (const Step& step : steps) {
        afterNextGrab();
        paintSquare(step.square);
        passing.push_back(now);
        const auto g = afterNextGrab();
        if (step.second == Step::Dot) {
            paintDot(step.value != 0);
        } else {
            movePointer(step.value);
        }
        held.push_back(now);
        holdFor(g, 6);
    }
    session->stopRecording();
    session->stopRunning();
    ASSERT_TRUE(reports.waitFor(2));
    ASSERT_EQ(reports.items(), (std::vector<std::string>{"start:still.mp4", "finish:still.mp4"}));

    // The states the file shows, each once however long it lasts; a square
    // painted one grab before the second change of its step may or may not
    // have a picture of its own.
    std::vector<Shown> shown;
    const auto read_ = forEachPicture(file, [&](const AVFrame& f, double) {
        const Shown s = read(f);
        if (shown.empty() || !(shown.back() == s)) shown.push_back(s);
    });
    ASSERT_TRUE(read_.opened);
    std::vector<Shown> settled;
    for (const Shown& s : shown) {
        if (std::find(held.begin(), held.end(), s) != held.end()) {
            if (settled.empty() || !(settled.back() == s)) settled.push_back(s);
        } else {
            EXPECT_NE(std::find(passing.begin(), passing.end(), s), passing.end())
                << "a picture no step made: " << describe({s});
        }
    }
    EXPECT_EQ(settled, held) << "shown: " << describe(shown) << "\nmade: " << describe(held);

    XFreeGC(dpy_, gc);
    XFreeGC(dpy_, bitsGc);
    XFreeCursor(dpy_, pointer);
    XFreePixmap(dpy_, bits);
    XDestroyWindow(dpy_, win);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Server, StillScreenDesktop,
                         ::testing::Values(Server{true, 1}, Server{false, 1}, Server{true, 2}), [](const auto& info) {
                             return std::string(info.param.damage ? "WithDamage" : "WithoutDamage") +
                                    (info.param.scale == 2 ? "At3840x2160" : "");
                         });

}  // namespace
}  // namespace pm::test
