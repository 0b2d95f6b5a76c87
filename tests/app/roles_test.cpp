// The shell's parts are handed their roles by the program's main: one made
// without a role stops the start where it is made, naming what is missing,
// instead of reaching for some other instance of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/action_executor.h"
#include "app/app_delegate.h"
#include "app/crash_report.h"
#include "app/diagnostics.h"
#include "app/launch_tasks.h"
#include "app/media_browser_presenter.h"
#include "app/onboarding/onboarding.h"
#include "app/permissions/gatekeeper.h"
#include "app/permissions/permission_window.h"
#include "app/permissions/user_privacy_controller.h"
#include "app/status/status_view_model.h"
#include "app_fakes.h"
#include "support/test_util.h"
#include "uikit/test_window_stack.h"

namespace pm {
namespace {

TEST(AppRolesTest, MadeWithoutTheirRolesStopTheStart) {
    CrashReporter reporter(test::makeTempDir("roles-crashes"));
    const auto logs = [] { return std::vector<std::filesystem::path>{}; };
    const auto gate = Gatekeeper::make({});
    const auto executor = PelmarotActionExecutor::make({});
    const auto account = []() -> LicensingManager& { std::abort(); };
    const auto center = NotificationCenter::make();

    struct Case {
        const char* what;
        std::function<void()> make;
        const char* says;
    } cases[] = {
        {"diagnostics without the crash reporter",
         [&] {
             Diagonstics({[] {}, nullptr, nullptr, false, logs});
         },
         "diagnostics were made without the crash reporter"},
        {"diagnostics without the log's sinks",
         [&] {
             Diagonstics({nullptr, nullptr, &reporter, false, logs});
         },
         "diagnostics were made without the log's sinks"},
        {"diagnostics without the log files",
         [&] {
             Diagonstics({[] {}, nullptr, &reporter, false, nullptr});
         },
         "diagnostics were made without the log files"},
        {"the permission window without the gatekeeper",
         [] { UserPrivacyController::make(UserPrivacyController::defaultEnvironment()); },
         "permission window was made without the gatekeeper"},
        {"the permission window's presenter without its windows",
         [&] { PermissionWindowPresenter presenter(nullptr, *center); },
         "presenter was made without a way to make its window"},
        {"the onboarding without the permission window",
         [&] { OnboardTask::defaultEnvironment(account, *gate, *executor, nullptr, *center); },
         "onboarding was made without the permission window"},
        {"the delegate without the share destinations' accounts",
         [&] {
             AppDelegate::Environment env;
             env.alerts = std::make_shared<test::FakeAlertPresenter>();
             env.center = center.get();
             env.activateSignIn = [](const std::string&) {};
             AppDelegate::make(std::move(env));
         },
         "delegate was made without the share destinations' accounts"},
    };
    for (const auto& c : cases) EXPECT_DEATH(c.make(), c.says) << c.what;
}

// The shell's posters and observers of named notifications are handed the
// program's notification centre: one made without it stops the start where
// it is made, naming it, instead of posting where nobody listens.
TEST(AppRolesTest, MadeWithoutTheNotificationCentreStopTheStart) {
    const auto gate = Gatekeeper::make({});
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* says;
    } cases[] = {
        {"the status view model", [] { StatusViewModel::make(StatusViewModel::Environment{}, nullptr); },
         "status view model was made without the notification centre"},
        {"the delegate",
         [] {
             AppDelegate::Environment env;
             env.alerts = std::make_shared<test::FakeAlertPresenter>();
             AppDelegate::make(std::move(env));
         },
         "application delegate was made without the notification centre"},
        {"the launch's popover opening", [] { OpenMenuTask task(OpenMenuTask::Environment{}); },
         "popover opening was made without the notification centre"},
        {"the onboarding", [] { OnboardTask task(OnboardTask::Environment{}); },
         "onboarding was made without the notification centre"},
        {"the permission window",
         [&] {
             auto env = UserPrivacyController::defaultEnvironment();
             env.gateKeeper = gate.get();
             UserPrivacyController::make(std::move(env));
         },
         "permission window was made without the notification centre"},
        {"the \"My videos\" window",
         [] {
             MediaBrowserWindowController::Environment env;
             env.windows = &test::windowStack();
             MediaBrowserWindowController::make(std::move(env));
         },
         "media browser window was made without the notification centre"},
    };
    for (const auto& c : cases) EXPECT_DEATH(c.make(), c.says) << c.what;
}

}  // namespace
}  // namespace pm
