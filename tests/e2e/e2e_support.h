// Shared pieces of the end-to-end tests: the real programs, their private
// folders and settings, and what the screen shows of them.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QByteArray>
#include <QClipboard>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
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

#include <algorithm>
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
#include "app/video_player.h"
#include "backend_client/backend_config.h"
#include "library/browser/ui/media_browser_view_controller.h"
#include "library/browser/ui/media_browser_window.h"
#include "library/browser/ui/media_thumbnail.h"
#include "support/test_util.h"
#include "uikit/custom_button.h"
#include "uikit/modal_alert.h"

namespace pm::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the test desktop is shared by several test programs and the
// machine may be busy building.
constexpr auto kLaunch = 60s;
constexpr auto kStep = 30s;

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::string readText(const fs::path& file) {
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

inline QString run(const QString& program, const QStringList& args, int* exitCode = nullptr) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(15000);
    if (exitCode) *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput());
}

inline std::optional<QRect> windowFrame(const QString& id) {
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
inline std::vector<XWindow> visibleWindows(qint64 pid) {
    std::vector<XWindow> out;
    const QString ids =
        run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                        QString::number(pid)});
    for (const QString& id : ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (auto frame = windowFrame(id.trimmed())) out.push_back({id.trimmed(), *frame});
    return out;
}

// The tray icon: the small window the tray host embedded.
inline std::optional<XWindow> trayIcon(qint64 pid) {
    for (const auto& w : visibleWindows(pid))
        if (w.frame.width() <= 64 && w.frame.height() <= 64 && w.frame.topLeft() != QPoint(0, 0)) return w;
    return std::nullopt;
}

// The popover: the content is 320 wide inside a 1 px frame.
inline std::optional<XWindow> popoverWindow(qint64 pid) {
    for (const auto& w : visibleWindows(pid))
        if (w.frame.width() == 322 && w.frame.height() > 64) return w;
    return std::nullopt;
}

// A window of the program that is not among `known` (a menu).
inline std::optional<XWindow> otherWindow(qint64 pid, const std::vector<QString>& known) {
    for (const auto& w : visibleWindows(pid))
        if (std::find(known.begin(), known.end(), w.id) == known.end() && w.frame.width() > 64) return w;
    return std::nullopt;
}

// Brings a window above others (other test programs share the desktop).
inline void raise(const XWindow& w) {
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowraise"), w.id});
}

inline bool clickAt(const QPoint& p) {
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y()),
                              QStringLiteral("click"), QStringLiteral("1")}) == 0;
}

