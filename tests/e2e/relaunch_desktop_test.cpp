// End to end on the test desktop: the program keeps its local backend.
// The program's settings point at the local backend on a free port (the
// setting "LocalBackendPort" says which port is the local one) and nothing
// listens there: no script and no test starts a backend.
//
//   1. the program starts the local backend itself (the one installed beside
//      it), and the sign-in through the URL scheme works against it;
//   2. the session becomes invalid at the backend: a request answered so
//      shows the alert, signs out and relaunches the program;
//   3. the relaunched program finds the same backend still running (the
//      relaunch did not stop it), the user signs in again, records from the
//      tray, saves in the studio, and the clip is shared: the backend holds
//      the same bytes as the exported clip and the share link is on the
//      clipboard.
#include <dirent.h>

#include <openssl/sha.h>

#include <QClipboard>

#include "backend_client/backend_config.h"
#include "backend_client/errors.h"
#include "e2e/e2e_user_steps.h"
#include "uikit/test_window_stack.h"

namespace pm {
namespace {

using namespace pm::e2e;

// Processes running `exe` whose command line or environment holds `needle`.
std::vector<pid_t> processesOf(const std::string& exe, const std::string& needle) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid <= 0) continue;
        std::error_code ec;
        const std::string running = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
        if (ec || running.rfind(exe, 0) != 0) continue;
        const std::string all = readText("/proc/" + std::to_string(pid) + "/cmdline") + '\n' +
                                readText("/proc/" + std::to_string(pid) + "/environ");
        if (contains(all, needle)) out.push_back(pid);
    }
    ::closedir(proc);
    return out;
}

std::string relaunchSha256Of(const fs::path& file) {
    const std::string data = readText(file);
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    std::string hex;
    for (auto b : d) {
        static const char* digits = "0123456789abcdef";
        hex += {digits[b >> 4], digits[b & 15]};
    }
    return hex;
}

// The one-button alert the program shows for `message`: its size and where
// its button sits (the same alert laid out here, off screen).
struct AlertLayout {
    QSize size;
    QPoint button;
};
AlertLayout measureAlert(AlertStyle style, const QString& title, const QString& message) {
    AlertLayout l;
    const AlertObserver layOut = [&](QMessageBox& box) {
        box.setAttribute(Qt::WA_DontShowOnScreen);
        QTimer::singleShot(0, &box, [&box, &l] {
            l.size = box.size();
            if (!box.buttons().isEmpty())
                l.button = box.buttons().first()->mapTo(&box, box.buttons().first()->rect().center());
            box.reject();
        });
    };
    runModalAlert(test::windowStack(), layOut, style, title, message);
    return l;
}

// The program as a user starts it: the test run's switch that keeps programs
// from starting a local backend is off here.
std::unique_ptr<QProcess> startAsUser(const Profile& profile, const QStringList& args = {}) {
    auto p = std::make_unique<QProcess>();
    auto env = profile.env();
    env.remove(QStringLiteral("PELMAROT_NO_LOCAL_BACKEND"));
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(QStringLiteral(PELMAROT_BINARY), args);
    EXPECT_TRUE(p->waitForStarted(10000));
    return p;
}

class RelaunchEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        profile.root = test::makeTempDir("e2e-relaunch");
        profile.keychainName = "pelmarot-e2e-relaunch-" + std::to_string(QCoreApplication::applicationPid()) + "-" +
                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        port = freeLoopbackPort();
        ASSERT_NE(port, 0);
        // What the program's backend database will be: the local backend's
        // default one in the profile's data folder.
        backendDatabase.port = port;
        backendDatabase.database = profile.root / "data" / "Pelmarot" / "local-backend.sqlite";
        const nlohmann::json settings = {
            {"BackendBaseURL", backendDatabase.url()},
            {"WebApplicationURL", backendDatabase.url()},
            {"LocalBackendPort", port},
            {"SecurePreferencesKeychainName", profile.keychainName},
            {"mic", "ci_sink.monitor"},
        };
        fs::create_directories(profile.root / "config" / "Pelmarot");
        std::ofstream(profile.root / "config" / "Pelmarot" / "defaults.json") << settings.dump(2);
    }
    void TearDown() override {
        for (pid_t pid : programs()) ::kill(pid, SIGKILL);
        if (app && app->state() != QProcess::NotRunning) {
            app->kill();
            app->waitForFinished(10000);
        }
        // The backend the program started outlives it by design: the test ends it.
        for (pid_t pid : backends()) ::kill(pid, SIGTERM);
        QProcess::execute(QStringLiteral("secret-tool"), {QStringLiteral("clear"), QStringLiteral("service"),
                                                          QString::fromStdString(profile.keychainName)});
        if (HasFailure()) std::fprintf(stderr, "---- program log ----\n%s\n", profile.log().c_str());
        std::error_code ec;
        fs::remove_all(profile.root, ec);
    }
    std::vector<pid_t> programs() const {
        return processesOf(PELMAROT_BINARY, "XDG_CONFIG_HOME=" + (profile.root / "config").string());
    }
    std::vector<pid_t> backends() const {
        return processesOf(PELMAROT_BACKEND_BINARY, std::string("--port") + '\0' + std::to_string(port));
    }
    bool backendAnswers() const {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(1, 0);
        auto r = c.Get("/login?client=mac");
        return r && r->status == 200;
    }

    Profile profile;
    quint16 port = 0;
    Backend backendDatabase;  // never started here: only its database is read
    std::unique_ptr<QProcess> app;
};

// What the program logs once the backend gave it the signed-in user.
constexpr const char* kSignedInLine = "[Auth] User detail: GET ";

