/*
 * Keeps one process-wide table of user-visible strings, filled from the compiled-in English JSON
 * resource on the first lookup or addition and guarded by one mutex, and writes folders under the
 * home folder from "~".
 */
#include "uikit/localized.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>

#include "uikit/kit.h"

namespace pm {
namespace {

// The mutex guards both fields; loaded turns true on the first attempt even when the resource
// cannot be opened, so a failed open is not retried.
struct Table {
    QMutex mutex;
    QHash<QString, QString> strings;
    bool loaded = false;
};

Table& table() {
    static Table t;
    return t;
}

// Reads the compiled-in English table once.
void loadLocked(Table& t) {
    if (t.loaded) return;
    t.loaded = true;
    initUikitResources();
    QFile file(QStringLiteral(":/uikit/resources/strings/en.json"));
    if (!file.open(QIODevice::ReadOnly)) return;
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!t.strings.contains(it.key())) t.strings.insert(it.key(), it.value().toString());
    }
}

}  // namespace

QString localized(const QString& key) {
    Table& t = table();
    QMutexLocker lock(&t.mutex);
    loadLocked(t);
    auto it = t.strings.constFind(key);
    return it == t.strings.constEnd() ? key : *it;
}

bool hasLocalizedString(const QString& key) {
    Table& t = table();
    QMutexLocker lock(&t.mutex);
    loadLocked(t);
    return t.strings.contains(key);
}

void addLocalizedStrings(const QHash<QString, QString>& entries) {
    Table& t = table();
    QMutexLocker lock(&t.mutex);
    loadLocked(t);
    for (auto it = entries.begin(); it != entries.end(); ++it) t.strings.insert(it.key(), it.value());
}

QString folderText(const QString& folder) {
    const QString cleaned = QDir::cleanPath(folder);
    const QString home = QDir::cleanPath(QDir::homePath());
    // home.size() > 1 keeps a home of "/" from matching every path, and the added '/' keeps
    // /home/user2 from matching /home/user; with home /home/user, /home/user/a/../Videos cleans to
    // /home/user/Videos and gives "~/Videos".
    if (home.size() > 1 && (cleaned == home || cleaned.startsWith(home + QLatin1Char('/'))))
        return QStringLiteral("~") + cleaned.mid(home.size());
    return cleaned;
}

}  // namespace pm
