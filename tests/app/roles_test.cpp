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
#include "app/app_settings.h"
#include "app/crash_report.h"
#include "app/desktop/desktop_view_model.h"
#include "app/diagnostics.h"
#include "app/launch_tasks.h"
#include "app/local_backend_keeper.h"
#include "app/media_browser_presenter.h"
#include "app/onboarding/onboarding.h"
#include "app/permissions/gatekeeper.h"
#include "app/permissions/permission_window.h"
#include "app/permissions/user_privacy_controller.h"
#include "app/preferences/account_pane.h"
#include "app/preferences/contact_pane.h"
#include "app/recording_wiring.h"
#include "app/status/status_view_model.h"
#include "app_fakes.h"
#include "backend_client/fake_account_session.h"
#include "backend_client/fake_keystore.h"
#include "backend_client/secure_preferences.h"
#include "recording/fake_recording_control.h"
#include "share/share_accounts.h"
#include "support/fake_account_state.h"
#include "support/file_sweeper.h"
#include "support/scratch_settings.h"
#include "support/test_util.h"
#include "uikit/test_window_stack.h"

namespace pm {
namespace {

// Each case builds one part with exactly one role left out and expects the process to die with a
// message naming that role. The parts are built inside forked death-test children, so the shared
// objects set up below are never changed by a case.
TEST(AppRolesTest, MadeWithoutTheirRolesStopTheStart) {
    // The crash reporter gets a fresh temporary directory, so the diagnostics cases that do pass
    // it have a real one.
    CrashReporter reporter(test::makeTempDir("roles-crashes"));
    const auto logs = [] { return std::vector<std::filesystem::path>{}; };
    test::AppSettings settings;
    Gatekeeper::Environment gateEnvironment;
    gateEnvironment.defaults = &settings.defaults;
    const auto gate = Gatekeeper::make(gateEnvironment);
    // An executor made from an empty environment is enough here, because the onboarding case only
    // needs something to hold a reference to.
    const auto executor = PelmarotActionExecutor::make({});
    const test::FakeAccountState account(false);
    const auto center = NotificationCenter::make();

    // `what` labels a failure in the test output, while `says` is the pattern the dying child's
    // standard error must match.
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* says;
    } cases[] = {
        {"diagnostics without the crash reporter",
         [&] {
             // The third positional field is left null while the callable, the log files and the
             // settings are given, so only the crash reporter is missing.
             Diagonstics({[] {}, nullptr, nullptr, false, logs, &settings.defaults});
         },
         "diagnostics were made without the crash reporter"},
        {"diagnostics without the log's sinks",
         [&] {
             // The first field is the one this case calls the log's sinks; the crash reporter is
             // given here, so the death must come from the missing sinks.
             Diagonstics({nullptr, nullptr, &reporter, false, logs, &settings.defaults});
         },
         "diagnostics were made without the log's sinks"},
        {"diagnostics without the log files",
         [&] {
             // The fifth field, the callable that lists log files, is null.
             Diagonstics({[] {}, nullptr, &reporter, false, nullptr, &settings.defaults});
         },
         "diagnostics were made without the log files"},
        {"the permission window without the gatekeeper",
         [] { UserPrivacyController::make(UserPrivacyController::defaultEnvironment()); },
         "permission window was made without the gatekeeper"},
        {"the permission window without its timers",
         [&] {
             // The gatekeeper and the centre are filled in so the check on timers is reached.
             // Compare the earlier case: the same environment without the gatekeeper dies naming
             // the gatekeeper instead.
             auto env = UserPrivacyController::defaultEnvironment();
             env.gateKeeper = gate.get();
             env.center = center.get();
             UserPrivacyController::make(env);
         },
         "permission window was made without its timers"},
        {"the permission window's presenter without its windows",
         [&] { PermissionWindowPresenter presenter(nullptr, *center); },
         "presenter was made without a way to make its window"},
        {"the onboarding without the permission window",
         [&] { OnboardTask::defaultEnvironment(account, *gate, *executor, nullptr, *center); },
         "onboarding was made without the permission window"},
        {"the delegate without the share destinations' accounts",
         [&] {
             // Only the delegate's workers and session are filled in besides the alerts, centre
             // and preferences. Together with the next two cases, this shows the delegate checks
             // workers, then the session, then the share accounts: each case fills in everything
             // checked before the role it leaves out.
             AppDelegate::Environment env;
             env.alerts = std::make_shared<test::FakeAlertPresenter>();
             env.center = center.get();
             env.preferences = &settings.preferences;
             env.workers = &globalQueue();
             env.session = &pm::test::unusedAccountSession();
             AppDelegate::make(std::move(env));
         },
         "delegate was made without the share destinations' accounts"},
        {"the delegate without the program's workers",
         [&] {
             // Workers, session and share accounts are all missing here, yet the expected message
             // names the workers, so they must be checked first.
             AppDelegate::Environment env;
             env.alerts = std::make_shared<test::FakeAlertPresenter>();
             env.center = center.get();
             env.preferences = &settings.preferences;
             AppDelegate::make(std::move(env));
         },
         "delegate was made without the program's workers"},
        {"the delegate without the account session",
         [&] {
             // Workers are now given, so the missing session is the first failure reported, even
             // though the share accounts are also unset.
             AppDelegate::Environment env;
             env.alerts = std::make_shared<test::FakeAlertPresenter>();
             env.center = center.get();
             env.preferences = &settings.preferences;
             env.workers = &globalQueue();
             AppDelegate::make(std::move(env));
         },
         "delegate was made without the account session"},
        {"the status view model without the clock",
         [&] {
             StatusViewModel::Environment env;
             env.center = center;
             env.preferences = &settings.preferences;
             // The second argument is the clock. The environment carries both centre and
             // preferences so neither is reported before the clock.
             StatusViewModel::make(std::move(env), nullptr);
         },
         "status view model was made without the program's clock"},
    };
    // EXPECT_DEATH runs `c.make()` in a child process and matches `c.says` as a pattern against
    // what it writes before dying. Streaming `c.what` names the case in the failure output.
    for (const auto& c : cases) EXPECT_DEATH(c.make(), c.says) << c.what;
}

// The shell's posters and observers of named notifications are handed the
// program's notification centre: one made without it stops the start where
// it is made, naming it, instead of posting where nobody listens.
TEST(AppRolesTest, MadeWithoutTheNotificationCentreStopTheStart) {
    test::AppSettings settings;
    Gatekeeper::Environment gateEnvironment;
    gateEnvironment.defaults = &settings.defaults;
    // The gatekeeper gets the settings so that the permission window case below fails only on the
    // centre.
    const auto gate = Gatekeeper::make(gateEnvironment);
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
             // Only the alerts are given; the centre is expected to be reported before the
             // settings, workers or session.
             AppDelegate::make(std::move(env));
         },
         "application delegate was made without the notification centre"},
        {"the launch's popover opening",
         [&] {
             OpenMenuTask::Environment env;
             // The settings are given so that the opening task's missing centre is the reported
             // role.
             env.defaults = &settings.defaults;
             OpenMenuTask task(std::move(env));
         },
         "popover opening was made without the notification centre"},
        {"the onboarding", [] { OnboardTask task(OnboardTask::Environment{}); },
         "onboarding was made without the notification centre"},
        {"the permission window",
         [&] {
             auto env = UserPrivacyController::defaultEnvironment();
             env.gateKeeper = gate.get();
             // With the gatekeeper present and the centre absent, the centre is checked before the
             // timers that the earlier test showed missing.
             UserPrivacyController::make(std::move(env));
         },
         "permission window was made without the notification centre"},
        {"the \"My videos\" window",
         [] {
             MediaBrowserWindowController::Environment env;
             // Windows are supplied so the media browser fails on the centre alone.
             env.windows = &test::windowStack();
             MediaBrowserWindowController::make(std::move(env));
         },
         "media browser window was made without the notification centre"},
    };
    for (const auto& c : cases) EXPECT_DEATH(c.make(), c.says) << c.what;
}

