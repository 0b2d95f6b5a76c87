// The studio on a tiling Wayland compositor (sway), its window on XWayland
// as the program opens it on a Wayland session: sway tiles it into the room
// it has, whatever size the studio asks for, and the studio lays itself out
// in that room, the name field, Save and the timeline in sight. Run on the
// Wayland test desktop (WaylandDesktop.StudioOnSway); skipped elsewhere.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/video_player.h"
#include "editor/studio/studio_fixture.h"
#include "editor/studio/studio_view_controller.h"
#include "editor/studio/studio_window.h"
#include "editor/trimmer/trimmer_view.h"
#include "model/fake_clip_exports.h"
#include "support/scratch_settings.h"
#include "support/test_util.h"
#include "uikit/test_window_stack.h"

using namespace pm;
using namespace pm::test;

namespace {

struct SwayWindow {
    QRect rect;  // where sway shows it, in the output's coordinates
    bool floating = false;
};

std::optional<QJsonObject> findWindow(const QJsonObject& node, qulonglong xid, bool floating, bool* isFloating) {
    if (static_cast<qulonglong>(node.value("window").toDouble()) == xid) {
        *isFloating = floating;
        return node;
    }
    for (const char* key : {"nodes", "floating_nodes"}) {
        for (const auto& child : node.value(key).toArray()) {
            if (auto found = findWindow(child.toObject(), xid, std::string(key) == "floating_nodes", isFloating))
                return found;
        }
    }
    return std::nullopt;
}

// What sway's tree says of the X window `xid`.
std::optional<SwayWindow> swayWindow(qulonglong xid) {
    QProcess swaymsg;
    swaymsg.start("swaymsg", {"-t", "get_tree", "-r"});
    if (!swaymsg.waitForFinished(10000)) return std::nullopt;
    const QJsonObject tree = QJsonDocument::fromJson(swaymsg.readAllStandardOutput()).object();
    bool floating = false;
    const auto node = findWindow(tree, xid, false, &floating);
    if (!node) return std::nullopt;
    // The container's place, and the window's part of it (without the
    // title bar and borders sway draws).
    const QJsonObject r = node->value("rect").toObject(), w = node->value("window_rect").toObject();
    return SwayWindow{QRect(r.value("x").toInt() + w.value("x").toInt(), r.value("y").toInt() + w.value("y").toInt(),
                            w.value("width").toInt(), w.value("height").toInt()),
                      floating};
}

// The part of `w` the user sees, in screen coordinates.
QRect onScreen(const QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

TEST(StudioOnSway, NameSaveAndTheTimelineAreInSightInTheTile) {
    const char* xwayland = std::getenv("PM_WAYLAND_XWAYLAND");
    if (!std::getenv("SWAYSOCK") || !xwayland || std::string(xwayland) != "enable")
        GTEST_SKIP() << "runs on the Wayland test desktop (WaylandDesktop.StudioOnSway)";
    // Another window of the user's: sway splits the screen between the two.
    QWidget other;
    other.setWindowTitle("another program");
    other.resize(800, 600);
    other.show();
    ASSERT_TRUE(runMainLoopUntil([&] { return swayWindow(other.winId()).has_value(); }));
    const auto clips = makeStudioRecordings({{1000, 10}}, 1920, 1080);
    auto controller = VideoPlayer::makeStudioWindowController({}, [] {
        StudioServices s;  // saves go nowhere
        s.defaults = &test::scratchSettings();
        s.windows = &test::windowStack();
        s.exports = std::make_shared<test::FakeClipExports>();
        return s;
    }());
    controller->loadVideos(clips, StudioMode::afterRecording);
    controller->present([] {});
    PlayerWindow* window = controller->window();
    ASSERT_TRUE(runMainLoopUntil([&] { return window->isVisible(); }));
    std::optional<SwayWindow> placed;
    ASSERT_TRUE(runMainLoopUntil([&] { return (placed = swayWindow(window->winId())).has_value(); }))
        << "sway does not know the studio's window";
    // Its first configure, the fits after showing, and any resize of ours
    // that sway answers.
    runMainLoopFor(std::chrono::milliseconds(3000));
    placed = swayWindow(window->winId());
    ASSERT_TRUE(placed.has_value());
    const QRect screen = window->screen()->geometry();
    std::printf("sway shows the studio %s at %d,%d %dx%d; the studio lays itself out in %dx%d\n",
                placed->floating ? "floating" : "tiled", placed->rect.x(), placed->rect.y(), placed->rect.width(),
                placed->rect.height(), window->width(), window->height());
    // A normal window on a tiling desktop: tiled, as the user's others are.
    EXPECT_FALSE(placed->floating);
    EXPECT_TRUE(screen.contains(placed->rect));
    // The studio lays itself out in the room sway shows, not in the size it
    // asked for.
    EXPECT_EQ(window->size(), placed->rect.size());

    if (const char* dir = std::getenv("WAYLAND_DIR")) {
        const QString shot = QString::fromUtf8(dir) + "/studio-on-sway.png";
        if (QProcess::execute("grim", {shot}) == 0) std::printf("the screen: %s\n", qPrintable(shot));
    }

    StudioViewController* studio = controller->studio();
    ASSERT_TRUE(studio->saveButton()->isVisible()) << "the whole recording is selected: the clip panel shows";
    struct Part {
        const char* name;
        const QWidget* widget;
    };
    // The timeline's selection (its handles are what the user drags).
    for (const Part& p : {Part{"Save", studio->saveButton()}, Part{"the name field", studio->clipNameField()},
                          Part{"the timeline's selection", studio->trimmerView()}}) {
        const QRect r = onScreen(p.widget);
        std::printf("%s at %d,%d %dx%d\n", p.name, r.x(), r.y(), r.width(), r.height());
        EXPECT_TRUE(placed->rect.contains(r)) << p.name << " is cut off by the window's edge";
        EXPECT_TRUE(screen.contains(r)) << p.name << " is off the screen";
        EXPECT_GT(r.width(), 40) << p.name << " is squeezed";
    }
}

}  // namespace
