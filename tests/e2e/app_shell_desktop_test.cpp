// End to end on the test desktop: the real `pelmarot` program, pointed at the
// real `pelmarot-backend` on a free loopback port, is driven from outside as
// a user would drive it (clicks with xdotool, a second copy of the program
// with a "pelmarot:" URL) and observed through its log, the backend's
// database and the files it writes.
//
//   1. sign-in: the popover's settings menu starts a sign-in, the backend's
//      sign-in form answers with the application's URL, a second copy hands
//      that URL to the running one, which registers the device and queries
//      the user;
//   2. a click on the tray icon and on record records the screen and the
//      test tone; a second click on record stops it;
//   3. the stop opens the studio over the recording;
//   4. quitting (SIGTERM) while the studio holds the unsaved recording asks
//      for approval, and Cancel keeps the program running;
//   5. Save in the studio uploads the recording (the backend's storage
//      answers slowly here, so the upload lasts a while); quitting during
//      the upload asks again, Cancel lets it finish, the backend holds the
//      video as uploaded and the share link is on the clipboard;
//   6. with nothing left to do, quitting quits.
//
// Pictures are left beside the test program ("e2e_popover.png",
// "e2e_popover_signed_in.png", "e2e_studio.png", "e2e_quit_approval.png",
// "e2e_quit_during_upload.png").
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QByteArray>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QTcpServer>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_strings.h"
#include "app/status/status_popover.h"
#include "backend/backend_config.h"
#include "library/player/player_window.h"
#include "support/test_util.h"
#include "uikit/custom_button.h"
#include "uikit/modal_alert.h"

namespace pm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the test desktop is shared by several test programs and the
// machine may be busy building.
constexpr auto kLaunch = 60s;
constexpr auto kStep = 30s;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ------------------------------------------------------------------ X windows

struct XWindow {
    QString id;
    QRect frame;  // in root coordinates
};

QString run(const QString& program, const QStringList& args, int* exitCode = nullptr) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(15000);
    if (exitCode) *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput());
}

std::optional<QRect> windowFrame(const QString& id) {
    int rc = 0;
    const QString out = run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), id}, &rc);
    if (rc != 0) return std::nullopt;
    int x = 0, y = 0, w = 0, h = 0, seen = 0;
    for (const QString& line : out.split(QLatin1Char('\n'))) {
        const auto eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) continue;
        const QString key = line.left(eq);
        const int value = line.mid(eq + 1).toInt();
        if (key == QLatin1String("X")) x = value, ++seen;
        else if (key == QLatin1String("Y")) y = value, ++seen;
        else if (key == QLatin1String("WIDTH")) w = value, ++seen;
        else if (key == QLatin1String("HEIGHT")) h = value, ++seen;
    }
    if (seen != 4 || w <= 0 || h <= 0) return std::nullopt;
    return QRect(x, y, w, h);
}

// The program's windows that are on screen (Qt marks each with its process id).
std::vector<XWindow> visibleWindows(qint64 pid) {
    std::vector<XWindow> out;
    const QString ids =
        run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                        QString::number(pid)});
    for (const QString& id : ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (auto frame = windowFrame(id.trimmed())) out.push_back({id.trimmed(), *frame});
    return out;
}

// The tray icon: the small window the tray host embedded.
std::optional<XWindow> trayIcon(qint64 pid) {
    for (const auto& w : visibleWindows(pid))
        if (w.frame.width() <= 64 && w.frame.height() <= 64 && w.frame.topLeft() != QPoint(0, 0)) return w;
    return std::nullopt;
}

// The popover: the content is 320 wide inside a 1 px frame.
std::optional<XWindow> popoverWindow(qint64 pid) {
    for (const auto& w : visibleWindows(pid))
        if (w.frame.width() == 322 && w.frame.height() > 64) return w;
    return std::nullopt;
}

// A window of the program that is not among `known` (a menu).
std::optional<XWindow> otherWindow(qint64 pid, const std::vector<QString>& known) {
    for (const auto& w : visibleWindows(pid))
        if (std::find(known.begin(), known.end(), w.id) == known.end() && w.frame.width() > 64) return w;
    return std::nullopt;
}

// Brings a window above others (other test programs share the desktop).
void raise(const XWindow& w) {
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowraise"), w.id});
}

bool clickAt(const QPoint& p) {
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y()),
                              QStringLiteral("click"), QStringLiteral("1")}) == 0;
}

