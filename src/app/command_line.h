#pragma once
// The program's command line: `--help`, `--version`, the URLs it hands to
// the running copy (`pelmarot:` sign-in links, a share destination's redirect) and the
// options Qt itself reads. Read before anything starts, so that a mistyped
// option never becomes a second start.
#include <QString>
#include <QStringList>

namespace pm {

struct CommandLine {
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Run;
    // Help or version text (standard output), or the error (standard error).
    QString text;
    // The exit status for every action but Run.
    int exitCode() const { return action == Action::Error ? 2 : 0; }
};

// `arguments` holds the program's name first, as argv does. Needs a
// QCoreApplication (the help text names the program from it).
CommandLine parseCommandLine(const QStringList& arguments);

}  // namespace pm
