#pragma once
// User-visible text by localisation key. The table is our own (English); a
// key that is not in it comes back as the text itself.
#include <QHash>
#include <QString>

namespace pm {

// The text for `key`, or `key` itself when the table does not hold it.
QString localized(const QString& key);
inline QString localized(const char* key) { return localized(QString::fromUtf8(key)); }

// Whether the table holds a text for `key`.
bool hasLocalizedString(const QString& key);

// Adds (or replaces) entries of the table; subsystems with their own keys
// call it at start-up.
void addLocalizedStrings(const QHash<QString, QString>& entries);

// A folder as the program's texts write it: the home folder and what is
// inside it written from "~" ("~/Videos/Pelmarot"); any other folder whole.
QString folderText(const QString& folder);

}  // namespace pm