void savePicture(const QRect& area, const QString& name) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QRect clipped = area.adjusted(-10, -10, 10, 10).intersected(screen->geometry());
    const QPixmap picture = screen->grabWindow(0, clipped.x(), clipped.y(), clipped.width(), clipped.height());
    EXPECT_TRUE(picture.save(QCoreApplication::applicationDirPath() + QLatin1Char('/') + name)) << name.toStdString();
}

// Where the popover's controls sit inside its window: the same content laid
// out here, off screen (the header does not depend on the signed-in state).
struct PopoverLayout {
    QPoint record;           // centre of the record button
    QPoint settings;         // centre of the settings button
    QPoint firstMenuItem;    // centre of the settings menu's first entry ("Sign in" when signed out)
};

PopoverLayout measurePopover() {
    PopoverContentViewController replica;
    replica.setAttribute(Qt::WA_DontShowOnScreen);
    replica.show();
    QCoreApplication::processEvents();
    const QPoint frame(1, 1);
    PopoverLayout l;
    l.record = replica.record()->mapTo(&replica, replica.record()->rect().center()) + frame;
    l.settings = replica.settings()->mapTo(&replica, replica.settings()->rect().center()) + frame;
    QMenu* menu = replica.loggedOutMenu();
    menu->adjustSize();
    l.firstMenuItem = menu->actionGeometry(menu->actions().constFirst()).center();
    replica.hide();
    return l;
}

// Where the studio's Save button sits in a studio window of `size` right
// after a recording: the same window laid out here, off screen.
QPoint measureStudioSave(const QSize& size) {
    auto replica = VideoPlayer::makeStudioWindowController({}, StudioServices{});
    QWidget* window = replica->window();
    window->setAttribute(Qt::WA_DontShowOnScreen);
    replica->studio()->setStudioMode(StudioMode::afterRecording);
    window->show();
    replica->studio()->clipInfoView()->show();
    window->resize(size);
    QCoreApplication::processEvents();
    if (window->layout()) window->layout()->activate();
    QCoreApplication::processEvents();
    QPushButton* save = replica->studio()->saveButton();
    const QPoint at = save->mapTo(window, save->rect().center());
    window->hide();
    return at;
}

// A quit approval with `message`: its size, and where its "Cancel" sits from
// its top-left corner. The same alert is run here, off screen, and dismissed
// at once.
struct ApprovalLayout {
    QSize size;
    QPoint cancel;
};

ApprovalLayout measureQuitApproval(const std::string& message) {
    ApprovalLayout l;
    setModalAlertObserver([&](QMessageBox& box) {
        box.setAttribute(Qt::WA_DontShowOnScreen);
        QTimer::singleShot(0, &box, [&box, &l] {
            l.size = box.size();
            for (QAbstractButton* b : box.buttons())
                if (b->text() == QStringLiteral("Cancel")) l.cancel = b->mapTo(&box, b->rect().center());
            box.reject();
        });
    });
    runModalAlert(AlertStyle::informational, shellLocalized("QuitError"), QString::fromStdString(message),
                  QStringLiteral("Cancel"), QStringLiteral("Quit"), true);
    setModalAlertObserver(nullptr);
    return l;
}

// ------------------------------------------------------------------ processes

quint16 freeLoopbackPort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

struct Backend {
    std::unique_ptr<QProcess> process;
    quint16 port = 0;
    // Every uploaded piece is answered this late: an upload lasts long enough
    // to quit in the middle of it.
    int storageDelayMs = 0;
    fs::path database;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

    bool start(const fs::path& folder) {
        database = folder / "backend.sqlite";
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = freeLoopbackPort();
            if (!port) continue;
            process = std::make_unique<QProcess>();
            process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            process->start(QStringLiteral(PELMAROT_BACKEND_BINARY),
                           {QStringLiteral("--port"), QString::number(port), QStringLiteral("--database"),
                            QString::fromStdString(database.string()), QStringLiteral("--storage-delay-ms"),
                            QString::number(storageDelayMs)});
            if (!process->waitForStarted(10000)) continue;
            httplib::Client client("127.0.0.1", port);
            client.set_connection_timeout(1, 0);
            const bool up = test::runMainLoopUntil(
                [&] {
                    if (process->state() != QProcess::Running) return true;
                    auto res = client.Get("/login?client=mac");
                    return res && res->status == 200;
                },
                kLaunch);
            if (up && process->state() == QProcess::Running) return true;
            stop();  // the port was taken meanwhile: another one
        }
        return false;
    }
    void stop() {
        if (!process) return;
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(10000)) process->kill(), process->waitForFinished(5000);
        }
        process.reset();
    }
    // One number from the backend's database (read-only, beside the running server).
    std::int64_t count(const std::string& sql) const {
        sqlite3* db = nullptr;
        std::int64_t n = -1;
        if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 2000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return n;
    }
};

