// End to end on the test desktop: the preference window and the permission
// window of the real program.
//
//   1. signed in, the popover's settings menu "Preferences..." opens the
//      preference window on its account pane, which shows the account, this
//      computer's name, the version and the export folder; the contact pane
//      is a click away;
//   2. without a sound server no microphone can be opened: signing in shows
//      the permission window, which counts what is granted.
//
// Pictures are left beside the test program ("e2e_preferences_account.png",
// "e2e_preferences_contact.png", "e2e_permission_window.png").
#include <QSysInfo>
#include <QToolBar>

#include "app/permissions/permission_window.h"
#include "app/preferences/account_pane.h"
#include "app/preferences/contact_pane.h"
#include "app/preferences/preference_window.h"
#include "e2e/e2e_support.h"
#include "uikit/localized.h"

namespace pm {
namespace {

using namespace pm::e2e;

class PreferencesEndToEnd : public AppShellEndToEnd {
protected:
    // The settings menu's "Sign in", the web form, the callback.
    void signIn(TrayPopover& tray, const PopoverLayout& layout, const std::string& email) {
        signInFromTheSettingsMenu(tray, layout, profile, backend, "email=" + email + "&firstName=Pref&lastName=Erences");
    }

    // The program's window of that width, once visible.
    std::optional<XWindow> windowOfWidth(qint64 pid, int width, std::chrono::milliseconds timeout = kStep) {
        std::optional<XWindow> found;
        test::runMainLoopUntil(
            [&] {
                for (const auto& w : visibleWindows(pid))
                    if (w.frame.width() == width && w.frame.height() > 100) found = w;
                return found.has_value();
            },
            timeout);
        return found;
    }
};

// Where the signed-in settings menu's "Preferences..." sits in its window.
QPoint measurePreferencesItem() {
    PopoverContentViewController replica;
    replica.validateUpdateItem = [] { return std::pair<QString, bool>(shellLocalized("CheckForUpdates"), true); };
    replica.setAttribute(Qt::WA_DontShowOnScreen);
    replica.show();
    QCoreApplication::processEvents();
    QMenu* menu = replica.loggedInMenu();
    Q_EMIT menu->aboutToShow();
    menu->adjustSize();
    QPoint at;
    for (QAction* a : menu->actions())
        if (a->text() == localized("Preferences")) at = menu->actionGeometry(a).center();
    replica.hide();
    return at;
}

// The preference window as the program lays it out: its size and where the
// contact pane's toolbar item sits.
struct PreferenceLayout {
    QSize size;
    QPoint contactItem;
};

PreferenceLayout measurePreferenceWindow() {
    auto* account = new AccountPreferenceViewController();
    auto* contact = new ContactUsPreferenceViewController();
    PreferenceWindowController replica({account, contact});
    replica.setAttribute(Qt::WA_DontShowOnScreen);
    replica.show();
    QCoreApplication::processEvents();
    PreferenceLayout l;
    l.size = replica.size();
    QWidget* item = replica.toolbar()->widgetForAction(replica.toolbarItem(1));
    if (item) l.contactItem = item->mapTo(&replica, item->rect().center());
    replica.hide();
    return l;
}

}  // namespace

TEST_F(PreferencesEndToEnd, ThePopoversPreferencesEntryOpensTheAccountPane) {
    const PopoverLayout layout = measurePopover();
    const QPoint preferencesItem = measurePreferencesItem();
    ASSERT_FALSE(preferencesItem.isNull()) << "no \"Preferences...\" entry in the signed-in menu";
    const PreferenceLayout prefs = measurePreferenceWindow();
    app = startProgram(profile);
    const qint64 pid = app->processId();
    ASSERT_TRUE(logShows(profile, "[AppDelegate] Application did Finish Launch", kLaunch));
    TrayPopover tray(pid);
    ASSERT_TRUE(tray.waitForIcon()) << "the tray icon was not embedded";
    ASSERT_NO_FATAL_FAILURE(signIn(tray, layout, "prefs%40localhost"));
    if (HasFatalFailure()) return;

    // The settings menu's "Preferences...".
    const auto launched = [&] { return countOf(profile.log(), "[PelmarotActionExecutor] Preferences Launched"); };
    bool opened = false;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
        if (!tray.open()) continue;
        std::vector<QString> known = windowIds(pid);
        raise(*tray.popover);
        ASSERT_TRUE(clickAt(tray.popover->frame.topLeft() + layout.settings));
        std::optional<XWindow> menu;
        if (!test::runMainLoopUntil([&] { return (menu = otherWindow(pid, known)).has_value(); }, 10s)) continue;
        raise(*menu);
        ASSERT_TRUE(clickAt(menu->frame.topLeft() + preferencesItem));
        opened = test::runMainLoopUntil([&] { return launched() > 0; }, 10s);
    }
    ASSERT_TRUE(opened) << "the settings menu's \"Preferences...\" did not answer";
    auto window = windowOfWidth(pid, prefs.size.width());
    ASSERT_TRUE(window) << "the preference window did not show";
    raise(*window);
    test::runMainLoopFor(500ms);
    savePicture(window->frame, QStringLiteral("e2e_preferences_account.png"));

