// The desktop portal asked at start on a Wayland session, on the test
// desktop's session bus with the tests' stand-in portal
// (media/capture/fake_screencast_portal.cpp) answering late, as a portal that is
// slow to start does: the main loop keeps turning while it is asked, the
// session says it is checking meanwhile, and the answer arrives and decides.
// On the Wayland test desktop without XWayland (WaylandDesktop.XWaylandUnreachable)
// a $DISPLAY that nothing serves leaves the windows to Qt's Wayland platform.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/display_session.h"

namespace pm {
namespace {

// Sets an environment variable for one test and gives the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class PortalProbeDesktop : public ::testing::Test {
protected:
    void TearDown() override {
        finishDisplaySessionProbe();
        DisplaySession x11;
        x11.kind = SessionKind::X11;
        setCurrentDisplaySession(x11);
        if (portal_.state() != QProcess::NotRunning) {
            portal_.terminate();
            portal_.waitForFinished(5000);
        }
    }

    // The stand-in portal on the session bus, answering `slowMs` late.
    void startPortal(int slowMs) {
        portal_.start(QStringLiteral(PM_FAKE_SCREENCAST_PORTAL),
                      {QStringLiteral("--no-screen"), QStringLiteral("--slow-ms"), QString::number(slowMs)});
        ASSERT_TRUE(portal_.waitForStarted(5000));
        QByteArray out;
        for (int i = 0; i < 100 && !out.contains("ready"); ++i) {
            portal_.waitForReadyRead(100);
            out += portal_.readAllStandardOutput();
        }
        ASSERT_TRUE(out.contains("ready")) << portal_.readAllStandardError().toStdString();
    }

    QProcess portal_;
};

TEST_F(PortalProbeDesktop, ASlowPortalLeavesTheMainLoopTurningAndItsAnswerDecides) {
    ScopedEnv type("XDG_SESSION_TYPE", "wayland");
    ScopedEnv socket("WAYLAND_DISPLAY", "wayland-test");
    constexpr int kSlowMs = 3000;
    ASSERT_NO_FATAL_FAILURE(startPortal(kSlowMs));

    QEventLoop loop;
    std::atomic<bool> known{false};
    startDisplaySessionProbe([&] {
        known = true;
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // The start came back before the portal answered: the session says it
    // is still asking, and why Record cannot start yet.
    const DisplaySession asking = currentDisplaySession();
    EXPECT_EQ(asking.kind, SessionKind::Wayland);
    EXPECT_TRUE(asking.checking);
    EXPECT_EQ(asking.capture, CaptureMethod::None);
    EXPECT_NE(asking.captureProblem.find("still asking the desktop portal"), std::string::npos)
        << asking.captureProblem;

    // The main loop's timers fire while the portal is being asked.
    int ticksWhileAsking = 0;
    QTimer tick;
    tick.setInterval(20);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (currentDisplaySession().checking) ++ticksWhileAsking;
    });
    tick.start();
    QTimer::singleShot(kPortalProbeTimeoutMs + 10000, &loop, &QEventLoop::quit);
    loop.exec();
    tick.stop();

    ASSERT_TRUE(known) << "the portal's answer never came";
    EXPECT_GT(ticksWhileAsking, 0);
    const DisplaySession answered = currentDisplaySession();
    EXPECT_FALSE(answered.checking);
    EXPECT_EQ(answered.kind, SessionKind::Wayland);
    EXPECT_EQ(answered.capture, CaptureMethod::Portal);
    EXPECT_EQ(answered.captureProblem, "");
    // A thread that may wait (the recorder's) gets the answer too.
    EXPECT_EQ(awaitDisplaySession(std::chrono::milliseconds(0)).capture, CaptureMethod::Portal);
}

// The recorder's thread, asking before the answer is in, waits for it instead
// of refusing the screen while the portal is still being asked (a recording
// resumed at start).
TEST_F(PortalProbeDesktop, TheRecordersThreadWaitsForTheAnswer) {
    ScopedEnv type("XDG_SESSION_TYPE", "wayland");
    ScopedEnv socket("WAYLAND_DISPLAY", "wayland-test");
    ASSERT_NO_FATAL_FAILURE(startPortal(1500));
    startDisplaySessionProbe();
    ASSERT_TRUE(currentDisplaySession().checking);
    std::optional<DisplaySession> seen;
    std::thread recorder([&] { seen = awaitDisplaySession(std::chrono::milliseconds(kPortalProbeTimeoutMs + 10000)); });
    recorder.join();
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->checking);
    EXPECT_EQ(seen->capture, CaptureMethod::Portal);
}

// A Wayland session whose $DISPLAY cannot be reached (XWayland did not
// start, or its key is not ours): the platform the program chooses for its
// windows falls back to Qt's Wayland one instead of ending the program.
TEST(DisplaySessionOnSway, AnUnreachableXWaylandLeavesTheWindowsToQtsWaylandPlatform) {
    if (!std::getenv("SWAYSOCK") || !std::getenv("WAYLAND_DISPLAY") || std::getenv("PM_PLATFORM_CHILD"))
        GTEST_SKIP() << "runs on the Wayland test desktop (WaylandDesktop.XWaylandUnreachable)";
    int number = 90;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
    const std::string unreachable = ":" + std::to_string(number);
    SessionFacts facts;
    facts.xdgSessionType = "wayland";
    facts.waylandDisplay = std::getenv("WAYLAND_DISPLAY");
    facts.x11Display = unreachable;
    const std::string platform = windowPlatformFor(facts, "");
    ASSERT_FALSE(platform.empty()) << "XWayland was not chosen first";

    // A program with that platform: this test program, as its child.
    QProcess child;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromStdString(platform));
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(unreachable));
    env.insert(QStringLiteral("PM_PLATFORM_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=DisplaySessionOnSway.ChildSaysItsPlatform")});
    ASSERT_TRUE(child.waitForFinished(60000));
    const std::string output = child.readAll().toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(child.exitCode(), 0) << output;
    EXPECT_NE(output.find("windows on: wayland"), std::string::npos) << output;
}

// Run by AnUnreachableXWaylandLeavesTheWindowsToQtsWaylandPlatform.
TEST(DisplaySessionOnSway, ChildSaysItsPlatform) {
    if (!std::getenv("PM_PLATFORM_CHILD")) GTEST_SKIP() << "only run as the child of the test above";
    std::printf("windows on: %s\n", qPrintable(QGuiApplication::platformName()));
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("wayland"));
}

}  // namespace
}  // namespace pm
