// The popover content as the view of the status view model, and the popover
// window's opening, closing and outside clicks (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>

#include "app/app_settings.h"
#include "app/status/audio_sensor_view.h"
#include "app/status/status_fakes.h"
#include "app/status/status_popover.h"
#include "platform/clock.h"
#include "platform/notifications.h"
#include "recording/fake_recording_control.h"
#include "support/fake_account_state.h"
#include "support/preference_keys.h"
#include "support/test_util.h"
#include "support/util.h"
#include "uikit/custom_button.h"
#include "uikit/dropdown.h"
#include "uikit/test_window_stack.h"
#include "uikit/text_fields.h"

namespace pm {
namespace {

using State = RecordManager::State;

struct Rig {
    test::FakeRecordingControl recording;
    State& state = recording.recordState;
    bool signedIn = true;
    std::shared_ptr<test::FakeExecutor> executor = std::make_shared<test::FakeExecutor>();
    std::shared_ptr<test::FakeMicLevel> mic = std::make_shared<test::FakeMicLevel>();
    std::vector<std::pair<double, std::function<void()>>> scheduled;
    // Granted; one camera and one microphone, both chosen.
    std::shared_ptr<test::FakeStatusDevices> devices = [] {
        auto fake = std::make_shared<test::FakeStatusDevices>();
        fake->mics = nlohmann::json::parse(R"([{"uniqueID": "mic", "localizedName": "Mic"}])");
        fake->cameras = nlohmann::json::parse(R"([{"uniqueID": "cam", "localizedName": "Cam"}])");
        fake->picked = "cam";
        fake->mic = "mic";
        return fake;
    }();
    test::AppSettings settings;
    // The program's notification centre, as main hands it: the one the
    // settings post in.
    std::shared_ptr<NotificationCenter> center = settings.center;
    std::shared_ptr<StatusViewModel> vm;
    std::unique_ptr<StatusPopoverView> popover;
    bool trayAvailable = true;
    std::optional<double>& pauseEnd = recording.pauseEnd;
    std::string captureProblem;