// What keeps or reads a setting is handed the user's settings by main: one
// made without them stops the start, naming them, instead of reading some
// other settings file.
TEST(AppRolesTest, MadeWithoutTheSettingsStopTheStart) {
    CrashReporter reporter(test::makeTempDir("roles-crashes"));
    const auto logs = [] { return std::vector<std::filesystem::path>{}; };
    test::AppSettings settings;
    test::InMemoryKeyStore keys;
    ShareAccounts destinations(keys, test::scratchSettings());
    // The keeper reads the same scratch settings; it is handed to the wiring cases that must get
    // past the local backend check.
    const LocalBackendKeeper localBackend(settings.defaults);
    // The preference window wired over the services given, the rest as main makes them.
    const auto wireWith = [&](PreferenceServices services) {
        const auto executor = PelmarotActionExecutor::make({});
        FileSweeper sweeper(settings.defaults, systemClock(), systemTimers(), mainQueue(), globalQueue());
        SecurePreferences store(settings.defaults, keys);
        test::FakeRecordingControl recording;
        wireExecutor(*executor, recording, test::unusedAccountSession(), sweeper, store, std::move(services));
    };
    // The program's notification centre, handed so that the settings are
    // what is missing.
    const auto center = settings.center;
    StatusViewModel::Environment withCentre;
    // The status and desktop view models share this environment, which has a centre but no
    // preferences, so the settings are what they report.
    withCentre.center = center;
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* says;
    } cases[] = {
        {"the gatekeeper", [] { Gatekeeper::make({}); }, "gatekeeper was made without the user's settings"},
        {"the diagnostics",
         [&] {
             // The sixth field, the settings, is simply omitted from the aggregate, so it is
             // value-initialised to empty.
             Diagonstics({[] {}, nullptr, &reporter, false, logs});
         },
         "diagnostics were made without the user's settings"},
        {"the open-menu task",
         [] {
             // The second field is null here, and the case expects it to be reported as the user's
             // settings.
             OpenMenuTask({[] { return true; }, nullptr});
         },
         "open-menu task was made without the user's settings"},
        {"the delegate",
         [&] {
             AppDelegate::Environment env;
             env.alerts = std::make_shared<test::FakeAlertPresenter>();
             env.center = center.get();
             env.session = &pm::test::unusedAccountSession();
             env.shareAccounts = &destinations;
             // The centre, session and share accounts are given but not the preferences, so the
             // settings check is reached before the workers check.
             AppDelegate::make(std::move(env));
         },
         "delegate was made without the user's settings"},
        {"the status view model", [&] { StatusViewModel::make(withCentre, nullptr); },
         "status view model was made without the user's settings"},
        {"the desktop view model", [&] { DesktopViewModel::make(withCentre, nullptr); },
         "status view model was made without the user's settings"},
        {"the account pane", [] { AccountPreferenceModel::defaultEnvironment(PreferenceServices{}); },
         "account pane was made without the user's settings"},
        {"the preference window's wiring", [&] { wireWith(PreferenceServices{}); },
         "preference window was wired without the user's settings"},
        {"the preference window's wiring without the local backend's keeper",
         [&] { wireWith(PreferenceServices{.settings = &settings.preferences}); },
         "preference window was wired without the local backend's keeper"},
        {"the preference window's wiring without the timers",
         [&] {
             // Settings and the keeper pass; the workers are given and the timers are not, so the
             // timers are named.
             wireWith(PreferenceServices{
                 .settings = &settings.preferences, .localBackend = &localBackend, .workers = &globalQueue()});
         },
         "preference window was wired without the timers"},
        {"the preference window's wiring without the worker queue",
         [&] {
             // This mirrors the previous case: the timers are given, and the worker queue is what
             // is missing.
             wireWith(PreferenceServices{
                 .settings = &settings.preferences, .localBackend = &localBackend, .timers = &systemTimers()});
         },
         "preference window was wired without the worker queue"},
        {"the contact pane without the local backend's keeper",
         [] { ContactUsPreferenceViewController::defaultEnvironment(PreferenceServices{}); },
         "contact pane was made without the local backend's keeper"},
        {"the contact pane without the timers",
         [&] {
             // The contact pane needs no settings. Its empty-services case already dies on the
             // keeper, so here the keeper and workers are given and the timers are missing.
             ContactUsPreferenceViewController::defaultEnvironment(
                 PreferenceServices{.localBackend = &localBackend, .workers = &globalQueue()});
         },
         "contact pane was made without the timers"},
        {"the contact pane without the worker queue",
         [&] {
             // The keeper and timers are given, and the worker queue is missing.
             ContactUsPreferenceViewController::defaultEnvironment(
                 PreferenceServices{.localBackend = &localBackend, .timers = &systemTimers()});
         },
         "contact pane was made without the worker queue"},
    };
    // As above, each child dies on its own, and a case that does not die fails with its label.
    for (const auto& c : cases) EXPECT_DEATH(c.make(), c.says) << c.what;
}

}  // namespace
}  // namespace pm