TEST_F(RelaunchEndToEnd, TheProgramKeepsItsLocalBackendAcrossARelaunchAndSharesAfterIt) {
    const PopoverLayout layout = measurePopover();
    ASSERT_FALSE(backendAnswers()) << "something already listens on the test's port";

    // ---- 1. The program starts the backend itself.
    app = startAsUser(profile);
    qint64 pid = app->processId();
    ASSERT_TRUE(logShows(profile, "[LocalBackend] started the local backend", kLaunch));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return backendAnswers(); }, kLaunch))
        << "the local backend does not answer";
    const auto backendPids = backends();
    ASSERT_EQ(backendPids.size(), 1u);
    ASSERT_TRUE(logShows(profile, "[AppDelegate] Application did Finish Launch", kLaunch));

    TrayPopover tray(pid);
    // A click on the settings button, then on the menu's first entry ("Sign
    // in" when signed out, "Open the web application" when signed in);
    // true once `arrived` says the click arrived.
    auto clickFirstMenuEntry = [&](const std::function<bool()>& arrived) {
        return chooseFromTheSettingsMenu(tray, layout, layout.firstMenuItem, [&](const std::vector<QString>&) {
            return test::runMainLoopUntil(arrived, 10s);
        });
    };
    auto signIn = [&](std::int64_t devicesBefore) {
        const std::size_t started = countOf(profile.analytics(), "\"DidInitiateSignin\"");
        ASSERT_TRUE(clickFirstMenuEntry([&] {
            return countOf(profile.analytics(), "\"DidInitiateSignin\"") > started;
        })) << "\"Sign in\" did not start a sign-in";
        httplib::Client web("127.0.0.1", port);
        auto answer = web.Post("/login", "email=relaunch%40localhost&firstName=Re&lastName=Launch",
                               "application/x-www-form-urlencoded");
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 303);
        const std::size_t signedIn = countOf(profile.log(), kSignedInLine);
        auto second = startAsUser(profile, {QString::fromStdString(answer->get_header_value("Location"))});
        ASSERT_TRUE(second->waitForFinished(60000));
        EXPECT_TRUE(test::runMainLoopUntil(
            [&] { return backendDatabase.count("SELECT COUNT(*) FROM devices") == devicesBefore + 1; }, kStep))
            << "no device registered at the backend";
        // The device is registered before the program asks for the user's
        // details with it: the sign-in is complete only once those came.
        // (The device must not be taken away in between: the program is not
        // signed in yet, so a refusal then is a failed sign-in, not a lost
        // session.)
        ASSERT_TRUE(test::runMainLoopUntil([&] { return countOf(profile.log(), kSignedInLine) > signedIn; }, kStep))
            << "the program did not complete the sign-in";
    };

    signIn(0);
    ASSERT_FALSE(HasFatalFailure());

    // ---- 2. The backend forgets the device: the next request the program
    // makes with it ("Open the web application" asks for a token) is refused
    // as an invalid session.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(backendDatabase.database.c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        EXPECT_EQ(sqlite3_exec(db, "DELETE FROM devices", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    addApplicationShellStrings();  // the texts as the program has them
    const AlertLayout alertLayout =
        measureAlert(AlertStyle::critical, QString::fromStdString(localizedString("InvalidSession")),
                     QString::fromStdString(PelmarotError::known(ServerErrorCode::DeviceIdTokenInvalid).description()));
    std::optional<XWindow> alert;
    const auto alertShown = [&] {
        for (const auto& w : visibleWindows(pid))
            if (w.frame.size() == alertLayout.size) alert = w;
        return alert.has_value();
    };
    // A request the program makes on its own after the sign-in (a busy
    // machine delays them) may meet the refusal before the click does: it
    // shows the same alert, which then holds the popover's clicks.
    ASSERT_TRUE(alertShown() || clickFirstMenuEntry(alertShown) || test::runMainLoopUntil(alertShown, 10s))
        << "no invalid-session alert";
    raise(*alert);
    ASSERT_TRUE(clickAt(alert->frame.topLeft() + alertLayout.button));

    // The program signs out and relaunches itself.
    ASSERT_TRUE(app->waitForFinished(60000)) << "the program did not end for its relaunch";
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return countOf(profile.log(), "[AppDelegate] Application did Finish Launch") >= 2; }, kLaunch))
        << "the program did not come back";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return programs().size() == 1; }, kStep));
    pid = programs().front();
    ASSERT_NE(pid, app->processId());

    // ---- 3. The same backend still runs; the relaunched program uses it.
    EXPECT_EQ(backends(), backendPids) << "the relaunch stopped or replaced the local backend";
    EXPECT_TRUE(logShows(profile, "[LocalBackend] the local backend answers on port " + std::to_string(port)));
    tray = TrayPopover(pid);
    signIn(0);
    ASSERT_FALSE(HasFatalFailure());

    // Record a few seconds from the tray, and save in the studio.
    std::optional<XWindow> studio;
    ASSERT_NO_FATAL_FAILURE(recordFromTheTray(tray, layout, profile, 3s, studio));
    ASSERT_NO_FATAL_FAILURE(saveInTheStudio(*studio, profile));

    // The backend holds the bytes of the movie the program saved (a file of
    // the profile), and the link is shared.
    std::string storedFile;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(backendDatabase.database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT file FROM storage_videos", -1, &st, nullptr);
        if (sqlite3_step(st) == SQLITE_ROW) storedFile = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    ASSERT_FALSE(storedFile.empty()) << "the backend stored no video";
    const std::string stored = relaunchSha256Of(backendDatabase.database.parent_path() / "local-storage" / storedFile);
    std::vector<std::string> movies;
    for (const auto& f : profile.files(".mp4")) movies.push_back(relaunchSha256Of(f));
    EXPECT_NE(std::find(movies.begin(), movies.end(), stored), movies.end())
        << "the stored video is none of the program's movies";
    QString link;
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
            link = QGuiApplication::clipboard()->text();
            return link.startsWith(QString::fromStdString(backendDatabase.url() + "/share/"));
        },
        kStep))
        << "the clipboard holds \"" << link.toStdString() << "\", not the share link";

    // Quitting the program leaves the backend running.
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_TRUE(test::runMainLoopUntil([&] { return programs().empty(); }, kLaunch)) << "the program did not quit";
    EXPECT_EQ(backends(), backendPids);
    EXPECT_TRUE(backendAnswers());
    // Both runs wrote what they found once: the first started the one
    // backend, the relaunched one found it answering.
    EXPECT_EQ(countOf(profile.log(), "[LocalBackend] started the local backend"), 1u);
    EXPECT_EQ(countOf(profile.log(), "[LocalBackend] the local backend answers on port"), 1u);
}

}  // namespace
}  // namespace pm
