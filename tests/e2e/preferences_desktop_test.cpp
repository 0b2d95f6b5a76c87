// End to end on the test desktop: the preference window and the permission
// window of the real program.
//
//   1. signed in, the popover's settings menu "Preferences..." opens the
//      preference window on its account pane, which shows the account, this
//      computer's name, the version and the export folder; the contact pane
//      is a click away;
//   2. without a sound server no microphone can be opened: signing in shows
//      the permission window, which counts what is granted;
//   3. a question typed into the contact pane reaches the backend with a copy
//      of the log that holds neither the device token, nor the address, nor
//      an authorization header, also when the log itself holds them;
//   4. the account pane's "Sign out" signs out and ends the program, and a
//      file of the user's own in the export folder stays;
//   5. another export folder chosen through the pop-up's "Other..." and the
//      folder dialog is shown when the account pane is shown again, and is
//      where the next clip saved in the studio lands.
//
// Pictures are left beside the test program ("e2e_preferences_account.png",
// "e2e_preferences_contact.png", "e2e_preferences_contact_question.png",
// "e2e_preferences_folder_dialog.png", "e2e_permission_window.png").
#include <QHostAddress>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QToolBar>

#include "app/local_backend_keeper.h"
#include "app/permissions/permission_window.h"
#include "app/preferences/account_pane.h"
#include "app/preferences/contact_pane.h"
#include "app/preferences/preference_strings.h"
#include "app/preferences/preference_window.h"
#include "app/user_preference.h"
#include "backend_client/shared_account.h"
#include "e2e/e2e_screen.h"
#include "e2e/e2e_user_steps.h"
#include "editor/studio/studio_view_controller.h"
#include "editor/trimmer/trimmer_view.h"
#include "platform/clock.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/folders.h"
#include "platform/notifications.h"
#include "support/log.h"
#include "uikit/localized.h"
#include "uikit/test_window_stack.h"

namespace pm {
namespace {

using namespace pm::e2e;

class PreferencesEndToEnd : public AppShellEndToEnd {
protected:
    // The settings menu's "Sign in", the web form, the callback.
    void signIn(TrayPopover& tray, const PopoverLayout& layout, const std::string& email) {
        signInFromTheSettingsMenu(tray, layout, profile, backend,
                                  "email=" + email + "&firstName=Pref&lastName=Erences");
    }

