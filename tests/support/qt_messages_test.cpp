// Qt's own messages reach the log at their level and not the terminal, which
// keeps the program's console lines.
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QtGlobal>


#include <cstdio>
#include <string>

#include "support/log.h"
#include "support/log_capture.h"
#include "support/qt_messages.h"
#include "support/test_util.h"

namespace pm {
namespace {

Q_LOGGING_CATEGORY(kMovieCategory, "pelmarot.test.movie")

TEST(QtMessages, GoToTheLogAtTheirLevelAndNotToTheTerminal) {
    initLogging();
    auto log = std::make_shared<test::LogLines>();
    attachLogSink(log);
    // Routing is set after the capturing sink is attached, so every message below reaches it.
    routeQtMessagesToLog();
    // Standard error is redirected to a file while the block runs; empty text shows nothing
    // reached the terminal.
    const std::string written = test::standardErrorOf([] {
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
    // qCritical messages arrive at error level.
    EXPECT_TRUE(log->hasLine("error [Qt] a critical line"));
    EXPECT_TRUE(log->hasLine("warning [Qt] pelmarot.test.movie: from a category"));
    // The capturing sink is detached so later tests do not log into it.
    detachAllLogSinks();
}

}  // namespace
}  // namespace pm