inline void savePicture(const QRect& area, const QString& name) {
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

inline PopoverLayout measurePopover() {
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

// A studio window laid out here at `size`, off screen, as the program lays
// out its own, to find where the controls sit: `load` fills it before it
// shows, `shown` (if given) runs once it shows, before it takes its size.
inline std::unique_ptr<StudioWindowController> layOutStudioReplica(
    const QSize& size, const std::function<void(StudioWindowController&)>& load,
    const std::function<void(StudioWindowController&)>& shown = {}) {
    auto replica = VideoPlayer::makeStudioWindowController({}, StudioServices{});
    QWidget* window = replica->window();
    window->setAttribute(Qt::WA_DontShowOnScreen);
    load(*replica);
    window->show();
    if (shown) shown(*replica);
    window->resize(size);
    QCoreApplication::processEvents();
    if (window->layout()) window->layout()->activate();
    QCoreApplication::processEvents();
    return replica;
}

// The studio window of `size` right after a recording (no clips), laid out
// off screen.
inline std::unique_ptr<StudioWindowController> layOutStudioAfterRecording(const QSize& size) {
    return layOutStudioReplica(
        size, [](StudioWindowController& r) { r.studio()->setStudioMode(StudioMode::afterRecording); },
        [](StudioWindowController& r) { r.studio()->clipInfoView()->show(); });
}

// Where the studio's Save button sits in a studio window of `size` right
// after a recording.
inline QPoint measureStudioSave(const QSize& size) {
    auto replica = layOutStudioAfterRecording(size);
    QPushButton* save = replica->studio()->saveButton();
    const QPoint at = save->mapTo(replica->window(), save->rect().center());
    replica->window()->hide();
    return at;
}

// A quit approval with `message`: its size, and where its "Cancel" sits from
// its top-left corner. The same alert is run here, off screen, and dismissed
// at once.
struct ApprovalLayout {
    QSize size;
    QPoint cancel;
};

inline ApprovalLayout measureQuitApproval(const std::string& message) {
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

inline quint16 freeLoopbackPort() {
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
    // The first column of every row a query answers, as text (read-only).
    std::vector<std::string> texts(const std::string& sql) const {
        sqlite3* db = nullptr;
        std::vector<std::string> rows;
        if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 2000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
                while (sqlite3_step(st) == SQLITE_ROW) {
                    const auto* text = sqlite3_column_text(st, 0);
                    rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
                }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return rows;
    }
    // One text from the backend's database (empty when there is none).
    std::string text(const std::string& sql) const {
        sqlite3* db = nullptr;
        std::string value;
        if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 2000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
                if (const unsigned char* t = sqlite3_column_text(st, 0)) value = reinterpret_cast<const char*>(t);
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return value;
    }
};

// The program's private folders and settings.
struct Profile {
    fs::path root;
    std::string keychainName;

    QProcessEnvironment env() const {
        auto e = test::programEnvironment(root);
        e.insert(QStringLiteral("PELMAROT_TEST_DEVICES"), QStringLiteral("1"));
        e.remove(QStringLiteral("QT_QPA_PLATFORM"));
        // xdg-open hands web pages to this instead of a browser. It asks the
        // scheme handlers first: those of tests/e2e/no-browser do nothing, so
        // a browser installed on the machine is never started.
        e.insert(QStringLiteral("BROWSER"), QStringLiteral("true"));
        const QString noBrowser = QStringLiteral(PELMAROT_SOURCE_DIR "/tests/e2e/no-browser");
        e.insert(QStringLiteral("XDG_CONFIG_DIRS"),
                 noBrowser + ':' + e.value(QStringLiteral("XDG_CONFIG_DIRS"), QStringLiteral("/etc/xdg")));
        e.insert(QStringLiteral("XDG_DATA_DIRS"),
                 noBrowser + ':' + e.value(QStringLiteral("XDG_DATA_DIRS"), QStringLiteral("/usr/local/share:/usr/share")));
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
    std::string log() const { return test::programLog(root); }
    std::vector<fs::path> files(const std::string& extension) const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file() && it->path().extension() == extension) out.push_back(it->path());
        return out;
    }
};

inline std::unique_ptr<QProcess> startProgram(const Profile& profile, const QStringList& args = {}) {
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(profile.env());
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(QStringLiteral(PELMAROT_BINARY), args);
    EXPECT_TRUE(p->waitForStarted(10000));
    return p;
}

// Polls the log (the event loop keeps running for the test's own windows).
inline bool logShows(const Profile& profile, const std::string& line, std::chrono::milliseconds timeout = kStep) {
    return test::runMainLoopUntil([&] { return contains(profile.log(), line); }, timeout);
}

class AppShellEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        profile.root = test::makeTempDir("e2e");
        profile.keychainName = "pelmarot-e2e-" + std::to_string(QCoreApplication::applicationPid()) + "-" +
                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        backend.storageDelayMs = storageDelayMs;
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

    // How late the backend answers each uploaded piece: long enough to quit
    // in the middle of an upload. A scenario whose uploads only have to
    // finish sets 0 in its constructor.
    int storageDelayMs = 8000;
    Profile profile;
    Backend backend;
    std::unique_ptr<QProcess> app;
};

// ------------------------------------------------------------------ URL handler

// Opens `url` as a browser hands over the sign-in callback: the handler that
// scripts/run.sh registers (scripts/install-url-handler.sh), opened by
// xdg-open in its generic mode (no GNOME or KDE session), as on a plain
// window manager. Answers xdg-open's exit status; its output goes to `errors`.
inline int openThroughURLHandler(const Profile& profile, const std::string& url, std::string* errors = nullptr) {
    auto env = profile.env();
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                             "BROWSER"})
        env.remove(QString::fromLatin1(name));
    auto runStep = [&](const QString& program, const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(program, args);
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished(5000);
            return -1;
        }
        if (errors) *errors += p.readAllStandardError().toStdString();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };
    if (runStep(QStringLiteral("bash"), {QStringLiteral(PELMAROT_SOURCE_DIR "/scripts/install-url-handler.sh"),
                                         QStringLiteral(PELMAROT_BINARY)}) != 0)
        return -1;
    return runStep(QStringLiteral("xdg-open"), {QString::fromStdString(url)});
}

}  // namespace pm::e2e