    // The settings menu's "Preferences..." (tried again when the popover or
    // the menu closed under the click), then the preference window.
    std::optional<XWindow> openPreferences(TrayPopover& tray, const PopoverLayout& layout,
                                           const QPoint& preferencesItem, int width) {
        const qint64 pid = tray.pid;
        const auto launched = [&] { return countOf(profile.log(), "[PelmarotActionExecutor] Preferences Launched"); };
        const std::size_t before = launched();
        const bool opened = chooseFromTheSettingsMenu(tray, layout, preferencesItem, [&](const std::vector<QString>&) {
            return test::runMainLoopUntil([&] { return launched() > before; }, 10s);
        });
        if (!opened) return std::nullopt;
        auto window = windowOfWidth(pid, width);
        if (window) raise(*window);
        return window;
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
    // Nothing is posted while measuring.
    PopoverContentViewController replica(test::windowStack(), replicaSettings(), replicaSettings().center());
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
    QPoint accountItem;
    QPoint contactItem;
    QPoint signout;   // the account pane's "Sign out", shown while signed in
    QPoint folder;    // the account pane's export folder pop-up
    QPoint question;  // the contact pane's question
    QPoint send;      // and its send button
};

PreferenceLayout measurePreferenceWindow() {
    // The panes over the application's own services, as main.cpp hands them.
    static FileLogger logFile(folders::logDirectory());
    test::TestAccountSession session;
    static UserDefaults defaults(test::makeTempDir("measured-settings") / "defaults.json");
    static const auto center = NotificationCenter::make();
    static UserPreference settings(defaults, *center);
    static const LocalBackendKeeper localBackend(defaults);
    const PreferenceServices services{.account = &session.session(),
                                      .device = &session.device,
                                      .logger = &logFile,
                                      .windows = &test::windowStack(),
                                      .settings = &settings,
                                      .localBackend = &localBackend,
                                      .timers = &systemTimers(),
                                      .workers = &globalQueue()};
    auto* account = new AccountPreferenceViewController(AccountPreferenceModel::defaultEnvironment(services));
    auto* contact =
        new ContactUsPreferenceViewController(ContactUsPreferenceViewController::defaultEnvironment(services));
    PreferenceWindowController replica({account, contact});
    replica.setAttribute(Qt::WA_DontShowOnScreen);
    replica.show();
    QCoreApplication::processEvents();
    PreferenceLayout l;
    l.size = replica.size();
    QWidget* item = replica.toolbar()->widgetForAction(replica.toolbarItem(1));
    if (item) l.contactItem = item->mapTo(&replica, item->rect().center());
    if (QWidget* first = replica.toolbar()->widgetForAction(replica.toolbarItem(0)))
        l.accountItem = first->mapTo(&replica, first->rect().center());
    const auto centre = [&](QWidget* w) { return w ? w->mapTo(&replica, w->rect().center()) : QPoint(); };
    // Nobody is signed in here: the button is shown as for a signed-in user.
    if (auto* signout = account->findChild<QWidget*>(QStringLiteral("signout"))) {
        signout->show();
        QCoreApplication::processEvents();
        if (account->layout()) account->layout()->activate();
        l.signout = centre(signout);
    }
    l.folder = centre(account->findChild<QWidget*>(QStringLiteral("locationPopup")));
    replica.selectPane(1);
    QCoreApplication::processEvents();
    l.question = centre(contact->findChild<QWidget*>(QStringLiteral("question")));
    l.send = centre(contact->findChild<QWidget*>(QStringLiteral("send")));
    replica.hide();
    return l;
}

// Where the studio's trimmer sits in a studio window of `size` right after a
// recording, and how wide its handles are.
std::pair<QRect, double> measureStudioTrimmer(const QSize& size) {
    auto replica = layOutStudioAfterRecording(size);
    QWidget* window = replica->window();
    AssetsTrimmerView* trimmer = replica->studio()->trimmerView();
    trimmer->layoutNow();
    const QRect strip(trimmer->mapTo(window, QPoint(0, 0)), trimmer->size());
    const double handle = trimmer->handleWidth();
    window->hide();
    return {strip, handle};
}

// Sits between the program and the backend: passes every byte on both ways
// and keeps what the program sent, so that a request can be read as it left
// the program (the backend keeps only the name and size of an attachment).
// A request's Host names the relay; the backend serves only its own, so the
// relay hands it on as the backend's (as a proxy would).
class RelayToBackend {
public:
    bool listen(quint16 backendPort) {
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this, backendPort] {
            while (QTcpSocket* in = server_.nextPendingConnection()) {
                auto* out = new QTcpSocket(in);
                out->connectToHost(QHostAddress::LocalHost, backendPort);
                QObject::connect(in, &QTcpSocket::readyRead, in, [this, in, out, backendPort] {
                    QByteArray bytes = in->readAll();
                    sent_ += bytes;
                    bytes.replace("Host: 127.0.0.1:" + QByteArray::number(server_.serverPort()) + "\r\n",
                                  "Host: 127.0.0.1:" + QByteArray::number(backendPort) + "\r\n");
                    out->write(bytes);
                });
                QObject::connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
                QObject::connect(out, &QTcpSocket::disconnected, in, [in] { in->disconnectFromHost(); });
                QObject::connect(in, &QTcpSocket::disconnected, in, [in, out] {
                    out->disconnectFromHost();
                    in->deleteLater();
                });
            }
        });
        return server_.listen(QHostAddress::LocalHost);
    }
    quint16 port() const { return server_.serverPort(); }

