// Qt's own messages reach the log at their level and not the terminal, which
// keeps the program's console lines.
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QtGlobal>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/log.h"
#include "support/log_capture.h"
#include "support/qt_messages.h"
#include "support/test_util.h"

namespace pm {
namespace {

// What the process writes to its standard error while `work` runs.
template <class Work>
std::string standardErrorOf(Work work) {
    std::fflush(stderr);
    const std::string path = (test::makeTempDir("stderr") / "stderr.txt").string();
    const int file = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    const int saved = ::dup(2);
    ::dup2(file, 2);
    work();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

Q_LOGGING_CATEGORY(kMovieCategory, "pelmarot.test.movie")

TEST(QtMessages, GoToTheLogAtTheirLevelAndNotToTheTerminal) {
    initLogging();
    auto log = std::make_shared<test::LogLines>();
    attachLogSink(log);
    routeQtMessagesToLog();
    const std::string written = standardErrorOf([] {
        qDebug("a debug line");
        qInfo("an information");
        qWarning("QPainter::begin: A paint device can only be painted by one painter at a time.");
        qCritical("a critical line");
        qCWarning(kMovieCategory, "from a category");
    });
    EXPECT_EQ(written, "");
    EXPECT_TRUE(log->hasLine("debug [Qt] a debug line"));
    EXPECT_TRUE(log->hasLine("info [Qt] an information"));
    EXPECT_TRUE(
        log->hasLine("warning [Qt] QPainter::begin: A paint device can only be painted by one painter at a time."));
    EXPECT_TRUE(log->hasLine("error [Qt] a critical line"));
    EXPECT_TRUE(log->hasLine("warning [Qt] pelmarot.test.movie: from a category"));
    detachAllLogSinks();
}

}  // namespace
}  // namespace pm
