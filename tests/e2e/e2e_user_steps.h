// The steps a user takes, as the scenarios take them: the tray icon and
// its popover, the settings menu, signing in, recording from the tray, saving
// in the studio, waiting for "My videos". Each tries again where another test
// program on the shared desktop may get in the way.
#pragma once

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPoint>
#include <QScreen>

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_backend.h"
#include "e2e/e2e_base.h"
#include "e2e/e2e_layouts.h"
#include "e2e/e2e_profile.h"
#include "e2e/e2e_program.h"
#include "e2e/e2e_windows.h"
#include "library/browser/ui/media_browser_window.h"
#include "support/test_util.h"

namespace pm::e2e {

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
            if (auto now = trayIcon(pid))
                icon = now;
            else if (!icon && !waitForIcon())
                return false;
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
