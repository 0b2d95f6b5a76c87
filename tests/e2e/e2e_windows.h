// The program's windows on the test desktop as a user meets them: found
// through xdotool by the program's process, raised, clicked, dragged over,
// typed into.
#pragma once

#include <QCursor>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_base.h"
#include "support/test_util.h"

namespace pm::e2e {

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
    const QString out =
        run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), id}, &rc);
    if (rc != 0) return std::nullopt;
    int x = 0, y = 0, w = 0, h = 0, seen = 0;
    for (const QString& line : out.split(QLatin1Char('\n'))) {
        const auto eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) continue;
        const QString key = line.left(eq);
        const int value = line.mid(eq + 1).toInt();
        if (key == QLatin1String("X"))
            x = value, ++seen;
        else if (key == QLatin1String("Y"))
            y = value, ++seen;
        else if (key == QLatin1String("WIDTH"))
            w = value, ++seen;
        else if (key == QLatin1String("HEIGHT"))
            h = value, ++seen;
    }
    if (seen != 4 || w <= 0 || h <= 0) return std::nullopt;
    return QRect(x, y, w, h);
}

// The program's windows that are on screen (Qt marks each with its process id).
inline std::vector<XWindow> visibleWindows(qint64 pid) {
    std::vector<XWindow> out;
    const QString ids = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                        QStringLiteral("--pid"), QString::number(pid)});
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

// Types `text` into the window that has the keyboard, a key each `delay`.
inline void typeWithTheKeyboard(const std::string& text, std::chrono::milliseconds delay) {
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"),
                                                  QString::number(delay.count()), QString::fromStdString(text)});
}

}  // namespace pm::e2e