    // The account pane, filled from the account, the host, the build and
    // the settings.
    const std::string expected = "[Preferences] account pane: account shown yes, computer " +
                                 QSysInfo::machineHostName().toStdString() + ", version v";
    ASSERT_TRUE(logShows(profile, expected)) << "the account pane did not show the signed-in account";
    EXPECT_TRUE(logShows(profile, ", export folder " + (profile.root / "videos" / "Pelmarot").string()));
    EXPECT_FALSE(contains(profile.log(), "prefs@localhost")) << "the address reached the log";

    // The contact pane is the toolbar's second item.
    ASSERT_FALSE(prefs.contactItem.isNull());
    ASSERT_TRUE(clickAt(window->frame.topLeft() + prefs.contactItem));
    test::runMainLoopFor(800ms);
    savePicture(window->frame, QStringLiteral("e2e_preferences_contact.png"));
    std::size_t windows = 0;
    for (const auto& w : visibleWindows(pid)) windows += w.frame.width() == prefs.size.width() ? 1 : 0;
    EXPECT_EQ(windows, 1u);
}

TEST_F(PreferencesEndToEnd, WithoutASoundServerSigningInShowsThePermissionWindow) {
    const PopoverLayout layout = measurePopover();
    // The program finds no sound server at all.
    auto env = profile.env();
    app = std::make_unique<QProcess>();
    env.insert(QStringLiteral("PULSE_SERVER"),
               QStringLiteral("unix:") + QString::fromStdString((profile.root / "no-sound-server").string()));
    app->setProcessEnvironment(env);
    app->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app->start(QStringLiteral(PELMAROT_BINARY), {});
    ASSERT_TRUE(app->waitForStarted(10000));
    const qint64 pid = app->processId();
    ASSERT_TRUE(logShows(profile, "[AppDelegate] Application did Finish Launch", kLaunch));
    TrayPopover tray(pid);
    ASSERT_TRUE(tray.waitForIcon()) << "the tray icon was not embedded";
    ASSERT_NO_FATAL_FAILURE(signIn(tray, layout, "nosound%40localhost"));
    if (HasFatalFailure()) return;

    // Signed in without a microphone that opens: the permission window.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return contains(profile.analytics(), "\"ShowPrivacyAlert\""); }, kStep))
        << "the missing permission was not noticed";
    auto window = windowOfWidth(pid, 620);
    ASSERT_TRUE(window) << "the permission window did not show";
    raise(*window);
    test::runMainLoopFor(1s);
    savePicture(window->frame, QStringLiteral("e2e_permission_window.png"));
    EXPECT_EQ(app->state(), QProcess::Running);
}

}  // namespace pm
