#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/command_line.h"

namespace pm {
namespace {

struct CommandLineCase {
    QStringList arguments;  // after the program's name
    CommandLine::Action action;
    int exitCode;
    const char* textHolds;  // a part of the text shown, "" for none
};

TEST(CommandLineTest, HelpVersionAndMistakesEndBeforeTheProgramStarts) {
    QCoreApplication::setApplicationVersion(QStringLiteral("7.3.1"));
    const CommandLineCase cases[] = {
        // What the launcher entry, the browser and a relaunch pass on.
        {{}, CommandLine::Action::Run, 0, ""},
        {{QStringLiteral("pelmarot://app/login?token=abc")}, CommandLine::Action::Run, 0, ""},
        {{QStringLiteral("db-q7wmz2kd5rx9tbn://2/token#access_token=x")}, CommandLine::Action::Run, 0, ""},
        {{QString()}, CommandLine::Action::Run, 0, ""},  // %u without a URL, as some launchers pass it
        {{QStringLiteral("--wait-for-pid"), QStringLiteral("4242")}, CommandLine::Action::Run, 0, ""},
        // Qt's own options, as a session manager restarts a program.
        {{QStringLiteral("-session"), QStringLiteral("10abc")}, CommandLine::Action::Run, 0, ""},
        {{QStringLiteral("-platform"), QStringLiteral("xcb")}, CommandLine::Action::Run, 0, ""},
        {{QStringLiteral("--help")}, CommandLine::Action::Help, 0, "-v, --version"},
        {{QStringLiteral("-h")}, CommandLine::Action::Help, 0, "--version"},
        // The URL argument names each destination whose sign-in comes back from the browser.
        {{QStringLiteral("--help")}, CommandLine::Action::Help, 0, "sign-in link (or the Dropbox redirect) for the"},
        {{QStringLiteral("pelmarot://app/login?token=abc"), QStringLiteral("--help")},
         CommandLine::Action::Help,
         0,
         "Usage: pelmarot [options] [url]"},
        {{QStringLiteral("--version")}, CommandLine::Action::Version, 0, "pelmarot 7.3.1\n"},
        {{QStringLiteral("-v")}, CommandLine::Action::Version, 0, "pelmarot 7.3.1\n"},
        // Mistakes: told on standard error, status 2, and no start.
        {{QStringLiteral("--verison")}, CommandLine::Action::Error, 2, "Unknown option 'verison'"},
        {{QStringLiteral("-x")}, CommandLine::Action::Error, 2, "Try 'pelmarot --help'"},
        {{QStringLiteral("--wait-for-pid")}, CommandLine::Action::Error, 2, "Missing value after '--wait-for-pid'"},
    };
    for (const auto& c : cases) {
        const auto line = parseCommandLine(QStringList{QStringLiteral("/usr/bin/pelmarot")} + c.arguments);
        const QString name = c.arguments.join(' ');
        EXPECT_EQ(line.action, c.action) << name.toStdString();
        EXPECT_EQ(line.exitCode(), c.exitCode) << name.toStdString();
        EXPECT_TRUE(line.text.contains(QString::fromUtf8(c.textHolds)))
            << name.toStdString() << ": " << line.text.toStdString();
        if (c.action == CommandLine::Action::Run) {
            EXPECT_TRUE(line.text.isEmpty()) << name.toStdString();
        }
    }
}

TEST(CommandLineTest, HelpHidesTheOptionsQtAndRelaunchesUse) {
    const auto line = parseCommandLine({QStringLiteral("pelmarot"), QStringLiteral("--help")});
    for (const char* hidden : {"wait-for-pid", "session", "platform"})
        EXPECT_FALSE(line.text.contains(QString::fromLatin1(hidden))) << hidden;
}

}  // namespace
}  // namespace pm