    // The content of the form field `name` of the first form sent with it.
    std::optional<std::string> formField(const std::string& name) const {
        const std::string all = sent_.toStdString();
        const auto header = all.find("Content-Disposition: form-data; name=\"" + name + "\"");
        if (header == std::string::npos) return std::nullopt;
        // The part begins after the boundary line before its header.
        const auto boundaryEnd = all.rfind("\r\n", header);
        const auto boundaryStart =
            boundaryEnd == std::string::npos ? std::string::npos : all.rfind("\r\n", boundaryEnd - 1);
        if (boundaryStart == std::string::npos) return std::nullopt;
        const std::string boundary = all.substr(boundaryStart, boundaryEnd - boundaryStart);  // "\r\n--..."
        const auto body = all.find("\r\n\r\n", header);
        if (body == std::string::npos) return std::nullopt;
        const auto end = all.find(boundary, body + 4);
        if (end == std::string::npos) return std::nullopt;
        return all.substr(body + 4, end - body - 4);
    }

private:
    QTcpServer server_;
    QByteArray sent_;
};

// One text from the backend's database (read-only, beside the running server).
std::string backendText(const Backend& backend, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string text;
    if (sqlite3_open_v2(backend.database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            if (const auto* t = sqlite3_column_text(st, 0)) text = reinterpret_cast<const char*>(t);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return text;
}

// The program's newest log file.
fs::path newestLog(const Profile& profile) {
    fs::path newest;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(profile.root / "state" / "Pelmarot" / "logs", ec))
        if (e.path().extension() == ".log" && e.path().filename() > newest.filename()) newest = e.path();
    return newest;
}


TEST_F(PreferencesEndToEnd, ThePopoversPreferencesEntryOpensTheAccountPane) {
    const PopoverLayout layout = measurePopover();
    const QPoint preferencesItem = measurePreferencesItem();
    ASSERT_FALSE(preferencesItem.isNull()) << "no \"Preferences...\" entry in the signed-in menu";
    const PreferenceLayout prefs = measurePreferenceWindow();
    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));
    const qint64 pid = tray.pid;
    ASSERT_NO_FATAL_FAILURE(signIn(tray, layout, "prefs%40localhost"));
    if (HasFatalFailure()) return;

    // The settings menu's "Preferences...".
    auto window = openPreferences(tray, layout, preferencesItem, prefs.size.width());
    ASSERT_TRUE(window) << "the settings menu's \"Preferences...\" did not show the preference window";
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

TEST_F(PreferencesEndToEnd, TheContactPanesQuestionReachesTheBackendWithTheLogAndNoSecret) {
    const PopoverLayout layout = measurePopover();
    const QPoint preferencesItem = measurePreferencesItem();
    const PreferenceLayout prefs = measurePreferenceWindow();
    ASSERT_FALSE(prefs.question.isNull());
    ASSERT_FALSE(prefs.send.isNull());
    // The program talks to the backend through the relay.
    RelayToBackend relay;
    ASSERT_TRUE(relay.listen(backend.port));
    Backend throughRelay;
    throughRelay.port = relay.port();
    profile.writeSettings(throughRelay);

    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));
    ASSERT_NO_FATAL_FAILURE(signIn(tray, layout, "contact%40localhost"));
    if (HasFatalFailure()) return;

    // Today's log as a careless line would leave it: the device token, the
    // address and an authorization header.
    const std::string token = backendText(backend, "SELECT token FROM devices");
    ASSERT_GE(token.size(), 8u);
    const fs::path log = newestLog(profile);
    ASSERT_FALSE(log.empty());
    std::ofstream(log, std::ios::app) << "2026-01-01 00:00:00.000 [info] [Net] GET /v1/user Authorization: Bearer "
                                      << token
                                      << "\n2026-01-01 00:00:00.000 [info] [Auth] signed in as contact@localhost with "
                                      << token << "\n";

    auto window = openPreferences(tray, layout, preferencesItem, prefs.size.width());
    ASSERT_TRUE(window) << "the settings menu's \"Preferences...\" did not show the preference window";
    ASSERT_TRUE(clickAt(window->frame.topLeft() + prefs.contactItem));
    test::runMainLoopFor(800ms);

    // The question, typed; the log box is checked from the start.
    const std::string question = "Where did my clip from this morning go";
    raise(*window);
    ASSERT_TRUE(clickAt(window->frame.topLeft() + prefs.question));
    test::runMainLoopFor(300ms);
    typeWithTheKeyboard(question, 30ms);
    test::runMainLoopFor(300ms);
    savePicture(window->frame, QStringLiteral("e2e_preferences_contact_question.png"));
    ASSERT_TRUE(clickAt(window->frame.topLeft() + prefs.send));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return backend.count("SELECT COUNT(*) FROM messages") > 0; }, kStep))
        << "no message reached the backend";

    // What the backend stored: the question as typed and the log's copy.
    EXPECT_EQ(backendText(backend, "SELECT description FROM messages"), question);
    EXPECT_EQ(backendText(backend, "SELECT attachment_name FROM messages"), log.filename().string());
    // What went with it, as it left the program.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return relay.formField("input").has_value(); }, 10s));
    const std::string attached = *relay.formField("input");
    EXPECT_EQ(backend.count("SELECT attachment_size FROM messages"), static_cast<std::int64_t>(attached.size()));
    EXPECT_TRUE(contains(attached, "[AppDelegate] Application did Finish Launch")) << "the log was not attached";
    EXPECT_TRUE(contains(attached, "[Auth] signed in as [removed] with [removed]"))
        << attached.substr(attached.size() / 2);
    for (const std::string& secret : {token, std::string("contact@localhost"), std::string("Bearer")})
        EXPECT_FALSE(contains(attached, secret)) << "the attached log holds " << secret;
    EXPECT_EQ(app->state(), QProcess::Running);
}