    explicit Rig(bool tray = true) : trayAvailable(tray) {
        StatusViewModel::Environment env;
        env.preferences = &settings.preferences;
        env.clock = &systemClock();  // the program's clock, as main hands it
        env.recording = &recording;
        env.account = pm::test::accountStateOf([this] { return signedIn; });
        env.devices = devices;
        env.actionExecutor = executor;
        env.micLevel = mic;
        env.setActivationPolicy = [](bool) {};
        env.screenCaptureProblem = [this] { return captureProblem; };
        env.center = center;
        vm = StatusViewModel::make(env, nullptr);
        popover = std::make_unique<StatusPopoverView>(
            vm, test::windowStack(), test::windowSystem(),
            [this](double s, std::function<void()> f) { scheduled.emplace_back(s, std::move(f)); },
            [this] { return trayAvailable; });
    }
    PopoverContentViewController& content() { return *popover->contentViewController(); }
};

TEST(PopoverContent, RecordButtonFollowsStateAndSendsTheRightAction) {
    Rig rig;
    auto& c = rig.content();
    struct Case {
        State state;
        std::vector<std::string> expectedCalls;  // after a tap
        bool redIcon;
    };
    for (const auto& k : std::vector<Case>{{State::Idle, {"startRecording"}, false},
                                           {State::Recording, {"stopRecording"}, true},
                                           // The stop it shows while starting stops.
                                           {State::Starting, {"stopRecording"}, true},
                                           {State::Stopping, {}, true}}) {
        rig.state = k.state;
        if (k.state == State::Stopping) {  // stopping follows a recording: the icon stays red
            rig.state = State::Recording;
            rig.vm->refreshRecordState();
            rig.state = State::Stopping;
        }
        rig.vm->refreshRecordState();
        rig.executor->calls.clear();
        c.toggleRecord();
        EXPECT_EQ(rig.executor->calls, k.expectedCalls) << RecordManager::stateName(k.state);
        EXPECT_EQ(c.showsRecordingImage(), k.redIcon) << RecordManager::stateName(k.state);
        EXPECT_EQ(c.record()->toggleState(),
                  k.state == State::Recording || k.state == State::Starting || k.state == State::Stopping);
    }
}

// Where the screen cannot be recorded the popover says why under the record
// button, in every content state, and a press on Record shows the reason
// instead of starting; where it can, the notice is gone and Record starts.
TEST(PopoverContent, TheCaptureNoticeSaysWhyAndRecordExplainsInsteadOfStarting) {
    Rig rig;
    auto& c = rig.content();
    QStringList explained;
    c.presentCaptureProblem = [&](const QString& text) { explained << text; };
    const std::string problem = "Pelmarot cannot record the screen here. No desktop portal answers.";
    struct Case {
        std::string problem;
        bool signedIn;
        bool noticeShown;
        QStringList explained;
        std::vector<std::string> executor;
    };
    for (const auto& k : std::vector<Case>{{problem, true, true, {QString::fromStdString(problem)}, {}},
                                           {problem, false, true, {QString::fromStdString(problem)}, {}},
                                           {"", true, false, {}, {"startRecording"}}}) {
        rig.captureProblem = k.problem;
        rig.signedIn = k.signedIn;
        rig.state = State::Idle;
        rig.vm->refreshUserState();
        rig.vm->refreshRecordState();
        EXPECT_EQ(c.captureNotice()->isVisibleTo(&c), k.noticeShown) << k.problem;
        if (k.noticeShown) {
            EXPECT_EQ(c.captureNotice()->text().toStdString(), k.problem);
        }
        explained.clear();
        rig.executor->calls.clear();
        c.toggleRecord();
        EXPECT_EQ(explained, k.explained);
        EXPECT_EQ(rig.executor->calls, k.executor);
        EXPECT_EQ(c.record()->ignoreTap(), !k.noticeShown);  // a refused press leaves Record usable
    }
}

TEST(PopoverContent, ExactlyOneContentViewAndMatchingMenu) {
    Rig rig;
    auto& c = rig.content();
    struct Case {
        bool signedIn, allowed;
        QWidget* view;
        QMenu* menu;
    };
    for (const auto& k : std::vector<Case>{{true, true, c.loggedIn(), c.loggedInMenu()},
                                           {false, true, c.loggedOut(), c.loggedOutMenu()},
                                           {true, false, c.permissions(), c.loggedInMenu()},
                                           {true, true, c.loggedIn(), c.loggedInMenu()}}) {
        rig.signedIn = k.signedIn;
        rig.devices->status = GatekeeperStatus{k.allowed, k.allowed ? 3 : 0, 3};
        rig.vm->refreshUserState();
        EXPECT_EQ(c.currentContent(), k.view);
        int inside = 0;
        for (auto* v : {c.loggedIn(), c.loggedOut(), c.permissions()}) inside += v->parentWidget() == c.content();
        EXPECT_EQ(inside, 1);
        EXPECT_EQ(c.settings()->menu(), k.menu);
    }
}

TEST(PopoverContent, LevelMeterCellsAndSwitches) {
    Rig rig;
    auto& c = rig.content();
    auto view = rig.vm->delegate();
    ASSERT_TRUE(view);
    for (auto [level, cells] : {std::pair{0.5f, 9}, std::pair{1.7f, 18}, std::pair{0.0f, 0}}) {
        view->updateMicLevel(level);
        EXPECT_EQ(c.sensorView()->active, cells);
    }
    // The camera switch: on -> stopCamera, off -> startCamera; the view
    // follows through the notifications.
    rig.vm->viewWillAppear();
    EXPECT_TRUE(c.cameraDropdown()->toggleState());
    c.cameraStateChange();
    EXPECT_FALSE(Util::boolean(rig.settings.defaults, PreferenceKey::cameraOn, true));
    EXPECT_FALSE(c.cameraDropdown()->toggleState());
    c.cameraStateChange();
    EXPECT_TRUE(c.cameraDropdown()->toggleState());
    c.micStateChange();
    EXPECT_FALSE(c.micDropdown()->toggleState());
    rig.vm->viewWillDisappear();
}

TEST(PopoverContent, DeviceListsAreReadWhenTheMenuOpens) {
    Rig rig;
    auto& c = rig.content();
    ASSERT_TRUE(c.micDropdown()->willShowMenu);
    c.micDropdown()->willShowMenu();
    ASSERT_TRUE(c.micDropdown()->menuItems);
    ASSERT_EQ(c.micDropdown()->menuItems->size(), 1u);
    EXPECT_EQ((*c.micDropdown()->menuItems)[0]->identifier(), QStringLiteral("mic"));
    EXPECT_EQ(c.micDropdown()->selectedIdentifier, QStringList{QStringLiteral("mic")});
    c.cameraDropdown()->willShowMenu();
    EXPECT_EQ(c.cameraDropdown()->selectedIdentifier, QStringList{QStringLiteral("cam")});
    c.micDropdown()->selectionChange(QStringLiteral("other-mic"));
    EXPECT_EQ(Util::string(rig.settings.defaults, PreferenceKey::mic), std::optional<std::string>("other-mic"));
}

// With no microphone (the sound server offers only monitors of its outputs),
// recordings have no sound: the microphone row says so as the popover opens,
// and says "Microphone" again once one is there.
TEST(PopoverContent, TheMicrophoneRowSaysWhenThereIsNoMicrophone) {
    Rig rig;
    auto& c = rig.content();
    const auto title = [&] { return c.micDropdown()->title()->text(); };
    rig.devices->mics = nlohmann::json::parse("[]");
    c.viewWillAppear();
    EXPECT_EQ(title(), QStringLiteral("No microphone"));
    c.viewWillDisappear();
    // Switched off, it still says so.
    Util::set(rig.settings.defaults, DefaultsValue(false), PreferenceKey::micOn);
    c.viewWillAppear();
    EXPECT_EQ(title(), QStringLiteral("No microphone"));
    c.viewWillDisappear();
    rig.devices->mics = nlohmann::json::parse(R"([{"uniqueID": "usb-mic", "localizedName": "USB Mic"}])");
    c.viewWillAppear();
    EXPECT_EQ(title(), QStringLiteral("Microphone"));
    c.viewWillDisappear();
}

// With no camera the camera row says so, as the microphone row does: its
// switch shows off (also while the setting says on) and neither the switch
// nor the arrow takes a click; a camera that comes back brings the row back.
TEST(PopoverContent, TheCameraRowSaysWhenThereIsNoCamera) {
    Rig rig;
    auto& c = rig.content();
    auto* row = c.cameraDropdown();
    Util::set(rig.settings.defaults, DefaultsValue(true), PreferenceKey::cameraOn);
    rig.devices->cameras = nlohmann::json::parse("[]");
    c.viewWillAppear();
    EXPECT_EQ(row->title()->text(), QStringLiteral("No camera"));
    EXPECT_FALSE(row->toggleState());
    EXPECT_EQ(row->button()->imageName(), QStringLiteral("CameraOff"));
    EXPECT_FALSE(row->button()->isEnabled());
    EXPECT_FALSE(row->dropdown()->isEnabled());
    // The camera setting changing elsewhere does not switch the empty row on.
    rig.center->post(PreferenceNotification::CameraStateChanged);
    EXPECT_FALSE(row->toggleState());
    c.viewWillDisappear();

    rig.devices->cameras = nlohmann::json::parse(R"([{"uniqueID": "cam", "localizedName": "Cam"}])");
    c.viewWillAppear();
    EXPECT_EQ(row->title()->text(), QStringLiteral("Camera"));
    EXPECT_TRUE(row->toggleState());
    EXPECT_EQ(row->button()->imageName(), QStringLiteral("CameraOn"));
    EXPECT_TRUE(row->button()->isEnabled());
    EXPECT_TRUE(row->dropdown()->isEnabled());
    c.viewWillDisappear();
}

// Signed out, Record records the screen alone (no sound, no camera, 10
// pictures a second): the words say so, the microphone and camera rows take
// no click, and no level meter moves as if sound were taken. Signed in, the
// rows and the meter come back.
TEST(PopoverContent, SignedOutTheWordsAndRowsSayWhatRecordDoes) {
    Rig rig;
    rig.signedIn = false;
    auto& c = rig.content();
    c.viewWillAppear();
    ASSERT_EQ(c.currentContent(), c.loggedOut());
    const auto* text = c.loggedOut()->findChild<QLabel*>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text().toStdString(),
              "Signed out, Record takes the screen only: no sound, no camera, 10 pictures a second. Sign in to record "
              "with sound and camera, and to save clips.");
    for (auto* row : {c.micDropdown(), c.cameraDropdown()}) {
        EXPECT_FALSE(row->enabled());
        EXPECT_FALSE(row->button()->isEnabled());
        EXPECT_FALSE(row->dropdown()->isEnabled());
        EXPECT_FALSE(row->toggleState()) << "a row that shows on while nothing of it is recorded";
    }
    EXPECT_TRUE(Util::boolean(rig.settings.defaults, PreferenceKey::micOn, true)) << "the settings stay as they are";
    EXPECT_EQ(rig.mic->starts, 0) << "a live meter while no sound is recorded";
    EXPECT_FALSE(rig.mic->didChange);
    rig.executor->calls.clear();
    c.toggleRecord();
    EXPECT_EQ(rig.executor->calls, std::vector<std::string>{"startRecording"}) << "Record records";
    c.viewWillDisappear();

