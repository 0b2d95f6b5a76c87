/*
 * Maps a bundled file's name to a path: a test's override if one is set, else its place under
 * ":/pmapp/", after the resources are registered. Reading and the icon go through these paths. The
 * overrides sit in one map behind one mutex.
 */
#include "app/status/app_resources.h"

#include <QFile>
#include <QHash>
#include <mutex>

// Kept outside the namespace, where Qt's Q_INIT_RESOURCE macro must be used.
static void initAppResourcesImpl() { Q_INIT_RESOURCE(pmapp); }

namespace pm {

namespace {
std::mutex& overridesMutex() {
    static std::mutex m;
    return m;
}
QHash<QString, QString>& overrides() {
    static QHash<QString, QString> o;
    return o;
}
}  // namespace

void initAppResources() {
    static std::once_flag once;
    std::call_once(once, [] { initAppResourcesImpl(); });
}

QString appResourcePath(const QString& fileName) {
    {
        std::lock_guard lock(overridesMutex());
        auto it = overrides().constFind(fileName);
        if (it != overrides().constEnd()) return *it;
    }
    initAppResources();
    return QStringLiteral(":/pmapp/") + fileName;
}

std::optional<QByteArray> readAppResource(const QString& fileName) {
    QFile file(appResourcePath(fileName));
    // A missing or unopenable file reads as not bundled, including an override that names a
    // missing file.
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

void overrideAppResource(const QString& fileName, const std::optional<QString>& path) {
    std::lock_guard lock(overridesMutex());
    if (path)
        overrides().insert(fileName, *path);
    else
        overrides().remove(fileName);
}

}  // namespace pm

namespace pm {

QIcon applicationIcon() {
    initAppResources();
    const QIcon bundled(QStringLiteral(":/pmapp/com.pelmarot.Pelmarot.svg"));
    return QIcon::fromTheme(QString::fromLatin1(kDesktopEntryId), bundled);
}

}  // namespace pm
