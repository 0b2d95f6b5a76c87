#include "uikit/kit.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>

#include <spdlog/spdlog.h>
#include <cstdlib>

static void initUikitResourcesImpl() { Q_INIT_RESOURCE(uikit); }

namespace pm {

void initUikitResources() {
    static const bool done = [] {
        initUikitResourcesImpl();
        return true;
    }();
    (void)done;
}

namespace {

// Where Debian's fonts-roboto puts the files (hinted and unhinted layouts).
QStringList robotoCandidates(const QString& file) {
    return {QStringLiteral("/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/") + file,
            QStringLiteral("/usr/share/fonts/truetype/roboto/hinted/") + file,
            QStringLiteral("/usr/share/fonts/truetype/roboto/") + file};
}

bool loadFontFile(const QString& file) {
    for (const QString& path : robotoCandidates(file)) {
        if (!QFile::exists(path)) continue;
        if (QFontDatabase::addApplicationFont(path) >= 0) return true;
    }
    return false;
}

}  // namespace

bool loadUikitFonts() {
    static const bool loaded = [] {
        bool medium = loadFontFile(QStringLiteral("Roboto-Medium.ttf"));
        loadFontFile(QStringLiteral("Roboto-Regular.ttf"));
        loadFontFile(QStringLiteral("Roboto-Bold.ttf"));
        if (!medium) spdlog::warn("[UI] Roboto-Medium is not installed; using the system font");
        return medium;
    }();
    return loaded;
}

const QFont& menuFont() {
    // The menus (the device lists among them) read as the rest of the
    // windows: the application's font at its size, in a medium weight.
    static const QFont font = [] {
        QFont f = QGuiApplication::font();
        f.setWeight(QFont::Medium);
        return f;
    }();
    return font;
}

void uikitProgrammingError(const QString& what) {
    spdlog::critical("[UI] {}", what.toStdString());
    std::fprintf(stderr, "%s\n", what.toUtf8().constData());
    std::abort();
}

}  // namespace pm