    rig.signedIn = true;
    rig.state = State::Idle;
    rig.vm->refreshRecordState();
    c.viewWillAppear();
    ASSERT_EQ(c.currentContent(), c.loggedIn());
    for (auto* row : {c.micDropdown(), c.cameraDropdown()}) {
        EXPECT_TRUE(row->enabled());
        EXPECT_TRUE(row->button()->isEnabled());
        EXPECT_TRUE(row->toggleState());
    }
    EXPECT_EQ(rig.mic->starts, 1);
    c.viewWillDisappear();
}

// While paused, the settings menu's pause entry says until when, and its menu
// starts with "Resume recording", which records; once the pause is over the
// entry is "Pause recording" again.
TEST(PopoverContent, ThePauseEntrySaysUntilWhenAndResumes) {
    Rig rig;
    auto& c = rig.content();
    QAction* pause = c.pauseItem();
    QAction* resume = c.resumeItem();
    ASSERT_TRUE(pause && resume);
    ASSERT_TRUE(c.loggedInMenu()->actions().contains(pause));
    ASSERT_TRUE(pause->menu()->actions().contains(resume));
    emit c.loggedInMenu()->aboutToShow();
    EXPECT_EQ(pause->text(), QStringLiteral("Pause recording"));
    EXPECT_FALSE(resume->isVisible());
    rig.pauseEnd = systemClock().now() + 30 * 60;
    emit c.loggedInMenu()->aboutToShow();
    EXPECT_EQ(pause->text(), QString::fromStdString(*rig.vm->pauseText()));
    EXPECT_TRUE(pause->text().startsWith(QStringLiteral("Paused until "))) << pause->text().toStdString();
    EXPECT_TRUE(resume->isVisible());
    EXPECT_EQ(resume->text(), QStringLiteral("Resume recording"));
    rig.executor->calls.clear();
    resume->trigger();
    EXPECT_EQ(rig.executor->calls, std::vector<std::string>{"startRecording"});
    rig.pauseEnd.reset();
    emit c.loggedInMenu()->aboutToShow();
    EXPECT_EQ(pause->text(), QStringLiteral("Pause recording"));
    EXPECT_FALSE(resume->isVisible());
}

// The signed-in settings menu carries the update entry: titled and enabled as
// the update task says each time the menu opens, and it starts a check.
TEST(PopoverContent, TheUpdateEntryFollowsTheUpdateTask) {
    Rig rig;
    auto& c = rig.content();
    QAction* entry = c.updateItem();
    ASSERT_TRUE(entry);
    ASSERT_TRUE(c.loggedInMenu()->actions().contains(entry));
    EXPECT_FALSE(c.loggedOutMenu()->actions().contains(entry));
    emit c.loggedInMenu()->aboutToShow();
    EXPECT_FALSE(entry->isVisible());  // nothing wired: no dead entry
    std::pair<QString, bool> state{QStringLiteral("Checking for Update..."), false};
    int checks = 0;
    c.validateUpdateItem = [&] { return state; };
    c.checkForUpdates = [&] { ++checks; };
    emit c.loggedInMenu()->aboutToShow();
    EXPECT_TRUE(entry->isVisible());
    EXPECT_EQ(entry->text(), QStringLiteral("Checking for Update..."));
    EXPECT_FALSE(entry->isEnabled());
    state = {QStringLiteral("Check for Updates..."), true};
    emit c.loggedInMenu()->aboutToShow();
    EXPECT_EQ(entry->text(), QStringLiteral("Check for Updates..."));
    ASSERT_TRUE(entry->isEnabled());
    entry->trigger();
    EXPECT_EQ(checks, 1);
}

TEST(StatusPopover, OpenCloseNotificationsAndOutsideClicks) {
    Rig rig;
    int changes = 0;
    auto token = rig.center->addObserver("StatusViewStateChanged", [&](const std::string&) { ++changes; });
    rig.popover->togglePopover();
    EXPECT_TRUE(rig.popover->isShown());
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(rig.scheduled.size(), 1u);
    EXPECT_EQ(rig.scheduled[0].first, 5.0);
    EXPECT_FALSE(rig.popover->isListening());  // not in the first 5 seconds
    rig.scheduled[0].second();
    EXPECT_TRUE(rig.popover->isListening());
    ASSERT_EQ(rig.scheduled.size(), 2u);
    EXPECT_EQ(rig.scheduled[1].first, 0.5);

    // A click inside the popover keeps it; one elsewhere closes it.
    rig.popover->outsideClick(rig.popover->frameGeometry().center());
    EXPECT_TRUE(rig.popover->isShown());
    QPoint far = rig.popover->frameGeometry().bottomRight() + QPoint(50, 50);
    rig.popover->outsideClick(far);
    EXPECT_FALSE(rig.popover->isShown());
    EXPECT_FALSE(rig.popover->isListening());
    EXPECT_EQ(changes, 2);
    rig.scheduled[1].second();  // the re-arm after closing does nothing
    EXPECT_FALSE(rig.popover->isListening());

    // Escape closes; other keys do nothing. Closed within 5 s: no listener.
    rig.popover->togglePopover();
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    QApplication::sendEvent(rig.popover.get(), &other);
    EXPECT_TRUE(rig.popover->isShown());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(rig.popover.get(), &escape);
    EXPECT_FALSE(rig.popover->isShown());
    rig.scheduled.back().second();
    EXPECT_FALSE(rig.popover->isListening());
    EXPECT_EQ(changes, 4);

    // The view model opens and closes it through the notifications.
    rig.center->post("OpenStatusWindow");
    EXPECT_TRUE(rig.popover->isShown());
    rig.center->post("CloseStatusWindow");
    EXPECT_FALSE(rig.popover->isShown());

    // Only through those of the centre it was handed: another centre's posts
    // do not open it, and its showing is not heard there.
    const auto otherCenter = NotificationCenter::make();
    int otherChanges = 0;
    auto otherToken = otherCenter->addObserver("StatusViewStateChanged", [&](const std::string&) { ++otherChanges; });
    otherCenter->post("OpenStatusWindow");
    EXPECT_FALSE(rig.popover->isShown());
    const int before = changes;
    rig.popover->togglePopover();
    EXPECT_TRUE(rig.popover->isShown());
    EXPECT_EQ(changes, before + 1);
    EXPECT_EQ(otherChanges, 0);
}

// A desktop without a tray: the popover is an ordinary window that the
// program shows itself; closing minimises it, and a tray takes over.
TEST(StatusPopover, WithoutATrayItIsAWindowUntilATrayComes) {
    Rig rig(false);
    int changes = 0;
    auto token = rig.center->addObserver("StatusViewStateChanged", [&](const std::string&) { ++changes; });
    EXPECT_TRUE(rig.popover->isWindowMode());
    EXPECT_FALSE(rig.popover->statusItem()->isVisible());
    EXPECT_FALSE(rig.popover->isShown());
    EXPECT_FALSE(rig.popover->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(rig.popover->windowFlags() & Qt::WindowStaysOnTopHint);

    ASSERT_TRUE(rig.popover->showWithoutTray());
    EXPECT_TRUE(rig.popover->isShown());
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(rig.scheduled.empty()) << "an ordinary window listens for no outside click";
    // Escape, a click elsewhere and a desktop switch leave a window alone.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(rig.popover.get(), &escape);
    rig.popover->outsideClick(rig.popover->frameGeometry().bottomRight() + QPoint(50, 50));
    rig.popover->spaceChanged();
    EXPECT_TRUE(rig.popover->isShown());
    EXPECT_EQ(changes, 1);

    // The view model closes it (a recording starts): minimised, not gone,
    // so the task bar still has it.
    rig.center->post("CloseStatusWindow");
    EXPECT_FALSE(rig.popover->isShown());
    EXPECT_TRUE(rig.popover->isMinimized());
    EXPECT_EQ(changes, 2);
    // Started again from the launcher: back.
    ASSERT_TRUE(rig.popover->showWithoutTray());
    EXPECT_TRUE(rig.popover->isShown());
    EXPECT_FALSE(rig.popover->isMinimized());
    EXPECT_EQ(changes, 3);

    // A tray comes: the icon takes over and the window goes; what else shows
    // the state without a tray hears of it.
    int trayChanges = 0;
    rig.popover->trayChanged = [&] { ++trayChanges; };
    rig.popover->checkTray();
    EXPECT_EQ(trayChanges, 0) << "told of a change that did not happen";
    rig.trayAvailable = true;
    rig.popover->checkTray();
    EXPECT_EQ(trayChanges, 1);
    EXPECT_FALSE(rig.popover->isWindowMode());
    EXPECT_FALSE(rig.popover->isShown());
    EXPECT_TRUE(rig.popover->statusItem()->isVisible());
    EXPECT_TRUE(rig.popover->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(rig.popover->showWithoutTray());
    EXPECT_FALSE(rig.popover->isShown());
    EXPECT_EQ(changes, 4);

    // The tray goes again: the window comes up by itself.
    rig.trayAvailable = false;
    rig.popover->checkTray();
    EXPECT_TRUE(rig.popover->isWindowMode());
    EXPECT_TRUE(rig.popover->isShown());
    EXPECT_FALSE(rig.popover->statusItem()->isVisible());
    EXPECT_EQ(changes, 5);
    EXPECT_EQ(trayChanges, 2);
}

// A long notice that comes while the window is open (a portal's reason for
// the failed start) takes the lines it needs, and the window grows with it:
// the signed-out words under it stay whole, and when it goes the window
// fits the content again.
TEST(StatusPopover, ANoticeThatComesWhileShownLeavesTheContentWhole) {
    Rig rig(false);
    rig.signedIn = false;
    rig.vm->refreshUserState();
    ASSERT_TRUE(rig.popover->showWithoutTray());
    auto& c = rig.content();
    ASSERT_EQ(c.currentContent(), c.loggedOut());
    const auto* words = c.loggedOut()->findChild<QLabel*>();
    ASSERT_NE(words, nullptr);
    // Every line of a label inside the window.
    const auto whole = [&](const QLabel* label) {
        const QRect inWindow(label->mapTo(rig.popover.get(), QPoint(0, 0)), label->size());
        return label->isVisible() && label->height() >= label->heightForWidth(label->width()) &&
               rig.popover->rect().contains(inWindow);
    };
    ASSERT_TRUE(test::runMainLoopUntil([&] { return whole(words); }));
    const int before = rig.popover->height();

    rig.captureProblem =
        "The last recording did not start: the desktop portal could not start sharing the screen (it answered with "
        "an error and gave no reason). xdg-desktop-portal-wlr needs a program to choose the screen with (slurp, "
        "wofi or bemenu), or chooser_type=none and output_name in its configuration.";
    rig.vm->refreshUserState();
    EXPECT_TRUE(test::runMainLoopUntil([&] { return whole(c.captureNotice()) && whole(words); }))
        << "the notice or the signed-out words are cut off: the window is " << rig.popover->height() << " high";
    EXPECT_GT(rig.popover->height(), before + 40);

    rig.captureProblem.clear();
    rig.vm->refreshUserState();
    EXPECT_TRUE(test::runMainLoopUntil([&] { return rig.popover->height() == before; }))
        << rig.popover->height() << " high, " << before << " before the notice";
    EXPECT_TRUE(whole(words));
}

TEST(StatusPopover, AnchorsUnderOrAboveTheIcon) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize size(320, 400);
    // A tray at the top: below the icon.
    EXPECT_EQ(StatusPopoverView::anchoredFrame(QRect(1880, 0, 24, 24), size, screen), QRect(1600, 24, 320, 400));
    // A tray at the bottom: above it, kept inside the screen.
    EXPECT_EQ(StatusPopoverView::anchoredFrame(QRect(10, 1056, 24, 24), size, screen), QRect(0, 656, 320, 400));
}

// Without a tray, the window that shows at start beside the first-run window
// covers none of it: right of it, else left of it, level with its top and
// inside the screen; none where neither side has room.
TEST(StatusPopover, BesideAnotherWindowNeitherCoversTheOther) {
    const QSize size(338, 560);  // the window with its frame
    struct Case {
        const char* what;
        QRect screen, other;
        std::optional<QRect> placed;
    };
    const std::vector<Case> cases = {
        {"centred on a wide screen: to its right", QRect(0, 0, 1920, 1080), QRect(700, 300, 520, 490),
         QRect(1236, 300, 338, 560)},
        {"near the right edge: to its left", QRect(0, 0, 1920, 1080), QRect(1300, 300, 520, 490),
         QRect(946, 300, 338, 560)},
        {"low on the screen: raised to stay inside", QRect(0, 32, 1366, 736), QRect(400, 500, 520, 200),
         QRect(936, 208, 338, 560)},
        {"a panel on the left: beside it, clear of the panel", QRect(200, 0, 1080, 800), QRect(560, 100, 520, 460),
         QRect(206, 100, 338, 560)},
        {"the left side under a panel: none", QRect(200, 0, 1080, 800), QRect(500, 100, 520, 460), std::nullopt},
        {"no room either side", QRect(0, 0, 1024, 768), QRect(252, 154, 520, 460), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto placed = StatusPopoverView::besideFrame(c.other, size, c.screen);
        EXPECT_EQ(placed, c.placed) << c.what;
        if (!placed) continue;
        EXPECT_FALSE(placed->intersects(c.other)) << c.what;
        EXPECT_TRUE(c.screen.contains(*placed)) << c.what;
    }
}

// The window itself goes beside the other when it first shows; once on the
// screen it stays where the user has it.
TEST(StatusPopover, WithoutATrayTheWindowShowsBesideTheOther) {
    Rig rig(false);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect other(screen.left() + 10, screen.top() + 10, 200, 200);
    ASSERT_TRUE(rig.popover->showWithoutTrayBeside(other));
    EXPECT_TRUE(rig.popover->isShown());
    EXPECT_FALSE(rig.popover->frameGeometry().intersects(other));
    EXPECT_EQ(rig.popover->frameGeometry().top(), other.top());
    const QPoint at = rig.popover->pos();
    ASSERT_TRUE(rig.popover->showWithoutTrayBeside(other.translated(300, 0)));
    EXPECT_EQ(rig.popover->pos(), at) << "a window on the screen was moved";

    Rig withTray(true);
    EXPECT_FALSE(withTray.popover->showWithoutTrayBeside(other));
    EXPECT_FALSE(withTray.popover->isShown());
}

// A tray that gives no position for its icon (Plasma's): the popover opens
// by the panel the tray is on (the part of the screen the panel reserves),
// at the pointer when the click on the icon left it on the panel; only with
// no panel and no pointer at the top right.
TEST(StatusPopover, WithoutTheIconsPositionOpensByThePanelOrThePointer) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize size(320, 400);
    struct Case {
        const char* what;
        QRect available;
        std::optional<QPoint> pointer;
        QRect popover;
    };
    const std::vector<Case> cases = {
        {"bottom panel, clicked on it", QRect(0, 0, 1920, 1036), QPoint(1700, 1060), QRect(1539, 636, 320, 400)},
        {"bottom panel, pointer elsewhere", QRect(0, 0, 1920, 1036), QPoint(300, 300), QRect(1600, 636, 320, 400)},
        {"bottom panel, no pointer", QRect(0, 0, 1920, 1036), std::nullopt, QRect(1600, 636, 320, 400)},
        {"top panel", QRect(0, 30, 1920, 1050), std::nullopt, QRect(1600, 30, 320, 400)},
        {"left panel, clicked on it", QRect(48, 0, 1872, 1080), QPoint(20, 900), QRect(48, 488, 320, 400)},
        {"right panel", QRect(0, 0, 1872, 1080), std::nullopt, QRect(1552, 656, 320, 400)},
        {"no panel, pointer", screen, QPoint(900, 1070), QRect(739, 670, 320, 400)},
        {"no panel, no pointer", screen, std::nullopt, QRect(1600, 0, 320, 400)},
    };
    for (const auto& c : cases) {
        const QRect icon = StatusPopoverView::guessedIconFrame(screen, c.available, c.pointer);
        const QRect frame = StatusPopoverView::anchoredFrame(icon, size, c.available);
        EXPECT_EQ(frame, c.popover) << c.what << " (icon " << icon.x() << "," << icon.y() << " " << icon.width() << "x"
                                    << icon.height() << ")";
        EXPECT_TRUE(c.available.contains(frame)) << c.what;
    }
}

}  // namespace
}  // namespace pm