// The program's private folders and settings.
struct Profile {
    fs::path root;
    std::string keychainName;

    QProcessEnvironment env() const {
        auto e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString((root / "data").string()));
        e.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString((root / "config").string()));
        e.insert(QStringLiteral("XDG_STATE_HOME"), QString::fromStdString((root / "state").string()));
        e.insert(QStringLiteral("XDG_CACHE_HOME"), QString::fromStdString((root / "cache").string()));
        e.insert(QStringLiteral("XDG_VIDEOS_DIR"), QString::fromStdString((root / "videos").string()));
        e.insert(QStringLiteral("PELMAROT_TEST_DEVICES"), QStringLiteral("1"));
        e.remove(QStringLiteral("QT_QPA_PLATFORM"));
        // xdg-open hands web pages to this instead of a browser.
        e.insert(QStringLiteral("BROWSER"), QStringLiteral("true"));
        return e;
    }
    void writeSettings(const Backend& backend) const {
        const nlohmann::json settings = {
            {"BackendBaseURL", backend.url()},
            {"WebApplicationURL", backend.url()},
            // The device token goes to a keyring entry of this run only.
            {"SecurePreferencesKeychainName", keychainName},
            {"mic", "ci_sink.monitor"},
        };
        fs::create_directories(root / "config" / "Pelmarot");
        std::ofstream(root / "config" / "Pelmarot" / "defaults.json") << settings.dump(2);
    }
    std::string analytics() const { return readText(root / "state" / "Pelmarot" / "analytics.jsonl"); }
    std::string log() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root / "state" / "Pelmarot" / "logs", ec))
            if (e.path().extension() == ".log") all += readText(e.path());
        return all;
    }
    std::vector<fs::path> files(const std::string& extension) const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file() && it->path().extension() == extension) out.push_back(it->path());
        return out;
    }
};

std::unique_ptr<QProcess> startProgram(const Profile& profile, const QStringList& args = {}) {
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(profile.env());
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(QStringLiteral(PELMAROT_BINARY), args);
    EXPECT_TRUE(p->waitForStarted(10000));
    return p;
}

// Polls the log (the event loop keeps running for the test's own windows).
bool logShows(const Profile& profile, const std::string& line, std::chrono::milliseconds timeout = kStep) {
    return test::runMainLoopUntil([&] { return contains(profile.log(), line); }, timeout);
}

class AppShellEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        profile.root = test::makeTempDir("e2e");
        profile.keychainName = "pelmarot-e2e-" + std::to_string(QCoreApplication::applicationPid()) + "-" +
                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        backend.storageDelayMs = 8000;
        ASSERT_TRUE(backend.start(profile.root / "backend")) << "the local backend did not start";
        profile.writeSettings(backend);
    }
    void TearDown() override {
        if (app && app->state() != QProcess::NotRunning) {
            app->kill();
            app->waitForFinished(10000);
        }
        backend.stop();
        // The keyring is the desktop's: leave nothing of this run in it.
        QProcess::execute(QStringLiteral("secret-tool"),
                          {QStringLiteral("clear"), QStringLiteral("service"), QString::fromStdString(profile.keychainName)});
        if (HasFailure()) std::fprintf(stderr, "---- program log ----\n%s\n", profile.log().c_str());
    }

    Profile profile;
    Backend backend;
    std::unique_ptr<QProcess> app;
};