// ------------------------------------------------------------------ more layouts

namespace pm::e2e {

// An alert as runModalAlert() shows it (title and message as given, button
// titles as keys), laid out off screen and dismissed at once: its size, and
// where the button that reads `buttonText` sits from its top-left corner.
struct AlertLayout {
    QSize size;
    QPoint button;
};

inline AlertLayout measureAlert(const QString& title, const QString& message, const std::optional<QString>& secondaryKey,
                                const std::optional<QString>& primaryKey, std::optional<bool> secondaryIsDefault,
                                const QString& buttonText) {
    AlertLayout l;
    setModalAlertObserver([&](QMessageBox& box) {
        box.setAttribute(Qt::WA_DontShowOnScreen);
        QTimer::singleShot(0, &box, [&box, &l, buttonText] {
            l.size = box.size();
            for (QAbstractButton* b : box.buttons())
                if (b->text() == buttonText) l.button = b->mapTo(&box, b->rect().center());
            box.reject();
        });
    });
    runModalAlert(AlertStyle::informational, title, message, secondaryKey, primaryKey, secondaryIsDefault);
    setModalAlertObserver(nullptr);
    return l;
}

// Where the settings menu's last entry ("QuitPelmarot") sits inside the menu
// window, for the signed-in or the signed-out menu. The signed-in menu is
// laid out as the program shows it: with its update entry.
inline QPoint measurePopoverQuit(bool signedIn) {
    PopoverContentViewController replica;
    replica.validateUpdateItem = [] { return std::pair<QString, bool>(shellLocalized("CheckForUpdates"), true); };
    replica.setAttribute(Qt::WA_DontShowOnScreen);
    replica.show();
    QCoreApplication::processEvents();
    QMenu* menu = signedIn ? replica.loggedInMenu() : replica.loggedOutMenu();
    // The menu settles its entries as it opens.
    Q_EMIT menu->aboutToShow();
    menu->adjustSize();
    const QPoint at = menu->actionGeometry(menu->actions().constLast()).center();
    replica.hide();
    return at;
}

// Drags with the left button from `from` to `to` (root coordinates) in
// `steps` moves, `pause` apart. Each xdotool run is a connection of its own,
// and the X server does not keep the order of requests from two connections:
// a button sent by one run could overtake the move sent by the run before.
// So the move to the start goes with the press, and the move to the end with
// the release, each in one run, and every move waits until it is done. A move
// to where the pointer already is does not wait: xdotool's --sync waits for
// the pointer to move, which it then never does (it gave up after about 15 s).
inline void dragWithLeftButton(const QPoint& from, const QPoint& to, int steps = 2,
                               std::chrono::milliseconds pause = 80ms) {
    auto xdotool = [](const QStringList& args) { QProcess::execute(QStringLiteral("xdotool"), args); };
    auto moveTo = [](const QPoint& p) {
        const QStringList at{QString::number(p.x()), QString::number(p.y())};
        return QCursor::pos() == p ? QStringList{"mousemove"} + at : QStringList{"mousemove", "--sync"} + at;
    };
    xdotool(moveTo(from) + QStringList{"mousedown", "1"});
    test::runMainLoopFor(pause);
    for (int step = 1; step < steps; ++step) {
        xdotool(moveTo(from + (to - from) * step / steps));
        test::runMainLoopFor(pause);
    }
    xdotool(moveTo(to) + QStringList{"sleep", "0.05", "mouseup", "1"});
}

// How often `part` occurs in `text` (lines of a log, events of the analytics).
inline std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The identifiers of the program's visible windows.
inline std::vector<QString> windowIds(qint64 pid) {
    std::vector<QString> ids;
    for (const auto& w : visibleWindows(pid)) ids.push_back(w.id);
    return ids;
}

// A new window of the program, not among `before`, of exactly `size` (an alert).
inline std::optional<XWindow> waitForNewWindow(qint64 pid, const std::vector<QString>& before, const QSize& size,
                                               std::chrono::milliseconds timeout = kStep) {
    std::optional<XWindow> found;
    test::runMainLoopUntil(
        [&] {
            for (const auto& w : visibleWindows(pid))
                if (std::find(before.begin(), before.end(), w.id) == before.end() && w.frame.size() == size) found = w;
            return found.has_value();
        },
        timeout);
    return found;
}

// The program's tray icon and its popover, reached as a user reaches them.
// Icons of other programs on the shared tray move ours about, and another
// test program may close the popover under us (a desktop switch, a click of
// its own): the icon is looked up again before each click, and each click is
// tried again until the program reports that it arrived.
struct TrayPopover {
    explicit TrayPopover(qint64 pid) : pid(pid) {}

