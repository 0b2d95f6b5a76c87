// The URL handler that scripts/install-url-handler.sh registers (the launcher
// entry a package installs, the only entry that names the schemes), opened the
// way a browser hands over the sign-in callback: xdg-open in its generic mode
// (no GNOME or KDE session), as on a plain window manager; and started as a
// desktop's launcher starts it.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

struct Folder {
    fs::path root = pm::test::makeTempDir("urlhandler");
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// The handler's environment: private XDG folders, and nothing that would make
// xdg-open leave its generic mode or fall back to a browser.
QProcessEnvironment handlerEnvironment(const fs::path& root) {
    auto e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("HOME"), QString::fromStdString((root / "home").string()));
    e.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString((root / "data").string()));
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString((root / "config").string()));
    for (const char* name :
         {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "BROWSER"})
        e.remove(QString::fromLatin1(name));
    if (!e.contains(QStringLiteral("DISPLAY"))) e.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
    return e;
}

int runWith(const QProcessEnvironment& env, const QString& program, const QStringList& args, std::string* errors) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(5000);
        return -1;
    }
    if (errors) *errors = p.readAllStandardError().toStdString();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// A stand-in for the program at `program`: it writes down the arguments it
// got into `received`.
void standIn(const fs::path& program, const fs::path& received) {
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << received.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
}

// The run command's install of `program`; its exit status.
int install(const QProcessEnvironment& env, const fs::path& program, std::string* errors) {
    return runWith(env, QStringLiteral("bash"),
                   {QStringLiteral(PELMAROT_SOURCE_DIR "/scripts/install-url-handler.sh"),
                    QString::fromStdString(program.string())},
                   errors);
}

TEST(URLHandlerDesktopTest, GenericXdgOpenHandsTheURLToTheProgramWhereverItLies) {
    // Folders a build may sit in: a plain one, one with a blank (a home
    // folder such as "My Projects"), and one with characters a shell or a
    // desktop entry reads specially.
    const std::string folders[] = {"plain", "My Projects/build", "it's $HOME & \"more\""};
    // (xdg-open 1.1.3 reads a scheme with digits in it, such as a Dropbox
    // redirect's, as a file name: only the sign-in callback is opened here.)
    const std::string urls[] = {"pelmarot://app/login?token=t0k3n-1", "pelmarot://app/login?token=a%20b&next=$(id)"};
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder);
        Folder root;
        const auto env = handlerEnvironment(root.root);
        const fs::path received = root.root / "received";
        const fs::path program = root.root / folder / "pelmarot";
        standIn(program, received);
        std::string errors;
        ASSERT_EQ(install(env, program, &errors), 0) << errors;
        const fs::path entry = root.root / "data" / "applications" / "com.pelmarot.Pelmarot.desktop";
        ASSERT_TRUE(fs::exists(entry)) << errors;

        for (const auto& url : urls) {
            SCOPED_TRACE(url);
            fs::remove(received);
            const int rc = runWith(env, QStringLiteral("xdg-open"), {QString::fromStdString(url)}, &errors);
            EXPECT_EQ(rc, 0) << errors << "\n" << test::fileText(entry);
            // Exactly one argument, the URL as it was given.
            EXPECT_EQ(test::fileText(received), "1\n" + url + "\n") << test::fileText(entry);
        }
    }
}

// The run command's install puts the program into the desktop's launcher:
// a visible entry that the desktop's own checker accepts, with its icon, whose start from the
// launcher (GLib's, as GNOME's launcher and `gio launch` do) starts the
// installed program without arguments (a start that only asks the running
// copy to show its window).
TEST(URLHandlerDesktopTest, TheLauncherFindsTheInstalledProgram) {
    for (const std::string folder : {"plain", "My Projects/build"}) {
        SCOPED_TRACE(folder);
        Folder root;
        const auto env = handlerEnvironment(root.root);
        const fs::path received = root.root / "received";
        const fs::path program = root.root / folder / "pelmarot";
        standIn(program, received);
        std::string errors;
        ASSERT_EQ(install(env, program, &errors), 0) << errors;
        const fs::path entry = root.root / "data" / "applications" / "com.pelmarot.Pelmarot.desktop";
        ASSERT_TRUE(fs::exists(entry)) << "no launcher entry: " << errors;
        const std::string text = test::fileText(entry);
        EXPECT_EQ(text.find("NoDisplay"), std::string::npos) << text;
        EXPECT_NE(text.find("\nName=Pelmarot\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nIcon=com.pelmarot.Pelmarot\n"), std::string::npos) << text;
        EXPECT_TRUE(
            fs::exists(root.root / "data" / "icons" / "hicolor" / "scalable" / "apps" / "com.pelmarot.Pelmarot.svg"));
        EXPECT_EQ(
            runWith(env, QStringLiteral("desktop-file-validate"), {QString::fromStdString(entry.string())}, &errors), 0)
            << errors << text;
        EXPECT_EQ(runWith(env, QStringLiteral("gio"),
                          {QStringLiteral("launch"), QString::fromStdString(entry.string())}, &errors),
                  0)
            << errors << text;
        ASSERT_TRUE(pm::test::runMainLoopUntil([&] { return fs::exists(received); }, std::chrono::seconds(20)))
            << "the launcher did not start the program: " << text;
        pm::test::runMainLoopUntil([&] { return test::fileText(received) == "0\n"; }, std::chrono::seconds(5));
        EXPECT_EQ(test::fileText(received), "0\n") << "started with arguments";
    }
}

