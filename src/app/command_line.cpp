#include "app/command_line.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include "platform/system.h"
#include "share/share_destination.h"

namespace pm {

namespace {

// Options QApplication reads and removes itself (a session manager restarts
// a program with -session): accepted, never listed.
struct QtOption {
    const char* name;
    bool takesValue;
};
constexpr QtOption kQtOptions[] = {
    {"platform", true},        {"platformpluginpath", true},
    {"platformtheme", true},   {"plugin", true},
    {"display", true},         {"style", true},
    {"stylesheet", true},      {"session", true},
    {"qwindowgeometry", true}, {"qwindowicon", true},
    {"qwindowtitle", true},    {"reverse", false},
    {"widgetcount", false},    {"geometry", true},
    {"title", true},           {"name", true},
};

// What the URL argument may be: a sign-in link, or the redirect of each
// destination whose sign-in comes back from the browser, by its name.
QString urlArgumentHelp() {
    QStringList redirects;
    for (const auto& d : shareDestinations())
        if (!d.redirectScheme.empty())
            redirects << QString::fromUtf8(d.name.data(), static_cast<qsizetype>(d.name.size()));
    QString text = QStringLiteral("A pelmarot: sign-in link");
    if (!redirects.isEmpty())
        text += QStringLiteral(" (or the %1 redirect)").arg(redirects.join(QStringLiteral(" or ")));
    return text + QStringLiteral(" for the running copy.");
}

}  // namespace

CommandLine parseCommandLine(const QStringList& arguments) {
    QCommandLineParser parser;
    // "-platform xcb" as Qt spells its own options; "-h" and "-v" still work.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("Pelmarot records your screen, camera and microphone from the system tray and shares the clip.\n"
                       "Started while it runs, it brings the running copy forward, or hands it the URL."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    parser.addOption(help);
    parser.addOption(version);
    // A relaunch waits for the copy that started it to end.
    QCommandLineOption waitForPid(QString::fromLatin1(desktop::kWaitForPidArgument).mid(2), QString(),
                                  QStringLiteral("pid"));
    waitForPid.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(waitForPid);
    for (const auto& qt : kQtOptions) {
        QCommandLineOption option(QString::fromLatin1(qt.name), QString(),
                                  qt.takesValue ? QStringLiteral("value") : QString());
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    parser.addPositionalArgument(QStringLiteral("url"), urlArgumentHelp(), QStringLiteral("[url]"));

    CommandLine result;
    const QString program = arguments.isEmpty() ? QStringLiteral("pelmarot") : arguments.first().section('/', -1);
    if (!parser.parse(arguments)) {
        result.action = CommandLine::Action::Error;
        result.text =
            QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(program, parser.errorText());
        return result;
    }
    if (parser.isSet(help)) {
        result.action = CommandLine::Action::Help;
        result.text = parser.helpText();
        // The usage line names the program as typed, not by its full path.
        const QStringList running = QCoreApplication::arguments();
        if (!running.isEmpty())
            result.text.replace(QStringLiteral("Usage: ") + running.first(), QStringLiteral("Usage: ") + program);
    } else if (parser.isSet(version)) {
        result.action = CommandLine::Action::Version;
        result.text = QStringLiteral("%1 %2\n").arg(program, QCoreApplication::applicationVersion());
    }
    return result;
}

}  // namespace pm
