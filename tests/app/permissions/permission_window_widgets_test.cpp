// The permission window as the user sees it: one row per permission with
// its state, the count line, Done, the enable buttons, the screen row's
// note and looping tutorial movie, and the window coming to the front.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include "app/app_settings.h"
#include "app/onboarding/tutorial_movie.h"
#include "app/permissions/permission_window.h"
#include "platform/display_session.h"
#include "platform/notifications.h"
#include "support/preference_keys.h"
#include "support/test_util.h"
#include "support/util.h"
#include "uikit/localized.h"
#include "uikit/small_controls.h"
#include "uikit/small_views.h"

namespace pm {
namespace {

struct WindowRig {
    bool camera = false, mic = false;
    bool cameraConnected = true;
    MicAbsence absence = MicAbsence::none;
    int launchSteps = 0, settingsOpened = 0;
    std::vector<std::function<void()>> queued;
    // The program's notification centre, as main hands it.
    std::shared_ptr<NotificationCenter> center = NotificationCenter::make();
    std::shared_ptr<Gatekeeper> gate;
    std::shared_ptr<UserPrivacyController> controller;

    // `defaults`: the settings of the start it stands for (later starts are
    // handed the same); they outlive the rig.
    explicit WindowRig(UserDefaults& defaults) {
        Gatekeeper::Environment g;
        g.defaults = &defaults;
        g.cameraAccessible = [this] { return camera; };
        g.micAccessible = [this] { return mic; };
        g.micAbsence = [this] { return absence; };
        g.cameraPresent = [this] { return cameraConnected; };
        g.screenCaptureAllowed = [] { return true; };
        g.openPrivacySettings = [this](UserPrivacyType) { ++settingsOpened; };
        g.dispatchMain = [this](std::function<void()> f) { queued.push_back(std::move(f)); };
        gate = Gatekeeper::make(g);
        auto env = UserPrivacyController::defaultEnvironment();  // the bundled texts
        env.gateKeeper = gate.get();
        env.center = center.get();
        env.timers = &systemTimers();
        env.runLaunchSteps = [this] { ++launchSteps; };
        env.trackEnable = [](UserPrivacyType) {};
        env.trackAllGiven = [] {};
        controller = UserPrivacyController::make(env);
    }
    void deliver() {
        auto q = std::move(queued);
        queued.clear();
        for (auto& f : q) f();
    }
};

TEST(PermissionWindow, RowsCountAndDoneShowWhatIsGranted) {
    test::AppSettings settings;
    WindowRig rig(settings.defaults);
    UserPrivacyWindow window(rig.controller);
    window.bringToFront();
    EXPECT_TRUE(window.isVisible());
    // The bundled texts: screen, camera, microphone.
    ASSERT_EQ(rig.controller->privacyItems().size(), 3u);
    EXPECT_EQ(window.permissionListHeight(), 607);
    EXPECT_EQ(window.permissionList()->rowHeight(0), 421);
    EXPECT_EQ(window.permissionList()->rowHeight(2), 93);
    EXPECT_EQ(window.enabledCount()->text(), localized("PermissionCount").arg(1).arg(3));
    EXPECT_EQ(window.enabledCount()->text(), "1 of 3 enabled");
    EXPECT_FALSE(window.done()->isEnabled());

    auto* screen = qobject_cast<ScreenPrivacy*>(window.cell(0));
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->deviceTitle()->text().toStdString(), rig.controller->privacyItems()[0].title);
    EXPECT_TRUE(screen->enableButton()->isHidden());  // X11 asks no grant for the screen
    EXPECT_FALSE(screen->enabledText()->isHidden());
    EXPECT_TRUE(screen->note()->text().contains("font-weight:700\">" + localized("ScreenNoteBold").toHtmlEscaped()));
    auto* mic = window.cell(2);
    ASSERT_NE(mic, nullptr);
    EXPECT_EQ(qobject_cast<ScreenPrivacy*>(mic), nullptr);
    EXPECT_FALSE(mic->enableButton()->isHidden());
    EXPECT_TRUE(mic->enabledText()->isHidden());

    // The microphone's button, once it can be opened: the row, the count
    // and Done follow; the window goes and the launch steps run.
    rig.mic = true;
    mic->enableButton()->click();
    rig.deliver();
    EXPECT_TRUE(window.cell(2)->enableButton()->isHidden());
    EXPECT_EQ(window.enabledCount()->text(), "2 of 3 enabled");
    EXPECT_TRUE(window.done()->isEnabled());
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(rig.launchSteps, 1);
    EXPECT_FALSE(screen->player()->isPlaying());