// Entries in the applications folder that name the sign-in's scheme.
std::vector<std::string> entriesNaming(const fs::path& applications, const std::string& scheme) {
    std::vector<std::string> out;
    for (const auto& f : fs::directory_iterator(applications))
        if (f.path().extension() == ".desktop" &&
            test::fileText(f.path()).find("x-scheme-handler/" + scheme + ";") != std::string::npos)
            out.push_back(f.path().filename().string());
    return out;
}

// One entry names the schemes, whatever an earlier install left: with two
// (the separate handler entry earlier installs wrote beside the launcher
// entry), GNOME's portal asks which of two "Pelmarot"s opens the sign-in.
// The earlier handler entry goes; a file of that name that is not ours stays.
// The launcher entry is the default handler and opens the callback.
TEST(URLHandlerDesktopTest, OneEntryNamesTheSchemesAndIsTheirDefault) {
    const std::string earlier =
        "[Desktop Entry]\nType=Application\nName=Pelmarot\nExec=/old/pelmarot %u\nNoDisplay=true\n"
        "MimeType=x-scheme-handler/pelmarot;x-scheme-handler/db-q7wmz2kd5rx9tbn;\n";
    const std::string notOurs = "[Desktop Entry]\nType=Application\nName=Something else\nExec=/usr/bin/true\n";
    struct Case {
        const char* name;
        std::string leftBefore;  // pelmarot-url-handler.desktop before the install ("": none)
        bool stays;
    };
    const Case cases[] = {
        {"a first install", "", false},
        {"over an earlier install", earlier, false},
        {"beside someone else's file of that name", notOurs, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder root;
        const auto env = handlerEnvironment(root.root);
        const fs::path applications = root.root / "data" / "applications";
        const fs::path old = applications / "pelmarot-url-handler.desktop";
        fs::create_directories(applications);
        fs::create_directories(root.root / "config");
        if (!c.leftBefore.empty()) {
            std::ofstream(old) << c.leftBefore;
            // The earlier install made it the default.
            std::ofstream(root.root / "config" / "mimeapps.list")
                << "[Default Applications]\nx-scheme-handler/pelmarot=pelmarot-url-handler.desktop\n";
        }
        const fs::path received = root.root / "received";
        const fs::path program = root.root / "bin" / "pelmarot";
        standIn(program, received);
        std::string errors;
        ASSERT_EQ(install(env, program, &errors), 0) << errors;
        EXPECT_EQ(fs::exists(old), c.stays);
        if (c.stays) {
            EXPECT_EQ(test::fileText(old), c.leftBefore);
        }
        for (const std::string scheme : {"pelmarot", "db-q7wmz2kd5rx9tbn"})
            EXPECT_EQ(entriesNaming(applications, scheme), std::vector<std::string>{"com.pelmarot.Pelmarot.desktop"})
                << scheme;
        QProcess query;
        query.setProcessEnvironment(env);
        query.start(QStringLiteral("xdg-mime"),
                    {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/pelmarot")});
        ASSERT_TRUE(query.waitForFinished(30000));
        EXPECT_EQ(query.readAllStandardOutput().trimmed().toStdString(), "com.pelmarot.Pelmarot.desktop");
        const std::string url = "pelmarot://app/login?token=t0k3n-2";
        EXPECT_EQ(runWith(env, QStringLiteral("xdg-open"), {QString::fromStdString(url)}, &errors), 0) << errors;
        EXPECT_EQ(test::fileText(received), "1\n" + url + "\n");
    }
}

}  // namespace
