#include "support/qt_messages.h"

#include <spdlog/spdlog.h>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace pm {

namespace {

void qtMessageToLog(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    spdlog::level::level_enum level = spdlog::level::debug;
    switch (type) {
        case QtDebugMsg: level = spdlog::level::debug; break;
        case QtInfoMsg: level = spdlog::level::info; break;
        case QtWarningMsg: level = spdlog::level::warn; break;
        case QtCriticalMsg: level = spdlog::level::err; break;
        case QtFatalMsg: level = spdlog::level::critical; break;
    }
    const char* category = context.category;
    if (category && std::strcmp(category, "default") != 0)
        spdlog::log(level, "[Qt] {}: {}", category, message.toStdString());
    else
        spdlog::log(level, "[Qt] {}", message.toStdString());
    // Qt ends the program after a fatal message (no display, say): whoever
    // started it reads why, also when the log has no file yet.
    if (type == QtFatalMsg) {
        spdlog::default_logger()->flush();
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    }
}

}  // namespace

void routeQtMessagesToLog() {
    static std::once_flag once;
    std::call_once(once, [] { qInstallMessageHandler(qtMessageToLog); });
}

}  // namespace pm