    // Waits until the icon sits in the tray host.
    bool waitForIcon(std::chrono::milliseconds timeout = kLaunch) {
        return test::runMainLoopUntil([&] { return (icon = trayIcon(pid)).has_value(); }, timeout);
    }

    // Opens the popover with a click on the icon (true at once when it is open).
    bool open() {
        if ((popover = popoverWindow(pid))) return true;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (auto now = trayIcon(pid)) icon = now;
            else if (!icon && !waitForIcon()) return false;
            if (!clickAt(icon->frame.center())) return false;
            if (test::runMainLoopUntil([&] { return (popover = popoverWindow(pid)).has_value(); }, 10s)) return true;
        }
        return false;
    }

    bool waitClosed(std::chrono::milliseconds timeout = kStep) {
        return test::runMainLoopUntil([&] { return !popoverWindow(pid); }, timeout);
    }

    // Clicks `where` inside the popover (opening it first) until `arrivals`,
    // a count the program keeps (of log lines, say), grows.
    bool click(const QPoint& where, const std::function<std::size_t()>& arrivals) {
        const std::size_t before = arrivals();
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!open()) continue;
            test::runMainLoopFor(300ms);
            raise(*popover);
            if (!clickAt(popover->frame.topLeft() + where)) return false;
            if (test::runMainLoopUntil([&] { return arrivals() > before; }, 10s)) return true;
        }
        return false;
    }

    qint64 pid;
    std::optional<XWindow> icon;
    std::optional<XWindow> popover;
};

// Further below, with the other steps of the settings menu.
inline bool startSignInFromTheSettingsMenu(TrayPopover& tray, const PopoverLayout& layout, const Profile& profile);

// Signs a new user in the way a user does: the settings menu's "Sign in"
// (tried again when the popover closed under the click), the backend's web
// form with `formFields` ("email=...&firstName=...&lastName=..."), then the
// callback handed to a second copy of the program, as the form gives it or
// else in the form the program reads. Ends when the user was queried. Call
// it in ASSERT_NO_FATAL_FAILURE.
inline void signInFromTheSettingsMenu(TrayPopover& tray, const PopoverLayout& layout, const Profile& profile,
                                      const Backend& backend, const std::string& formFields) {
    ASSERT_TRUE(startSignInFromTheSettingsMenu(tray, layout, profile))
        << "the settings menu's \"Sign in\" did not start a sign-in";
    httplib::Client web("127.0.0.1", backend.port);
    auto answer = web.Post("/login", formFields, "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 303);
    const std::string callback = answer->get_header_value("Location");
    ASSERT_NE(callback.find('?'), std::string::npos) << callback;
    for (const std::string& url : {callback, "pelmarot://app/login" + callback.substr(callback.find('?'))}) {
        auto second = startProgram(profile, {QString::fromStdString(url)});
        ASSERT_TRUE(second->waitForFinished(60000));
        if (logShows(profile, "[Auth] activate device", 10s)) break;
    }
    ASSERT_TRUE(contains(profile.log(), "[Auth] activate device")) << "the sign-in was not taken";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return contains(profile.analytics(), "\"FirstLogin\""); }, kStep))
        << "the user was not queried";
}

}  // namespace pm::e2e

// ------------------------------------------------------------------ recording and saving

namespace pm::e2e {

// "My videos" as the program first shows it on this screen: as wide as its
// first frame, about as tall (the title bar may take some of it).
inline bool isMyVideosWindow(const XWindow& w) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return false;
    const QRect expected = MediaBrowserWindow::firstFrame(screen->availableGeometry());
    return std::abs(w.frame.width() - expected.width()) <= 2 && w.frame.height() >= expected.height() - 40;
}

