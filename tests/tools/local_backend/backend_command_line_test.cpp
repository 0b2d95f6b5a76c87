// pelmarot-backend's command line as a user types it: --help lists its
// options and --version names it, both on standard output with status 0;
// a mistyped one says what is wrong and where to look, with status 2 (it
// printed the usage and ended with 2 for --version and --help too).
#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

#include <string>

namespace pm {
namespace {

// status stays -1 when the program did not end normally, so any expectation of 0 or 2 fails
// visibly instead of matching.
struct BackendRun {
    int status = -1;
    std::string out, err;
};

// Runs the binary whose path is compiled in as PELMAROT_BACKEND_BINARY and reads both streams
// whole once it has exited.
BackendRun runBackend(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(PELMAROT_BACKEND_BINARY), arguments);
    BackendRun run;
    // A start that fails, a run past 30 s or an end by a signal all land here: the process is
    // killed and reaped, and the default run comes back with empty outputs.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.status = process.exitCode();
    run.out = process.readAllStandardOutput().toStdString();
    run.err = process.readAllStandardError().toStdString();
    return run;
}

TEST(BackendCommandLine, HelpAndVersionAnswerAndMistakesSayWhy) {
    for (const char* version : {"--version", "-v"}) {
        SCOPED_TRACE(version);
        const BackendRun run = runBackend({QString::fromLatin1(version)});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, std::string("pelmarot-backend ") + PELMAROT_VERSION + "\n");
        EXPECT_EQ(run.err, "");
    }
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        // --help comes after a valid --port 9, so help must still win over options that came
        // before it.
        const BackendRun run = runBackend({QStringLiteral("--port"), QStringLiteral("9"), QString::fromLatin1(help)});
        EXPECT_EQ(run.status, 0);
        // rfind with start 0 tests a prefix: the usage line must open standard output.
        EXPECT_EQ(run.out.rfind("Usage: pelmarot-backend [options]\n", 0), 0u) << run.out;
        for (const char* option :
             {"  --port <port>", "  --database <file>", "  --storage-delay-ms <ms>", "  -h, --help", "  -v, --version"})
            EXPECT_NE(run.out.find(option), std::string::npos) << option << " is not listed:\n" << run.out;
        EXPECT_EQ(run.err, "");
    }
    struct Mistake {
        QStringList arguments;
        std::string says;
    };
    // Each entry's text is what stands between the program's name and the hint line; a non-numeric
    // port and one above 65535 give the same message.
    const Mistake mistakes[] = {
        {{QStringLiteral("--verbose")}, "unknown argument '--verbose'"},
        {{QStringLiteral("--port")}, "--port needs a value"},
        {{QStringLiteral("--port"), QStringLiteral("http")}, "the port must be between 1 and 65535"},
        {{QStringLiteral("--port"), QStringLiteral("70000")}, "the port must be between 1 and 65535"},
        {{QStringLiteral("--storage-delay-ms"), QStringLiteral("-5")},
         "--storage-delay-ms must be a whole number of milliseconds"},
    };
    for (const auto& m : mistakes) {
        SCOPED_TRACE(m.arguments.join(' ').toStdString());
        const BackendRun run = runBackend(m.arguments);
        // A mistake prints nothing on standard output and exactly two lines on standard error.
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "pelmarot-backend: " + m.says + "\nTry 'pelmarot-backend --help' for more information.\n");
    }
}

}  // namespace
}  // namespace pm