TEST_F(PreferencesEndToEnd, SigningOutFromTheAccountPaneKeepsTheUsersOwnFiles) {
    const PopoverLayout layout = measurePopover();
    const QPoint preferencesItem = measurePreferencesItem();
    const PreferenceLayout prefs = measurePreferenceWindow();
    ASSERT_FALSE(prefs.signout.isNull());
    // A file of the user's own in the export folder.
    const fs::path exportFolder = profile.root / "videos" / "Pelmarot";
    fs::create_directories(exportFolder);
    const fs::path own = exportFolder / "notes for the talk.txt";
    std::ofstream(own) << "slides 3 to 7\n";

    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));
    ASSERT_NO_FATAL_FAILURE(signIn(tray, layout, "signout%40localhost"));
    if (HasFatalFailure()) return;

    auto window = openPreferences(tray, layout, preferencesItem, prefs.size.width());
    ASSERT_TRUE(window) << "the settings menu's \"Preferences...\" did not show the preference window";
    test::runMainLoopFor(500ms);
    raise(*window);
    ASSERT_TRUE(clickAt(window->frame.topLeft() + prefs.signout));

    // Signed out, the program ends by itself.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return contains(profile.analytics(), "\"Signout\""); }, kStep))
        << "the sign-out button did not answer";
    EXPECT_TRUE(logShows(profile, "[Auth] Signing out"));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return app->state() == QProcess::NotRunning; }, kLaunch))
        << "the program did not end after signing out";
    EXPECT_EQ(readText(own), "slides 3 to 7\n") << "the user's own file in the export folder was touched";

    // Started again, it is signed out: the settings menu's first entry is
    // "Sign in", and it starts a sign-in.
    TrayPopover again(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, again));
    const bool started = startSignInFromTheSettingsMenu(again, layout, profile);
    EXPECT_TRUE(started) << "after signing out the settings menu did not offer \"Sign in\"";
}

class SignOutWithClipsEndToEnd : public PreferencesEndToEnd {
protected:
    SignOutWithClipsEndToEnd() { storageDelayMs = 0; }
};