TEST_F(AppShellEndToEnd, SignInThroughTheURLSchemeThenRecordFromTheTray) {
    const PopoverLayout layout = measurePopover();
    app = startProgram(profile);
    const qint64 pid = app->processId();
    ASSERT_TRUE(logShows(profile, "[AppDelegate] Application did Finish Launch", kLaunch));

    // The icon sits in the tray host.
    std::optional<XWindow> icon;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return (icon = trayIcon(pid)).has_value(); }, kLaunch))
        << "the tray icon was not embedded";
    std::optional<XWindow> popover;
    auto openPopover = [&] {
        if ((popover = popoverWindow(pid))) return true;
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Icons of other programs on the shared tray move ours about.
            if (auto now = trayIcon(pid)) icon = now;
            if (!clickAt(icon->frame.center())) return false;
            if (test::runMainLoopUntil([&] { return (popover = popoverWindow(pid)).has_value(); }, 10s)) return true;
        }
        return false;
    };
    auto waitPopoverClosed = [&] { return test::runMainLoopUntil([&] { return !popoverWindow(pid); }, kStep); };

    // Another test program on the desktop may close the popover under us (a
    // desktop switch, a click of its own): each click is tried again until
    // the program reports that it arrived.
    auto count = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    auto clickInPopover = [&](const QPoint& where, const std::function<std::size_t()>& arrivals) {
        const std::size_t before = arrivals();
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!openPopover()) continue;
            test::runMainLoopFor(300ms);
            raise(*popover);
            if (!clickAt(popover->frame.topLeft() + where)) return false;
            if (test::runMainLoopUntil([&] { return arrivals() > before; }, 10s)) return true;
        }
        return false;
    };

    // ---- 1. Sign-in through the URL scheme.
    ASSERT_TRUE(openPopover()) << "a click on the tray icon did not open the popover";
    test::runMainLoopFor(300ms);  // let it paint before the picture
    savePicture(popover->frame.united(icon->frame), QStringLiteral("e2e_popover.png"));
    const auto signIns = [&] { return count(profile.analytics(), "\"DidInitiateSignin\""); };
    bool signInStarted = false;
    for (int attempt = 0; attempt < 3 && !signInStarted; ++attempt) {
        if (!openPopover()) continue;
        std::vector<QString> known;
        for (const auto& w : visibleWindows(pid)) known.push_back(w.id);
        raise(*popover);
        ASSERT_TRUE(clickAt(popover->frame.topLeft() + layout.settings));
        std::optional<XWindow> menu;
        if (!test::runMainLoopUntil([&] { return (menu = otherWindow(pid, known)).has_value(); }, 10s)) continue;
        raise(*menu);
        ASSERT_TRUE(clickAt(menu->frame.topLeft() + layout.firstMenuItem));
        // No browser opens on the test desktop; the sign-in is pending all the same.
        signInStarted = test::runMainLoopUntil([&] { return signIns() > 0; }, 10s);
    }
    ASSERT_TRUE(signInStarted) << "the settings menu's \"Sign in\" did not start a sign-in";

    // The web application's sign-in form answers with the application's URL.
    httplib::Client web("127.0.0.1", backend.port);
    auto answer = web.Post("/login", "email=e2e%40localhost&firstName=End&lastName=ToEnd",
                           "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 303);
    const std::string callback = answer->get_header_value("Location");
    ASSERT_EQ(callback.rfind("pelmarot:", 0), 0u) << callback;

    // A second copy hands it to the running one and ends.
    auto second = startProgram(profile, {QString::fromStdString(callback)});
    ASSERT_TRUE(second->waitForFinished(60000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    ASSERT_TRUE(logShows(profile, "[URLEventHandler] Handle URL"));

    // The running copy registers the device and asks for the user.
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            const std::string log = profile.log();
            return contains(log, "[Auth] activate device") || contains(log, "[Auth] receive malformed URL");
        },
        kStep));
    if (!contains(profile.log(), "[Auth] activate device")) {
        ADD_FAILURE() << "the program did not accept the sign-in form's callback URL (it needs the path \"/login\"): "
                      << callback.substr(0, callback.find('?'));
        // Go on with the same token in the form the program reads, so that
        // the steps after the sign-in still run.
        const std::string fixed = "pelmarot://app/login" + callback.substr(callback.find('?'));
        auto retry = startProgram(profile, {QString::fromStdString(fixed)});
        ASSERT_TRUE(retry->waitForFinished(60000));
        ASSERT_TRUE(logShows(profile, "[Auth] activate device"));
    }
    EXPECT_TRUE(test::runMainLoopUntil([&] { return backend.count("SELECT COUNT(*) FROM devices") == 1; }, kStep))
        << "no device registered at the backend";
    // The user's details arrived: the account reports its first sign-in.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return contains(profile.analytics(), "\"FirstLogin\""); }, kStep))
        << "the user was not queried";
    EXPECT_FALSE(contains(profile.log(), callback.substr(callback.find("token=") + 6)))
        << "the sign-in token was logged";
    EXPECT_EQ(app->state(), QProcess::Running);

    // ---- 2. Record from the tray. The popover may still be open from the
    // sign-in (no browser took the focus here); it shows the signed-in state
    // either way.
    ASSERT_TRUE(openPopover());
    test::runMainLoopFor(300ms);
    savePicture(popover->frame.united(icon->frame), QStringLiteral("e2e_popover_signed_in.png"));
    const auto starts = [&] { return count(profile.log(), "[StatusViewModel] Start record"); };
    const auto stops = [&] { return count(profile.log(), "[StatusViewModel] Stop record"); };
    ASSERT_TRUE(clickInPopover(layout.record, starts)) << "the record button did not answer";
    ASSERT_TRUE(logShows(profile, "[Recorder] Start with destination")) << "recording did not start";
    // Signed in, the test microphone (the tone) is recorded too.
    EXPECT_TRUE(logShows(profile, "[RecorderSettings] Mic Recording"));
    EXPECT_TRUE(waitPopoverClosed()) << "the popover stays open while recording";
    // A few seconds of screen and tone.
    test::runMainLoopFor(3s);

    ASSERT_TRUE(clickInPopover(layout.record, stops)) << "the stop button did not answer";
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            const std::string log = profile.log();
            return contains(log, "[Recorder] recorder ") && contains(log, " is stopped.");
        },
        kStep))
        << "recording did not stop";

    // The recording holds the screen and the tone.
    std::vector<fs::path> movies;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !(movies = profile.files(".mp4")).empty(); }, kStep));
    const QString probe = run(QStringLiteral("ffprobe"),
                              {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                               QStringLiteral("stream=codec_type:format=duration"), QStringLiteral("-of"),
                               QStringLiteral("json"), QString::fromStdString(movies.front().string())});
    const auto info = nlohmann::json::parse(probe.toStdString(), nullptr, false);
    ASSERT_FALSE(info.is_discarded()) << probe.toStdString();
    std::vector<std::string> kinds;
    for (const auto& s : info.value("streams", nlohmann::json::array())) kinds.push_back(s.value("codec_type", ""));
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "video"), kinds.end()) << probe.toStdString();
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "audio"), kinds.end()) << probe.toStdString();
    const double seconds = std::atof(info["format"].value("duration", "0").c_str());
    EXPECT_GT(seconds, 1.0) << probe.toStdString();
    // The sound is the test tone, not silence.
    QProcess loudness;
    loudness.start(QStringLiteral("ffmpeg"), {QStringLiteral("-hide_banner"), QStringLiteral("-nostats"), QStringLiteral("-i"),
                                              QString::fromStdString(movies.front().string()), QStringLiteral("-map"),
                                              QStringLiteral("0:a"), QStringLiteral("-af"), QStringLiteral("volumedetect"),
                                              QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    ASSERT_TRUE(loudness.waitForFinished(60000));
    const QString report = QString::fromUtf8(loudness.readAllStandardError());
    const auto at = report.indexOf(QStringLiteral("max_volume: "));
    ASSERT_GE(at, 0) << report.toStdString();
    const double maxVolume = report.mid(at + 12).section(QLatin1Char(' '), 0, 0).toDouble();
    EXPECT_GT(maxVolume, -40.0) << "the recording is silent: " << report.toStdString();

    // ---- 3. Stop opened the studio over the recording: a large window of the
    // program's own.
    std::optional<XWindow> studio;
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            for (const auto& w : visibleWindows(pid))
                if (w.frame.width() >= 800 && w.frame.height() >= 400) studio = w;
            return studio.has_value();
        },
        kStep))
        << "the studio did not open after the stop";
    raise(*studio);
    test::runMainLoopFor(1500ms);  // the player shows its first picture
    savePicture(studio->frame, QStringLiteral("e2e_studio.png"));

    // Quits (SIGTERM) and answers the approval that must come, with
    // `message`, by a click on its "Cancel"; the program keeps running. The
    // alert is told from other new windows by its size. (A click, not a key:
    // the program need not hold the keyboard focus, and a synthetic key to a
    // window that closes on its press can leave the key held down on the
    // shared desktop.)
    auto quitAndCancel = [&](const std::string& message, const QString& picture) {
        const ApprovalLayout approval = measureQuitApproval(message);
        const auto cancels = [&] { return count(profile.log(), "[App] Quit approval: cancelled"); };
        const std::size_t cancelled = cancels();
        std::vector<QString> before;
        for (const auto& w : visibleWindows(pid)) before.push_back(w.id);
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        std::optional<XWindow> alert;
        const bool asked = test::runMainLoopUntil(
            [&] {
                for (const auto& w : visibleWindows(pid))
                    if (std::find(before.begin(), before.end(), w.id) == before.end() && w.frame.size() == approval.size)
                        alert = w;
                return alert.has_value();
            },
            kStep);
        if (!asked) return false;
        EXPECT_TRUE(logShows(profile, "[App] Quit needs approval: " + message));
        savePicture(alert->frame, picture);
        raise(*alert);
        EXPECT_TRUE(clickAt(alert->frame.topLeft() + approval.cancel));
        EXPECT_TRUE(test::runMainLoopUntil([&] { return cancels() > cancelled; }, kStep)) << "Cancel did not answer";
        EXPECT_FALSE(app->waitForFinished(1500)) << "Cancel keeps the program running";
        return true;
    };

    // ---- 4. Quit while the studio holds an unsaved recording: the quit
    // approval asks ("QuitError") instead of quitting.
    ASSERT_TRUE(quitAndCancel(shellLocalized("UnsavedRecordMessageOnQuit").toStdString(),
                              QStringLiteral("e2e_quit_approval.png")))
        << "quitting with an unsaved recording did not ask";

    // ---- 5. Save: the recording as it is goes to the export queue, and up.
    const QPoint save = measureStudioSave(studio->frame.size());
    const auto uploads = [&] { return count(profile.log(), "[PelmarotShare] uploading to Pelmarot"); };
    bool saved = false;
    for (int attempt = 0; attempt < 3 && !saved; ++attempt) {
        raise(*studio);
        test::runMainLoopFor(300ms);
        ASSERT_TRUE(clickAt(studio->frame.topLeft() + save));
        saved = test::runMainLoopUntil([&] { return uploads() > 0; }, kStep);
    }
    ASSERT_TRUE(saved) << "Save in the studio did not start an upload";
    // The studio closes once the clip is queued.
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
            for (const auto& w : visibleWindows(pid))
                if (w.id == studio->id) return false;
            return true;
        },
        kStep))
        << "the studio stays open after Save";

    // Quitting while the upload runs asks, for the upload's sake, and Cancel
    // lets the upload go on.
    ASSERT_FALSE(contains(profile.log(), "[PelmarotClipSave] Video uploaded")) << "the upload ended too soon to quit during it";
    ASSERT_TRUE(quitAndCancel(localizedString("ExportInProgressMessageOnQuit"), QStringLiteral("e2e_quit_during_upload.png")))
        << "quitting during an upload did not ask";

    // The upload finishes: the backend holds the video as uploaded, with one share.
    ASSERT_TRUE(logShows(profile, "[PelmarotClipSave] Video uploaded", 120s)) << "the upload did not finish";
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
            return backend.count("SELECT COUNT(*) FROM videos WHERE json_extract(record, '$.status') = 'uploaded'") == 1;
        },
        kStep))
        << "the backend does not hold the video as uploaded";
    EXPECT_EQ(backend.count("SELECT COUNT(*) FROM shares"), 1);

    // The share link is on the clipboard, and its page answers.
    QString link;
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
            link = QGuiApplication::clipboard()->text();
            return link.startsWith(QString::fromStdString(backend.url() + "/share/"));
        },
        kStep))
        << "the clipboard holds \"" << link.toStdString() << "\", not the share link";
    if (link.startsWith(QString::fromStdString(backend.url() + "/share/"))) {
        httplib::Client web2("127.0.0.1", backend.port);
        auto page = web2.Get(link.mid(static_cast<int>(backend.url().size())).toStdString());
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
    }

    // ---- 6. Nothing is left to do: quitting quits without asking.
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    ASSERT_TRUE(app->waitForFinished(60000)) << "the program did not quit";
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app->exitCode(), 0);
    EXPECT_EQ(count(profile.log(), "[App] Quit needs approval"), 2u);
    EXPECT_TRUE(contains(profile.log(), "[App] Terminate signal received"));
}

}  // namespace
}  // namespace pm