namespace pm {
namespace {

// The meter draws the catalogue's two cell pictures, 9 points apart, lit
// cells first: what the user sees of a level of one half.
TEST(PopoverContent, LevelMeterDrawsTheCellPicturesWithNinePointGaps) {
    AudioSensorView meter;
    // 18 cells of the 4-point pictures with 17 gaps of 9 points.
    EXPECT_EQ(meter.size(), QSize(18 * 4 + 17 * 9, 12));
    meter.active = 9;
    QImage shot(meter.size(), QImage::Format_ARGB32_Premultiplied);
    shot.fill(Qt::white);
    meter.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);  // without the window colour
    const QColor lit(0x2E, 0xAD, 0x5B), unlit(0xD8, 0xD8, 0xD8);
    auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) < 12 && std::abs(a.green() - b.green()) < 12 &&
               std::abs(a.blue() - b.blue()) < 12;
    };
    for (int i = 0; i < 18; ++i) {
        const int x = i * 13 + 2;  // the middle of cell i
        const QColor c = shot.pixelColor(x, 6);
        EXPECT_TRUE(near(c, i < 9 ? lit : unlit)) << "cell " << i << " " << c.name().toStdString();
        // The gap after each cell shows what is behind the meter.
        if (i < 17) {
            EXPECT_EQ(shot.pixelColor(i * 13 + 8, 6), QColor(Qt::white)) << "gap " << i;
        }
    }
}

// Each content view's action (Sign in, Edit timeline, Enable permissions) is
// the brand-blue button of the first-run pages, not a plain grey one.
TEST(PopoverContent, ContentActionsAreBrandBlueButtons) {
    Rig rig;
    auto& c = rig.content();
    for (QWidget* view : {c.loggedIn(), c.loggedOut(), c.permissions()}) {
        auto* b = view->findChild<QPushButton*>(QStringLiteral("contentAction"));
        ASSERT_TRUE(b) << view->objectName().toStdString();
        b->resize(b->sizeHint());
        const QImage shot = b->grab().toImage();
        EXPECT_EQ(shot.pixelColor(8, shot.height() / 2).name().toStdString(), "#3940e0")
            << view->objectName().toStdString();
    }
}

}  // namespace
}  // namespace pm