inline std::optional<XWindow> waitForMyVideos(qint64 pid, std::chrono::milliseconds timeout = kStep) {
    std::optional<XWindow> browser;
    test::runMainLoopUntil(
        [&] {
            for (const auto& w : visibleWindows(pid))
                if (isMyVideosWindow(w)) browser = w;
            return browser.has_value();
        },
        timeout);
    return browser;
}

// Records about `length` from the tray's record button, stops, and answers
// the studio the stop opened (a large window that is not "My videos").
// `whileRecording`, when given, runs after `length`, just before the stop.
// Call it in ASSERT_NO_FATAL_FAILURE.
inline void recordFromTheTray(TrayPopover& tray, const PopoverLayout& layout, const Profile& profile,
                              std::chrono::milliseconds length, std::optional<XWindow>& studio,
                              const std::function<void()>& whileRecording = {}) {
    const qint64 pid = tray.pid;
    // Counted: the log keeps the lines of the clips recorded before.
    const auto started = [&] { return countOf(profile.log(), "[Recorder] Start with destination"); };
    const auto stopped = [&] { return countOf(profile.log(), " is stopped."); };
    const std::size_t startedBefore = started(), stoppedBefore = stopped();
    ASSERT_TRUE(tray.click(layout.record, [&] { return countOf(profile.log(), "[StatusViewModel] Start record"); }))
        << "the record button did not answer";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return started() > startedBefore; }, kStep)) << "recording did not start";
    test::runMainLoopUntil([&] { return !popoverWindow(pid); }, kStep);
    test::runMainLoopFor(length);
    if (whileRecording) whileRecording();
    ASSERT_TRUE(tray.click(layout.record, [&] { return countOf(profile.log(), "[StatusViewModel] Stop record"); }))
        << "the stop button did not answer";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return stopped() > stoppedBefore; }, kStep)) << "recording did not stop";
    studio.reset();
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            for (const auto& w : visibleWindows(pid))
                if (w.frame.width() >= 800 && w.frame.height() >= 400 && !isMyVideosWindow(w)) studio = w;
            return studio.has_value();
        },
        kStep))
        << "the studio did not open after the stop";
    // The studio lays itself out as it fills.
    test::runMainLoopFor(1500ms);
}

// Clicks the studio's Save until the program starts its `saves`-th upload,
// then, with `untilUploaded`, waits until that many uploads finished. Call
// it in ASSERT_NO_FATAL_FAILURE.
inline void saveInTheStudio(const XWindow& studio, const Profile& profile, std::size_t saves = 1,
                            bool untilUploaded = true) {
    const QPoint save = measureStudioSave(studio.frame.size());
    const auto uploads = [&] { return countOf(profile.log(), "[PelmarotShare] uploading to Pelmarot"); };
    bool saved = false;
    for (int attempt = 0; attempt < 3 && !saved; ++attempt) {
        raise(studio);
        test::runMainLoopFor(300ms);
        ASSERT_TRUE(clickAt(studio.frame.topLeft() + save));
        saved = test::runMainLoopUntil([&] { return uploads() >= saves; }, kStep);
    }
    ASSERT_TRUE(saved) << "Save in the studio did not start an upload";
    if (!untilUploaded) return;
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return countOf(profile.log(), "[PelmarotClipSave] Video uploaded") >= saves; }, 120s))
        << "the upload did not finish";
}

}  // namespace pm::e2e

// ------------------------------------------------------------------ starting and the settings menu

namespace pm::e2e {

// Starts the program of `profile` into `app` and waits until it has finished
// launching (once more than before: the log keeps the runs before) and its
// icon sits in the tray; `tray` is then the new program's. Call it in
// ASSERT_NO_FATAL_FAILURE.
inline void startToTheTray(const Profile& profile, std::unique_ptr<QProcess>& app, TrayPopover& tray) {
    const auto launches = [&] { return countOf(profile.log(), "[AppDelegate] Application did Finish Launch"); };
    const std::size_t before = launches();
    app = startProgram(profile);
    tray = TrayPopover(app->processId());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return launches() > before; }, kLaunch))
        << "the program did not finish launching";
    ASSERT_TRUE(tray.waitForIcon()) << "the tray icon was not embedded";
}