// A clip saved into a folder the user chose, then the account pane's "Sign
// out": the user is asked, naming the clip and the folder; the default answer
// keeps the clip and the folder, while the recordings go.
TEST_F(SignOutWithClipsEndToEnd, SigningOutAsksAndTheDefaultKeepsTheSavedClipAndItsFolder) {
    const PopoverLayout layout = measurePopover();
    const QPoint preferencesItem = measurePreferencesItem();
    const PreferenceLayout prefs = measurePreferenceWindow();
    const fs::path chosen = profile.root / "home" / "MyClips";
    fs::create_directories(chosen);
    std::string hex;
    for (unsigned char c : chosen.string()) {
        static const char* digits = "0123456789abcdef";
        hex += {digits[c >> 4], digits[c & 15]};
    }
    ASSERT_NO_FATAL_FAILURE(changeSettingsFile(profile, {{"exportDefaultLocationBookmark", {{"$data", hex}}}}));

    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));
    const qint64 pid = tray.pid;
    ASSERT_NO_FATAL_FAILURE(signIn(tray, layout, "keeper%40localhost"));
    if (HasFatalFailure()) return;
    std::optional<XWindow> studio;
    ASSERT_NO_FATAL_FAILURE(recordFromTheTray(tray, layout, profile, 3s, studio));
    ASSERT_NO_FATAL_FAILURE(saveInTheStudio(*studio, profile));
    std::vector<fs::path> clips;
    for (const auto& e : fs::directory_iterator(chosen))
        if (e.path().extension() == ".mp4") clips.push_back(e.path());
    ASSERT_EQ(clips.size(), 1u) << "the saved clip is not in the chosen folder";
    const std::string clipBytes = readText(clips.front());
    ASSERT_FALSE(clipBytes.empty());
    test::runMainLoopFor(1s);

    registerPreferenceStrings();
    const AlertLayout question = measureAlert(
        localized("SignOutSavedClipsTitle"), QString::fromStdString(signOutSavedClipsMessage(1, chosen)),
        QStringLiteral("SignOutKeepClips"), QStringLiteral("SignOutRemoveClips"), true, localized("SignOutKeepClips"));
    ASSERT_FALSE(question.button.isNull());
    auto window = openPreferences(tray, layout, preferencesItem, prefs.size.width());
    ASSERT_TRUE(window) << "the settings menu's \"Preferences...\" did not show the preference window";
    test::runMainLoopFor(500ms);
    const auto before = windowIds(pid);
    raise(*window);
    ASSERT_TRUE(clickAt(window->frame.topLeft() + prefs.signout));
    const auto alert = waitForNewWindow(pid, before, question.size);
    ASSERT_TRUE(alert) << "signing out did not ask about the saved clip";
    savePicture(alert->frame, QStringLiteral("e2e_sign_out_saved_clips.png"));
    EXPECT_TRUE(fs::exists(clips.front())) << "the clip went before the answer";
    raise(*alert);
    ASSERT_TRUE(clickAt(alert->frame.topLeft() + question.button));

    ASSERT_TRUE(test::runMainLoopUntil([&] { return app->state() == QProcess::NotRunning; }, kLaunch))
        << "the program did not end after signing out";
    EXPECT_TRUE(fs::is_directory(chosen)) << "the folder the user chose was removed";
    EXPECT_EQ(readText(clips.front()), clipBytes) << "the saved clip was removed or changed";
    std::size_t recordings = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(profile.root / "data" / "Pelmarot" / "data", ec))
        recordings += e.path().extension() == ".mp4";
    EXPECT_EQ(recordings, 0u) << "the recordings stayed after signing out";
}

