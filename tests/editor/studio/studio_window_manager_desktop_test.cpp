// The studio on a desktop with a window manager (openbox, as on a user's
// desktop): its frame, title bar included, lies within the screen's
// available area, and it opens with the focus away from the name field.
// The window manager runs on a display of its own (Xvfb), so the other
// tests' windows never get its frames: this test starts itself again there.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QStandardPaths>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/video_player.h"
#include "editor/studio/studio_fixture.h"
#include "editor/studio/studio_view_controller.h"
#include "editor/studio/studio_window.h"
#include "model/fake_clip_exports.h"
#include "support/scratch_settings.h"
#include "support/test_util.h"
#include "uikit/test_window_stack.h"

using namespace pm;
using namespace pm::test;

namespace {

constexpr const char* kChildVariable = "PM_STUDIO_WM_CHILD";

// In the child, on the window manager's display: opens the studio as the
// program does and prints what the window manager made of it.
TEST(StudioWindowManagerChild, OpensTheStudio) {
    if (!std::getenv(kChildVariable)) GTEST_SKIP() << "run by StudioOnAWindowManager";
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
    auto* window = controller->window();
    ASSERT_TRUE(runMainLoopUntil([&] { return window->isVisible(); }));
    runMainLoopFor(std::chrono::milliseconds(2500));  // the frame, and the fits after it
    const QRect frame = window->frameGeometry();
    const QRect area = window->screen()->availableGeometry();
    const bool nameFocused = QApplication::focusWidget() == controller->studio()->clipNameField();
    std::printf("STUDIO frame %d %d %d %d area %d %d %d %d inner %d %d focus-in-name %d\n", frame.x(), frame.y(),
                frame.width(), frame.height(), area.x(), area.y(), area.width(), area.height(),
                window->geometry().y() - frame.y(), window->geometry().width(), nameFocused ? 1 : 0);
    std::fflush(stdout);
}

QString program(const char* name) { return QStandardPaths::findExecutable(QString::fromUtf8(name)); }

TEST(StudioOnAWindowManager, TheStudioFitsTheScreenWithItsTitleBar) {
    if (std::getenv(kChildVariable)) GTEST_SKIP();
    if (program("openbox").isEmpty() || program("Xvfb").isEmpty()) GTEST_SKIP() << "needs openbox and Xvfb";
    QProcess xvfb;
    xvfb.setProgram(program("Xvfb"));
    xvfb.setArguments({"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
    xvfb.start();
    ASSERT_TRUE(xvfb.waitForStarted(10000));
    ASSERT_TRUE(
        runMainLoopUntil([&] { return xvfb.canReadLine() || xvfb.waitForReadyRead(100); }, std::chrono::seconds(20)));
    const QString display = ":" + QString::fromUtf8(xvfb.readLine()).trimmed();
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    env.remove("QT_QPA_PLATFORM");
    QProcess wm;
    wm.setProcessEnvironment(env);
    wm.setProgram(program("openbox"));
    wm.start();
    ASSERT_TRUE(wm.waitForStarted(10000));
    runMainLoopFor(std::chrono::milliseconds(1000));

    QProcess child;
    env.insert(kChildVariable, "1");
    child.setProcessEnvironment(env);
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments({"--gtest_filter=StudioWindowManagerChild.OpensTheStudio"});
    child.start();
    ASSERT_TRUE(child.waitForStarted(10000));
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    wm.terminate();
    wm.waitForFinished(5000);
    xvfb.terminate();
    xvfb.waitForFinished(5000);

    const int at = out.indexOf("STUDIO ");
    ASSERT_GE(at, 0) << out.toStdString();
    const QStringList f = out.mid(at).section('\n', 0, 0).split(' ');
    ASSERT_GE(f.size(), 16) << out.toStdString();
    const QRect frame(f[2].toInt(), f[3].toInt(), f[4].toInt(), f[5].toInt());
    const QRect area(f[7].toInt(), f[8].toInt(), f[9].toInt(), f[10].toInt());
    const int titleBar = f[12].toInt();
    std::printf("studio frame %d,%d %dx%d (title bar %d) in the area %d,%d %dx%d\n", frame.x(), frame.y(),
                frame.width(), frame.height(), titleBar, area.x(), area.y(), area.width(), area.height());
    EXPECT_GT(titleBar, 0) << "the window manager gave it no frame";
    EXPECT_TRUE(area.contains(frame)) << "the studio is off the screen";
    // It fills the height: no more than a few pixels short.
    EXPECT_GE(frame.height(), area.height() - 8);
    EXPECT_EQ(f[15].toInt(), 0) << "the focus starts in the name field";
}

}  // namespace
