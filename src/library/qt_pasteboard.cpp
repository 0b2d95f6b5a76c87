/*
 * Both calls reach the clipboard only when the running application is a QGuiApplication. Otherwise
 * clearing does nothing, and setting text logs a warning and drops the text.
 */
#include "library/qt_pasteboard.h"

#include <spdlog/spdlog.h>

#include <QClipboard>
#include <QGuiApplication>

namespace pm {

void QtPasteboard::clearContents() {
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) app->clipboard()->clear();
}

void QtPasteboard::setString(const std::string& text) {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) {
        spdlog::warn("[Library] no clipboard without a graphical application");
        return;
    }
    app->clipboard()->setText(QString::fromStdString(text));
}

}  // namespace pm
