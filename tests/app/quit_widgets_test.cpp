// Quitting with the application's real main loop: a quit the user approved
// ends the loop (and runs the terminate tasks) even while the studio window,
// which asks before it closes, is open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include "app/action_executor.h"
#include "app/app_delegate.h"
#include "app/app_settings.h"
#include "app/video_player.h"
#include "app_fakes.h"
#include "backend_client/fake_account_session.h"
#include "backend_client/fake_keystore.h"
#include "model/fake_clip_exports.h"
#include "platform/notifications.h"
#include "recording/fake_recording_control.h"
#include "share/share_accounts.h"
#include "support/fake_account_state.h"
#include "support/scratch_settings.h"
#include "uikit/test_window_stack.h"

namespace pm {
namespace {

// The studio window as the delegate sees it: visible means unsaved.
struct WindowStudio final : StudioPresenter {
    QWidget* window = nullptr;
    void loadVideos(const std::vector<VideoClipPtr>&, StudioMode) override {}
    void present(std::function<void()>) override {}
    void close() override {}
    AppTerminateApprovalPtr terminateApproval() override {
        return std::make_shared<ClosureTerminateApproval>([this] { return !window->isVisible(); },
                                                          [] { return std::string("unsaved"); });
    }
};

TEST(QuitWithTheMainLoop, AnApprovedQuitEndsTheLoopWhileTheStudioIsOpen) {
    auto studioWindow = VideoPlayer::makeStudioWindowController({}, [] {
        StudioServices s;  // saves go nowhere
        s.defaults = &test::scratchSettings();
        s.windows = &test::windowStack();
        s.exports = std::make_shared<test::FakeClipExports>();
        return s;
    }());
    int closeQuestions = 0;
    studioWindow->window()->windowShouldClose = [&] {
        ++closeQuestions;
        return false;  // as the studio does: it asks in a sheet of its own
    };
    studioWindow->window()->show();

    auto alerts = std::make_shared<test::FakeAlertPresenter>();
    alerts->answers = {kAlertFirstButtonReturn};  // "Quit"
    PelmarotActionExecutor::Environment ee;
    test::FakeRecordingControl recording;
    ee.recording = &recording;
    test::InMemoryKeyStore keys;
    ShareAccounts destinations(keys, test::scratchSettings());
    test::AppSettings settings;
    AppDelegate::Environment env;  // the real quit of the main loop
    env.alerts = alerts;
    env.center = settings.center.get();
    env.preferences = &settings.preferences;
    env.workers = &globalQueue();
    env.account = pm::test::accountStateOf([] { return true; });
    env.session = &pm::test::unusedAccountSession();
    env.shareAccounts = &destinations;
    env.executor = PelmarotActionExecutor::make(ee);
    env.exportQueueApproval = [] { return std::make_shared<ClosureTerminateApproval>(nullptr, nullptr); };
    env.recording = &recording;
    env.completedRecordings = [] { return std::vector<VideoClipPtr>{}; };
    env.wireRecorder = [](std::weak_ptr<AppDelegate>) {};
    auto delegate = AppDelegate::make(env);
    auto studio = std::make_shared<WindowStudio>();
    studio->window = studioWindow->window();
    delegate->setStudioPresenter(studio);

    QTimer::singleShot(0, [&] { delegate->terminate(); });
    // Only reached when the quit did not end the loop.
    QTimer::singleShot(15000, [] { QCoreApplication::exit(7); });
    const int rc = QApplication::exec();

    EXPECT_EQ(rc, 0) << "the approved quit did not end the main loop";
    ASSERT_EQ(alerts->calls.size(), 1u);
    EXPECT_EQ(alerts->calls[0].message, "unsaved");
    EXPECT_EQ(closeQuestions, 0) << "the studio was asked to close after the user had approved the quit";
    EXPECT_TRUE(delegate->terminateTaskDelegator().hasRun());
    studioWindow->window()->windowShouldClose = nullptr;
}

}  // namespace
}  // namespace pm