// Opens the popover's settings menu and clicks `item` (from the menu's
// top-left corner) until `arrived` answers true. It is asked right after the
// click, with the program's windows as they were just before it (the menu
// among them), and may wait itself. Tried three times: another test program
// may close the popover or the menu under a click.
inline bool chooseFromTheSettingsMenu(TrayPopover& tray, const PopoverLayout& layout, const QPoint& item,
                                      const std::function<bool(const std::vector<QString>& before)>& arrived) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!tray.open()) continue;
        test::runMainLoopFor(300ms);
        const std::vector<QString> known = windowIds(tray.pid);
        raise(*tray.popover);
        if (!clickAt(tray.popover->frame.topLeft() + layout.settings)) continue;
        std::optional<XWindow> menu;
        if (!test::runMainLoopUntil([&] { return (menu = otherWindow(tray.pid, known)).has_value(); }, 10s)) continue;
        raise(*menu);
        const std::vector<QString> withMenu = windowIds(tray.pid);
        if (!clickAt(menu->frame.topLeft() + item)) continue;
        if (arrived(withMenu)) return true;
    }
    return false;
}

// The signed-out settings menu's first entry, "Sign in": true once it
// started a sign-in (one more than before).
inline bool startSignInFromTheSettingsMenu(TrayPopover& tray, const PopoverLayout& layout, const Profile& profile) {
    const auto signIns = [&] { return countOf(profile.analytics(), "\"DidInitiateSignin\""); };
    const std::size_t before = signIns();
    return chooseFromTheSettingsMenu(tray, layout, layout.firstMenuItem, [&](const std::vector<QString>&) {
        return test::runMainLoopUntil([&] { return signIns() > before; }, 10s);
    });
}

}  // namespace pm::e2e

// ------------------------------------------------------------------ the settings file

namespace pm::e2e {

// The program's settings file of `profile`, as it stands on disk.
inline nlohmann::json settingsFileOf(const Profile& profile) {
    return nlohmann::json::parse(readText(profile.root / "config" / "Pelmarot" / "defaults.json"), nullptr, false);
}

// Changes the settings file while the program is not running: `changes`
// replace the keys they name, the others stay. Call it in
// ASSERT_NO_FATAL_FAILURE.
inline void changeSettingsFile(const Profile& profile, const nlohmann::json& changes) {
    const fs::path file = profile.root / "config" / "Pelmarot" / "defaults.json";
    nlohmann::json settings = nlohmann::json::parse(readText(file), nullptr, false);
    ASSERT_TRUE(settings.is_object()) << readText(file);
    settings.update(changes);
    std::ofstream(file) << settings.dump(2);
}

}  // namespace pm::e2e

// ------------------------------------------------------------------ what the screen shows

namespace pm::e2e {

// The picture `area` of the screen (root coordinates) shows now.
inline QImage grabScreenArea(const QRect& area) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || area.isEmpty()) return {};
    return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

// The share of the pixels of `area` (root coordinates) within `tolerance` of
// `colour`, the three differences summed.
inline double shareOfScreenNear(const QRect& area, const QColor& colour, int tolerance) {
    const QImage picture = grabScreenArea(area);
    if (picture.isNull()) return 0;
    int near = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QColor c = picture.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                    std::abs(c.blue() - colour.blue()) <=
                tolerance)
                ++near;
        }
    return double(near) / std::max(1, picture.width() * picture.height());
}

// Where the `index`-th cell of the first row sits in a "My videos" window,
// from its top-left corner: the grid starts below the title bar and the
// section header.
inline QRect myVideosCell(int index) {
    const int top = ToolbarView::kHeight + MediaBrowserViewController::kSectionHeaderHeight;
    return QRect(35 + index * (kMediaThumbnailWidth + 26), top + 13, kMediaThumbnailWidth, kMediaThumbnailHeight);
}

}  // namespace pm::e2e

// ------------------------------------------------------------------ the keyboard

namespace pm::e2e {

// Types `text` into the window that has the keyboard, a key each `delay`.
inline void typeWithTheKeyboard(const std::string& text, std::chrono::milliseconds delay) {
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"),
                                                  QString::number(delay.count()), QString::fromStdString(text)});
}

}  // namespace pm::e2e