TEST_F(PreferencesEndToEnd, TheNextClipLandsInTheExportFolderChosenInTheAccountPane) {
    const PopoverLayout layout = measurePopover();
    const QPoint preferencesItem = measurePreferencesItem();
    const PreferenceLayout prefs = measurePreferenceWindow();
    ASSERT_FALSE(prefs.folder.isNull());
    const fs::path chosen = profile.root / "elsewhere" / "talk clips";
    fs::create_directories(chosen);

    TrayPopover tray(0);
    ASSERT_NO_FATAL_FAILURE(startToTheTray(profile, app, tray));
    const qint64 pid = tray.pid;
    ASSERT_NO_FATAL_FAILURE(signIn(tray, layout, "folder%40localhost"));
    if (HasFatalFailure()) return;

    // The pop-up's last entry, "Other...", opens the folder dialog; the
    // folder's path is typed into it.
    auto window = openPreferences(tray, layout, preferencesItem, prefs.size.width());
    ASSERT_TRUE(window) << "the settings menu's \"Preferences...\" did not show the preference window";
    test::runMainLoopFor(500ms);
    const auto stored = [&] { return countOf(profile.log(), "[Preferences] clips are saved to the chosen folder"); };
    auto xdotool = [](const QStringList& args) { QProcess::execute(QStringLiteral("xdotool"), args); };
    std::optional<XWindow> dialog;
    for (int attempt = 0; attempt < 3 && !dialog; ++attempt) {
        raise(*window);
        const std::vector<QString> known = windowIds(pid);
        ASSERT_TRUE(clickAt(window->frame.topLeft() + prefs.folder));
        std::optional<XWindow> list;
        if (!test::runMainLoopUntil([&] { return (list = otherWindow(pid, known)).has_value(); }, 10s)) continue;
        xdotool({QStringLiteral("key"), QStringLiteral("End"), QStringLiteral("Return")});
        test::runMainLoopUntil(
            [&] {
                for (const auto& w : visibleWindows(pid))
                    if (std::find(known.begin(), known.end(), w.id) == known.end() && w.frame.width() > 200 &&
                        w.frame.height() > 200)
                        dialog = w;
                return dialog.has_value();
            },
            10s);
    }
    ASSERT_TRUE(dialog) << "\"Other...\" did not open the folder dialog";
    raise(*dialog);
    test::runMainLoopFor(800ms);
    savePicture(dialog->frame, QStringLiteral("e2e_preferences_folder_dialog.png"));
    typeWithTheKeyboard(chosen.string(), 20ms);
    test::runMainLoopFor(500ms);
    // The first Return may only take the completion the dialog offers.
    for (int attempt = 0; attempt < 3 && stored() == 0; ++attempt) {
        xdotool({QStringLiteral("key"), QStringLiteral("Return")});
        test::runMainLoopUntil([&] { return stored() > 0; }, 5s);
    }
    ASSERT_EQ(stored(), 1u) << "the chosen folder was not stored";
    // Shown again, the account pane shows the chosen folder.
    const auto shownWith = [&] { return countOf(profile.log(), ", export folder " + chosen.string()); };
    ASSERT_FALSE(prefs.accountItem.isNull());
    raise(*window);
    ASSERT_TRUE(clickAt(window->frame.topLeft() + prefs.contactItem));
    test::runMainLoopFor(500ms);
    ASSERT_TRUE(clickAt(window->frame.topLeft() + prefs.accountItem));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return shownWith() > 0; }, kStep))
        << "shown again, the account pane does not show the chosen folder";

    // A recording, trimmed in the studio (an untrimmed one is shared from
    // where it was recorded) and saved.
    std::optional<XWindow> studio;
    ASSERT_NO_FATAL_FAILURE(recordFromTheTray(tray, layout, profile, 3s, studio));
    raise(*studio);
    const auto [trimmer, handleWidth] = measureStudioTrimmer(studio->frame.size());
    // The left handle, grabbed beside the timeline's cursor, goes a quarter in.
    const QPoint leftHandle =
        studio->frame.topLeft() + QPoint(trimmer.x() + static_cast<int>(handleWidth) - 3, trimmer.center().y());
    dragWithLeftButton(leftHandle, leftHandle + QPoint(static_cast<int>((trimmer.width() - 2 * handleWidth) / 4), 0),
                       4);
    test::runMainLoopFor(500ms);
    // The clip is looked for in the folder below, not at the backend.
    ASSERT_NO_FATAL_FAILURE(saveInTheStudio(*studio, profile, 1, false));
    EXPECT_TRUE(contains(profile.log(), "[ExportItem] Export and save")) << "the clip was not trimmed";

    // The clip is in the chosen folder, and not in the one before.
    const auto clipsIn = [](const fs::path& folder) {
        std::vector<fs::path> clips;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.path().extension() == ".mp4" && e.file_size(ec) > 0) clips.push_back(e.path());
        return clips;
    };
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !clipsIn(chosen).empty(); }, 120s))
        << "no clip was saved into " << chosen;
    EXPECT_EQ(clipsIn(chosen).size(), 1u);
    EXPECT_TRUE(clipsIn(profile.root / "videos" / "Pelmarot").empty()) << "the clip went to the former folder";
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

}  // namespace
}  // namespace pm