    // The popover's entry brings it back.
    rig.center->post(UserPrivacyController::kBringFrontUserPrivacy);
    EXPECT_TRUE(window.isVisible());
}

// Without a sound server there is no microphone to grant: the row says why
// in place of its description, and its button lets the user go on without
// sound, which finishes the window like a grant (before, Enable did nothing
// and Done stayed off). The reason follows what the sound server says.
TEST(PermissionWindow, WithoutASoundServerTheMicrophoneRowSaysWhyAndLetsTheUserGoOn) {
    test::AppSettings settings;
    WindowRig rig(settings.defaults);
    rig.absence = MicAbsence::noSoundServer;
    UserPrivacyWindow window(rig.controller);
    window.bringToFront();
    auto* mic = window.cell(2);
    ASSERT_NE(mic, nullptr);
    EXPECT_EQ(mic->deviceDescription()->text().toStdString(),
              "No sound server answers (PulseAudio, or PipeWire's pulse service): Pelmarot can record the screen, "
              "without sound.");
    EXPECT_FALSE(mic->enableButton()->isHidden());
    // The button goes on without sound; it records nothing by itself.
    EXPECT_EQ(mic->enableButton()->text(), "Continue without sound");
    EXPECT_EQ(window.enabledCount()->text(), "1 of 3 enabled");
    EXPECT_FALSE(window.done()->isEnabled());

    rig.absence = MicAbsence::noMicrophone;  // a sound server started, without a microphone
    window.reloadRows();
    EXPECT_EQ(window.cell(2)->deviceDescription()->text().toStdString(),
              "The sound server lists no microphone: Pelmarot can record the screen, without sound.");

    window.cell(2)->enableButton()->click();
    rig.deliver();
    EXPECT_EQ(rig.settingsOpened, 0);
    EXPECT_TRUE(window.cell(2)->enableButton()->isHidden());
    EXPECT_FALSE(window.cell(2)->enabledText()->isHidden());
    EXPECT_EQ(window.cell(2)->enabledText()->text(), "No sound");
    EXPECT_TRUE(window.cell(2)->enabledImage()->isHidden()) << "no \"enabled\" mark for a microphone that is not there";
    EXPECT_EQ(window.enabledCount()->text(), "2 of 3 enabled");
    EXPECT_TRUE(window.done()->isEnabled());
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(rig.launchSteps, 1);

    // The next start, still without a sound server: the answer stands.
    // Recording is allowed (the launch shows no permission window, the
    // popover offers Record), and the row, shown from the popover's menu,
    // says "No sound" with nothing to ask.
    WindowRig next(settings.defaults);
    next.absence = MicAbsence::noSoundServer;
    EXPECT_TRUE(next.gate->currentStatus().allowRecording) << "asked again at the next start";
    UserPrivacyWindow again(next.controller);
    again.bringToFront();
    ASSERT_NE(again.cell(2), nullptr);
    EXPECT_TRUE(again.cell(2)->enableButton()->isHidden());
    EXPECT_EQ(again.cell(2)->enabledText()->text(), "No sound");
    EXPECT_EQ(again.enabledCount()->text(), "2 of 3 enabled");
    EXPECT_TRUE(again.done()->isEnabled());
}

// Without a camera the camera's row says so, as the popover and the desktop
// controller do; it never says "Enabled" with its mark (it did, since no
// camera counts as nothing to refuse). The screen note is in the window's
// own type size, not a larger one.
TEST(PermissionWindow, WithoutACameraTheRowSaysNoCameraAndTheNoteKeepsTheWindowsSize) {
    test::AppSettings settings;
    WindowRig rig(settings.defaults);
    rig.camera = true;  // no device node: nothing refuses
    rig.cameraConnected = false;
    UserPrivacyWindow window(rig.controller);
    window.bringToFront();
    auto* camera = window.cell(1);
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->deviceDescription()->text().toStdString(),
              "No camera is connected: Pelmarot records without one. Connect a camera to show yourself while you "
              "record.");
    EXPECT_TRUE(camera->enableButton()->isHidden());
    EXPECT_FALSE(camera->enabledText()->isHidden());
    EXPECT_EQ(camera->enabledText()->text().toStdString(), "No camera");
    EXPECT_TRUE(camera->enabledImage()->isHidden());

    // Connected again: the row is the ordinary one.
    rig.cameraConnected = true;
    window.reloadRows();
    EXPECT_EQ(window.cell(1)->deviceDescription()->text().toStdString(), rig.controller->privacyItems()[1].description);
    EXPECT_EQ(window.cell(1)->enabledText()->text().toStdString(), "Enabled");
    EXPECT_FALSE(window.cell(1)->enabledImage()->isHidden());

