// Launching the real program: into a profile of its own beside a backend
// of its own (the scenarios' fixture), and through the URL handler as a
// browser hands it the sign-in callback.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "e2e/e2e_backend.h"
#include "e2e/e2e_base.h"
#include "e2e/e2e_profile.h"
#include "support/test_util.h"

namespace pm::e2e {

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
        QProcess::execute(QStringLiteral("secret-tool"), {QStringLiteral("clear"), QStringLiteral("service"),
                                                          QString::fromStdString(profile.keychainName)});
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

// Opens `url` as a browser hands over the sign-in callback: the handler that
// scripts/run.sh registers (scripts/install-url-handler.sh), opened by
// xdg-open in its generic mode (no GNOME or KDE session), as on a plain
// window manager. Answers xdg-open's exit status; its output goes to `errors`.
inline int openThroughURLHandler(const Profile& profile, const std::string& url, std::string* errors = nullptr) {
    auto env = profile.env();
    for (const char* name :
         {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "BROWSER"})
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
