// The windows are handed our windows' stack, the window system and the
// desktop's shell by the program's main: one made without them stops the start where it is made,
// naming what is missing, instead of reaching for some other instance.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/annotation/annotation_controller.h"
#include "app/app_delegate.h"
#include "app/media_browser_presenter.h"
#include "app/preferences/account_pane.h"
#include "app/studio_presenter.h"
#include "library/browser/ui/media_browser_view_controller.h"
#include "library/browser/ui/media_browser_window.h"
#include "media/capture/screen_overlay.h"
#include "model/fake_clip_exports.h"
#include "platform/http/http_client.h"
#include "recording/annotation/annotation_view_model.h"
#include "support/file_sweeper.h"
#include "support/scratch_settings.h"
#include "uikit/test_window_stack.h"

namespace pm {
namespace {

// Builds each window role with its environment partly filled and expects the process to die with a
// message naming the first missing piece. The cases for one role fill one more field each time, so
// every check in its making is reached in turn. `needed`, `overlay` and `center` live outside the
// cases so that the lambdas can borrow them by reference.
TEST(WindowRolesDeathTest, MadeWithoutTheirWindowsStopTheStart) {
    // The threadsafe style runs each death test in a freshly started copy of the test binary
    // instead of forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NeededRecordings needed;
    ScreenOverlay overlay;
    const auto center = NotificationCenter::make();

    struct Case {
        const char* what;
        std::function<void()> make;
        const char* says;
    } cases[] = {
        {"the drawing canvas without the window system",
         [&] {
             AnnotationViewModel::Environment model;
             model.isRecording = [] { return false; };
             model.startEscapeKeyMonitor = false;
             model.center = center.get();
             // The model's environment is filled so that only the controller's empty Environment
             // lacks a piece, and that piece is the window system the expected message names.
             AnnotationController::make(AnnotationViewModel::make(std::move(model)), overlay, test::windowStack(),
                                        AnnotationController::Environment{});
         },
         "drawing canvas was made without the window system"},
        {"the application delegate without its alerts", [] { AppDelegate::make(AppDelegate::Environment{}); },
         "application delegate was made without its alerts"},
        {"the media browser window without the windows' stack",
         [] { MediaBrowserWindowController::make(MediaBrowserWindowController::Environment{}); },
         "media browser window was made without the windows' stack"},
        {"the media browser window without the desktop's shell",
         [&] {
             // The windows' stack and the notification center are given and the shell is left out,
             // so the shell check is the one that stops the start.
             MediaBrowserWindowController::Environment env;
             env.windows = &test::windowStack();
             env.center = center.get();
             MediaBrowserWindowController::make(env);
         },
         "media browser window was made without the desktop's shell"},
        {"the media browser window without its timers",
         [&] {
             // This case adds the shell, so the timers are now the first missing piece.
             MediaBrowserWindowController::Environment env;
             env.windows = &test::windowStack();
             env.shell = &test::desktopShell();
             env.center = center.get();
             MediaBrowserWindowController::make(env);
         },
         "media browser window was made without its timers"},
        {"the media browser window without the program's workers",
         [&] {
             // This case adds the timers, so the workers are the only field still empty.
             MediaBrowserWindowController::Environment env;
             env.windows = &test::windowStack();
             env.shell = &test::desktopShell();
             env.center = center.get();
             env.timers = &systemTimers();
             MediaBrowserWindowController::make(env);
         },
         "media browser window was made without the program's workers"},
        {"the media browser's grid without its delete confirmation",
         [] {
             http::Session session;
             // With empty actions, the delete confirmation is the first missing action the grid
             // reports.
             MediaBrowserViewController grid(nullptr, MediaBrowserActions{}, session, globalQueue());
         },
         "grid was made without its delete confirmation"},
        {"the media browser's grid without the way to open the popover",
         [] {
             http::Session session;
             MediaBrowserActions actions;
             // Only confirmDelete is set, so the check for the popover opener is the one reached
             // next.
             actions.confirmDelete = [](const QString&, const QString&) { return false; };
             MediaBrowserViewController grid(nullptr, actions, session, globalQueue());
         },
         "grid was made without the way to open the popover"},
        {"the studio without the windows' stack for its alerts",
         [&] {
             // The settings and exports are supplied so that the studio gets as far as needing the
             // windows' stack for its alerts.
             StudioServices services;
             services.defaults = &test::scratchSettings();
             services.exports = std::make_shared<test::FakeClipExports>();
             StudioWindowPresenter presenter(services, needed);
         },
         "studio was made without the windows' stack for its alerts"},
        {"the account pane without the windows' stack",
         [] { AccountPreferenceViewController pane(AccountPreferenceModel::Environment{}); },
         "account pane was made without the windows' stack"},
    };
    // EXPECT_DEATH matches `says` as a regular expression against the dying process's error
    // output, and `what` labels any failing case.
    for (const auto& c : cases) EXPECT_DEATH(c.make(), c.says) << c.what;
}

}  // namespace
}  // namespace pm