    auto* screen = qobject_cast<ScreenPrivacy*>(window.cell(0));
    ASSERT_NE(screen, nullptr);
    QTextDocument note;
    note.setDefaultFont(screen->note()->font());
    note.setHtml(screen->note()->text());
    QTextCursor at(&note);
    at.movePosition(QTextCursor::NextCharacter);
    EXPECT_EQ(QFontInfo(at.charFormat().font()).pointSizeF(),
              QFontInfo(screen->deviceDescription()->font()).pointSizeF())
        << "the X11 paragraph in another size than the row's description";
}

// A microphone that refuses keeps Done off; its button opens the sound
// settings, and the row keeps its description.
TEST(PermissionWindow, ARefusingMicrophoneKeepsDoneOffAndOpensTheSettings) {
    test::AppSettings settings;
    WindowRig rig(settings.defaults);
    UserPrivacyWindow window(rig.controller);
    auto* mic = window.cell(2);
    ASSERT_NE(mic, nullptr);
    EXPECT_EQ(mic->enableButton()->text(), "Enable");
    EXPECT_EQ(mic->deviceDescription()->text().toStdString(), rig.controller->privacyItems()[2].description);
    mic->enableButton()->click();
    rig.deliver();
    EXPECT_EQ(rig.settingsOpened, 1);
    EXPECT_FALSE(window.done()->isEnabled());
}

// The screen row's note says what the session asks of the user: nothing on
// X11, the portal's one question on Wayland.
TEST(PermissionWindow, TheScreenNoteFollowsTheSession) {
    test::AppSettings settings;
    const DisplaySession before = currentDisplaySession();
    struct Case {
        SessionKind kind;
        const char* says;
    };
    for (const Case& c : {Case{SessionKind::X11, "On an X11 desktop Pelmarot may record the screen "},
                          Case{SessionKind::Wayland, "On a Wayland desktop the desktop asks once which screen"}}) {
        DisplaySession session = before;
        session.kind = c.kind;
        setCurrentDisplaySession(session);
        WindowRig rig(settings.defaults);
        UserPrivacyWindow window(rig.controller);
        auto* screen = qobject_cast<ScreenPrivacy*>(window.cell(0));
        ASSERT_NE(screen, nullptr);
        const QString text = QTextDocumentFragment::fromHtml(screen->note()->text()).toPlainText();
        EXPECT_TRUE(text.startsWith(QString::fromUtf8(c.says))) << text.toStdString();
        EXPECT_TRUE(text.contains("without a further grant. The microphone must be reachable")) << text.toStdString();
    }
    setCurrentDisplaySession(before);
}

TEST(PermissionWindow, TheTutorialPlaysAgainTwoSecondsAfterItsEnd) {
    test::AppSettings settings;
    WindowRig rig(settings.defaults);
    UserPrivacyWindow window(rig.controller);
    window.bringToFront();
    auto* screen = qobject_cast<ScreenPrivacy*>(window.cell(0));
    ASSERT_NE(screen, nullptr);
    auto* movie = screen->player();
    ASSERT_GT(movie->frameCount(), 0);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return movie->restarts() == 1; }, std::chrono::seconds(40)));
    // Six seconds of movie, then the two-second pause (timers only run late).
    EXPECT_GE(clock.elapsed(), 7500);
    EXPECT_EQ(movie->currentFrame(), 0);
    EXPECT_TRUE(movie->isPlaying());
}

TEST(PermissionWindow, ThePopoversEntryMakesTheWindowWhenTheLaunchDidNot) {
    test::AppSettings settings;
    int made = 0;
    WindowRig rig(settings.defaults);
    PermissionWindowPresenter presenter(
        [&] {
            ++made;
            return std::make_unique<UserPrivacyWindow>(rig.controller);
        },
        *rig.center);
    EXPECT_EQ(presenter.window(), nullptr);
    // Another centre's call is not heard.
    NotificationCenter::make()->post(UserPrivacyController::kBringFrontUserPrivacy);
    EXPECT_EQ(presenter.window(), nullptr);
    rig.center->post(UserPrivacyController::kBringFrontUserPrivacy);
    ASSERT_NE(presenter.window(), nullptr);
    EXPECT_TRUE(presenter.window()->isVisible());
    presenter.window()->orderOut();
    rig.center->post(UserPrivacyController::kBringFrontUserPrivacy);
    presenter.show();
    EXPECT_TRUE(presenter.window()->isVisible());
    EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace pm
